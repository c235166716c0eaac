/*
 * Turns the first stop signal or serve failure into one stored StopCause that wakes the thread
 * blocked in Wait.
 */
#include "cmd/talven/daemon/signals.h"

#include <signal.h>

#include "pkg/logger/logger.h"

namespace talven::cmd {

void BlockStopSignals() { signals::Block({SIGINT, SIGTERM}); }

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start() {
  // The object is on the heap before the watcher starts, so the pointer its callback captures
  // stays valid when w is returned.
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  auto watcher = signals::Watcher::Start("signal watcher", {SIGINT, SIGTERM},
                                         [p = w.get()](int sig) { p->OnSignal(sig); });
  if (!watcher) return Fail(watcher.error());
  w->watcher_ = std::move(*watcher);
  return w;
}

SignalWatcher::~SignalWatcher() {
  if (watcher_) watcher_->Stop();
}

void SignalWatcher::OnSignal(int sig) {
  if (!first_) {
    logger::Info("[KERNEL] signal ignored: shutdown already under way", "signal",
                 signals::Name(sig));
    return;
  }
  first_ = false;
  Notify(StopCause{.signal = sig});
}

void SignalWatcher::Notify(StopCause cause) {
  MutexLock lock(mu_);
  // A later cause is dropped: after SIGTERM, a serve failure during shutdown does not replace it.
  if (!cause_) cause_ = std::move(cause);
  cv_.notify_all();
}

void SignalWatcher::ServeFailed(Error err) { Notify(StopCause{.serve = std::move(err)}); }

StopCause SignalWatcher::Wait() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [this]() REQUIRES(mu_) { return cause_.has_value(); });
  return *cause_;
}

}  // namespace talven::cmd
