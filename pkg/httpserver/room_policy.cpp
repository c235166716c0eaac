/*
 * Ranks connections by who gives way first, packs rank and time into one integer another thread
 * can compare, and times how long clients wait before they are refused.
 */
#include "pkg/httpserver/room_policy.h"

#include <algorithm>

namespace talven::httpserver::internal {

namespace {

constexpr int kRankShift = 61;
constexpr int64_t kSinceMask = (int64_t{1} << kRankShift) - 1;

bool Waits(Standing::Stage stage) {
  return stage == Standing::Stage::kBody || stage == Standing::Stage::kAnswer;
}

}  // namespace

int64_t GiveWay::Packed() const {
  // At least 1, so that rank 0 never packs to the 0 that means none; at most 61 bits, so that the
  // time cannot spill into the rank.
  const int64_t nanos = std::clamp<int64_t>(since.time_since_epoch().count(), 1, kSinceMask);
  return (int64_t{rank} << kRankShift) | nanos;
}

std::optional<GiveWay> GiveWay::Unpack(int64_t packed) {
  if (packed <= 0) return std::nullopt;
  GiveWay g;
  g.rank = static_cast<Rank>(packed >> kRankShift);
  g.since = SteadyTime(SteadyClock::duration(packed & kSinceMask));
  return g;
}

std::optional<GiveWay> GivesWay(const Standing& s) {
  using Stage = Standing::Stage;
  if (s.stage == Stage::kClosed || s.stage == Stage::kHandler) return std::nullopt;
  // Comes before the pace test, so a stranger's body gives way even while it keeps up.
  if (s.stranger) return GiveWay{GiveWay::kStranger, s.since};
  if (Waits(s.stage)) {
    if (s.behind_at == BodyPace::kNever) return std::nullopt;
    return GiveWay{GiveWay::kBehind, s.behind_at};
  }
  return GiveWay{GiveWay::kIdle, s.since};
}

bool GivesWayNow(const Standing& s, SteadyTime now) {
  std::optional<GiveWay> g = GivesWay(s);
  return g && g->since <= now;
}

RoomWait::Step RoomWait::NoRoom(SteadyTime now, int refusing) {
  // Later clients share this start: with a 5 s wait begun at 100, one coming at 104 waits until
  // 105.
  if (!short_since_) short_since_ = now;
  const SteadyTime refuse_at =
      *short_since_ + std::chrono::duration_cast<SteadyClock::duration>(wait_);
  if (now < refuse_at) return {Step::kWaitUntil, refuse_at};
  if (refusing >= kMostRefusing) return {Step::kHoldRefusals, now};
  return {Step::kRefuse, now};
}

}  // namespace talven::httpserver::internal
