// The two key files the daemon keeps in its data directory: the server's
// device-authentication key pair ("auth/server_key.json") and the node
// identity seed ("network_identity.seed").
//
// Both are created once, with mode 0600 from the first byte and replaced
// atomically. Only regular files are read: anything else at either name (a
// pipe, a device, a folder) is a read error that ends the start. A file whose
// content is unusable is renamed aside ("<name>.broken-<unix seconds>")
// before a new one is written, so a key is never silently destroyed.
// Functions, run on the daemon's main thread during assembly.
#pragma once

#include <memory>
#include <string>

#include "internal/network/network.h"
#include "pkg/base/error.h"

namespace talven::cmd {

// The hex texts of a device-authentication key pair.
struct AuthKeys {
  std::string sign_key_hex;    // 64-byte Ed25519 private key (seed || public key)
  std::string verify_key_hex;  // 32-byte public key
};

// The form of server_key.json and cli_key.json: {"sign_key","verify_key"},
// indented by two blanks, no trailing line break.
std::string MarshalAuthKeyFile(const AuthKeys& keys);

// Reads "auth/server_key.json" under data_dir, or makes a new pair and writes
// it. A file that parses with both keys non-empty is returned as it is (the
// authenticator checks the hex form). Errors: "create auth dir: %w", "read
// auth key file: %w", "generate ed25519 keypair: %w", "write auth key file:
// %w".
Result<AuthKeys> LoadOrCreateAuthKeys(const std::string& data_dir);

// Reads "network_identity.seed" under data_dir (64 hex digits, blanks around
// them ignored), or makes a new identity and writes its seed. Errors: "read
// node identity seed: %w", "generate node identity: %w", "write node
// identity seed: %w", or the identity's own.
Result<std::unique_ptr<network::Identity>> LoadOrCreateNodeIdentity(const std::string& data_dir);

// Renames path to "<path>.broken-<unix seconds>" (then "-2", "-3" ...);
// the new name.
Result<std::string> MoveAside(const std::string& path);

}  // namespace talven::cmd
