// Reading one streamed answer: the event stream's lines as they come (Line)
// and what the end of the transfer makes of the answer (End). The chunks'
// JSON is ChunkReader's. Internal to the model package; used by the one
// thread that reads the stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/stream_chunks.h"
#include "internal/model/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/lines.h"

namespace talven::model {

class StreamReader {
 public:
  // push hands a delta to the caller; false when the caller wants no more.
  using PushFn = std::function<bool(StreamDelta&&)>;

  // usage_due: the request asked for the usage record, which then follows
  // the finish reason and is waited for.
  StreamReader(const Context& ctx, bool usage_due, const PushFn& push);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The handler of the transfer: the body of a 200 answer goes to Line, that
  // of any other status is kept (up to kErrorBodyLimit) for its error.
  httpclient::StreamHandler Handler();

  // One line of the event stream. ErrDrain once nothing the caller uses is
  // to come: after "[DONE]", after the provider's error object, and once
  // the finish reason (and the usage record, when due) came, so that a
  // provider that stalls before its "[DONE]" holds no one up.
  Status Line(std::string_view line);

  // The answer's outcome once the transfer returned resp.
  Status End(const Result<httpclient::Response>& resp);

 private:
  Status Take(StreamDelta&& delta);
  // The transfer failed with err after the head of a 200 answer, or before it.
  Status Broken(const Error& err);
  // A line past kMaxStreamLineBytes: the text so far, then a notice of the cut.
  Status Cut(const Error& err);
  // A half of a character still held has no partner coming: it ends the
  // answer as U+FFFD instead of vanishing. False when the caller wants no more.
  bool PushHeld();
  // Why the caller's callback stopped taking deltas.
  Error Stopped() const;

  const Context& ctx_;
  const PushFn& push_;
  ChunkReader chunks_;
  httpclient::LineSplitter lines_;
  int status_ = 0;
  std::string err_body_;  // of an answer whose status is not 200
  bool done_ = false;     // nothing more is read from the body
  // The answer's finish reason came: it is complete, whatever happens to the
  // rest of the body. The usage record may still follow when it was asked for.
  bool finished_ = false;
  bool usage_due_;
  std::optional<Error> provider_err_;  // an error the provider sent inside the stream
};

}  // namespace talven::model
