/*
 * Cuts streamed bytes into lines and assembles server-sent events from lines. Feed looks for each
 * newline, holds an unfinished line in pending_ between calls and passes finished ones to Emit. A
 * line past the limit either fails the feed or, when on_long_ is set, is skipped: BeginLong, Keep
 * and EndLong then record only its edges and its length. Finish hands over what is left when the
 * stream ends.
 */
#include "pkg/httpclient/lines.h"

#include <cstring>

namespace talven::httpclient {

const Error ErrLineTooLong = Error::Sentinel("http: line too long");

Status LineSplitter::Emit(std::string_view line, const LineFn& fn) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return fn(line);
}

namespace {
// Length of a line without the CR that may end it.
size_t Content(std::string_view a, std::string_view b) {
  size_t n = a.size() + b.size();
  // The last byte may lie in either piece: when b is empty, a CR at the end of a is the one to
  // leave out.
  char last = !b.empty() ? b.back() : (!a.empty() ? a.back() : '\0');
  return last == '\r' ? n - 1 : n;
}
}  // namespace

void LineSplitter::BeginLong() {
  skipping_ = true;
  long_ = LongLine{};
  // Runs after long_ is reset and before pending_ is released, since it copies the edges out of
  // pending_.
  Keep(pending_);
  // Its capacity goes too: up to the limit, which may be megabytes.
  std::string().swap(pending_);
}

void LineSplitter::Keep(std::string_view piece) {
  long_.size += piece.size();
  if (long_.head.size() < kLongLineEdge) {
    long_.head.append(piece.substr(0, kLongLineEdge - long_.head.size()));
  }
  // One byte more than the edge: a CR that ends the tail is no part of it.
  constexpr size_t kKeep = kLongLineEdge + 1;
  if (piece.size() >= kKeep) {
    // A piece this long covers the whole tail by itself: of 200 bytes the last 129 are kept and
    // the older tail is dropped.
    long_.tail.assign(piece.substr(piece.size() - kKeep));
    return;
  }
  long_.tail.append(piece);
  if (long_.tail.size() > kKeep) long_.tail.erase(0, long_.tail.size() - kKeep);
}

Status LineSplitter::EndLong() {
  skipping_ = false;
  if (!long_.tail.empty() && long_.tail.back() == '\r') {
    // Keep counted the CR as content, so it has to leave both the tail and the size.
    long_.tail.pop_back();
    --long_.size;
  }
  // Without a CR the tail can still hold 129 bytes, so the oldest one goes.
  if (long_.tail.size() > kLongLineEdge) long_.tail.erase(0, long_.tail.size() - kLongLineEdge);
  // Moved out before the callback, so the splitter is ready for the next line even if on_long_
  // returns an error.
  LongLine line = std::move(long_);
  long_ = LongLine{};
  return on_long_(line);
}

Status LineSplitter::Feed(std::string_view data, const LineFn& fn) {
  while (!data.empty()) {
    const void* nl = std::memchr(data.data(), '\n', data.size());
    if (skipping_) {
      if (nl == nullptr) {
        Keep(data);
        return OK();
      }
      size_t n = static_cast<const char*>(nl) - data.data();
      Keep(data.substr(0, n));
      data.remove_prefix(n + 1);
      if (auto st = EndLong(); !st) return st;
      continue;
    }
    if (nl == nullptr) {
      // A pending CR may still turn out to end the line, so it is not counted.
      if (Content(pending_, data) > max_line_) {
        if (!on_long_) return Fail(ErrLineTooLong);
        // Nothing is taken from data here: the next round finds skipping_ set and gives the same
        // bytes to Keep.
        BeginLong();
        continue;
      }
      pending_.append(data);
      return OK();
    }
    size_t n = static_cast<const char*>(nl) - data.data();
    std::string_view piece = data.substr(0, n);
    if (Content(pending_, piece) > max_line_) {
      if (!on_long_) return Fail(ErrLineTooLong);
      BeginLong();
      continue;
    }
    Status st;
    if (pending_.empty()) {
      st = Emit(piece, fn);  // the whole line is in this piece: no copy
    } else {
      pending_.append(piece);
      std::string line = std::move(pending_);
      pending_.clear();
      st = Emit(line, fn);
    }
    if (!st) return st;
    data.remove_prefix(n + 1);
  }
  return OK();
}

Status LineSplitter::Finish(const LineFn& fn) {
  if (skipping_) return EndLong();
  if (pending_.empty()) return OK();
  std::string line = std::move(pending_);
  pending_.clear();
  return Emit(line, fn);
}

Status SSEParser::Line(std::string_view line, const EventFn& fn) {
  if (line.empty()) {
    if (!has_data_) {
      cur_ = SSEEvent{};
      return OK();
    }
    SSEEvent ev = std::move(cur_);
    cur_ = SSEEvent{};
    has_data_ = false;
    return fn(ev);
  }
  if (line.front() == ':') return OK();
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one space is dropped, so two spaces after the colon leave one in the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests has_data_ and not the text, so an empty first data line still counts: "" and then "b"
    // give "\nb".
    if (has_data_) cur_.data.push_back('\n');
    cur_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    cur_.event.assign(value);
  } else if (field == "id") {
    cur_.id.assign(value);
  }
  return OK();
}

}  // namespace talven::httpclient
