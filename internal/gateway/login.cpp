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
  json::RecordReader rd(body);
  for (auto [key, out] : fields) rd.String(key, out);
  return rd.ok();
}

std::string VerifyFailureText(const Error& err) {
  if (Is(err, auth::ErrChallengeNotFound)) return "challenge not found";
  if (Is(err, auth::ErrChallengeExpired)) return "challenge expired";
  if (Is(err, auth::ErrInvalidSignature)) return "invalid signature";
  if (Is(err, auth::ErrDeviceMismatch)) return "device mismatch";
  return err.message();
}

void HandleChallenge(Env& env, ResponseWriter& w, Request& r) {
  if (env.cfg.Authenticator == nullptr) return writeError(w, 503, "authentication not configured");
  auto body = ReadJSONBody(r, kLoginBodyLimit);
  std::string device_id;
  if (!body || !ReadStrings(*body, {{"device_id", &device_id}})) {
    return writeError(w, 400, "invalid request body");
  }
  auto ch = env.cfg.Authenticator->GenerateChallenge(device_id, env.limiter->ClientOf(r));
  if (!ch) {
    if (Is(ch.error(), auth::ErrTooManyChallenges)) {
      return writeError(w, 503, "too many pending challenges");
    }
    return writeError(w, 500, "failed to generate challenge");
  }
  json::Map out;
  out["nonce"] = ch->Nonce;
  out["timestamp"] = ch->TimestampText();
  out["device_id"] = ch->DeviceID;
  out["expires_in"] = Seconds(env.cfg.Authenticator->ChallengeTTL());
  writeJSON(w, 200, out);
}

void HandleVerify(Env& env, ResponseWriter& w, Request& r) {
  if (env.cfg.Authenticator == nullptr) return writeError(w, 503, "authentication not configured");
  auto body = ReadJSONBody(r, kLoginBodyLimit);
  auth::ChallengeResponse resp;
  if (!body || !ReadStrings(*body, {{"nonce", &resp.Nonce},
                                    {"signature", &resp.Signature},
                                    {"device_id", &resp.DeviceID},
                                    {"public_key", &resp.PublicKey}})) {
    return writeError(w, 400, "invalid request body");
  }
  auto session = env.cfg.Authenticator->VerifyResponse(resp);
  if (!session) return writeError(w, 401, VerifyFailureText(session.error()));
  // Off loopback, an empty device whitelist would let anyone who can reach
  // the port log in; the session is dropped before its token leaves.
  if (!env.loopback && env.cfg.Authenticator->RegisteredDeviceCount() == 0) {
    env.cfg.Authenticator->RevokeSession(session->Token);
    return writeError(w, 401, auth::ErrDeviceNotAllowed.message());
  }
  json::Map out;
  out["session_id"] = session->ID;
  out["token"] = session->Token;
  out["device_id"] = session->DeviceID;
  out["issued_at"] = FormatRFC3339UTC(session->IssuedAt);
  out["expires_at"] = FormatRFC3339UTC(session->ExpiresAt);
  writeJSON(w, 200, out);
}

void HandleSessionValidate(Env& env, ResponseWriter& w, Request& r) {
  if (env.cfg.Authenticator == nullptr) return writeError(w, 503, "authentication not configured");
  auto session = env.cfg.Authenticator->ValidateSession(RequestToken(r));
  if (!session) return writeError(w, 401, session.error().message());
  json::Map out;
  out["valid"] = true;
  out["session_id"] = session->ID;
  out["device_id"] = session->DeviceID;
  out["expires_at"] = FormatRFC3339UTC(session->ExpiresAt);
  writeJSON(w, 200, out);
}

void HandleSessionRevoke(Env& env, ResponseWriter& w, Request& r) {
  if (env.cfg.Authenticator == nullptr) return writeError(w, 503, "authentication not configured");
  env.cfg.Authenticator->RevokeSession(RequestToken(r));
  json::Map out;
  out["revoked"] = true;
  writeJSON(w, 200, out);
}

}  // namespace

Routes AuthRoutes() {
  return {
      {"POST", "/api/v1/auth/challenge", HandleChallenge, kOpen},
      {"POST", "/api/v1/auth/verify", HandleVerify, kOpen},
      {"GET", "/api/v1/auth/session", HandleSessionValidate, kSession},
      {"POST", "/api/v1/auth/revoke", HandleSessionRevoke, kSession},
  };
}

}  // namespace talven::gateway
