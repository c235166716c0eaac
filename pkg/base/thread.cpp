#include "pkg/base/thread.h"

#include <atomic>
#include <cerrno>
#include <string>

namespace talven {

const Error ErrThreadStart = Error::Sentinel("cannot start thread");

namespace {
std::atomic<int> injected_failures{0};
}  // namespace

void FailThreadStartsForTest(int n) { injected_failures.store(n < 0 ? 0 : n); }

namespace internal {

Status InjectedThreadStartFailure(std::string_view what) {
  int n = injected_failures.load();
  while (n > 0) {
    if (injected_failures.compare_exchange_weak(n, n - 1)) {
      return Fail(ThreadStartError(what, EAGAIN));
    }
  }
  return OK();
}

Error ThreadStartError(std::string_view what, int errnum) {
  std::string msg = "start ";
  msg.append(what).append(" thread: ").append(ErrnoText(errnum));
  return Error::Join(std::move(msg), {ErrThreadStart, ErrTransient});
}

}  // namespace internal
}  // namespace talven
