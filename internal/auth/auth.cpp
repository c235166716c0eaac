/*
 * Takes a device from challenge to session. GenerateChallenge stores a nonce; VerifyResponse takes
 * it out again, checks the answer and has CreateSession store the session that ValidateSession
 * later finds by token. The challenge map, the order by sequence number and the per-client lists
 * describe the same entries, so removals go through EraseChallengeLocked. The tables share mu_,
 * which the cleanup methods lock themselves, so they must be called without it. Lookups test
 * expiry on their own and do not depend on the janitor having run.
 */
#include "internal/auth/auth.h"

#include <sodium.h>

#include <fmt/format.h>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::auth {

const Error ErrChallengeNotFound = Error::Sentinel("challenge not found");
const Error ErrChallengeExpired = Error::Sentinel("challenge expired");
const Error ErrInvalidSignature = Error::Sentinel("invalid signature");
const Error ErrDeviceMismatch = Error::Sentinel("device fingerprint mismatch");
const Error ErrDeviceNotAllowed = Error::Sentinel("device public key not allowed");
const Error ErrSessionNotFound = Error::Sentinel("session not found");
const Error ErrSessionExpired = Error::Sentinel("session expired");
const Error ErrTooManyChallenges = Error::Sentinel("too many pending challenges");

namespace {

// Compared with the number of stored challenges, not of calls: an insert that leaves 64 or 128
// pending is followed by a sweep of expired ones.
constexpr size_t kPurgeEvery = 64;
constexpr size_t kDefaultMaxPending = 4096;
constexpr size_t kDefaultMaxPerClient = 16;

// Small-order points of the Ed25519 curve and the non-canonical encodings of
// y = p and y = p + 1: keys or signature halves equal to these prove nothing.
const char* const kLowOrderHex[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, sign set
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
};

// Holds raw 32-byte strings, so lookups need decoded input, not hex. Built once on first use, even
// with several threads calling, and never freed, so it stays usable while other statics are
// destroyed at exit.
const std::set<std::string>& LowOrderSet() {
  static const std::set<std::string>* set = [] {
    auto* s = new std::set<std::string>();
    for (const char* h : kLowOrderHex) {
      std::string b;
      hex::Decode(h, &b);
      s->insert(b);
    }
    return s;
  }();
  return *set;
}

Result<std::string> DecodeHex(const std::string& hex, const char* what) {
  auto out = hex::Decode(hex);
  if (!out) return Fail(out.error().Wrap(what));
  return out;
}

}  // namespace

bool IsLowOrder(const std::string& bytes32) { return LowOrderSet().count(bytes32) > 0; }

std::string Challenge::TimestampText() const { return FormatRFC3339NanoUTC(timestamp); }

json::Object Challenge::ToJSON() const {
  json::Object o;
  o["nonce"] = nonce;
  // The same text the signature covers, so a client can sign both fields as received; another
  // rendering of the same instant would not verify.
  o["timestamp"] = TimestampText();
  o["device_id"] = device_id;
  return o;
}

json::Object Session::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["device_id"] = device_id;
  o["public_key"] = public_key;
  o["issued_at"] = FormatRFC3339NanoUTC(issued_at);
  o["expires_at"] = FormatRFC3339NanoUTC(expires_at);
  o["token"] = token;
  return o;
}

// Zero and negative settings become defaults, so both caps are at least 1. GenerateChallenge
// relies on this when it takes the front of a client's full list.
Authenticator::Authenticator(Config cfg)
    : challenge_ttl_(cfg.challenge_ttl > Duration(0) ? cfg.challenge_ttl : minutes(5)),
      session_ttl_(cfg.session_ttl > Duration(0) ? cfg.session_ttl : hours(24)),
      max_pending_(cfg.max_pending_challenges > 0 ? static_cast<size_t>(cfg.max_pending_challenges)
                                                  : kDefaultMaxPending),
      max_per_client_(cfg.max_pending_per_client > 0
                          ? static_cast<size_t>(cfg.max_pending_per_client)
                          : kDefaultMaxPerClient),
      clock_(std::move(cfg.clock)) {}

Result<std::unique_ptr<Authenticator>> Authenticator::New(Config cfg) {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return Fail("auth: libsodium unavailable");
  auto sign = DecodeHex(cfg.server_sign_key_hex, "invalid server sign key");
  if (!sign) return Fail(sign.error());
  if (sign->size() != crypto_sign_SECRETKEYBYTES) {
    return Fail(fmt::format("server sign key must be {} bytes, got {}", crypto_sign_SECRETKEYBYTES,
                            sign->size()));
  }
  auto verify = DecodeHex(cfg.server_verify_key_hex, "invalid server verify key");
  if (!verify) return Fail(verify.error());
  if (verify->size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(fmt::format("server verify key must be {} bytes, got {}",
                            crypto_sign_PUBLICKEYBYTES, verify->size()));
  }
  std::unique_ptr<Authenticator> a(new Authenticator(std::move(cfg)));
  a->sign_key_ = std::move(*sign);
  a->verify_key_ = std::move(*verify);
  return a;
}

Authenticator::~Authenticator() {
  // The janitor thread uses this object and must be joined before its members go away.
  StopJanitor();
  sodium_memzero(sign_key_.data(), sign_key_.size());
}

Time Authenticator::NowUTC() const { return clock_ ? clock_() : Now(); }

// Evicts rather than refuses, first within the client's own share, then in the whole table. A
// client holding 16 of 16 loses its oldest and ends with 16 again.
Result<Challenge> Authenticator::GenerateChallenge(const std::string& device_id,
                                                   const std::string& client) {
  Challenge ch{rand::Hex(32), NowUTC(), device_id};
  size_t pending;
  {
    MutexLock g(mu_);
    std::vector<uint64_t>& mine = by_client_[client];
    if (mine.size() >= max_per_client_) {
      EraseChallengeLocked(challenges_.find(challenge_order_.at(mine.front())));
    }
    if (challenges_.size() >= max_pending_) {
      // CleanupChallenges locks mu_ itself. Other threads may insert while it is released, so the
      // size is tested again below, and live challenges are dropped only if removing expired ones
      // did not make enough room.
      g.Unlock();
      CleanupChallenges();
      g.Lock();
      while (challenges_.size() >= max_pending_ && !challenge_order_.empty()) {
        EraseChallengeLocked(challenges_.find(challenge_order_.begin()->second));
      }
    }
    uint64_t seq = ++next_seq_;
    challenges_[ch.nonce] = Pending{ch, client, seq};
    challenge_order_.emplace(seq, ch.nonce);
    // Looked up afresh instead of through `mine`: evicting a client's last challenge, as happens
    // with a cap of 1, also erases its list.
    by_client_[client].push_back(seq);
    pending = challenges_.size();
  }
  if (pending % kPurgeEvery == 0) CleanupChallenges();
  return ch;
}

void Authenticator::EraseChallengeLocked(PendingMap::iterator it) {
  if (it == challenges_.end()) return;
  const Pending& p = it->second;
  challenge_order_.erase(p.seq);
  if (auto c = by_client_.find(p.client); c != by_client_.end()) {
    std::erase(c->second, p.seq);
    // Otherwise every address ever seen would leave an empty list behind.
    if (c->second.empty()) by_client_.erase(c);
  }
  // Must come last, because p refers into this node.
  challenges_.erase(it);
}

Result<Session> Authenticator::VerifyResponse(const ChallengeResponse& resp) {
  Challenge ch;
  {
    MutexLock g(mu_);
    auto it = challenges_.find(resp.nonce);
    if (it == challenges_.end()) return Fail(ErrChallengeNotFound);
    ch = it->second.ch;
    // Used up before any check and under the same lock as the lookup: of two answers racing for
    // one nonce only one finds it, and a failed attempt cannot be repeated.
    EraseChallengeLocked(it);
  }
  if (NowUTC() - ch.timestamp > challenge_ttl_) return Fail(ErrChallengeExpired);
  // A challenge issued without a device ID accepts whichever one the answer names, and the session
  // records that one.
  if (!ch.device_id.empty() && resp.device_id != ch.device_id) return Fail(ErrDeviceMismatch);

  auto pub = DecodeHex(resp.public_key, "invalid public key hex");
  if (!pub) return Fail(pub.error());
  if (pub->size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(fmt::format("public key must be {} bytes", crypto_sign_PUBLICKEYBYTES));
  }
  auto sig = DecodeHex(resp.signature, "invalid signature hex");
  if (!sig) return Fail(sig.error());
  if (sig->size() != crypto_sign_BYTES) {
    return Fail(fmt::format("signature must be {} bytes", crypto_sign_BYTES));
  }
  // The signature is R (32 bytes) followed by S; both R and the key are held against the low-order
  // table before verification.
  if (IsLowOrder(*pub) || *sig == std::string(crypto_sign_BYTES, '\0') ||
      IsLowOrder(sig->substr(0, 32))) {
    return Fail(ErrInvalidSignature);
  }
  std::string msg = ch.nonce + ch.TimestampText();
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                  reinterpret_cast<const unsigned char*>(pub->data())) != 0) {
    return Fail(ErrInvalidSignature);
  }
  // Asked only once the signature holds, so a sender must own the key to learn that it is not
  // listed.
  if (!DeviceAllowed(resp.public_key)) return Fail(ErrDeviceNotAllowed);
  return CreateSession(resp);
}

// An empty list admits every key; the first registration turns it into a whitelist. known_ holds
// lower-case hex, hence the conversion.
bool Authenticator::DeviceAllowed(const std::string& public_key_hex) const {
  ReaderLock g(mu_);
  if (known_.empty()) return true;
  return known_.count(text::ToLowerASCII(public_key_hex)) > 0;
}

Result<Session> Authenticator::CreateSession(const ChallengeResponse& resp) {
  Session s;
  s.token = base64::EncodeURL(rand::Bytes(32));
  s.id = rand::Hex(16);
  s.device_id = resp.device_id;
  s.public_key = resp.public_key;
  s.issued_at = NowUTC();
  s.expires_at = s.issued_at + session_ttl_;
  MutexLock g(mu_);
  sessions_[s.token] = s;
  return s;
}

Result<Session> Authenticator::ValidateSession(const std::string& token) {
  Session s;
  {
    ReaderLock g(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return Fail(ErrSessionNotFound);
    s = it->second;
  }
  if (NowUTC() > s.expires_at) {
    // The shared lock is gone by now, so another thread may have removed the session; erasing by
    // token instead of by iterator is then harmless.
    MutexLock g(mu_);
    sessions_.erase(token);
    return Fail(ErrSessionExpired);
  }
  return s;
}

void Authenticator::RevokeSession(const std::string& token) {
  MutexLock g(mu_);
  sessions_.erase(token);
}

// Checks digits, then length, then the point, so "abcd" is reported as 2 bytes long.
Status CheckDeviceKey(std::string_view public_key_hex) {
  auto key = DecodeHex(text::ToLowerASCII(public_key_hex), "invalid device key hex");
  if (!key) return Fail(key.error());
  if (key->size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(fmt::format("device key must be {} bytes, got {}", crypto_sign_PUBLICKEYBYTES,
                            key->size()));
  }
  if (IsLowOrder(*key)) return Fail("device key is a low-order/non-canonical point");
  return OK();
}

Status Authenticator::RegisterDevice(const std::string& public_key_hex) {
  if (auto st = CheckDeviceKey(public_key_hex); !st) return st;
  MutexLock g(mu_);
  known_.insert(text::ToLowerASCII(public_key_hex));
  return OK();
}

int Authenticator::RegisteredDeviceCount() const {
  ReaderLock g(mu_);
  return static_cast<int>(known_.size());
}

size_t Authenticator::PendingChallengeCount() const {
  ReaderLock g(mu_);
  return challenges_.size();
}

void Authenticator::CleanupChallenges() {
  Time now = NowUTC();
  MutexLock g(mu_);
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    // Fetched first, because erasing invalidates `it`.
    auto next = std::next(it);
    if (now - it->second.ch.timestamp > challenge_ttl_) EraseChallengeLocked(it);
    it = next;
  }
}

void Authenticator::CleanupSessions() {
  Time now = NowUTC();
  MutexLock g(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Strict, as in ValidateSession: a session is kept at its exact expiry instant.
    if (it->second.expires_at < now) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// A non-null janitor_stop_ marks a running janitor, so a second start does nothing. The thread
// holds its own reference to the signal, which therefore survives the reset in StopJanitor.
void Authenticator::StartJanitor(Duration interval) {
  MutexLock g(janitor_mu_);
  if (janitor_stop_) return;
  if (interval <= Duration(0)) interval = seconds(60);
  auto signal = std::make_shared<JanitorSignal>();
  janitor_stop_ = signal;
  auto t = StartThread("auth janitor", [this, signal, interval] {
    MutexLock lk(signal->mu);
    // wait_for returns false when the interval runs out, which leads to a sweep, and true once
    // stop is set, which ends the thread.
    while (!signal->cv.wait_for(signal->mu, interval,
                                [&]() REQUIRES(signal->mu) { return signal->stop; })) {
      lk.Unlock();
      CleanupChallenges();
      CleanupSessions();
      lk.Lock();
    }
  });
  if (!t) {
    // Expired entries are then only dropped as they are looked up.
    logger::Error("[AUTH] janitor not started", "error", t.error());
    // Lets a later StartJanitor try again.
    janitor_stop_.reset();
    return;
  }
  janitor_ = std::move(*t);
}

void Authenticator::StopJanitor() {
  std::thread t;
  {
    MutexLock g(janitor_mu_);
    if (!janitor_stop_) return;
    {
      // Without this lock the change could fall between the thread's test and its wait; the
      // notification would be lost and the join would last until the interval ran out.
      MutexLock sg(janitor_stop_->mu);
      janitor_stop_->stop = true;
    }
    janitor_stop_->cv.notify_all();
    janitor_stop_.reset();
    t = std::move(janitor_);
  }
  // Joined without janitor_mu_ held; a sweep in progress finishes first.
  if (t.joinable()) t.join();
}

}  // namespace talven::auth
