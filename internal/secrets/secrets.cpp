/*
 * Keeps named secrets as plain text in an in-memory table and as sealed strings in a JSON file.
 * Store::New first obtains the sealing key, then parses the data file and opens its values into
 * table_. Set and Delete change a copy of the table, have PersistLocked seal and write the whole
 * copy, and swap it in only after the write succeeds. They hold mu_ from reading table_ to the
 * swap, so two changes cannot overwrite each other.
 */
#include "internal/secrets/secrets.h"

#include <fcntl.h>
#include <sodium.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/fsutil/fsutil.h"
#include "internal/mask/mask.h"
#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"

namespace talven::secrets {

namespace {

// New tells sealed values from plain ones by this prefix alone; if it changed, values already
// sealed would be loaded as plain text.
constexpr std::string_view kSealedPrefix = "enc:v1:";
constexpr char kKeyFile[] = "secrets.key";

// "enc:v1:" + base64(nonce || ciphertext); the name is the associated data, so
// a sealed value cannot be moved under another name.
std::string Seal(const std::string& key, const std::string& name, const std::string& value) {
  // A fresh random nonce for each call: a nonce must not repeat under one key, and sealing the
  // same value twice gives different text.
  std::string nonce = rand::Bytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  // Room for the 16-byte tag. A 5-byte value gives 21 bytes here, 45 with the 24-byte nonce, and
  // 60 characters of base64.
  std::string ct(value.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long ct_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(ct.data()), &ct_len,
      reinterpret_cast<const unsigned char*>(value.data()), value.size(),
      reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(key.data()));
  ct.resize(ct_len);
  return std::string(kSealedPrefix) + base64::Encode(nonce + ct);
}

// Reverses Seal. The caller must have checked the prefix, since it is cut off by length without
// being compared.
Result<std::string> Open(const std::string& key, const std::string& name,
                         const std::string& stored) {
  auto fail = [&] {
    return Fail(fmt::format("secrets: 无法解密 {}（密钥文件不匹配或数据损坏；文件未被改动）",
                            text::Quote(name)));
  };
  auto decoded = base64::Decode(std::string_view(stored).substr(kSealedPrefix.size()));
  if (!decoded) return fail();
  const std::string& raw = *decoded;
  // Keeps the subtraction below from wrapping around. The least valid size is 24 + 16 = 40 bytes,
  // which is a sealed empty value.
  if (raw.size() <
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return fail();
  }
  const size_t nlen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::string plain(raw.size() - nlen - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plain_len = 0;
  // Fails when the key, the name, the nonce or any ciphertext byte differs from what was sealed.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
          reinterpret_cast<const unsigned char*>(raw.data() + nlen), raw.size() - nlen,
          reinterpret_cast<const unsigned char*>(name.data()), name.size(),
          reinterpret_cast<const unsigned char*>(raw.data()),
          reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return fail();
  }
  plain.resize(plain_len);
  return plain;
}

// Reads the sealing key, creating it once (folder 0700, file 0600). An
// existing key file of the wrong form is an error, never replaced: replacing
// it would make every sealed value unreadable.
Result<std::string> LoadOrCreateKey(const std::string& dir) {
  if (auto s = os::MkdirAll(dir, 0700); !s) {
    return Fail(s.error().Wrap(fmt::format("secrets: 创建密钥目录 {} 失败", dir)));
  }
  std::string key_path = path::Join(dir, kKeyFile);
  auto existing = fsutil::ReadRegularFile(key_path);
  // Only a missing file leads to a new key; a file that exists but cannot be read stops here.
  if (!existing && !Is(existing.error(), ErrNotExist)) {
    return Fail(existing.error().Wrap("secrets: 读取密钥失败"));
  }
  if (!existing) {
    std::string hex = rand::Hex(crypto_aead_xchacha20poly1305_ietf_KEYBYTES) + "\n";
    // O_EXCL makes creation fail when the file already exists, so a key that appeared since the
    // read above is not overwritten.
    auto f = os::File::Open(key_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f) {
      auto w = f->Write(hex);
      auto sync = f->Sync();
      // The key must be on disk before anything is sealed with it. After a failed write or sync
      // the file is removed, or the next start would find a malformed key and refuse it.
      if (!w || !sync) {
        (void)os::Remove(key_path);
        Error e = w ? sync.error() : w.error();
        return Fail(e.Wrap("secrets: 写入密钥失败"));
      }
    } else if (!Is(f.error(), ErrExist)) {
      return Fail(f.error().Wrap("secrets: 创建密钥失败"));
    }
    existing = fsutil::ReadRegularFile(key_path);  // another process may have won the race
    if (!existing) return Fail(existing.error());
  }
  std::string key;
  std::string_view hex = text::TrimSpace(*existing);
  // Exactly 64 hex digits, giving 32 bytes; the newline written at creation was trimmed above.
  if (!hex::Decode(hex, &key) || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return Fail(fmt::format("secrets: 密钥文件 {} 格式不对（应为 64 位十六进制）", key_path));
  }
  return key;
}

}  // namespace

// An empty variable counts as unset. With HOME=/home/u and no XDG_CONFIG_HOME the result is
// /home/u/.config/talven; with neither, the folder is relative to the working directory.
std::string DefaultKeyDir() {
  std::string base = os::Getenv("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = os::Getenv("HOME");
    base = home.empty() ? "." : path::Join(home, ".config");
  }
  return path::Join(base, "talven");
}

std::string Mask(const std::string& value) { return mask::Key(value); }

Store::Store(std::string path, std::string key_path, std::string key)
    : path_(std::move(path)), key_path_(std::move(key_path)), key_(std::move(key)) {}

// sodium_memzero is used because a plain memset before destruction may be optimized away.
Store::~Store() { sodium_memzero(key_.data(), key_.size()); }

// sodium_init must come before any other libsodium call; it returns 1 when already initialized, so
// only a negative result is an error. The key is created even when there is no data file yet.
Result<std::unique_ptr<Store>> Store::New(const std::string& path, Options opts) {
  if (sodium_init() < 0) return Fail("secrets: libsodium unavailable");
  std::string dir = opts.key_dir.empty() ? DefaultKeyDir() : opts.key_dir;
  auto key = LoadOrCreateKey(dir);
  if (!key) return Fail(key.error());
  std::unique_ptr<Store> s(new Store(path, path::Join(dir, kKeyFile), std::move(*key)));
  auto raw = fsutil::ReadRegularFile(path);
  if (!raw) {
    // No data file means an empty store; the file first appears at the first successful Set.
    if (Is(raw.error(), ErrNotExist)) return s;
    return Fail(raw.error().Wrap(fmt::format("secrets: 读取 {} 失败", path)));
  }
  if (text::TrimSpace(*raw).empty()) return s;
  auto doc = json::Parse(*raw);
  if (!doc) return Fail(doc.error().Wrap(fmt::format("secrets: 解析 {} 失败", path)));
  if (doc->is_null()) return s;
  if (!doc->is_object()) {
    Error e = json::MistypedValue(*doc, "a map of secret names to values");
    return Fail(e.Wrap(fmt::format("secrets: 解析 {} 失败", path)));
  }
  MutexLock g(s->mu_);
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it->is_string()) {
      // The name comes from the file: quoted, so no byte of it reaches a log raw.
      Error e = json::MistypedField(*it, text::Quote(it.key()), "string");
      return Fail(e.Wrap(fmt::format("secrets: 解析 {} 失败", path)));
    }
    std::string stored = it->get<std::string>();
    if (stored.starts_with(kSealedPrefix)) {
      auto plain = Open(s->key_, it.key(), stored);
      // One value that cannot be opened fails the whole load. Skipping it would drop it from the
      // file at the next save, which writes only what is in table_.
      if (!plain) return Fail(plain.error());
      s->table_[it.key()] = std::move(*plain);
    } else {
      // A plain value stays plain on disk until a Set or Delete rewrites the file.
      s->table_[it.key()] = std::move(stored);
    }
  }
  g.Unlock();
  return s;
}

// Writes the table it is given, not table_, so a caller can save a change before adopting it.
// Every value is sealed anew, so the whole file changes even when one secret does.
Status Store::PersistLocked(const std::map<std::string, std::string>& table) const {
  json::Map doc = json::Map::object();
  for (const auto& [name, value] : table) doc[name] = Seal(key_, name, value);
  if (auto w = fsutil::WriteFileAtomic(path_, json::MarshalIndent(doc), fsutil::kPrivateFileMode);
      !w) {
    return Fail(w.error().Wrap(fmt::format("secrets: 写入 {} 失败", path_)));
  }
  return OK();
}

std::vector<std::string> Store::Names() const {
  MutexLock g(mu_);
  std::vector<std::string> out;
  for (const auto& [name, v] : table_) out.push_back(name);
  return out;
}

bool Store::Has(const std::string& name) const {
  MutexLock g(mu_);
  return table_.count(name) > 0;
}

// Returns a copy, because a reference into table_ could dangle once the lock is released.
std::optional<std::string> Store::Get(const std::string& name) const {
  MutexLock g(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

int Store::Len() const {
  MutexLock g(mu_);
  return static_cast<int>(table_.size());
}

const Error ErrInvalid = Error::Sentinel("invalid secret");
const Error ErrNotFound = Error::Sentinel("secret not found");

// The name is trimmed before the check and stored trimmed. The value is trimmed only to test for
// blankness and is stored with its spaces.
Status Store::Set(const std::string& raw_name, const std::string& value) {
  static const re2::RE2 kName(kNamePattern);
  std::string name(text::TrimSpace(raw_name));
  if (!re2::RE2::FullMatch(name, kName)) {
    return Fail(Error::Wrapping(
        fmt::format("密钥名 {} "
                    "非法：只允许字母/数字/下划线/点/"
                    "连字符，且以字母或下划线开头（名字会作为环境变量名注入子进程）",
                    text::Quote(name)),
        ErrInvalid));
  }
  if (text::TrimSpace(value).empty()) {
    return Fail(Error::Wrapping("密钥值不能为空（要删除请用删除操作，别写空值）", ErrInvalid));
  }
  MutexLock g(mu_);
  auto next = table_;
  next[name] = value;
  if (auto s = PersistLocked(next); !s) return s;
  table_ = std::move(next);
  return OK();
}

// Matches the name exactly, without the trimming Set does: after Set(" A ") the entry is "A", and
// Delete(" A ") does not find it.
Status Store::Delete(const std::string& name) {
  MutexLock g(mu_);
  if (table_.count(name) == 0) {
    return Fail(Error::Wrapping(fmt::format("密钥 {} 不存在", text::Quote(name)), ErrNotFound));
  }
  auto next = table_;
  next.erase(name);
  if (auto s = PersistLocked(next); !s) return s;
  table_ = std::move(next);
  return OK();
}

}  // namespace talven::secrets
