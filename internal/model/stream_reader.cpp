#include "internal/model/stream_reader.h"

#include <fmt/format.h>

#include "internal/model/router.h"
#include "internal/model/router_internal.h"

namespace talven::model {

StreamReader::StreamReader(const Context& ctx, bool usage_due, const PushFn& push)
    : ctx_(ctx), push_(push), lines_(kMaxStreamLineBytes), usage_due_(usage_due) {}

httpclient::StreamHandler StreamReader::Handler() {
  httpclient::StreamHandler h;
  h.on_head = [this](const httpclient::Response& head) {
    status_ = head.status;
    return OK();
  };
  h.on_data = [this](std::string_view data) -> Status {
    if (status_ == 200) return lines_.Feed(data, [this](std::string_view l) { return Line(l); });
    err_body_.append(data.substr(0, kErrorBodyLimit - err_body_.size()));
    return err_body_.size() >= kErrorBodyLimit ? Status(Fail(httpclient::ErrStop)) : OK();
  };
  return h;
}

Status StreamReader::Line(std::string_view line) {
  if (ctx_.Done()) return Fail(ctx_.Err());
  if (!line.starts_with("data: ")) return OK();
  std::string_view payload = line.substr(6);
  if (payload == "[DONE]") {
    done_ = true;
    // The body ends right after: reading that end keeps the connection for
    // the next call instead of paying a new connect (and TLS handshake).
    return Fail(httpclient::ErrDrain);
  }
  auto delta = chunks_.Read(payload);
  if (!delta) {
    // Providers end the body after their error too.
    provider_err_ = delta.error();
    return Fail(httpclient::ErrDrain);
  }
  if (!*delta) return OK();  // a broken chunk is skipped
  return Take(std::move(**delta));
}

Status StreamReader::Take(StreamDelta&& delta) {
  if (const StreamChoice* c = delta.FirstChoice(); c && !c->finish_reason.empty()) {
    finished_ = true;
  }
  // A running count before the finish reason is not the answer's usage.
  if (delta.usage && finished_) usage_due_ = false;
  if (!push_(std::move(delta))) return Fail(Stopped());
  if (finished_ && !usage_due_) {
    // Nothing the caller uses is to come: a provider that stalls before
    // its "[DONE]" holds no one up.
    done_ = true;
    return Fail(httpclient::ErrDrain);
  }
  return OK();
}

Status StreamReader::End(const Result<httpclient::Response>& resp) {
  if (provider_err_) return Fail(*provider_err_);
  if (!resp) return Broken(resp.error());
  if (status_ != 200) {
    return Fail(ClassifyStatusError(status_, StatusError(status_, err_body_), err_body_));
  }
  if (!done_) {
    auto st = lines_.Finish([this](std::string_view l) { return Line(l); });
    if (!st && !Is(st.error(), httpclient::ErrDrain)) return st;
    if (provider_err_) return Fail(*provider_err_);
  }
  if (!PushHeld()) return Fail(Stopped());
  return OK();
}

Status StreamReader::Broken(const Error& err) {
  if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || ctx_.Done()) return Fail(err);
  if (finished_) {
    // A read that fails after the finish reason (a stall before "[DONE]"
    // that runs into the idle time-out, a dropped connection) costs
    // nothing of the answer.
    return PushHeld() ? OK() : Status(Fail(Stopped()));
  }
  if (Is(err, httpclient::ErrLineTooLong)) return Cut(err);
  return Fail(TransportError("http call", "", err));
}

Status StreamReader::Cut(const Error& err) {
  StreamDelta notice;
  notice.choices.push_back(StreamChoice{.delta = Delta{.content = std::string(kStreamCutNotice)},
                                        .finish_reason = "length"});
  if (!PushHeld() || !push_(std::move(notice))) return Fail(Stopped());
  return Fail(Error::Join(fmt::format("{} (past {} bytes): the answer was cut there",
                                      ErrStreamLineTooLong.message(), kMaxStreamLineBytes),
                          {ErrStreamLineTooLong, err}));
}

bool StreamReader::PushHeld() {
  if (auto last = chunks_.Finish()) return push_(std::move(*last));
  return true;
}

Error StreamReader::Stopped() const { return ctx_.Done() ? ctx_.Err() : ErrCanceled; }

}  // namespace talven::model
