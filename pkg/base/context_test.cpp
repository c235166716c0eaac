#include "pkg/base/context.h"
#include "pkg/base/context_timer.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talven {
namespace {

const ContextKey<std::string> kRunID{"run_id"};
const ContextKey<int> kDepth{"depth"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Check().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithTimeout(child, std::chrono::hours(1));
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, DeadlineFiresCallbacksAndReportsDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(20));
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;
  Registration reg = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> g(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return fired; });
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

// A long deadline whose context ended early (a finished run's budget timer)
// must not stay with the timer until it passes: a busy process makes
// thousands an hour. Ended ones go whether their contexts are dropped or
// still held; live ones stay, and a short one still fires (its cancel
// callback runs only when the timer cancels it, not on a look at the clock).
TEST(ContextTest, EndedDeadlinesLeaveTheTimer) {
  auto [live, cancel_live] = Context::WithTimeout(Context(), std::chrono::hours(1));
  auto [soon, cancel_soon] = Context::WithTimeout(Context(), std::chrono::seconds(2));
  std::promise<void> fired;
  std::future<void> fired_future = fired.get_future();
  Registration reg = soon.OnCancel([&fired] { fired.set_value(); });
  std::vector<Context> held;  // cancelled, and kept as a caller may keep them
  for (int i = 0; i < 5000; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::hours(1));
    if (i % 2 == 0) {
      cancel();
      if (i % 4 == 0) held.push_back(ctx);
    }  // the others are just dropped
  }
  EXPECT_LT(internal::PendingDeadlines(), 500u);
  EXPECT_FALSE(live.Done());
  EXPECT_EQ(fired_future.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a live deadline was swept away";
  cancel_live();
}

TEST(ContextTest, ChildDeadlineNeverOutlivesParent) {
  auto [parent, c1] = Context::WithTimeout(Context(), std::chrono::milliseconds(50));
  auto [child, c2] = Context::WithTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(ContextTest, SleepIsInterruptedByCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(ctx.Sleep(std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(Context().Sleep(std::chrono::milliseconds(1)));
}

TEST(ContextTest, OnCancelRunsAtOnceWhenAlreadyDoneAndNotAfterReset) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> calls{0};
  {
    Registration reg = ctx.OnCancel([&] { ++calls; });
  }  // unregistered
  cancel();
  EXPECT_EQ(calls.load(), 0);
  Registration late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 1);
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  Context a = Context().With(kRunID, std::string("r1")).With(kDepth, 1);
  auto [b, cancel] = Context::WithCancel(a);
  Context c = b.With(kDepth, 2);
  EXPECT_EQ(*c.Get(kRunID), "r1");
  EXPECT_EQ(*c.Get(kDepth), 2);
  EXPECT_EQ(*a.Get(kDepth), 1);
  EXPECT_FALSE(Context().Get(kRunID).has_value());
  cancel();
  Context detached = Context::WithoutCancel(c);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Get(kRunID), "r1");
}

TEST(ContextTest, WaitEndsOnCancelWithoutLostWakeups) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::mutex mu;
    std::condition_variable_any cv;
    std::thread t([c = cancel] { c(); });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(ctx.Wait(lk, cv, [] { return false; }));
    lk.unlock();
    t.join();
  }
}

}  // namespace
}  // namespace talven
