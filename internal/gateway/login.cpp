// Device login: challenge, verify, session check and revoke, the HTTP face of
// auth::Authenticator. Errors use the older error body.
#include <string>

#include "internal/auth/auth.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "pkg/middleware/rate_limiter.h"

namespace talven::gateway {

namespace {

// Login bodies are a few hundred bytes; anything near this is not a login.
constexpr int64_t kLoginBodyLimit = 8 << 10;

// Reads the string members of a decoded body as a record would.
bool ReadStrings(const json::Map& body,
                 std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // A member of the wrong type, such as a number for device_id, makes ok() false for the whole
  // body. A missing member leaves its string empty and is no error, so the callers can't tell
  // absent from empty.
  json::RecordReader rd(body);
  for (auto [key, out] : fields) rd.String(key, out);
  return rd.ok();
}

// The known failures get fixed texts, which clients see in the 401. Every other error passes its
// own message on, for example "signature must be 64 bytes" for a signature of the wrong length.
std::string VerifyFailureText(const Error& err) {
  if (Is(err, auth::ErrChallengeNotFound)) return "challenge not found";
  if (Is(err, auth::ErrChallengeExpired)) return "challenge expired";
  if (Is(err, auth::ErrInvalidSignature)) return "invalid signature";
  if (Is(err, auth::ErrDeviceMismatch)) return "device mismatch";
  return err.message();
}

// Step one of a login: hands out a nonce and timestamp for the device to sign. A body without
// device_id is accepted, and the challenge is then made for the empty id.
void HandleChallenge(const AuthDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.authenticator == nullptr) return WriteError(w, 503, "authentication not configured");
  auto body = ReadJSONBody(r, kLoginBodyLimit);
  std::string device_id;
  if (!body || !ReadStrings(*body, {{"device_id", &device_id}})) {
    return WriteError(w, 400, "invalid request body");
  }
  // The caller is named the way the rate limiter names it, and that name goes to the authenticator
  // along with the device id.
  auto ch = svc.authenticator->GenerateChallenge(device_id, svc.state->limiter->ClientOf(r));
  if (!ch) {
    if (Is(ch.error(), auth::ErrTooManyChallenges)) {
      return WriteError(w, 503, "too many pending challenges");
    }
    return WriteError(w, 500, "failed to generate challenge");
  }
  json::Map out;
  out["nonce"] = ch->nonce;
  // The device signs the nonce directly followed by this text, so it must go out exactly as
  // TimestampText gives it. Even an extra zero in it makes the later signature check fail.
  out["timestamp"] = ch->TimestampText();
  out["device_id"] = ch->device_id;
  out["expires_in"] = Seconds(svc.authenticator->ChallengeTTL());
  WriteJson(w, 200, out);
}

// Step two: trades a signed challenge for a session token. The challenge is used up by a failed
// answer too, so the client has to ask for a new one before it tries again.
void HandleVerify(const AuthDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.authenticator == nullptr) return WriteError(w, 503, "authentication not configured");
  auto body = ReadJSONBody(r, kLoginBodyLimit);
  auth::ChallengeResponse resp;
  if (!body || !ReadStrings(*body, {{"nonce", &resp.nonce},
                                    {"signature", &resp.signature},
                                    {"device_id", &resp.device_id},
                                    {"public_key", &resp.public_key}})) {
    return WriteError(w, 400, "invalid request body");
  }
  // Success already creates the session, so a refusal after this point has to revoke it as well as
  // answer 401.
  auto session = svc.authenticator->VerifyResponse(resp);
  if (!session) return WriteError(w, 401, VerifyFailureText(session.error()));
  // Off loopback, an empty device whitelist would let anyone who can reach
  // the port log in; the session is dropped before its token leaves.
  if (!svc.state->loopback && svc.authenticator->RegisteredDeviceCount() == 0) {
    svc.authenticator->RevokeSession(session->token);
    return WriteError(w, 401, auth::ErrDeviceNotAllowed.message());
  }
  json::Map out;
  out["session_id"] = session->id;
  out["token"] = session->token;
  out["device_id"] = session->device_id;
  out["issued_at"] = FormatRFC3339UTC(session->issued_at);
  out["expires_at"] = FormatRFC3339UTC(session->expires_at);
  WriteJson(w, 200, out);
}

void HandleSessionValidate(const AuthDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.authenticator == nullptr) return WriteError(w, 503, "authentication not configured");
  auto session = svc.authenticator->ValidateSession(RequestToken(r));
  if (!session) return WriteError(w, 401, session.error().message());
  json::Map out;
  out["valid"] = true;
  out["session_id"] = session->id;
  out["device_id"] = session->device_id;
  out["expires_at"] = FormatRFC3339UTC(session->expires_at);
  WriteJson(w, 200, out);
}

// The route needs a session, so a second revoke with the same token is answered 401 before it gets
// here. That is why the outcome of RevokeSession is not looked at.
void HandleSessionRevoke(const AuthDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.authenticator == nullptr) return WriteError(w, 503, "authentication not configured");
  svc.authenticator->RevokeSession(RequestToken(r));
  json::Map out;
  out["revoked"] = true;
  WriteJson(w, 200, out);
}

}  // namespace

// Challenge and verify are open because the caller has no token yet; the other two need one. The
// body limit in the open rows is the one their handlers pass to ReadJSONBody, so the two must
// change together.
Routes AuthRoutes(const AuthDeps& svc) {
  static constexpr AreaRoute<AuthDeps> kRows[] = {
      {"POST", "/api/v1/auth/challenge", HandleChallenge, kOpen, kKeepsServing,
       BodyUpTo(kLoginBodyLimit)},
      {"POST", "/api/v1/auth/verify", HandleVerify, kOpen, kKeepsServing,
       BodyUpTo(kLoginBodyLimit)},
      {"GET", "/api/v1/auth/session", HandleSessionValidate, kSession},
      {"POST", "/api/v1/auth/revoke", HandleSessionRevoke, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
