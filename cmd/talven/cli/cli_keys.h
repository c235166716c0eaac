// The terminal's bytes with the time each came. A key's sequence (an Esc and
// its other bytes) is told from an Esc pressed alone by time, so the time
// has to be that of the byte's arrival: bytes typed while the client is busy
// (a turn, a query) wait with the terminal and reach the next prompt in one
// read, long after they came.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"

namespace talven::cmd {

using KeyClock = std::chrono::steady_clock;

// Waits until fd has input or deadline passes: true when input is there
// (false at once for a deadline already past).
bool WaitForInput(int fd, KeyClock::time_point deadline);

// Bytes and the time each came, in order of arrival (stamps never go back).
class StampedBytes {
 public:
  std::string_view View() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void Append(std::string_view bytes, KeyClock::time_point at);
  // When the byte at i came (i < size()).
  KeyClock::time_point At(size_t i) const;
  // How many of the bytes from i on came no later than t.
  size_t CameBy(size_t i, KeyClock::time_point t) const;
  // The first n bytes go.
  void Drop(size_t n);

 private:
  // Bytes up to end (from the run before) came at once.
  struct Run {
    size_t end;
    KeyClock::time_point at;
  };
  std::string bytes_;
  std::vector<Run> runs_;
};

// Where the line editor's bytes come from.
class KeySource {
 public:
  enum class Got { kBytes, kEnd, kError };
  virtual ~KeySource() = default;
  // Waits for input and appends what came, stamped (kBytes: one byte or more).
  virtual Got Read(StampedBytes* into) = 0;
  // True when input comes before deadline; false at once for one past.
  virtual bool Wait(KeyClock::time_point deadline) = 0;
};

// A terminal's bytes stamped when they arrive. A thread watches the terminal
// from construction to destruction and notes how many bytes have come,
// reading none of them: what is typed during a turn keeps its own time, and
// what is typed ahead of the client's end is left to the shell. A read
// stamps its bytes with those notes, and the bytes no note has seen yet with
// its own time. Without the watch (the system refused a thread or a
// descriptor), a read stamps every byte with its own time.
//
// The count follows what the terminal holds: when it holds fewer bytes than
// were noted and not read, the kernel dropped them (Ctrl+C and Ctrl+Z drop
// what was typed ahead), and their notes go with them, so that they never
// stamp the bytes that come next.
class TerminalKeys : public KeySource {
 public:
  explicit TerminalKeys(int fd);
  ~TerminalKeys() override;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  Got Read(StampedBytes* into) override;
  bool Wait(KeyClock::time_point deadline) override { return WaitForInput(fd_, deadline); }
  // Counts what the terminal holds now. For the Ctrl+C thread: the kernel
  // has dropped the typed-ahead bytes by the time the interrupt (or the
  // stop, Ctrl+Z) is read, while the watch looks only when bytes come, and
  // the keys typed next may outnumber the dropped ones, hiding the drop.
  // Safe from any thread.
  void Recount() { NoteArrivals(); }

 private:
  // Bytes up to upto (counted from the first byte ever read) came by at.
  struct Note {
    uint64_t upto;
    KeyClock::time_point at;
  };
  bool StartWatch();
  void Watch();
  // Notes what has come since the last note, or forgets the notes of bytes
  // the terminal no longer holds.
  void NoteArrivals();
  void Stamp(std::string_view bytes, StampedBytes* into) REQUIRES(mu_);

  const int fd_;
  int epoll_ = -1;
  int stop_ = -1;
  std::thread watcher_;
  std::string chunk_;
  Mutex mu_;
  uint64_t read_ GUARDED_BY(mu_) = 0;  // bytes read so far
  uint64_t seen_ GUARDED_BY(mu_) = 0;  // bytes seen to come so far
  std::deque<Note> notes_ GUARDED_BY(mu_);
};

}  // namespace talven::cmd
