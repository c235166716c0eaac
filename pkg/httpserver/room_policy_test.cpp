#include "pkg/httpserver/room_policy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talven::httpserver::internal {
namespace {

using Stage = Standing::Stage;
using std::chrono::milliseconds;

const SteadyTime kT0 = SteadyTime(std::chrono::hours(100));
SteadyTime At(int ms) { return kT0 + milliseconds(ms); }

struct Conn {
  std::string name;
  Standing standing;
};

// Whether each connection gives way at now, and the order in which the
// acceptor closes them: its pick is the lowest packed value of those that
// give way now, as it weighs them from another thread.
std::vector<std::string> Order(const std::vector<Conn>& conns, SteadyTime now) {
  std::vector<std::pair<int64_t, std::string>> giving;
  for (const Conn& c : conns) {
    std::optional<GiveWay> g = GivesWay(c.standing);
    EXPECT_EQ(g.has_value() && g->since <= now, GivesWayNow(c.standing, now)) << c.name;
    if (!g || g->since > now) continue;
    std::optional<GiveWay> back = GiveWay::Unpack(g->Packed());
    EXPECT_TRUE(back && back->rank == g->rank && back->since == g->since) << c.name;
    giving.emplace_back(g->Packed(), c.name);
  }
  std::sort(giving.begin(), giving.end());
  std::vector<std::string> out;
  for (auto& [packed, name] : giving) out.push_back(name);
  return out;
}

Standing S(Stage stage, bool stranger, int since_ms, std::optional<int> behind_ms = {}) {
  Standing s;
  s.stage = stage;
  s.stranger = stranger;
  s.since = At(since_ms);
  if (behind_ms) s.behind_at = At(*behind_ms);
  return s;
}

// Who gives way at the limit, and in which order: strangers first (their
// header, body or answer on its way, or idle), the oldest first; then bodies
// and answers behind their pace, the longest behind first; then idle
// connections, the longest idle first. A handler at work, and a body or an
// answer at its pace, never give way; closed ones neither.
TEST(RoomPolicy, WhoGivesWayAndInWhichOrder) {
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    int now_ms;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"a stranger at every stage but its handler's, the oldest first",
       {{"header", S(Stage::kHeader, true, 40)},
        {"body at its pace", S(Stage::kBody, true, 30, 9000)},
        {"answer at its pace", S(Stage::kAnswer, true, 20, 9000)},
        {"idle", S(Stage::kIdle, true, 50)},
        {"handler", S(Stage::kHandler, true, 10)},
        {"closed", S(Stage::kClosed, true, 0)}},
       100,
       {"answer at its pace", "body at its pace", "header", "idle"}},
      {"strangers before behind before idle, whatever their times",
       {{"idle long", S(Stage::kIdle, false, 0)},
        {"answer behind", S(Stage::kAnswer, false, 50, 10)},
        {"body behind", S(Stage::kBody, false, 60, 5)},
        {"fresh stranger", S(Stage::kHeader, true, 90)}},
       100,
       {"fresh stranger", "body behind", "answer behind", "idle long"}},
      {"a known body or answer at its pace never gives way until it falls behind",
       {{"body ahead", S(Stage::kBody, false, 0, 200)},
        {"answer ahead", S(Stage::kAnswer, false, 0, 150)},
        {"body, no pace", S(Stage::kBody, false, 0)},
        {"known handler", S(Stage::kHandler, false, 0)}},
       100,
       {}},
      {"the same, once the time comes",
       {{"body ahead", S(Stage::kBody, false, 0, 200)},
        {"answer ahead", S(Stage::kAnswer, false, 0, 150)}},
       200,
       {"answer ahead", "body ahead"}},
      {"a known client's next header is as good as idle",
       {{"next header", S(Stage::kHeader, false, 30)}, {"idle", S(Stage::kIdle, false, 40)}},
       100,
       {"next header", "idle"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Order(c.conns, At(c.now_ms)), c.order) << c.name;
  }
}

// A client waiting with no connection to give way waits room_wait from the
// first time none could; then it and every client after it is refused, up to
// kMostRefusing refusals on their way at once; a client let into a place ends
// the stretch, and the next shortage waits room_wait anew.
TEST(RoomPolicy, AWaitingClientWaitsThenIsRefusedAndTheStretchEndsWithRoom) {
  using Kind = RoomWait::Step::Kind;
  RoomWait wait(milliseconds(300));
  struct Event {
    const char* what;
    int at_ms;
    int refusing;
    bool room_made_before = false;
    Kind kind;
    int until_ms = 0;
  };
  const std::vector<Event> events = {
      {"first shortage", 0, 0, false, Kind::kWaitUntil, 300},
      {"looked again before the wait ends", 200, 0, false, Kind::kWaitUntil, 300},
      {"the wait is over", 300, 0, false, Kind::kRefuse},
      {"the next comer is refused at once", 301, 1, false, Kind::kRefuse},
      {"refusals full", 302, RoomWait::kMostRefusing, false, Kind::kHoldRefusals},
      {"one refusal ended", 303, RoomWait::kMostRefusing - 1, false, Kind::kRefuse},
      {"a second shortage after a client got in", 1000, 0, true, Kind::kWaitUntil, 1300},
      {"its wait is its own", 1300, 0, false, Kind::kRefuse},
  };
  for (const Event& e : events) {
    if (e.room_made_before) {
      EXPECT_TRUE(wait.short_of_room()) << e.what;
      wait.RoomMade();
      EXPECT_FALSE(wait.short_of_room()) << e.what;
    }
    RoomWait::Step step = wait.NoRoom(At(e.at_ms), e.refusing);
    EXPECT_EQ(step.kind, e.kind) << e.what;
    if (e.kind == Kind::kWaitUntil) {
      EXPECT_EQ(step.until, At(e.until_ms)) << e.what;
    }
  }
}

}  // namespace
}  // namespace talven::httpserver::internal
