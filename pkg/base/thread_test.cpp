#include "pkg/base/thread.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"

namespace talven {
namespace {

Mutex reported_mu;
std::vector<std::string> reported GUARDED_BY(reported_mu);

void Record(std::string_view thread, std::string_view error) {
  MutexLock g(reported_mu);
  reported.push_back(std::string(thread) + ": " + std::string(error));
}

// An exception that escapes a thread's function is reported and ends that
// thread alone; the process (this test) goes on. Both kinds of thread, a
// jthread's function with and without its stop token.
TEST(StartThreadTest, AnExceptionEndsItsThreadAloneAndIsReported) {
  SetThreadExceptionReporter(&Record);
  auto plain = StartThread("plain", [] { throw std::runtime_error("plain broke"); });
  ASSERT_TRUE(plain);
  plain->join();
  auto joined = StartJThread("stoppable", [](std::stop_token) { throw std::logic_error("j"); });
  ASSERT_TRUE(joined);
  joined->join();
  auto odd = StartJThread("odd", [] { throw 7; });
  ASSERT_TRUE(odd);
  odd->join();
  SetThreadExceptionReporter(nullptr);
  MutexLock g(reported_mu);
  EXPECT_EQ(reported, (std::vector<std::string>{"plain: plain broke", "stoppable: j",
                                                "odd: unknown exception (int)"}));
}

}  // namespace
}  // namespace talven
