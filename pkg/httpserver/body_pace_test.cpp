#include "pkg/httpserver/body_pace.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace talven::httpserver::internal {
namespace {

using std::chrono::hours;

struct Read {
  Duration waited;  // from its arming to its end
  size_t got;
  Duration then_idle{};  // the handler's own time before the next read
};

// A body's earlier reads, then one more armed: what it has brought and
// waited, and until when the new read may wait and when it falls behind
// (offsets from its arming; nothing for never). The request's whole-read
// limit is an offset from the first read's arming.
struct PaceCase {
  const char* name;
  Duration grace;
  int64_t min_rate;
  std::optional<Duration> read_limit;
  std::vector<Read> reads;
  int64_t received;
  Duration waited;
  std::optional<Duration> behind;
  std::optional<Duration> deadline;
  Duration most_credit = BodyPace::kMostCredit;
};

TEST(BodyPace, ArmsEachReadFromWhatTheBodyBroughtAndWaited) {
  const std::vector<PaceCase> cases = {
      {"no minimum", seconds(5), 0, {}, {{seconds(40), 10}}, 10, seconds(40), {}, {}},
      {"no minimum, with a limit",
       seconds(5),
       0,
       seconds(30),
       {{seconds(20), 10}},
       10,
       seconds(20),
       {},
       seconds(10)},
      {"a first read is behind at once, with the grace to come",
       seconds(5),
       1024,
       {},
       {},
       0,
       {},
       Duration::zero(),
       seconds(5)},
      {"a zero grace counts from the first wait, it is no exemption",
       Duration::zero(),
       1024,
       {},
       {},
       0,
       {},
       Duration::zero(),
       Duration::zero()},
      {"bytes buy time at the pace, less what was waited",
       seconds(5),
       1024,
       {},
       {{seconds(1), 2048}, {seconds(1), 2048}},
       4096,
       seconds(2),
       seconds(2),
       seconds(7)},
      {"the handler's time between reads is not waited",
       seconds(5),
       1024,
       {},
       {{milliseconds(500), 1024, hours(1)}, {milliseconds(500), 1024, hours(1)}},
       2048,
       seconds(1),
       seconds(1),
       seconds(6)},
      {"a body that waited past its share is behind already",
       seconds(5),
       1024,
       {},
       {{seconds(3), 1024}},
       1024,
       seconds(3),
       -seconds(2),
       seconds(3)},
      {"one past its grace has no time left",
       seconds(1),
       1024,
       {},
       {{seconds(3), 1024}},
       1024,
       seconds(3),
       -seconds(2),
       -seconds(1)},
      {"a body at its pace outlives the whole-read limit",
       seconds(5),
       1024,
       seconds(30),
       {{seconds(20), 1 << 20}},
       1 << 20,
       seconds(20),
       seconds(1004),
       seconds(1009)},
      {"what a body has in hand is capped",
       seconds(5),
       1,
       {},
       {{seconds(1), size_t{1} << 40}},
       int64_t{1} << 40,
       seconds(1),
       BodyPace::kMostCredit,
       BodyPace::kMostCredit + seconds(5)},
      {"a burst buys no more silence than the request's bound",
       seconds(5),
       1024,
       {},
       {{seconds(1), 4 << 20}},
       4 << 20,
       seconds(1),
       seconds(30),
       seconds(35),
       seconds(30)},
  };
  const SteadyTime start = SteadyClock::now();
  for (const PaceCase& c : cases) {
    BodyPace pace(c.grace, c.min_rate, c.read_limit ? start + *c.read_limit : BodyPace::kNever,
                  c.most_credit);
    SteadyTime t = start;
    for (const Read& r : c.reads) {
      (void)pace.Arm(t);
      t += r.waited;
      EXPECT_EQ(pace.Done(t, r.got), r.waited) << c.name;
      EXPECT_EQ(pace.behind_at(), BodyPace::kNever) << c.name;  // no read pending
      t += r.then_idle;
    }
    EXPECT_EQ(pace.bytes_received(), c.received) << c.name;
    EXPECT_EQ(pace.time_waited(), c.waited) << c.name;
    SteadyTime until = pace.Arm(t);
    EXPECT_EQ(pace.has_minimum(), c.min_rate > 0) << c.name;
    if (c.deadline) {
      EXPECT_EQ(until - t, *c.deadline) << c.name;
    } else {
      EXPECT_EQ(until, BodyPace::kNever) << c.name;
    }
    if (!c.behind) {
      EXPECT_EQ(pace.behind_at(), BodyPace::kNever) << c.name;
      continue;
    }
    EXPECT_EQ(pace.behind_at() - t, *c.behind) << c.name;
  }
}

// A read done is no longer behind, and the next counts the time every read
// waited: one that waited longer than its bytes' worth is behind at once.
TEST(BodyPace, AReadDoneIsNoLongerBehindAndTheNextCountsTheTimeWaited) {
  BodyPace pace(seconds(5), 1024, BodyPace::kNever);
  const SteadyTime t = SteadyClock::now();
  (void)pace.Arm(t);
  pace.Done(t, 1024);  // one second in hand
  (void)pace.Arm(t);
  EXPECT_EQ(pace.behind_at(), t + seconds(1));
  pace.Done(t + seconds(2), 0);
  EXPECT_EQ(pace.behind_at(), BodyPace::kNever);
  (void)pace.Arm(t + seconds(3));  // waited 2 s for 1 s's worth
  EXPECT_EQ(pace.behind_at(), t + seconds(2));
}

}  // namespace
}  // namespace talven::httpserver::internal
