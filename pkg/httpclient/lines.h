// Readers for streamed answer bodies: LineSplitter cuts a byte stream into
// lines as it arrives, and SSEParser assembles server-sent events from those
// lines (the WHATWG event-stream format). Both keep state between calls and are
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::httpclient {

// "http: line too long": a line exceeded the splitter's limit.
extern const Error ErrLineTooLong;

class LineSplitter {
 public:
  using LineFn = std::function<Status(std::string_view line)>;

  // What is kept of a line past the limit: its first and last bytes (at most
  // kLongLineEdge each, without the line end) and its length.
  struct LongLine {
    std::string head;
    std::string tail;
    size_t size = 0;
  };
  using LongLineFn = std::function<Status(const LongLine& line)>;
  static constexpr size_t kLongLineEdge = 128;

  // max_line bounds one line without its line end. A longer line ends the
  // feed with ErrLineTooLong.
  explicit LineSplitter(size_t max_line = 256 * 1024) : max_line_(max_line) {}
  // For a reader that goes on past such a line: it is passed over up to its
  // line end, on_long gets what was kept of it, and the lines after it are
  // read as usual. on_long's error stops the feed and is returned.
  LineSplitter(size_t max_line, LongLineFn on_long)
      : max_line_(max_line), on_long_(std::move(on_long)) {}

  // Calls fn for every line completed by data. A line ends at "\n"; a "\r"
  // just before it is dropped. fn's error stops the feed and is returned.
  Status Feed(std::string_view data, const LineFn& fn);
  // Hands over a last line that had no line end (nothing when there is none).
  Status Finish(const LineFn& fn);
  // The bytes set aside for the line being read: its buffer's capacity. A
  // line past the limit lets its buffer go, so a reader that goes on after
  // one holds no more than what it reads since.
  size_t held() const { return pending_.capacity(); }

 private:
  Status Emit(std::string_view line, const LineFn& fn);
  // The start of a line past the limit: what is pending now begins it.
  void BeginLong();
  // Counts a piece of that line and keeps its edges.
  void Keep(std::string_view piece);
  Status EndLong();

  size_t max_line_;
  LongLineFn on_long_;
  std::string pending_;
  bool skipping_ = false;  // inside a line past the limit
  LongLine long_;
};

struct SSEEvent {
  std::string event;  // "" means "message"
  std::string data;   // data lines joined by "\n"
  std::string id;
};

class SSEParser {
 public:
  using EventFn = std::function<Status(const SSEEvent&)>;

  // Handles one line; a blank line dispatches the event gathered so far when it
  // has data. Comment lines (":" first) are ignored.
  Status Line(std::string_view line, const EventFn& fn);

 private:
  SSEEvent cur_;
  bool has_data_ = false;
};

}  // namespace talven::httpclient
