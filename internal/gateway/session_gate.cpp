#include "internal/gateway/session_gate.h"

#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"

namespace talven::gateway {

SessionVerdict CheckSession(const Config& cfg, const httpserver::Request& r) {
  if (cfg.authenticator == nullptr) {
    return cfg.auth_disabled ? SessionVerdict::kOff : SessionVerdict::kUnconfigured;
  }
  std::string token = RequestToken(r);
  if (token.empty()) return SessionVerdict::kMissing;
  if (!cfg.authenticator->ValidateSession(token)) return SessionVerdict::kInvalid;
  return SessionVerdict::kValid;
}

bool Admits(SessionVerdict v) { return v == SessionVerdict::kOff || v == SessionVerdict::kValid; }

void AnswerRefusedSession(httpserver::ResponseWriter& w, SessionVerdict v) {
  switch (v) {
    case SessionVerdict::kUnconfigured:
      return WriteError(w, 503, "authentication not configured");
    case SessionVerdict::kMissing:
      return WriteError(w, 401, "missing authentication token");
    default:
      return WriteError(w, 401, "invalid or expired session");
  }
}

namespace {

// What a streamed body's last read fails with once the session has ended; the
// handler's answer to it never leaves (the refusal does).
const Error ErrSessionEnded = Error::New("session ended while the request body came");

// The writer of a streamed route's handler: once the check at the end of its
// body refused the request, the refusal is the answer, and whatever the
// handler writes after it goes nowhere.
class RefusableWriter final : public httpserver::ForwardingWriter {
 public:
  explicit RefusableWriter(ResponseWriter& w) : ForwardingWriter(w) {}

  // Answers the refusal, unless the handler has begun an answer already.
  void Refuse(SessionVerdict v) {
    refused_ = true;
    if (!started_) AnswerRefusedSession(inner(), v);
  }
  httpserver::Headers& Header() override { return refused_ ? dropped_ : inner().Header(); }
  void WriteHeader(int status) override {
    if (refused_) return;
    started_ = true;
    inner().WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    if (refused_) return OK();
    started_ = true;
    return inner().Write(data);
  }
  Status WriteStatic(std::string_view data) override {
    if (refused_) return OK();
    started_ = true;
    return inner().WriteStatic(data);
  }
  Status Flush() override { return refused_ ? OK() : inner().Flush(); }

 private:
  bool refused_ = false;
  bool started_ = false;
  httpserver::Headers dropped_;
};

// The body of a streamed request as its handler reads it: the server's, but
// the read that brings its last bytes (or finds its end, for a body of no
// declared length) checks the session first, and fails when it has ended,
// so the handler never sees the body whole and keeps nothing of it.
class BodyEndCheck final : public httpserver::BodySource {
 public:
  BodyEndCheck(const Config& cfg, std::shared_ptr<httpserver::BodySource> body, const Request& r,
               RefusableWriter& w)
      : cfg_(cfg), body_(std::move(body)), r_(r), w_(w) {}

  void Abandon() override { body_->Abandon(); }
  Result<size_t> Read(char* dst, size_t n) override {
    if (refused_) return Fail(ErrSessionEnded);
    auto got = body_->Read(dst, n);
    if (!got || checked_ || n == 0 || !Whole(*got)) return got;
    checked_ = true;
    SessionVerdict v = CheckSession(cfg_, r_);
    if (Admits(v)) return got;
    refused_ = true;
    w_.Refuse(v);
    return Fail(ErrSessionEnded);
  }

 private:
  // Whether this read, of got bytes, ends the body (the request counts it
  // only once it returns).
  bool Whole(size_t got) const {
    const int64_t length = r_.content_length();
    return got == 0 || (length >= 0 && r_.body_bytes_read() + static_cast<int64_t>(got) >= length);
  }

  const Config& cfg_;
  std::shared_ptr<httpserver::BodySource> body_;
  const Request& r_;
  RefusableWriter& w_;
  bool checked_ = false;
  bool refused_ = false;
};

void ServeCheckingBodyEnd(const Config& cfg, const httpserver::Handler& next, ResponseWriter& w,
                          Request& r) {
  RefusableWriter checked(w);
  r.WrapBody([&](std::shared_ptr<httpserver::BodySource> body) {
    return std::make_shared<BodyEndCheck>(cfg, std::move(body), r, checked);
  });
  next(checked, r);
}

}  // namespace

httpserver::Handler RequireSession(const Config& cfg, bool streamed, httpserver::Handler next) {
  return [&cfg, streamed, next = std::move(next)](ResponseWriter& w, Request& r) {
    SessionVerdict v = CheckSession(cfg, r);
    if (!Admits(v)) return AnswerRefusedSession(w, v);
    if (streamed) return ServeCheckingBodyEnd(cfg, next, w, r);
    next(w, r);
  };
}

httpserver::Screening ScreenSession(const Config& cfg, bool needs_session,
                                    const httpserver::Handler& refuse,
                                    const httpserver::Request& r) {
  SessionVerdict v = CheckSession(cfg, r);
  httpserver::Screening out;
  out.stranger = !Admits(v);
  if (out.stranger && needs_session) out.refuse = refuse;
  return out;
}

}  // namespace talven::gateway
