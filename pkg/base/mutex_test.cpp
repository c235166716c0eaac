#include "pkg/base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talven {
namespace {

struct Counter {
  Mutex mu;
  int n GUARDED_BY(mu) = 0;
  bool ready GUARDED_BY(mu) = false;
};

TEST(MutexTest, MutexLockExcludesOtherThreads) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(c.mu);
        ++c.n;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.n, 40000);
}

// Another thread taking the lock would hang the test if it were still held.
TEST(MutexTest, UnlockAndLockStepOutOfTheScopeAndBack) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.Unlock();
    std::thread([&] { MutexLock other(mu); }).join();
    lock.Lock();
  }
  std::thread([&] { MutexLock other(mu); }).join();

  SharedMutex smu;
  {
    MutexLock lock(smu);
    lock.Unlock();
    std::thread([&] { ReaderLock other(smu); }).join();
    lock.Lock();
  }
  std::thread([&] { MutexLock other(smu); }).join();
}

// A writer in another thread would hang the test if Unlock kept the hold.
TEST(MutexTest, ReaderLockUnlockLetsWritersIn) {
  SharedMutex mu;
  ReaderLock lock(mu);
  lock.Unlock();
  std::thread([&] { MutexLock other(mu); }).join();
}

TEST(MutexTest, ReaderLocksShare) {
  SharedMutex mu;
  std::latch both_reading(2);
  auto reader = [&] {
    ReaderLock lock(mu);
    both_reading.arrive_and_wait();  // would hang if readers excluded each other
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
}

TEST(MutexTest, ConditionVariableWaitsOnTheMutexItself) {
  Counter c;
  std::condition_variable_any cv;
  std::thread setter([&] {
    MutexLock lock(c.mu);
    c.ready = true;
    cv.notify_all();
  });
  {
    MutexLock lock(c.mu);
    cv.wait(c.mu, [&]() REQUIRES(c.mu) { return c.ready; });
    EXPECT_TRUE(c.ready);
  }
  setter.join();
}

// The setter's first steps do not satisfy the waiter; it sleeps again.
TEST(MutexTest, CondVarWaitsUntilThePredicateHolds) {
  Counter c;
  CondVar cv;
  std::thread setter([&] {
    for (int i = 0; i < 3; ++i) {
      MutexLock lock(c.mu);
      ++c.n;
      cv.NotifyOne();
    }
  });
  {
    MutexLock lock(c.mu);
    cv.Wait(c.mu, [&]() REQUIRES(c.mu) { return c.n == 3; });
    EXPECT_EQ(c.n, 3);
  }
  setter.join();
}

// Whatever way a wait ends, the caller's lock holds the mutex again (another
// thread cannot take it) and lets go of it once (the sanitizers catch a
// second unlock).
TEST(MutexTest, CondVarWaitsGiveTheMutexBackHeld) {
  Counter c;
  CondVar cv;
  auto taken_elsewhere = [&] {
    bool got = false;
    std::thread([&] {
      if (c.mu.try_lock()) {
        got = true;
        c.mu.unlock();
      }
    }).join();
    return got;
  };
  const auto ready = [&]() REQUIRES(c.mu) { return c.ready; };
  {
    MutexLock lock(c.mu);
    EXPECT_FALSE(cv.WaitFor(c.mu, std::chrono::milliseconds(1), ready));
    EXPECT_FALSE(taken_elsewhere());
    EXPECT_FALSE(cv.WaitUntil(c.mu, std::chrono::steady_clock::now(), ready));
    EXPECT_FALSE(taken_elsewhere());
    EXPECT_EQ(cv.WaitUntil(c.mu, std::chrono::steady_clock::now()), std::cv_status::timeout);
    EXPECT_FALSE(taken_elsewhere());
    c.ready = true;
    cv.Wait(c.mu, ready);
    EXPECT_TRUE(cv.WaitFor(c.mu, std::chrono::hours(1), ready));
    EXPECT_FALSE(taken_elsewhere());
  }
  EXPECT_TRUE(taken_elsewhere());
}

TEST(MutexTest, CondVarNotifyAllWakesEveryWaiter) {
  Counter c;
  CondVar cv;
  std::latch waiting(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      MutexLock lock(c.mu);
      waiting.count_down();
      while (!c.ready) cv.Wait(c.mu);
      ++c.n;
    });
  }
  // Each waiter counted down holding the mutex and lets go of it only in
  // its wait: once this thread has the mutex, all three sleep.
  waiting.wait();
  {
    MutexLock lock(c.mu);
    c.ready = true;
  }
  cv.NotifyAll();
  for (std::thread& t : waiters) t.join();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.n, 3);
}

}  // namespace
}  // namespace talven
