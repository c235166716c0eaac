/*
 * Starts can be made to fail on purpose through a shared counter, and exceptions caught in started
 * threads go through one replaceable reporter function. Both are atomics, so starting, failing and
 * reporting need no lock.
 */
#include "pkg/base/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "pkg/base/exception.h"

namespace talven {

const Error ErrThreadStart = Error::Sentinel("cannot start thread");

namespace {
std::atomic<int> injected_failures{0};

void ReportOnStderr(std::string_view thread, std::string_view error) {
  std::string line = "thread ";
  line.append(thread).append(" ended by an exception: ").append(error).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Never null: the setter swaps null for the default, so ReportThreadException calls it unchecked.
std::atomic<ThreadExceptionReport> reporter{&ReportOnStderr};
}  // namespace

void SetThreadExceptionReporter(ThreadExceptionReport report) {
  reporter.store(report != nullptr ? report : &ReportOnStderr);
}

void FailThreadStartsForTest(int n) { injected_failures.store(n < 0 ? 0 : n); }

namespace internal {

Status InjectedThreadStartFailure(std::string_view what) {
  int n = injected_failures.load();
  while (n > 0) {
    // A failed exchange reloads n, so racing starts each use up one injected failure and the count
    // cannot drop below zero.
    if (injected_failures.compare_exchange_weak(n, n - 1)) {
      return Fail(ThreadStartError(what, EAGAIN));
    }
  }
  return OK();
}

void ReportThreadException(std::string_view what, std::exception_ptr e) {
  reporter.load()(what, ExceptionText(e));
}

Error ThreadStartError(std::string_view what, int errnum) {
  std::string msg = "start ";
  msg.append(what).append(" thread: ").append(ErrnoText(errnum));
  return Error::Join(std::move(msg), {ErrThreadStart, ErrTransient});
}

}  // namespace internal
}  // namespace talven
