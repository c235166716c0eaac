#include "cmd/talven/cli/cli_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "cmd/talven/cli/cli_commands.h"
#include "cmd/talven/cli/cli_text.h"
#include "pkg/base/text.h"

namespace talven::cmd {

namespace {

constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A key's escape sequence is short: past this many bytes it is not one, and
// what was seen of it is dropped.
constexpr size_t kMaxSequence = 32;
constexpr size_t kTabStop = 8;

// Straight to the descriptor: from the signal thread the stdio lock may be
// held by a writer that waits on the terminal.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// To the terminal, after everything printed on standard output before it.
void Emit(int fd, std::string_view s) {
  std::fflush(stdout);
  WriteAll(fd, s);
}

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Characters a terminal shows two columns wide (East Asian wide and full
// width, emoji) and those it shows on top of the one before.
constexpr RuneRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18AFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};
constexpr RuneRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x200B, 0x200F},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

bool InRanges(std::span<const RuneRange> ranges, char32_t r) {
  for (const RuneRange& range : ranges) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

// Columns a character takes as TerminalText shows it (controls in caret
// notation, a byte that is not UTF-8 as U+FFFD).
size_t Columns(char32_t r) {
  if (r < 0x20 || r == 0x7F) return 2;
  if (r >= 0x80 && r <= 0x9F) return 3;
  if (InRanges(kZeroWidth, r)) return 0;
  return InRanges(kWide, r) ? 2 : 1;
}

// The column after s is shown from column col.
size_t Advance(size_t col, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = text::DecodeRune(s, i, &size);
    i += size;
    if (r == '\n') {
      col = 0;
    } else if (r == '\t') {
      col = (col / kTabStop + 1) * kTabStop;
    } else {
      col += Columns(r);
    }
  }
  return col;
}

// The keys terminals send as ESC O, an optional modifier (digits and ";")
// and one letter: the arrows, Home, End, keypad 5 and F1 to F4. After ESC O
// any other character is typed text (the keypad's own ESC O forms come only
// in a mode the client never asks for).
bool IsSS3Key(char c) { return (c >= 'A' && c <= 'F') || c == 'H' || (c >= 'P' && c <= 'S'); }

// A key's sequence at the start of bytes (an Esc first): ESC [ parameters and
// a final byte, or ESC O, a modifier and a key's letter. Its size; 0 when the
// Esc starts none; nullopt when the bytes end within one. A sequence cut by a
// byte that cannot be in it (or past kMaxSequence) ends before that byte.
std::optional<size_t> KeySequence(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  if (bytes[1] == '[') {
    size_t i = 2;
    while (i < bytes.size() && i < kMaxSequence && bytes[i] >= 0x20 && bytes[i] <= 0x3F) ++i;
    if (i == bytes.size()) return std::nullopt;
    const auto last = static_cast<unsigned char>(bytes[i]);
    return last >= 0x40 && last <= 0x7E ? i + 1 : i;
  }
  if (bytes[1] == 'O') {
    size_t i = 2;
    while (i < bytes.size() && i < kMaxSequence &&
           ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) {
      ++i;
    }
    if (i == bytes.size()) return std::nullopt;
    return IsSS3Key(bytes[i]) ? i + 1 : 0;
  }
  return 0;
}

}  // namespace

// ---- LineReader

LineReader::LineReader(int fd) : fd_(fd), terminal_(isatty(fd) == 1) {}

InputReader::Outcome LineReader::ReadLine(std::string* line, std::string_view prompt) {
  if (!prompt.empty()) Print(prompt);
  if (failed_) return Outcome::kError;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxInputLine) {
        failed_ = true;
        return Outcome::kTooLong;
      }
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      // The terminal kept the line's start and dropped the rest.
      if (terminal_ && nl >= kTerminalLineLimit) return Outcome::kTooLong;
      return Outcome::kLine;
    }
    if (buf_.size() > kMaxInputLine) {
      failed_ = true;
      return Outcome::kTooLong;
    }
    if (eof_) {
      if (buf_.empty()) return Outcome::kEnd;
      *line = std::move(buf_);
      buf_.clear();
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return Outcome::kLine;
    }
    char chunk[16 * 1024];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Outcome::kError;
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::string LineReader::TooLongNotice() const {
  if (terminal_) {
    return fmt::format(
        "这一行达到终端的行长上限（{} 字节），多出的部分已被终端丢弃，未发送；长文本请用 /paste "
        "分行输入\n",
        kTerminalLineLimit);
  }
  return fmt::format("输入的一行超过 {} MiB 上限，未发送；其后的输入不再读取\n",
                     kMaxInputLine >> 20);
}

// ---- TerminalModes

std::unique_ptr<TerminalModes> TerminalModes::Open(int in, int out) {
  if (isatty(in) != 1 || isatty(out) != 1) return nullptr;
  termios found;
  if (tcgetattr(in, &found) != 0) return nullptr;
  std::unique_ptr<TerminalModes> modes(new TerminalModes(in, out, found));
  Emit(out, kPasteOn);
  return modes;
}

void TerminalModes::EnterLineMode() {
  MutexLock lock(mu_);
  if (restored_) return;
  line_mode_ = true;
  if (!suspended_) SetLineMode();
}

void TerminalModes::SetLineMode() {
  termios t = found_;
  // Carriage returns stay apart from line feeds: in a paste, CR LF is one
  // line break.
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // TCSANOW, not TCSAFLUSH: what was typed ahead is kept.
  (void)tcsetattr(in_, TCSANOW, &t);
}

void TerminalModes::Suspend() {
  MutexLock lock(mu_);
  if (restored_ || suspended_) return;
  suspended_ = true;
  (void)tcsetattr(in_, TCSANOW, &found_);
  WriteAll(out_, kPasteOff);
}

void TerminalModes::Resume() {
  MutexLock lock(mu_);
  if (restored_) return;
  suspended_ = false;
  WriteAll(out_, kPasteOn);
  if (line_mode_) SetLineMode();
}

void TerminalModes::Restore() {
  MutexLock lock(mu_);
  if (restored_) return;
  restored_ = true;
  (void)tcsetattr(in_, TCSANOW, &found_);
  WriteAll(out_, kPasteOff);
}

// ---- TerminalReader

std::string TerminalReader::TooLongNotice() const {
  return fmt::format("输入超过 {} MiB 上限，未发送\n", kMaxInputLine >> 20);
}

void TerminalReader::StartLine(std::string_view prompt) {
  modes_->EnterLineMode();
  prompt_ = std::string(prompt);
  text_.clear();
  pasting_ = false;
  lead_ = std::string::npos;
  pasted_ = false;
  over_ = false;
  echo_ = TerminalText(prompt_);
}

InputReader::Outcome TerminalReader::ReadLine(std::string* line, std::string_view prompt) {
  StartLine(prompt);
  for (;;) {
    const Step step = Take();
    if (step == Step::kMore) continue;
    FlushEcho();
    switch (step) {
      case Step::kLine:
        pasted_ = lead_ != std::string::npos && lead_pasted_;
        *line = std::move(text_);
        text_.clear();
        return Outcome::kLine;
      case Step::kEnd:
        return Outcome::kEnd;
      case Step::kTooLong:
        text_.clear();
        return Outcome::kTooLong;
      case Step::kEscWait:
        // Nothing more came within the Esc's window: it was pressed alone.
        if (!keys_->Wait(esc_deadline_)) {
          ++pos_;
          continue;
        }
        break;
      case Step::kMore:
      case Step::kNeedBytes:
        break;
    }
    if (std::optional<Outcome> out = ReadMore()) return *out;
  }
}

std::optional<InputReader::Outcome> TerminalReader::ReadMore() {
  pending_.Drop(pos_);
  pos_ = 0;
  // The terminal hung up: nobody is there to finish the line.
  if (eof_) return Outcome::kEnd;
  switch (keys_->Read(&pending_)) {
    case KeySource::Got::kBytes:
      break;
    case KeySource::Got::kEnd:
      eof_ = true;
      break;
    case KeySource::Got::kError:
      return Outcome::kError;
  }
  return std::nullopt;
}

TerminalReader::Step TerminalReader::Take() {
  if (pos_ >= pending_.size()) return Step::kNeedBytes;
  std::string_view rest = pending_.View().substr(pos_);
  const auto c = static_cast<unsigned char>(rest[0]);
  // A line feed right after a carriage return belongs to it; any other byte
  // in between parts them.
  const bool after_cr = std::exchange(after_cr_, false);
  if (c == '\r' || c == '\n') return TakeLineBreak(c, after_cr);
  if (pasting_) return TakePasted(rest);
  if (c == 0x1b) return TakeEscape(rest);
  if ((c < 0x20 && c != '\t') || c == 0x7f) return TakeControl(c);
  return TakeChar(rest);
}

TerminalReader::Step TerminalReader::TakeLineBreak(unsigned char c, bool after_cr) {
  ++pos_;
  if (c == '\n' && after_cr) return Step::kMore;
  after_cr_ = c == '\r';
  if (!pasting_) return Finish();
  Insert("\n");
  return Step::kMore;
}

// Within a paste every byte is text but the paste's end.
TerminalReader::Step TerminalReader::TakePasted(std::string_view rest) {
  if (rest[0] == '\x1b') {
    if (rest.starts_with(kPasteEnd)) {
      pos_ += kPasteEnd.size();
      pasting_ = false;
      // A paste too long for a line is refused as soon as it ends.
      return over_ ? Finish() : Step::kMore;
    }
    if (kPasteEnd.starts_with(rest)) return Step::kNeedBytes;
  }
  return TakeChar(rest);
}

TerminalReader::Step TerminalReader::TakeControl(unsigned char c) {
  ++pos_;
  switch (c) {
    case 0x7f:
    case 0x08:
      EraseLast();
      break;
    case 0x15:  // Ctrl+U
      Kill();
      break;
    case 0x17:  // Ctrl+W
      EraseWord();
      break;
    case 0x04:  // Ctrl+D
      return text_.empty() && !over_ ? Step::kEnd : Step::kMore;
    default:  // other control keys do nothing
      break;
  }
  return Step::kMore;
}

// A key's sequence is what came within the window from its Esc's arrival;
// a byte after the window ends whatever the sequence has become by then.
TerminalReader::Step TerminalReader::TakeEscape(std::string_view rest) {
  const KeyClock::time_point end = pending_.At(pos_) + kEscapeWindow;
  const size_t in_time = 1 + pending_.CameBy(pos_ + 1, end);
  std::optional<size_t> size = KeySequence(rest.substr(0, in_time));
  if (!size && in_time == rest.size()) {
    esc_deadline_ = end;
    return Step::kEscWait;
  }
  // Esc pressed alone: it goes, and what came after it counts as typed.
  if (!size || *size == 0) {
    ++pos_;
    return Step::kMore;
  }
  if (rest.substr(0, *size) == kPasteStart) pasting_ = true;
  pos_ += *size;
  return Step::kMore;
}

// One character; a sequence cut by the read waits for its other bytes.
TerminalReader::Step TerminalReader::TakeChar(std::string_view rest) {
  if (text::UnfinishedTail(rest) == rest.size()) return Step::kNeedBytes;
  size_t size;
  text::DecodeRune(rest, 0, &size);
  Insert(rest.substr(0, size));
  pos_ += size;
  return Step::kMore;
}

void TerminalReader::Insert(std::string_view bytes) {
  if (over_) return;
  if (text_.size() + bytes.size() > kMaxInputLine) {
    over_ = true;
    return;
  }
  if (lead_ == std::string::npos && !text::TrimSpace(bytes).empty()) {
    lead_ = text_.size();
    lead_pasted_ = pasting_;
  }
  text_.append(bytes);
  echo_ += TerminalText(bytes);
}

TerminalReader::Step TerminalReader::Finish() {
  echo_ += "\n";
  if (over_) {
    over_ = false;
    return Step::kTooLong;
  }
  return Step::kLine;
}

size_t TerminalReader::Column(std::string_view text) const {
  return Advance(text.find('\n') == std::string_view::npos ? Advance(0, prompt_) : 0, text);
}

void TerminalReader::EraseTo(size_t size) {
  const size_t before = Column(text_);
  text_.resize(size);
  if (lead_ != std::string::npos && lead_ >= size) lead_ = std::string::npos;
  const size_t after = Column(text_);
  const size_t cols = before > after ? before - after : 0;
  echo_ += std::string(cols, '\b') + std::string(cols, ' ') + std::string(cols, '\b');
}

void TerminalReader::EraseLast() {
  if (text_.empty() || text_.back() == '\n') return;
  size_t size;
  text::DecodeLastRune(text_, &size);
  EraseTo(text_.size() - size);
}

void TerminalReader::EraseWord() {
  size_t i = text_.size();
  while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t')) --i;
  while (i > 0 && text_[i - 1] != ' ' && text_[i - 1] != '\t' && text_[i - 1] != '\n') --i;
  EraseTo(i);
}

void TerminalReader::Kill() {
  over_ = false;
  if (text_.find('\n') == std::string::npos) {
    EraseTo(0);
    return;
  }
  // Lines above cannot be erased on the screen: start afresh below them.
  text_.clear();
  lead_ = std::string::npos;
  echo_ += "\n" + TerminalText(prompt_);
}

void TerminalReader::FlushEcho() {
  if (echo_.empty()) return;
  Emit(modes_->out_fd(), echo_);
  echo_.clear();
}

}  // namespace talven::cmd
