/*
 * Turns blocked signals into plain function calls on a dedicated thread. Start opens a signalfd
 * for the signals and an eventfd for stopping, then runs Loop, which sleeps in poll on both. Stop
 * wakes it through the eventfd and joins it before closing either descriptor.
 */
#include "pkg/signals/signals.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/thread.h"

namespace talven::signals {

namespace {

sigset_t SetOf(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : sigs) sigaddset(&set, sig);
  return set;
}

}  // namespace

void Block(std::initializer_list<int> sigs) {
  sigset_t set = SetOf(sigs);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string Name(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

Result<std::unique_ptr<Watcher>> Watcher::Start(const std::string& thread_name,
                                                std::initializer_list<int> sigs,
                                                Handler on_signal) {
  sigset_t set = SetOf(sigs);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Fail(ErrnoError("signalfd", "", errno));
  // Starts at zero, so it stays unreadable until Stop adds one.
  int stopfd = eventfd(0, EFD_CLOEXEC);
  if (stopfd < 0) {
    Error e = ErrnoError("eventfd", "", errno);
    close(sfd);
    return Fail(e);
  }
  // From here the Watcher owns both descriptors: if the thread fails to start, its destructor
  // closes them.
  std::unique_ptr<Watcher> w(new Watcher(sfd, stopfd, std::move(on_signal)));
  auto t = StartThread(thread_name, [p = w.get()] { p->Loop(); });
  if (!t) return Fail(t.error());
  // Loop may already be running here, and may even have called the handler; it does not touch
  // thread_.
  w->thread_ = std::move(*t);
  return w;
}

Watcher::Watcher(int sfd, int stopfd, Handler on_signal)
    : sfd_(sfd), stopfd_(stopfd), on_signal_(std::move(on_signal)) {}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stopfd_, &one, sizeof one);
    thread_.join();
  }
  if (sfd_ >= 0) close(sfd_);
  if (stopfd_ >= 0) close(stopfd_);
  // With both at -1 and the thread joined, a second Stop does nothing.
  sfd_ = stopfd_ = -1;
}

void Watcher::Loop() {
  for (;;) {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the signalfd, so a stop wins over a signal that is still pending.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(sfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    on_signal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace talven::signals
