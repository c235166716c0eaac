// The installation's Ed25519 node identity (with its short node id), the
// per-node trust table the gateway reports, and a set of redaction rules.
// Identity and TrustStore are safe from any thread; Sanitizer is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace re2 {
class RE2;
}

namespace talven::network {

using NodeID = std::string;

class Identity {
 public:
  // A fresh key pair; logs "network: identity generated" {node_id}.
  static Result<std::unique_ptr<Identity>> NewIdentity();
  // The key pair RFC 8032 derives from a 32-byte seed.
  static Result<std::unique_ptr<Identity>> NewIdentityFromSeed(const std::string& seed);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  network::NodeID NodeID() const;
  std::string PublicKeyHex() const;
  std::string Seed() const;

 private:
  Identity() = default;
  mutable SharedMutex mu_;
  std::string private_key_ GUARDED_BY(mu_);  // seed || public key
  std::string public_key_ GUARDED_BY(mu_);
  network::NodeID node_id_ GUARDED_BY(mu_);
};

struct NodeTrust {
  network::NodeID node_id;
  double score = 0;
  Time last_active;
  int64_t downloads = 0;
  int64_t failures = 0;
};

class TrustStore {
 public:
  TrustStore() = default;
  // One row per node, highest score first, ties by node id.
  std::vector<NodeTrust> Snapshot() const;

 private:
  mutable SharedMutex mu_;
  std::vector<NodeTrust> nodes_ GUARDED_BY(mu_);
};

inline std::unique_ptr<TrustStore> NewTrustStore() { return std::make_unique<TrustStore>(); }

// Ordered redaction rules (RE2). Built once; nothing applies it automatically.
class Sanitizer {
 public:
  struct Rule {
    std::string name;
    std::shared_ptr<re2::RE2> pattern;
    std::string marker;
  };
  static std::unique_ptr<Sanitizer> NewSanitizer();
  const std::vector<Rule>& rules() const { return rules_; }
  // Replaces every match of every rule, in order, by its marker.
  std::string Sanitize(std::string text) const;

 private:
  void AddRule(std::string name, const std::string& pattern, std::string marker);
  std::vector<Rule> rules_;
};

}  // namespace talven::network
