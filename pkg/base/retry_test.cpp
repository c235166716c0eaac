#include "pkg/base/retry.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/thread.h"

namespace talven {
namespace {

using std::chrono::milliseconds;

// Which failures are tried again, and with what waits: descriptors, tasks and
// memory running out pass; a missing file or a refused permission does not.
TEST(RetryTest, OnlyTransientFailuresAreTriedAgainWithDoublingWaits) {
  struct Case {
    Error failure;
    int failures;    // before the operation succeeds
    int want_tries;  // calls of the operation
    bool want_ok;
  } cases[] = {
      {ErrnoError("open", "/x", EMFILE), 6, 7, true},
      {ErrnoError("open", "/x", ENFILE), 1, 2, true},
      {ErrnoError("fork", "", EAGAIN), 2, 3, true},
      {ErrnoError("open", "/x", ENOENT), 3, 1, false},
      {ErrnoError("open", "/x", EACCES), 3, 1, false},
      {Error::New("plain"), 3, 1, false},
  };
  const Backoff backoff{.first = milliseconds(1), .max = milliseconds(4), .budget = seconds(60)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.message());
    int tries = 0;
    std::vector<int64_t> waits;
    Status st = RetryTransient(
        Context::Background(), backoff,
        [&]() -> Status {
          if (tries++ < c.failures) return Fail(c.failure);
          return OK();
        },
        [&](const Error&, Duration wait) { waits.push_back(Millis(wait)); });
    EXPECT_EQ(tries, c.want_tries);
    EXPECT_EQ(st.has_value(), c.want_ok);
    if (c.failure.message() == "open /x: too many open files") {
      EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 4, 4, 4}));  // doubled, then capped
    }
  }
}

TEST(RetryTest, ASpentBudgetOrAnEndedContextReturnsTheLastFailure) {
  int tries = 0;
  auto always = [&]() -> Status {
    ++tries;
    return Fail(ErrnoError("open", "/x", EMFILE));
  };
  Status st = RetryTransient(Context::Background(), Backoff{.budget = Duration::zero()}, always);
  EXPECT_EQ(tries, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTransient));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  tries = 0;
  st = RetryTransient(ctx, Backoff{}, always);
  EXPECT_EQ(tries, 1);
  EXPECT_FALSE(st);
}

// A refused thread is an error value, not an exception that ends the process.
TEST(ThreadTest, ARefusedStartIsATransientErrorAndTheNextOneWorks) {
  FailThreadStartsForTest(1);
  bool ran = false;
  auto refused = StartThread("test", [&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrThreadStart));
  EXPECT_TRUE(Is(refused.error(), ErrTransient));
  EXPECT_EQ(refused.error().message(), "start test thread: resource temporarily unavailable");
  auto started = StartJThread("test", [&] { ran = true; });
  ASSERT_TRUE(started);
  started->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace talven
