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

  // max_line bounds one line without its line end.
  explicit LineSplitter(size_t max_line = 256 * 1024) : max_line_(max_line) {}

  // Calls fn for every line completed by data. A line ends at "\n"; a "\r"
  // just before it is dropped. fn's error stops the feed and is returned.
  Status Feed(std::string_view data, const LineFn& fn);
  // Hands over a last line that had no line end (nothing when there is none).
  Status Finish(const LineFn& fn);

 private:
  Status Emit(std::string_view line, const LineFn& fn);

  size_t max_line_;
  std::string pending_;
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
