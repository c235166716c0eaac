#include "pkg/base/waiters_first.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talven {
namespace {

// A caller that asks for the mutex while the stepper holds it gets it before
// the stepper's next step, and the stepper then goes on; once closed, the
// stepper is told to stop.
TEST(WaitersFirst, ACallerThatWaitsGoesBeforeTheNextStep) {
  Mutex mu;
  WaitersFirst turn;
  std::vector<std::string> order;
  MutexLock stepping(mu);
  std::thread caller([&] {
    WaitersFirst::Lock lock(mu, turn);
    order.push_back("caller");
  });
  // The caller is counted before it blocks on the mutex held here.
  while (turn.waiting_count() == 0) std::this_thread::yield();
  EXPECT_TRUE(turn.Await(mu));
  order.push_back("step");
  EXPECT_EQ(turn.waiting_count(), 0);
  stepping.Unlock();
  caller.join();
  EXPECT_EQ(order, (std::vector<std::string>{"caller", "step"}));

  stepping.Lock();
  EXPECT_TRUE(turn.Await(mu));  // nobody waits: at once
  turn.Close(mu);
  EXPECT_FALSE(turn.Await(mu));
}

}  // namespace
}  // namespace talven
