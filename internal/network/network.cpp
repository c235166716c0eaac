/*
 * Derives Ed25519 identities from seeds, lists trust rows in a fixed order and replaces sensitive
 * text by markers. A fresh identity is a random seed sent through the seeded path, so both ways
 * share one derivation. The accessors of Identity and TrustStore return copies made under a shared
 * lock, which stay valid after it is released. Sanitizer gets its rules while it is built, then
 * runs each over the text the earlier ones left.
 */
#include "internal/network/network.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/base/hex.h"
#include "pkg/base/rand.h"
#include "pkg/logger/logger.h"

namespace talven::network {

namespace {

// Takes raw key bytes, not hex: 16 bytes become 32 hex characters, so the id is a prefix of
// PublicKeyHex.
NodeID DeriveNodeID(const std::string& public_key) {
  return hex::Encode(public_key.substr(0, std::min<size_t>(16, public_key.size())));
}

}  // namespace

Result<std::unique_ptr<Identity>> Identity::NewIdentity() {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and the repeated call in NewIdentityFromSeed is harmless.
  if (sodium_init() < 0) return Fail("network: generate key pair: libsodium unavailable");
  auto id = NewIdentityFromSeed(rand::Bytes(crypto_sign_SEEDBYTES));
  if (!id) return Fail(id.error().Wrap("network: generate key pair"));
  logger::Info("network: identity generated", "node_id", (*id)->NodeID());
  return id;
}

Result<std::unique_ptr<Identity>> Identity::NewIdentityFromSeed(const std::string& seed) {
  // Must come before the derivation, which takes a bare pointer and reads crypto_sign_SEEDBYTES
  // bytes whatever the string's length.
  if (seed.size() != crypto_sign_SEEDBYTES) {
    return Fail(fmt::format("network: invalid seed size: got {}, want {}", seed.size(),
                            crypto_sign_SEEDBYTES));
  }
  if (sodium_init() < 0) return Fail("network: libsodium unavailable");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  std::unique_ptr<Identity> id(new Identity());
  // No other thread can reach the object yet; the lock satisfies GUARDED_BY. The mutex sits in the
  // heap object, which lives on in the result when the lock is released.
  MutexLock g(id->mu_);
  id->private_key_.assign(reinterpret_cast<const char*>(sk), sizeof sk);
  id->public_key_.assign(reinterpret_cast<const char*>(pk), sizeof pk);
  id->node_id_ = DeriveNodeID(id->public_key_);
  // Wipes the stack copy; unlike a plain memset, sodium_memzero is not optimised away.
  sodium_memzero(sk, sizeof sk);
  return id;
}

Identity::~Identity() { sodium_memzero(private_key_.data(), private_key_.size()); }

NodeID Identity::NodeID() const {
  ReaderLock g(mu_);
  return node_id_;
}

std::string Identity::PublicKeyHex() const {
  ReaderLock g(mu_);
  return hex::Encode(public_key_);
}

// libsodium's secret key starts with the seed, so this prefix rebuilds the same identity through
// NewIdentityFromSeed. Treat it as secret as the key itself.
std::string Identity::Seed() const {
  ReaderLock g(mu_);
  return private_key_.substr(0, crypto_sign_SEEDBYTES);
}

std::vector<NodeTrust> TrustStore::Snapshot() const {
  ReaderLock g(mu_);
  // Sorts a copy, since a shared lock does not allow reordering `nodes_`.
  std::vector<NodeTrust> out = nodes_;
  std::sort(out.begin(), out.end(), [](const NodeTrust& a, const NodeTrust& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.node_id < b.node_id;
  });
  return out;
}

void Sanitizer::AddRule(std::string name, const std::string& pattern, std::string marker) {
  // Quiet keeps RE2 from logging a bad pattern, so a dropped rule shows only in the size of
  // rules().
  auto re = std::make_shared<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) return;  // a pattern that does not compile is left out
  rules_.push_back({std::move(name), std::move(re), std::move(marker)});
}

std::unique_ptr<Sanitizer> Sanitizer::NewSanitizer() {
  auto s = std::unique_ptr<Sanitizer>(new Sanitizer());
  s->AddRule("cn_id_card",
             R"(\b[1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)",
             "[ID_CARD_REDACTED]");
  s->AddRule("cn_phone", R"(\b1[3-9]\d{9}\b)", "[PHONE_REDACTED]");
  s->AddRule("email", R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})", "[EMAIL_REDACTED]");
  s->AddRule("credit_card", R"(\b(?:\d[ -]*?){13,16}\b)", "[CARD_REDACTED]");
  s->AddRule(
      "private_ip",
      R"(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3})\b)",
      "[IP_REDACTED]");
  s->AddRule(
      "api_key",
      R"((?i)(?:api[_-]?key|apikey|secret[_-]?key|password|passwd|pwd)\s*[:=]\s*['"]?[^\s'"]{8,})",
      "[SECRET_REDACTED]");
  s->AddRule("jwt", R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})",
             "[JWT_REDACTED]");
  // Earlier rules may already have put a marker inside the URL; markers contain no spaces, so \S+
  // still covers the rest.
  s->AddRule("db_conn", R"((?i)(?:mysql|postgres|postgresql|mongodb|redis)://\S+)",
             "[DB_CONN_REDACTED]");
  return s;
}

std::string Sanitizer::Sanitize(std::string text) const {
  // Markers act as RE2 rewrite strings, where a backslash is special: \1 would insert a captured
  // group.
  for (const Rule& r : rules_) re2::RE2::GlobalReplace(&text, *r.pattern, r.marker);
  return text;
}

}  // namespace talven::network
