/*
 * Turns SIGINT, SIGTERM or a server failure into one stop cause that a waiting thread can pick up.
 * The signals are blocked and read from a signalfd by a watcher thread, so no code runs in a
 * signal handler. That thread and ServeFailed both go through Notify, which keeps the first cause
 * and wakes Wait. BlockStopSignals has to run before other threads start, since they inherit the
 * mask.
 */
#include "cmd/talven/signals.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start() {
  sigset_t set = StopSet();
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Fail(ErrnoError("signalfd", "", errno));
  int stopfd = eventfd(0, EFD_CLOEXEC);
  if (stopfd < 0) {
    Error e = ErrnoError("eventfd", "", errno);
    close(sfd);
    return Fail(e);
  }
  // From here the watcher owns both descriptors, so if the thread fails to start its destructor
  // closes them.
  std::unique_ptr<SignalWatcher> w(new SignalWatcher(sfd, stopfd));
  auto t = StartThread("signal watcher", [p = w.get()] { p->Loop(); });
  if (!t) return Fail(t.error());
  w->thread_ = std::move(*t);
  return w;
}

SignalWatcher::SignalWatcher(int sfd, int stopfd) : sfd_(sfd), stopfd_(stopfd) {}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  (void)!write(stopfd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(sfd_);
  close(stopfd_);
}

// Only the first signal is passed on; later ones are read and logged, so a second Ctrl-C does not
// cut the shutdown short.
void SignalWatcher::Loop() {
  bool first = true;
  for (;;) {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so it stays readable and ends the loop even if a signal is
    // pending too.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(sfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    int sig = static_cast<int>(info.ssi_signo);
    if (!first) {
      logger::Info("[KERNEL] signal ignored: shutdown already under way", "signal",
                   SignalName(sig));
      continue;
    }
    first = false;
    Notify(StopCause{.signal = sig});
  }
}

void SignalWatcher::Notify(StopCause cause) {
  std::lock_guard lock(mu_);
  if (!cause_) cause_ = std::move(cause);
  cv_.notify_all();
}

void SignalWatcher::ServeFailed(Error err) { Notify(StopCause{.serve = std::move(err)}); }

// A cause recorded before the call returns at once, and it is copied out without being cleared, so
// later calls see the same one.
StopCause SignalWatcher::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cause_.has_value(); });
  return *cause_;
}

}  // namespace talven::cmd
