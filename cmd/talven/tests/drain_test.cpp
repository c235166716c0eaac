/*
 * Runs DrainActiveRuns against a scripted drainer and checks four ways out: nothing to wait for, a
 * zero timeout, runs that end by themselves, and a deadline that passes. The fake counts polls
 * rather than time, so a test picks the outcome by setting that count against the timeout.
 */
#include "cmd/talven/daemon/drain.h"

#include <gtest/gtest.h>

namespace talven::cmd {
namespace {

// Reports `polls_until_empty` non-empty answers, then none; records stops.
class FakeDrainer : public RunDrainer {
 public:
  FakeDrainer(std::vector<std::string> active, int polls_until_empty)
      : active_(std::move(active)), left_(polls_until_empty) {}
  std::vector<std::string> ActiveRunIDs() override {
    if (left_-- <= 0) return {};
    return active_;
  }
  // Returns the full list whatever left_ says, so `forced` can be compared with the ids passed in.
  std::vector<std::string> StopAllRuns() override {
    ++stops;
    return active_;
  }
  int stops = 0;

 private:
  std::vector<std::string> active_;
  int left_;
};

TEST(DrainTest, NothingActiveReturnsAtOnce) {
  FakeDrainer d({}, 0);
  auto out = DrainActiveRuns(d, std::chrono::seconds(60), std::chrono::milliseconds(1));
  EXPECT_EQ(out.peak, 0u);
  EXPECT_EQ(d.stops, 0);
}

TEST(DrainTest, ZeroTimeoutStopsEverythingAtOnce) {
  FakeDrainer d({"a", "b"}, 100);
  auto out = DrainActiveRuns(d, Duration(0), std::chrono::milliseconds(1));
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.forced.size(), 2u);
  EXPECT_EQ(d.stops, 1);
}

TEST(DrainTest, WaitsForRunsToEndWithinTheDeadline) {
  FakeDrainer d({"a"}, 3);  // the first answer gives the peak, two more polls see it
  auto out = DrainActiveRuns(d, std::chrono::seconds(60), std::chrono::milliseconds(1));
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.peak, 1u);
  EXPECT_EQ(d.stops, 0);
}

TEST(DrainTest, DeadlineStopsWhatIsLeft) {
  // At one poll per millisecond this many answers would last about twelve days, so only the 5 ms
  // deadline can end the wait.
  FakeDrainer d({"a"}, 1 << 30);
  auto out = DrainActiveRuns(d, std::chrono::milliseconds(5), std::chrono::milliseconds(1));
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.forced, (std::vector<std::string>{"a"}));
  EXPECT_EQ(d.stops, 1);
}

}  // namespace
}  // namespace talven::cmd
