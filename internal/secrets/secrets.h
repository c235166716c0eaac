// Named secrets (API keys for MCP servers and the like) in "secrets.json" of
// the data directory. Values are sealed at rest with XChaCha20-Poly1305 under a
// per-user key kept outside the data directory (a 0600 file in a 0700 folder of
// the user's configuration directory); plain values of older files are read
// and sealed at the next save. A change is persisted first and takes effect
// only once the file is written. Safe from any thread (one mutex).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace talven::secrets {

inline constexpr const char* kNamePattern = "^[A-Za-z_][A-Za-z0-9_.-]{0,63}$";

// Identities of the refusals of Set and Delete, so that callers can tell them
// from a failed write: "invalid secret" (a refused name or value) and "secret
// not found". The errors returned carry their own texts.
extern const Error ErrInvalid;
extern const Error ErrNotFound;

struct Options {
  // Folder of the sealing key; default: $XDG_CONFIG_HOME/talven, else
  // ~/.config/talven.
  std::string key_dir;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> New(const std::string& path, Options opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<std::string> Names() const;
  bool Has(const std::string& name) const;
  std::optional<std::string> Get(const std::string& name) const;
  Status Set(const std::string& name, const std::string& value);
  Status Delete(const std::string& name);
  int Len() const;
  const std::string& Path() const { return path_; }
  const std::string& KeyPath() const { return key_path_; }

 private:
  Store(std::string path, std::string key_path, std::string key);
  Status PersistLocked(const std::map<std::string, std::string>& table) const REQUIRES(mu_);

  mutable Mutex mu_;
  // Set at creation, never changed.
  std::string path_;
  std::string key_path_;
  std::string key_;  // 32 bytes
  std::map<std::string, std::string> table_ GUARDED_BY(mu_);
};

// The display form of a value (mask::Key).
std::string Mask(const std::string& value);

// The default key folder for this user.
std::string DefaultKeyDir();

}  // namespace talven::secrets
