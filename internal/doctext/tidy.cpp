// Line tidying and cutting, whole and streaming.
#include "internal/doctext/tidy.h"

#include <algorithm>
#include <vector>

#include "internal/doctext/doctext.h"
#include "pkg/base/text.h"

namespace talven::doctext {

// The comparison is signed, so zero and negative limits rise to the floor before the cast could
// turn them into huge sizes.
size_t EffectiveLimit(int64_t max_bytes) {
  return static_cast<size_t>(std::max<int64_t>(max_bytes, kDocExtractFloor));
}

std::string ClampText(std::string_view text, int64_t max_bytes) {
  size_t limit = EffectiveLimit(max_bytes);
  if (text.size() <= limit) return std::string(text);
  std::string out(text::ClipBytes(text, limit));
  out += kTruncationNote;
  return out;
}

std::string TidyLines(std::string_view text) {
  // Tidying drops bytes but adds none, so a sink that keeps as many bytes as the input has holds
  // the whole result.
  TidySink sink(text.size());
  sink.Add(text);
  sink.Finish();
  return sink.kept();
}

namespace {

bool IsBlankOrTab(char32_t r) { return r == ' ' || r == '\t'; }

}  // namespace

void TidySink::Run::Append(std::string_view s, size_t cap) {
  len += s.size();
  if (bytes.size() < cap) bytes.append(s.substr(0, cap - bytes.size()));
}

void TidySink::Add(std::string_view piece) {
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(piece);
    carry_.clear();
    piece = joined;
  }
  size_t tail = text::UnfinishedTail(piece);
  // An unfinished sequence waits for the next piece, so that DecodeRune below does not take half a
  // character for invalid bytes.
  carry_.assign(piece.substr(piece.size() - tail));
  piece.remove_suffix(tail);
  size_t i = 0;
  while (i < piece.size()) {
    // With no CR pending and no white space waiting, Char would only commit such characters one at
    // a time, so the shortcut gives the same result.
    if (line_content_ && !pending_cr_ && trail_.len == 0 && gap_.len == 0) {
      // Inside a line right after content: a run of printable ASCII commits as it is.
      size_t j = i;
      while (j < piece.size() && piece[j] > ' ' && piece[j] < 0x7F) ++j;
      if (j > i) {
        Commit(piece.substr(i, j - i), j - i);
        i = j;
        continue;
      }
    }
    size_t n;
    char32_t r = text::DecodeRune(piece, i, &n);
    std::string_view ch = piece.substr(i, n);
    i += n;
    if (r == '\r') {
      if (pending_cr_) Char("\r", '\r');
      pending_cr_ = true;
      continue;
    }
    if (r == '\n') {
      pending_cr_ = false;  // CR LF is one line end
      EndLine();
      continue;
    }
    if (pending_cr_) {
      pending_cr_ = false;
      Char("\r", '\r');
    }
    Char(ch, r);
  }
}

void TidySink::Finish() {
  if (!carry_.empty()) {
    std::string rest = std::move(carry_);
    carry_.clear();
    for (char c : rest) Char(std::string_view(&c, 1), text::kReplacementChar);
  }
  if (pending_cr_) {
    pending_cr_ = false;
    Char("\r", '\r');
  }
  EndLine();
}

void TidySink::Char(std::string_view ch, char32_t r) {
  bool space = text::IsSpace(r);
  if (!line_content_) {
    if (space) {
      if (IsBlankOrTab(r)) {
        lead_blanks_.Append(ch, keep_);
      } else {
        lead_.Append(lead_blanks_.bytes, keep_);
        // Append counted only the bytes it was given, so the part cut earlier is added here: with
        // keep_ 8 and 100 blanks it adds 8, and this line the other 92.
        lead_.len += lead_blanks_.len - lead_blanks_.bytes.size();
        lead_blanks_.Clear();
        lead_.Append(ch, keep_);
      }
      return;
    }
    StartLine();
    Space(lead_);
    Space(lead_blanks_);
    lead_.Clear();
    lead_blanks_.Clear();
    line_content_ = true;
    Content(ch);
    return;
  }
  if (IsBlankOrTab(r)) {
    trail_.Append(ch, keep_);
    return;
  }
  Space(trail_);
  trail_.Clear();
  if (space) {
    Space(ch);
  } else {
    Content(ch);
  }
}

void TidySink::EndLine() {
  if (line_content_) {
    prev_blank_ = false;
  } else if (!prev_blank_) {
    // Only the first blank line of a run gets here, and lead_blanks_ is left out because it holds
    // the blanks at the line's end.
    StartLine();
    Space(lead_);
    prev_blank_ = true;
  }
  line_content_ = false;
  lead_.Clear();
  lead_blanks_.Clear();
  trail_.Clear();
}

void TidySink::StartLine() {
  // The line feed goes before a line and into the gap, so one that no content follows is never
  // committed.
  if (any_line_) Space("\n");
  any_line_ = true;
}

void TidySink::Space(const Run& run) {
  if (!started_ || run.len == 0) return;
  gap_.Append(run.bytes, keep_);
  gap_.len += run.len - run.bytes.size();
}

void TidySink::Space(std::string_view s) {
  if (started_) gap_.Append(s, keep_);
}

void TidySink::Content(std::string_view ch) {
  started_ = true;
  if (gap_.len) {
    Commit(gap_.bytes, gap_.len);
    gap_.Clear();
  }
  Commit(ch, ch.size());
}

// bytes is shorter than len only when it was cut at keep_, and then it is long enough to fill
// out_, so later content cannot land in the wrong place.
void TidySink::Commit(std::string_view bytes, size_t len) {
  committed_ += len;
  if (out_.size() < keep_) out_.append(bytes.substr(0, keep_ - out_.size()));
}

}  // namespace talven::doctext
