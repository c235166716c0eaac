// Starting threads that the system may refuse. Under a task limit (a cgroup's
// pids.max, RLIMIT_NPROC) or out of memory, std::thread's constructor throws
// std::system_error; left alone that ends the process. Every thread in the
// daemon is started through StartThread or StartJThread, which turn the
// refusal into an error the caller answers (503, a closed socket, a log
// record) while the process goes on. The thread_starts test
// (scripts/check-thread-starts.py) refuses any other start in production
// code, and a detach() of a thread these did not return.
//
// An exception that escapes a thread's function would end the process as
// well: the threads started here catch it, report it (SetThreadExceptionReporter)
// and end that thread alone. Code that handles outside input catches what
// it can closer to its cause; this is the last guard.
//
// Tests make the next starts fail with FailThreadStartsForTest. Safe from any
// thread.
#pragma once

#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/retry.h"

namespace talven {

// "cannot start thread". The errors StartThread returns also wrap
// ErrTransient, since a later start may work.
extern const Error ErrThreadStart;

// The CPUs this process may use, the number to size a pool of threads by:
// those of its affinity mask (taskset, a cpuset), fewer when a cgroup v2
// quota (cpu.max of its group or of one above it) grants less time; at
// least 1. The quota is read at the first call.
int UsableCpus();

// Where an exception that ended a thread is reported: by default a line on
// standard error; the logger names itself once it is set up. A null report
// restores the default.
using ThreadExceptionReport = void (*)(std::string_view thread, std::string_view error);
void SetThreadExceptionReporter(ThreadExceptionReport report);

namespace internal {
// OK, or the injected failure (see FailThreadStartsForTest).
Status InjectedThreadStartFailure(std::string_view what);
Error ThreadStartError(std::string_view what, int errnum);
void ReportThreadException(std::string_view what, std::exception_ptr e);

// f, run so that nothing it throws leaves the thread.
template <class F>
auto GuardThreadBody(std::string_view what, F&& f) {
  return [name = std::string(what), fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
    try {
      fn();
    } catch (...) {
      ReportThreadException(name, std::current_exception());
    }
  };
}

// The same for a std::jthread's function, which may take its stop token.
template <class F>
auto GuardJThreadBody(std::string_view what, F&& f) {
  using Fn = std::decay_t<F>;
  if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
    return [name = std::string(what), fn = Fn(std::forward<F>(f))](std::stop_token st) mutable {
      try {
        fn(std::move(st));
      } catch (...) {
        ReportThreadException(name, std::current_exception());
      }
    };
  } else {
    return GuardThreadBody(what, std::forward<F>(f));
  }
}
}  // namespace internal

// Makes the next n thread starts (any thread, any caller) fail as if the
// system had refused them; 0 clears it.
void FailThreadStartsForTest(int n);

// Starts f on a new thread; ErrThreadStart ("start <what> thread: <cause>")
// when the system refuses one. An exception f lets out is reported and ends
// the thread alone.
template <class F>
Result<std::thread> StartThread(std::string_view what, F&& f) {
  if (auto st = internal::InjectedThreadStartFailure(what); !st) return Fail(st.error());
  try {
    return std::thread(internal::GuardThreadBody(what, std::forward<F>(f)));
  } catch (const std::system_error& e) {
    return Fail(internal::ThreadStartError(what, e.code().value()));
  }
}

// The same for a std::jthread (f may take a std::stop_token first).
template <class F>
Result<std::jthread> StartJThread(std::string_view what, F&& f) {
  if (auto st = internal::InjectedThreadStartFailure(what); !st) return Fail(st.error());
  try {
    return std::jthread(internal::GuardJThreadBody(what, std::forward<F>(f)));
  } catch (const std::system_error& e) {
    return Fail(internal::ThreadStartError(what, e.code().value()));
  }
}

}  // namespace talven
