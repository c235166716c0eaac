// The loop task's timing and stop.
#include "pkg/loop/loop_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace talven::loop {
namespace {

// The first pass is due at once and the ticks follow one clock unit apart, so three passes come
// quickly. The third then sleeps for an hour, and only cancellation by Stop can end the test in
// time.
TEST(LoopTaskTest, FirstPassAndTickMayCoincideAndStopCancelsAPass) {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool cancelled = false;
  // Declared after the mutex, the condition variable and the counters that the pass captures, so
  // an early return from a failed assertion destroys the task, and joins its thread, before them.
  LoopTask task(Context::Background(), LoopTiming{.first = Duration(0), .period = Duration(1)},
                [&](const Context& ctx) {
                  {
                    std::lock_guard lock(mu);
                    ++passes;
                  }
                  cv.notify_all();
                  // The count is read without the lock here because the loop's own thread is its
                  // only writer.
                  if (passes < 3) return;
                  // The third pass waits until the loop is stopped.
                  bool ended = !ctx.Sleep(std::chrono::hours(1));
                  // Taken only after the sleep. Holding it while sleeping would keep the waiting
                  // test thread from seeing the third pass.
                  std::lock_guard lock(mu);
                  cancelled = ended;
                });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes >= 3; }));
  }
  task.Stop();
  // Stop has joined the thread, so both results are read without the lock. The count is still 3
  // because the third pass held the loop until it was cancelled.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(passes, 3);
  task.Stop();  // safe twice
}

// A pass runs libraries over outside bytes; whatever one of them throws is
// that pass's failure, and the loop keeps its schedule.
TEST(LoopTaskTest, APassThatThrowsIsReportedAndTheLoopGoesOn) {
  // The int matters: a handler for std::exception alone would let it escape the thread and
  // terminate the process.
  const std::vector<std::function<void()>> throws = {
      [] { throw std::length_error("field value too large"); },
      [] { throw std::out_of_range("basic_string::substr"); },
      [] { throw 7; },  // not even an exception type
  };
  std::mutex mu;
  std::condition_variable cv;
  size_t passes = 0;
  LoopTask task(Context::Background(), LoopTiming{.first = Duration(0), .period = Duration(1)},
                [&](const Context&) {
                  size_t n;
                  {
                    std::lock_guard lock(mu);
                    // Takes the index before counting, so passes 0, 1 and 2 throw and pass 3
                    // returns normally.
                    n = passes++;
                  }
                  cv.notify_all();
                  if (n < throws.size()) throws[n]();
                });
  {
    std::unique_lock lock(mu);
    // More than three passes means a fourth began, which proves that the loop outlived each kind
    // of throw.
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes > throws.size(); }));
  }
  task.Stop();
}

TEST(LoopTaskTest, ATickOnTheOneShotPassIsThatPass) {
  constexpr auto kPeriod = std::chrono::milliseconds(50);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SteadyTime> passes;
  // Read before the task exists, so the loop's own start cannot be earlier and the lower bound
  // below holds.
  SteadyTime start = SteadyClock::now();
  LoopTask task(Context::Background(), LoopTiming{.first = kPeriod, .period = kPeriod},
                [&](const Context&) {
                  std::lock_guard lock(mu);
                  passes.push_back(SteadyClock::now());
                  cv.notify_all();
                });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes.size() >= 2; }));
  }
  task.Stop();
  // The one-shot pass and the first tick both fall due at 50 ms. Were they run as two passes, the
  // second would come near 50 ms instead of at 100 ms or later.
  EXPECT_GE(passes[1] - start, 2 * kPeriod);
}

TEST(LoopTaskTest, EndsWithItsParent) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int passes = 0;
  // The one-shot pass is an hour away, so a count of zero shows that cancelling the parent ended
  // the wait without running it.
  LoopTask task(ctx, LoopTiming{.first = std::chrono::hours(1)}, [&](const Context&) { ++passes; });
  cancel();
  task.Stop();
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace talven::loop
