#include "pkg/base/mutex.h"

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

}  // namespace
}  // namespace talven
