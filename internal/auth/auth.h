// Device authentication: a device proves possession of an Ed25519 key by
// signing a one-time challenge and receives a bearer session token. Pending
// challenges, sessions and the optional whitelist of device keys live in
// memory only. Safe from any thread (one read-write lock over the tables; the
// janitor has a mutex of its own).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::auth {

extern const Error ErrChallengeNotFound;  // "challenge not found"
extern const Error ErrChallengeExpired;   // "challenge expired"
extern const Error ErrInvalidSignature;   // "invalid signature"
extern const Error ErrDeviceMismatch;     // "device fingerprint mismatch"
extern const Error ErrDeviceNotAllowed;   // "device public key not allowed"
extern const Error ErrSessionNotFound;    // "session not found"
extern const Error ErrSessionExpired;     // "session expired"
// Kept for callers that map it; the table now makes room instead of refusing.
extern const Error ErrTooManyChallenges;  // "too many pending challenges"

struct Config {
  std::string server_sign_key_hex;    // 64-byte Ed25519 private key (seed || public key)
  std::string server_verify_key_hex;  // 32-byte public key
  Duration challenge_ttl{0};          // 0 or below: 5 minutes
  Duration session_ttl{0};            // 0 or below: 24 hours
  // Upper bound on pending challenges; 0 or below: 4096. When full, the
  // oldest pending challenge is dropped to make room.
  int max_pending_challenges = 0;
  // Pending challenges one client address may hold; 0 or below: 16. Past it
  // the client's own oldest is dropped, so a flood from one address cannot
  // push out everyone else's.
  int max_pending_per_client = 0;
  NowFunc clock;  // tests; default: system clock
};

struct Challenge {
  std::string nonce;  // 64 lower-case hex
  Time timestamp;     // UTC
  std::string device_id;
  // RFC 3339 in UTC with trailing fraction zeros dropped: what the client signs.
  std::string TimestampText() const;
  json::Object ToJSON() const;
};

struct ChallengeResponse {
  std::string nonce;
  std::string signature;  // hex, 64 bytes
  std::string device_id;
  std::string public_key;  // hex, 32 bytes
};

struct Session {
  std::string id;  // 32 lower-case hex
  std::string device_id;
  std::string public_key;
  Time issued_at;
  Time expires_at;
  std::string token;  // 44 characters of URL-safe Base64 with padding
  json::Object ToJSON() const;
};

// True for the ten small-order (and non-canonical small) Ed25519 encodings.
bool IsLowOrder(const std::string& bytes32);

// Whether text names a device key that can be listed: 64 hex digits (either
// case, nothing around them) encoding a point that is not of small order.
// The error says what is wrong, never what the text holds.
Status CheckDeviceKey(std::string_view public_key_hex);

class Authenticator {
 public:
  static Result<std::unique_ptr<Authenticator>> New(Config cfg);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // `client` is the requester's address ("" when unknown: one shared slot).
  Result<Challenge> GenerateChallenge(const std::string& device_id, const std::string& client = "");
  Duration ChallengeTTL() const { return challenge_ttl_; }
  Result<Session> VerifyResponse(const ChallengeResponse& resp);
  Result<Session> ValidateSession(const std::string& token);
  void RevokeSession(const std::string& token);
  // Lists a device key (CheckDeviceKey's rule); listed keys close sign-in to
  // every other device.
  Status RegisterDevice(const std::string& public_key_hex);
  int RegisteredDeviceCount() const;
  // Challenges held now, for tests of their cap.
  size_t PendingChallengeCount() const;

  void StartJanitor(Duration interval);
  void StopJanitor();

 private:
  explicit Authenticator(Config cfg);
  Time NowUTC() const;
  bool DeviceAllowed(const std::string& public_key_hex) const;
  Result<Session> CreateSession(const ChallengeResponse& resp);
  void CleanupChallenges();
  void CleanupSessions();
  struct Pending;
  using PendingMap = std::map<std::string, Pending>;
  void EraseChallengeLocked(PendingMap::iterator it) REQUIRES(mu_);

  std::string sign_key_;
  std::string verify_key_;
  Duration challenge_ttl_;
  Duration session_ttl_;
  size_t max_pending_;
  size_t max_per_client_;
  NowFunc clock_;

  mutable SharedMutex mu_;
  struct Pending {
    Challenge ch;
    std::string client;
    uint64_t seq = 0;
  };
  PendingMap challenges_ GUARDED_BY(mu_);  // by nonce
  // seq -> nonce, oldest first
  std::map<uint64_t, std::string> challenge_order_ GUARDED_BY(mu_);
  // seqs, oldest first
  std::map<std::string, std::vector<uint64_t>> by_client_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::set<std::string> known_ GUARDED_BY(mu_);

  struct JanitorSignal {
    Mutex mu;
    std::condition_variable_any cv;
    bool stop GUARDED_BY(mu) = false;
  };
  Mutex janitor_mu_;
  std::shared_ptr<JanitorSignal> janitor_stop_ GUARDED_BY(janitor_mu_);
  std::thread janitor_ GUARDED_BY(janitor_mu_);
};

}  // namespace talven::auth
