/*
 * Loads the server's signing keys and the node's identity seed from the data folder, or creates
 * them on first start. Both loaders follow one path: a usable file is returned, a missing one
 * leads to a new secret written atomically with private mode, and an unusable one is first renamed
 * so its content is kept. Any other read error, or a failed rename or write, ends the start.
 */
#include "cmd/talven/daemon/keys.h"

#include <sodium.h>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

namespace {

// Either file holds well under a kilobyte.
constexpr int64_t kKeyFileLimit = 64 << 10;

// The file's content, read only when it is a regular file: a pipe or device
// planted at the name must end the start with a read error, not hold it.
Result<std::string> ReadKeyFile(const std::string& path) {
  return fsutil::ReadRegularFile(path, kKeyFileLimit);
}

std::string Hex(const unsigned char* p, size_t n) { return hex::Encode(p, n); }

// A key file that cannot be used is kept under another name; when even that
// fails, the start stops rather than overwrite it.
Status SetAside(const std::string& path) {
  // The rename must succeed before the caller writes, because the new file takes the same path and
  // would replace the old content.
  auto moved = MoveAside(path);
  if (!moved) return Fail(moved.error());
  logger::Warn("[KERNEL] unusable key file moved aside", "path", path, "moved_to", *moved);
  return OK();
}

// The keys of a parsed server_key.json, or nothing when it does not qualify.
std::optional<AuthKeys> ParseAuthKeyFile(std::string_view data) {
  auto j = json::Parse(data);
  if (!j || !j->is_object()) return std::nullopt;
  AuthKeys k;
  k.sign_key_hex = json::GetString(*j, "sign_key").value_or("");
  k.verify_key_hex = json::GetString(*j, "verify_key").value_or("");
  // Only presence is checked here. Non-empty text that is not a working key passes, and if
  // Authenticator::New then refuses it, the start fails and no new pair is made.
  if (k.sign_key_hex.empty() || k.verify_key_hex.empty()) return std::nullopt;
  return k;
}

Result<AuthKeys> GenerateAuthKeys() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Fail("generate ed25519 keypair: libsodium unavailable");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  AuthKeys k{Hex(sk, sizeof sk), Hex(pk, sizeof pk)};
  // The raw secret key is wiped from the stack once its hex form has been made.
  sodium_memzero(sk, sizeof sk);
  return k;
}

}  // namespace

Result<std::string> MoveAside(const std::string& path) {
  std::string base = path + ".broken-" + std::to_string(UnixSeconds(Now()));
  std::string dst = base;
  // Finds a free name so that an earlier copy is not overwritten: for second 1700000000 it tries
  // ".broken-1700000000", then the same with "-2", then "-3".
  for (int n = 2; os::Exists(dst); ++n) dst = base + "-" + std::to_string(n);
  if (auto st = os::Rename(path, dst); !st) {
    return Fail(st.error().Wrap("move aside"));
  }
  return dst;
}

std::string MarshalAuthKeyFile(const AuthKeys& keys) {
  json::Object o;
  o["sign_key"] = keys.sign_key_hex;
  o["verify_key"] = keys.verify_key_hex;
  return json::MarshalIndent(o);
}

Result<AuthKeys> LoadOrCreateAuthKeys(const std::string& data_dir) {
  std::string dir = path::Join(data_dir, "auth");
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("create auth dir"));
  }
  std::string file = path::Join(dir, "server_key.json");
  auto data = ReadKeyFile(file);
  // Only a missing file may lead to a new key. Any other read error stops here, so a key that
  // exists but cannot be read just now is not replaced.
  if (!data && !Is(data.error(), ErrNotExist)) {
    return Fail(data.error().Wrap("read auth key file"));
  }
  if (data) {
    if (auto keys = ParseAuthKeyFile(*data)) return *keys;
    logger::Warn("[KERNEL] auth key file corrupted, regenerating", "path", file);
    if (auto st = SetAside(file); !st) {
      return Fail(st.error().Wrap("write auth key file"));
    }
  }
  auto keys = GenerateAuthKeys();
  if (!keys) return Fail(keys.error());
  if (auto st = fsutil::WriteFileAtomic(file, MarshalAuthKeyFile(*keys), fsutil::kPrivateFileMode);
      !st) {
    return Fail(st.error().Wrap("write auth key file"));
  }
  logger::Info("[KERNEL] generated new server auth keypair", "path", file);
  return keys;
}

Result<std::unique_ptr<network::Identity>> LoadOrCreateNodeIdentity(const std::string& data_dir) {
  std::string file = path::Join(data_dir, "network_identity.seed");
  auto data = ReadKeyFile(file);
  if (!data && !Is(data.error(), ErrNotExist)) {
    return Fail(data.error().Wrap("read node identity seed"));
  }
  if (data) {
    std::string seed;
    // The seed must be 64 hex digits, which decode to 32 bytes; white space around them, such as a
    // final newline, is accepted.
    if (hex::Decode(text::TrimSpace(*data), &seed) && seed.size() == 32) {
      auto id = network::Identity::NewIdentityFromSeed(seed);
      sodium_memzero(seed.data(), seed.size());
      return id;
    }
    logger::Warn("[KERNEL] node identity seed corrupted, regenerating", "path", file);
    if (auto st = SetAside(file); !st) {
      return Fail(st.error().Wrap("write node identity seed"));
    }
  }
  // Reached when the file was missing or has been moved aside. The node then has a new identity,
  // not the one from the old file.
  auto id = network::Identity::NewIdentity();
  if (!id) return Fail(id.error().Wrap("generate node identity"));
  std::string seed = (*id)->Seed();
  std::string hex = hex::Encode(seed);
  sodium_memzero(seed.data(), seed.size());
  // The status is kept and tested only after the hex copy of the seed is wiped, so the wipe also
  // happens when the write fails.
  auto st = fsutil::WriteFileAtomic(file, hex, fsutil::kPrivateFileMode);
  sodium_memzero(hex.data(), hex.size());
  if (!st) return Fail(st.error().Wrap("write node identity seed"));
  logger::Info("[KERNEL] generated new network node identity", "path", file, "node_id",
               (*id)->NodeID());
  return id;
}

}  // namespace talven::cmd
