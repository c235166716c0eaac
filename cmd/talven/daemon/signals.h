// Stop signals for the daemon: SIGINT and SIGTERM are blocked in every thread
// and read by one signals::Watcher, so no handler ever interrupts other work.
// The first signal (or a failure reported by the serve thread) ends the wait
// for shutdown; later signals are logged and swallowed, so a second Ctrl+C
// never cuts the drain short.
//
// BlockStopSignals must run before the process starts any other thread
// (threads inherit the mask). A SignalWatcher is owned by the daemon's main
// thread; its methods are safe from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/signals/signals.h"

namespace talven::cmd {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts later.
void BlockStopSignals();

// What ended the wait: a signal, or the serve thread's failure.
struct StopCause {
  int signal = 0;  // 0 when the serve thread failed
  std::optional<Error> serve;
};

class SignalWatcher {
 public:
  // Starts the watcher thread. The signals must be blocked.
  static Result<std::unique_ptr<SignalWatcher>> Start();
  ~SignalWatcher();  // stops and joins the thread
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Records the serve thread's failure (the first cause wins).
  void ServeFailed(Error err);
  // Blocks until a signal arrives or ServeFailed is called.
  StopCause Wait();

 private:
  SignalWatcher() = default;
  void OnSignal(int sig);  // on the watcher's thread
  void Notify(StopCause cause);

  bool first_ = true;  // only the watcher's thread
  Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<StopCause> cause_ GUARDED_BY(mu_);
  std::unique_ptr<signals::Watcher> watcher_;  // last: stops first
};

}  // namespace talven::cmd
