// The terminal client's input: lines from a pipe or a file (LineReader), or,
// at a terminal, from a small line editor of the client's own
// (TerminalReader) that reads the terminal byte by byte. The editor exists
// because the terminal's own line discipline keeps at most 4,095 bytes of a
// line (the rest is dropped without a word) and ends a line at every line
// break of a paste; the editor reads lines of any length up to kMaxInputLine
// and takes a bracketed paste as text, line breaks included.
//
// Readers are used by the loop's thread only (the editor's keys come
// stamped from cli_keys.h, which watches the terminal on a thread of its
// own). TerminalModes is also used by the Ctrl+C thread, which puts the
// terminal back before the process ends.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/talven/cli/cli_keys.h"
#include "pkg/base/mutex.h"

namespace talven::cmd {

// Longest input line or message (and the reader's buffer): a long paste fits,
// and its JSON form fits the daemon's chat body.
inline constexpr size_t kMaxInputLine = 1 << 20;
// The terminal's own line discipline keeps this many bytes of a line.
inline constexpr size_t kTerminalLineLimit = 4095;
// A terminal sends a key's sequence in one write: the bytes after an Esc that
// come later than this were typed after an Esc pressed alone.
inline constexpr std::chrono::milliseconds kEscapeWindow{50};

class InputReader {
 public:
  enum class Outcome { kLine, kEnd, kTooLong, kError };
  virtual ~InputReader() = default;
  // Prints prompt, then reads one line without its line end. A line may hold
  // line breaks when it was pasted. kTooLong: the line was refused (see
  // TooLongNotice); when Interactive, reading can go on with the next line.
  virtual Outcome ReadLine(std::string* line, std::string_view prompt = "") = 0;
  // A person types the input: after a refused line the loop goes on.
  virtual bool Interactive() const = 0;
  // The line read last began with pasted text: its first character that is
  // not white space came from a paste. Such a line is a message whatever its
  // words; only a line typed by hand (or read from a pipe or a file) can be
  // a command.
  virtual bool Pasted() const = 0;
  // What the user is told of a refused line, with its line break.
  virtual std::string TooLongNotice() const = 0;
};

// Lines from a descriptor; a line loses its "\n" or "\r\n". A line longer
// than kMaxInputLine ends the reading (kTooLong once, then kError). On a
// terminal in its usual line mode, a line of kTerminalLineLimit bytes or more
// was cut by the terminal: it is refused and reading goes on.
class LineReader : public InputReader {
 public:
  explicit LineReader(int fd);
  // A last line without a line end is delivered before kEnd.
  Outcome ReadLine(std::string* line, std::string_view prompt = "") override;
  bool Interactive() const override { return terminal_; }
  // Lines that come whole cannot tell a paste from typing.
  bool Pasted() const override { return false; }
  std::string TooLongNotice() const override;

 private:
  int fd_;
  bool terminal_;
  std::string buf_;
  bool eof_ = false;
  bool failed_ = false;
};

// The terminal's settings while the client owns it: bracketed paste and the
// editor's byte-wise mode are on from Open (the mode from the first line
// read) to Restore. The mode stays on during a turn, so what is typed or
// pasted meanwhile waits whole for the next prompt instead of meeting the
// line discipline's limit. Every way out of the process puts the terminal
// back: the destructor, and Restore from the signal thread. So does a stop
// (Ctrl+Z), from Suspend to Resume.
class TerminalModes {
 public:
  // Null unless in and out are both terminals.
  static std::unique_ptr<TerminalModes> Open(int in, int out);
  ~TerminalModes() { Restore(); }
  TerminalModes(const TerminalModes&) = delete;
  TerminalModes& operator=(const TerminalModes&) = delete;

  // Where the terminal's controls and the editor's echo go.
  int out_fd() const { return out_; }
  // Byte-wise input without echo; signals (Ctrl+C) still work. Set again
  // for every line, as a shell may have changed the settings while the
  // client was stopped (Ctrl+Z). While suspended it is only remembered for
  // Resume. Nothing after Restore.
  void EnterLineMode();
  // Before the process stops: the settings as found and bracketed paste
  // off, as the shell that takes the terminal expects them.
  void Suspend();
  // Once the process goes on: bracketed paste on and the editor's mode
  // again, if it was entered. Nothing after Restore.
  void Resume();
  // The settings as found and bracketed paste off, for good; safe from any
  // thread and more than once.
  void Restore();

 private:
  TerminalModes(int in, int out, const termios& found) : in_(in), out_(out), found_(found) {}
  void SetLineMode() REQUIRES(mu_);

  const int in_;
  const int out_;
  const termios found_;
  Mutex mu_;
  bool restored_ GUARDED_BY(mu_) = false;
  bool suspended_ GUARDED_BY(mu_) = false;
  bool line_mode_ GUARDED_BY(mu_) = false;  // entered at least once
};

// The line editor: typed text is echoed; Backspace, Ctrl+U and Ctrl+W erase
// within the last line; Ctrl+D on an empty line ends the input; Enter ends
// the line; other keys' sequences (ESC [ … and the ESC O forms of arrows,
// Home, End and F1–F4) are ignored. A key's sequence is made of the bytes
// that came within kEscapeWindow of its Esc, by their arrival stamps and
// whatever read brought them: an Esc whose bytes in that time start no
// sequence, or only part of one, was pressed alone and is dropped alone, and
// what follows it counts as typed. Text between ESC[200~ and ESC[201~ is
// pasted as it is, line breaks included, and the line remembers whether it
// began with a paste (Pasted).
class TerminalReader : public InputReader {
 public:
  TerminalReader(std::unique_ptr<KeySource> keys, TerminalModes* modes)
      : keys_(std::move(keys)), modes_(modes) {}
  Outcome ReadLine(std::string* line, std::string_view prompt = "") override;
  bool Interactive() const override { return true; }
  bool Pasted() const override { return pasted_; }
  std::string TooLongNotice() const override;

 private:
  // kEscWait: what came so far within an Esc's window starts a key's
  // sequence without ending it; until esc_deadline_ more of it may come.
  enum class Step { kMore, kNeedBytes, kEscWait, kLine, kEnd, kTooLong };
  void StartLine(std::string_view prompt);
  // Reads what the terminal has into pending_; an outcome ends the line.
  std::optional<Outcome> ReadMore();
  // Takes one key, sequence or character from pending_ at pos_.
  Step Take();
  Step TakeLineBreak(unsigned char c, bool after_cr);
  Step TakePasted(std::string_view rest);
  Step TakeControl(unsigned char c);
  Step TakeEscape(std::string_view rest);
  Step TakeChar(std::string_view rest);
  void Insert(std::string_view bytes);
  void EraseTo(size_t size);
  void EraseLast();
  void EraseWord();
  void Kill();
  Step Finish();
  // Columns from the start of the screen line to the end of text (the prompt
  // counts when text has no line break).
  size_t Column(std::string_view text) const;
  void FlushEcho();

  std::unique_ptr<KeySource> keys_;
  TerminalModes* modes_;
  StampedBytes pending_;  // bytes read, not yet taken
  size_t pos_ = 0;
  KeyClock::time_point esc_deadline_;  // see kEscWait
  std::string prompt_;
  std::string text_;  // the line so far
  std::string echo_;  // what the screen is still to get
  bool pasting_ = false;
  // Where the line's first character that is not white space starts (npos
  // while there is none), and whether a paste brought it.
  size_t lead_ = std::string::npos;
  bool lead_pasted_ = false;
  bool pasted_ = false;    // of the line returned last
  bool over_ = false;      // the line passed kMaxInputLine: the rest is dropped
  bool after_cr_ = false;  // a line feed right after a carriage return is part of it
  bool eof_ = false;
};

}  // namespace talven::cmd
