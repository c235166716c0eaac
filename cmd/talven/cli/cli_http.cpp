/*
 * Logs the client in to the daemon and carries its requests. New loads or makes the key pair but
 * no token, so the first request goes out without one; a 401 answer makes Do or DoStream call
 * Authenticate, which signs the daemon's challenge and stores the token, and the request is then
 * repeated once. GetJSON and SendJSON sit on Do, and ModelNames on GetJSON. The login's own
 * requests use Post, which does not react to a 401, so a login cannot start another login. The
 * token is the state that changes between calls here, and mu_ guards it.
 */
#include "cmd/talven/cli/cli_http.h"

#include <sodium.h>

#include <cstdio>

#include <fmt/format.h>

#include "cmd/talven/daemon/keys.h"
#include "internal/fsutil/fsutil.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::cmd {

std::string NormalizeBaseURL(std::string_view addr) {
  std::string s(text::TrimSpace(addr));
  std::string scheme = "http://";
  for (std::string_view p : {"http://", "https://"}) {
    if (s.size() >= p.size() && text::EqualFoldASCII(std::string_view(s).substr(0, p.size()), p)) {
      // Takes the lower-case spelling from the list, whatever case was typed; the host keeps its
      // own.
      scheme = std::string(p);
      s.erase(0, p.size());
      break;
    }
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The trailing slashes are gone because request paths begin with "/", and base plus path would
  // otherwise contain "//".
  return scheme + s;
}

Error StatusError(int status, std::string_view body) {
  return Error::New(fmt::format("({}) {}", status, text::TrimSpace(body)));
}

Result<json::Map> DecodeObject(std::string_view text, std::string_view what) {
  auto j = json::Parse(text);
  if (j && j->is_object()) return std::move(*j);
  // Either the text did not parse or it parsed to something else, such as an array; both causes
  // end in the same form of message.
  Error cause = j ? json::MistypedValue(*j, "an object") : j.error();
  return Fail(Wrapf(cause, "解析{}失败：{}", what, cause.message()));
}

Result<json::Map> DecodeAnswer(const Result<std::string>& body, std::string_view what) {
  if (!body) return Fail(body.error());
  return DecodeObject(*body, what);
}

namespace {

std::optional<CliKeys> DecodeKeyFile(const std::string& data) {
  auto j = DecodeObject(data, "密钥文件");
  if (!j) return std::nullopt;
  auto sign = json::GetString(*j, "sign_key");
  auto verify = json::GetString(*j, "verify_key");
  if (!sign || !verify) return std::nullopt;
  CliKeys k;
  if (!hex::Decode(*sign, &k.priv) || !hex::Decode(*verify, &k.pub)) return std::nullopt;
  // libsodium takes keys as bare pointers without a length. A shorter private key would make
  // crypto_sign_detached read past the end of the string, so a wrong size counts as a damaged
  // file.
  if (k.priv.size() != crypto_sign_SECRETKEYBYTES || k.pub.size() != crypto_sign_PUBLICKEYBYTES) {
    return std::nullopt;
  }
  return k;
}

}  // namespace

Result<CliKeys> LoadOrCreateCLIKeys(const std::string& data_dir) {
  const std::string dir = path::Join(data_dir, "auth");
  if (auto st = os::MkdirAll(dir, 0700); !st) return Fail(st.error().Wrap("create auth dir"));
  // The folder holds a private key: owner only, even when it existed wider.
  if (auto st = os::Chmod(dir, 0700); !st) return Fail(st.error().Wrap("create auth dir"));
  const std::string file = path::Join(dir, "cli_key.json");
  auto data = os::ReadFile(file);
  // Only a missing file leads on to a new pair. With another read error, such as denied access,
  // the key may still be there, so it is not overwritten.
  if (!data && !Is(data.error(), ErrNotExist)) {
    return Fail(data.error().Wrap("read cli key file"));
  }
  if (data) {
    if (auto keys = DecodeKeyFile(*data)) {
      // A file left wider by hand or by an older writer is narrowed.
      (void)os::Chmod(file, 0600);
      return *keys;
    }
    // Execution goes on to the code for a missing file. The new pair also changes the device id,
    // which is made from the public key.
    std::fputs("CLI 密钥文件损坏，重新生成\n", stdout);
    std::fflush(stdout);
  }
  // sodium_init returns 1 when the library was already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return Fail("generate keypair: libsodium unavailable");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  CliKeys keys{std::string(reinterpret_cast<char*>(pk), sizeof pk),
               std::string(reinterpret_cast<char*>(sk), sizeof sk)};
  // Wipes the stack buffer only; keys.priv still holds the copy that signs.
  sodium_memzero(sk, sizeof sk);
  // The order is private key, then public key. Swapped, the two would fail the length check in
  // DecodeKeyFile at the next start.
  std::string out = MarshalAuthKeyFile({hex::Encode(keys.priv), hex::Encode(keys.pub)});
  // A pair that could not be saved is not used, since the next start would make another one and
  // appear as a different device.
  if (auto st = fsutil::WriteFileAtomic(file, out, 0600); !st) {
    return Fail(st.error().Wrap("write cli key file"));
  }
  return keys;
}

Result<std::unique_ptr<CliClient>> CliClient::New(std::string base, const std::string& data_dir) {
  auto keys = LoadOrCreateCLIKeys(data_dir);
  if (!keys) return Fail(keys.error());
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<CliClient>(new CliClient(std::move(base), std::move(*keys)));
}

// The device id is "cli-" and the first 8 bytes of the public key as 16 hex digits, so it stays
// the same as long as the key file does. Members are initialised in the order they are declared:
// keys_ must stay declared before device_, which reads it.
CliClient::CliClient(std::string base, CliKeys keys)
    : base_(std::move(base)),
      keys_(std::move(keys)),
      device_("cli-" + hex::Encode(std::string_view(keys_.pub).substr(0, 8))) {}

std::string CliClient::Token() const {
  // Returns a copy, so the caller can build its header without the lock while another thread logs
  // in.
  MutexLock lock(mu_);
  return token_;
}

Result<httpclient::Response> CliClient::Post(const std::string& url, const std::string& body) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCliHTTPTimeout);
  httpclient::Request req{.method = "POST", .url = url, .body = body};
  req.headers.Set("Content-Type", "application/json");
  auto resp = http_.Do(ctx, req);
  cancel();
  return resp;
}

Status CliClient::Authenticate() {
  json::Object ask;
  ask["device_id"] = device_;
  auto ch = Post(base_ + "/api/v1/auth/challenge", json::Marshal(ask));
  if (!ch) return Fail(Wrapf(ch.error(), "请求挑战：{}", ch.error().message()));
  if (ch->status != 200) {
    return Fail(fmt::format("挑战失败({})：{}", ch->status, text::TrimSpace(ch->body)));
  }
  auto cj = DecodeObject(ch->body, "挑战");
  if (!cj) return Fail(cj.error());
  std::string nonce = json::GetString(*cj, "nonce").value_or("");
  std::string stamp = json::GetString(*cj, "timestamp").value_or("");
  // The signature covers the nonce directly followed by the timestamp: "ab" and "12" are signed as
  // "ab12". The daemon has to check the same bytes; the timestamp is not sent back to it.
  std::string msg = nonce + stamp;
  unsigned char sig[crypto_sign_BYTES];
  // The length pointer may be null because a detached signature has the fixed size
  // crypto_sign_BYTES.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(keys_.priv.data()));
  json::Object verify;
  verify["device_id"] = device_;
  verify["nonce"] = nonce;
  verify["public_key"] = hex::Encode(keys_.pub);
  verify["signature"] = hex::Encode(sig, sizeof sig);
  auto vr = Post(base_ + "/api/v1/auth/verify", json::Marshal(verify));
  if (!vr) return Fail(Wrapf(vr.error(), "提交验证：{}", vr.error().message()));
  if (vr->status != 200) {
    return Fail(fmt::format("验证失败({})：{}", vr->status, text::TrimSpace(vr->body)));
  }
  auto vj = DecodeObject(vr->body, "会话令牌");
  if (!vj) return Fail(vj.error());
  std::string token = json::GetString(*vj, "token").value_or("");
  // Do and DoStream read an empty token as "not logged in" and send no header, so storing one
  // would report a login that had no effect.
  if (token.empty()) return Fail("解析会话令牌失败：回执中没有 token");
  // Locked only after both round trips, so a thread that asks for the token does not wait for the
  // network. If two threads log in at once, the later store wins.
  MutexLock lock(mu_);
  token_ = std::move(token);
  return OK();
}

Result<CliAnswer> CliClient::Do(const std::string& method, const std::string& path,
                                const std::string& body, const std::string& content_type) {
  // Runs at most twice. A 401 on the second attempt is returned to the caller like other statuses,
  // so a daemon that keeps refusing causes no endless loop.
  for (int attempt = 0;; ++attempt) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCliHTTPTimeout);
    httpclient::Request req{.method = method, .url = base_ + path, .body = body};
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    // Read afresh on each attempt, so the repeat carries the token Authenticate has just stored.
    if (std::string tok = Token(); !tok.empty()) req.headers.Set("Authorization", "Bearer " + tok);
    auto resp = http_.Do(ctx, req);
    cancel();
    if (!resp) return Fail(resp.error());
    if (resp->status != 401 || attempt > 0) return CliAnswer{resp->status, std::move(resp->body)};
    if (auto st = Authenticate(); !st) {
      return Fail(Wrapf(st.error(), "重新认证：{}", st.error().message()));
    }
  }
}

Result<std::string> CliClient::GetJSON(const std::string& path) {
  auto a = Do("GET", path, "", "");
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(StatusError(a->status, a->body));
  return std::move(a->body);
}

Result<std::string> CliClient::SendJSON(const std::string& method, const std::string& path,
                                        const std::string* payload) {
  // A null payload sends no Content-Type header, while a pointer to an empty string still declares
  // JSON.
  auto a = Do(method, path, payload ? *payload : "", payload ? "application/json" : "");
  if (!a) return Fail(a.error());
  if (a->status < 200 || a->status > 299) return Fail(StatusError(a->status, a->body));
  return std::move(a->body);
}

Result<std::vector<std::string>> CliClient::ModelNames() {
  auto j = DecodeAnswer(GetJSON("/api/v1/models"), "模型列表");
  if (!j) return Fail(j.error());
  std::vector<std::string> names;
  // A missing or null "providers" gives an empty list; a value of another type is an error.
  // Entries that are not objects, or have no name, are passed over.
  const json::Map* list = j->contains("providers") ? &(*j)["providers"] : nullptr;
  if (list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail(json::MistypedField(*list, "providers", "[]Provider"));
    for (const json::Map& p : *list) {
      std::string n = p.is_object() ? json::GetString(p, "name").value_or("") : "";
      if (!n.empty()) names.push_back(std::move(n));
    }
  }
  return names;
}

Result<httpclient::Response> CliClient::DoStream(
    const Context& ctx, const std::string& path, const std::string& payload,
    const std::function<Status(const httpclient::Response&)>& on_head,
    const httpclient::LineSplitter::LineFn& on_line) {
  for (int attempt = 0;; ++attempt) {
    httpclient::Request req{.method = "POST", .url = base_ + path, .body = payload};
    req.headers.Set("Content-Type", "application/json");
    if (std::string tok = Token(); !tok.empty()) req.headers.Set("Authorization", "Bearer " + tok);
    bool relogin = false;
    auto head = [&](const httpclient::Response& h) -> Status {
      // Stops the first 401 before the caller's on_head sees it, so both callbacks get only the
      // answer that counts. On the second attempt a 401 goes to on_head as the final answer.
      if (h.status == 401 && attempt == 0) {
        relogin = true;
        return Fail(httpclient::ErrStop);
      }
      return on_head ? on_head(h) : OK();
    };
    // Lines that still arrive from the refused answer are swallowed, not handed over as part of
    // the stream.
    auto line = [&](std::string_view l) -> Status { return relogin ? OK() : on_line(l); };
    auto resp = stream_http_.StreamLines(ctx, req, head, line, kCliMaxStreamLine);
    // Comes before the relogin test, so the repeat relies on StreamLines not reporting head's
    // ErrStop as a failure.
    if (!resp) return Fail(resp.error());
    if (!relogin) return resp;
    // The login runs under Post's time limit and not under ctx, so cancelling the stream does not
    // interrupt it.
    if (auto st = Authenticate(); !st) {
      return Fail(Wrapf(st.error(), "重新认证：{}", st.error().message()));
    }
  }
}

}  // namespace talven::cmd
