#include "cmd/talven/cli/cli_keys.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pkg/base/thread.h"

namespace talven::cmd {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Notes not yet read: the terminal holds a few KiB unread, so this many are
// never reached but through a fault; past it the last note grows.
constexpr size_t kMaxNotes = 4096;

}  // namespace

bool WaitForInput(int fd, KeyClock::time_point deadline) {
  for (;;) {
    const auto left = deadline - KeyClock::now();
    if (left <= KeyClock::duration::zero()) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r =
        poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (r < 0 && errno == EINTR) continue;
    // Input that is there after a late wake-up counts too: its stamps tell
    // whether it came in time.
    return r > 0;
  }
}

// ---- StampedBytes

void StampedBytes::Append(std::string_view bytes, KeyClock::time_point at) {
  if (bytes.empty()) return;
  bytes_.append(bytes);
  if (!runs_.empty() && runs_.back().at == at) {
    runs_.back().end = bytes_.size();
  } else {
    runs_.push_back(Run{.end = bytes_.size(), .at = at});
  }
}

KeyClock::time_point StampedBytes::At(size_t i) const {
  auto run = std::upper_bound(runs_.begin(), runs_.end(), i,
                              [](size_t pos, const Run& r) { return pos < r.end; });
  return run == runs_.end() ? runs_.back().at : run->at;
}

size_t StampedBytes::CameBy(size_t i, KeyClock::time_point t) const {
  size_t end = i;
  for (const Run& r : runs_) {
    if (r.at > t) break;
    end = std::max(end, r.end);
  }
  return std::min(end, bytes_.size()) - std::min(i, bytes_.size());
}

void StampedBytes::Drop(size_t n) {
  n = std::min(n, bytes_.size());
  bytes_.erase(0, n);
  std::erase_if(runs_, [n](const Run& r) { return r.end <= n; });
  for (Run& r : runs_) r.end -= n;
}

// ---- TerminalKeys

TerminalKeys::TerminalKeys(int fd) : fd_(fd), chunk_(kReadChunk, '\0') {
  if (!StartWatch()) {
    if (epoll_ >= 0) close(epoll_);
    if (stop_ >= 0) close(stop_);
    epoll_ = stop_ = -1;
  }
}

TerminalKeys::~TerminalKeys() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    watcher_.join();
  }
  if (epoll_ >= 0) close(epoll_);
  if (stop_ >= 0) close(stop_);
}

bool TerminalKeys::StartWatch() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (epoll_ < 0 || stop_ < 0) return false;
  // Edge-triggered: one wake-up for each arrival, though nothing is read.
  epoll_event in{.events = EPOLLIN | EPOLLET, .data = {.fd = fd_}};
  epoll_event stop{.events = EPOLLIN, .data = {.fd = stop_}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &in) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &stop) != 0) {
    return false;
  }
  NoteArrivals();
  auto t = StartThread("terminal key watch", [this] { Watch(); });
  if (!t) return false;
  watcher_ = std::move(*t);
  return true;
}

void TerminalKeys::Watch() {
  // Named, so that /proc and top -H tell it from the client's other threads.
  pthread_setname_np(pthread_self(), "key watch");
  for (;;) {
    epoll_event events[2];
    const int n = epoll_wait(epoll_, events, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == stop_) return;
    }
    NoteArrivals();
  }
}

void TerminalKeys::NoteArrivals() {
  MutexLock lock(mu_);
  int waiting = 0;
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return;
  const uint64_t upto = read_ + static_cast<uint64_t>(waiting);
  if (upto < seen_) {
    // Only a read (counted in read_) or the kernel's flush takes bytes away:
    // the noted bytes past upto are gone, and what the terminal holds now came
    // after them.
    notes_.clear();
    seen_ = read_;
  }
  if (upto <= seen_) return;
  seen_ = upto;
  const Note note{.upto = upto, .at = KeyClock::now()};
  if (notes_.size() < kMaxNotes) {
    notes_.push_back(note);
  } else {
    notes_.back() = note;
  }
}

KeySource::Got TerminalKeys::Read(StampedBytes* into) {
  for (;;) {
    // The wait leaves the lock free, so the watch goes on noting arrivals;
    // the read and its stamps are one step for the watch's counts.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Got::kError;
    }
    MutexLock lock(mu_);
    const ssize_t n = read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Got::kError;
    if (n == 0) return Got::kEnd;
    Stamp(std::string_view(chunk_.data(), static_cast<size_t>(n)), into);
    return Got::kBytes;
  }
}

void TerminalKeys::Stamp(std::string_view bytes, StampedBytes* into) {
  size_t taken = 0;
  while (!notes_.empty() && taken < bytes.size()) {
    const Note& note = notes_.front();
    const uint64_t at = read_ + taken;
    if (note.upto > at) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(note.upto - at, bytes.size() - taken));
      into->Append(bytes.substr(taken, n), note.at);
      taken += n;
    }
    if (note.upto > read_ + taken) break;
    notes_.pop_front();
  }
  // Bytes that came after the last note came by now.
  into->Append(bytes.substr(taken), KeyClock::now());
  read_ += bytes.size();
  seen_ = std::max(seen_, read_);
}

}  // namespace talven::cmd
