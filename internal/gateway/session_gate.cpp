#include "internal/gateway/session_gate.h"

#include <string>

#include "internal/auth/auth.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"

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

httpserver::Handler RequireSession(const Config& cfg, httpserver::Handler next) {
  return [&cfg, next = std::move(next)](ResponseWriter& w, Request& r) {
    SessionVerdict v = CheckSession(cfg, r);
    if (!Admits(v)) return AnswerRefusedSession(w, v);
    next(w, r);
  };
}

httpserver::Screening ScreenSession(const Config& cfg, const httpserver::Mux& mux,
                                    const httpserver::Handler& refuse,
                                    const httpserver::Request& r) {
  SessionVerdict v = CheckSession(cfg, r);
  httpserver::Screening out;
  out.stranger = !Admits(v);
  if (out.stranger && NeedsSession(mux, r)) out.refuse = refuse;
  return out;
}

}  // namespace talven::gateway
