// Starting threads that the system may refuse. Under a task limit (a cgroup's
// pids.max, RLIMIT_NPROC) or out of memory, std::thread's constructor throws
// std::system_error; left alone that ends the process. Every thread in the
// daemon is started through StartThread or StartJThread, which turn the
// refusal into an error the caller answers (503, a closed socket, a log
// record) while the process goes on.
//
// Tests make the next starts fail with FailThreadStartsForTest. Safe from any
// thread.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/retry.h"

namespace talven {

// "cannot start thread". The errors StartThread returns also wrap
// ErrTransient, since a later start may work.
extern const Error ErrThreadStart;

// The CPUs this process may run on (its affinity mask), at least 1.
int UsableCpus();

namespace internal {
// OK, or the injected failure (see FailThreadStartsForTest).
Status InjectedThreadStartFailure(std::string_view what);
Error ThreadStartError(std::string_view what, int errnum);
}  // namespace internal

// Makes the next n thread starts (any thread, any caller) fail as if the
// system had refused them; 0 clears it.
void FailThreadStartsForTest(int n);

// Starts f on a new thread; ErrThreadStart ("start <what> thread: <cause>")
// when the system refuses one.
template <class F>
Result<std::thread> StartThread(std::string_view what, F&& f) {
  if (auto st = internal::InjectedThreadStartFailure(what); !st) return Fail(st.error());
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Fail(internal::ThreadStartError(what, e.code().value()));
  }
}

// The same for a std::jthread (f may take a std::stop_token first).
template <class F>
Result<std::jthread> StartJThread(std::string_view what, F&& f) {
  if (auto st = internal::InjectedThreadStartFailure(what); !st) return Fail(st.error());
  try {
    return std::jthread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Fail(internal::ThreadStartError(what, e.code().value()));
  }
}

}  // namespace talven
