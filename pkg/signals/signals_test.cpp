// The signal watcher: a blocked signal sent to the process reaches the
// handler on the watcher's thread, and Stop ends the thread without one.
#include "pkg/signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace talven::signals {
namespace {

// SIGWINCH is ignored by default, so a stray delivery cannot end the test
// program.
TEST(SignalsTest, ABlockedSignalReachesTheHandler) {
  Block({SIGWINCH});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  auto w = Watcher::Start("test watcher", {SIGWINCH}, [&](int sig) {
    std::lock_guard lock(mu);
    seen.push_back(sig);
    cv.notify_all();
  });
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<int>{SIGWINCH});
  }
  (*w)->Stop();
  (*w)->Stop();  // safe twice
}

TEST(SignalsTest, StopsWithoutASignal) {
  Block({SIGUSR2});
  int calls = 0;
  auto w = Watcher::Start("test watcher", {SIGUSR2}, [&](int) { ++calls; });
  ASSERT_TRUE(w.has_value()) << w.error().message();
  w->reset();  // the destructor stops and joins
  EXPECT_EQ(calls, 0);
}

TEST(SignalsTest, Names) {
  EXPECT_EQ(Name(SIGINT), "interrupt");
  EXPECT_EQ(Name(SIGTERM), "terminated");
  EXPECT_EQ(Name(SIGHUP), strsignal(SIGHUP));
}

}  // namespace
}  // namespace talven::signals
