// The terminal client's connection to a running daemon: the daemon address,
// the client's own device key pair ("auth/cli_key.json" under the working
// directory's data folder), the device login by challenge and signature, and
// authorised requests that log in again once when the daemon answers 401
// (sessions live only in the daemon's memory and end with a restart).
//
// One CliClient lives as long as the client. The loop's thread and the Ctrl+C
// thread (a stop request) may use it at once: the token is guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {

// Every query or command, its answer included, ends within this time.
inline constexpr Duration kCliHTTPTimeout = std::chrono::seconds(120);
// The longest line of a streamed answer. A frame of the daemon carries the
// text of at most a model's stream line or a stage answer (256 KiB each; a
// plan frame holds its answer's text twice), and each byte of it may take six
// when written as JSON ("<" is "\u003c"): the limit stays well above that, so
// a frame the daemon wrote is always read whole.
inline constexpr size_t kCliMaxStreamLine = 8 << 20;

// "  HTTPS://Host:5000//  " -> "https://Host:5000"; no scheme -> "http://".
std::string NormalizeBaseURL(std::string_view addr);

struct CliKeys {
  std::string pub;   // 32 bytes
  std::string priv;  // 64 bytes: seed then public key
};

// Reads "auth/cli_key.json" under data_dir, or makes and writes a new pair. A
// damaged file prints "CLI 密钥文件损坏，重新生成" and is replaced. The file is
// written atomically with mode 0600 inside a 0700 folder, on every write.
Result<CliKeys> LoadOrCreateCLIKeys(const std::string& data_dir);

// An answer's status and body, after an authorised request.
struct CliAnswer {
  int status = 0;
  std::string body;
};

class CliClient {
 public:
  // Loads or creates the key pair; sends nothing.
  static Result<std::unique_ptr<CliClient>> New(std::string base, const std::string& data_dir);
  CliClient(const CliClient&) = delete;
  CliClient& operator=(const CliClient&) = delete;

  const std::string& base() const { return base_; }
  const std::string& device() const { return device_; }

  // One device login; on success the new token replaces the old one.
  Status Authenticate();

  // Sends method base+path with the bearer token (none while the token is
  // empty), logs in again once on 401 and repeats the request with the same
  // body. content_type empty: no Content-Type header.
  Result<CliAnswer> Do(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type);
  // GET; the body for status 200, else "(%d) %s".
  Result<std::string> GetJSON(const std::string& path);
  // Any method with an optional JSON body; the body for any 2xx, else "(%d) %s".
  Result<std::string> SendJSON(const std::string& method, const std::string& path,
                               const std::string* payload);
  // The configured provider names in the daemon's order (empty ones skipped).
  Result<std::vector<std::string>> ModelNames();

  // POSTs payload to base+path without any time limit, bound to ctx, and
  // hands the answer over line by line. On 401 logs in again and sends the
  // same payload once more. on_head sees the final answer's head first.
  Result<httpclient::Response> DoStream(
      const Context& ctx, const std::string& path, const std::string& payload,
      const std::function<Status(const httpclient::Response&)>& on_head,
      const httpclient::LineSplitter::LineFn& on_line);

 private:
  CliClient(std::string base, CliKeys keys);
  std::string Token() const;
  Result<httpclient::Response> Post(const std::string& url, const std::string& body);

  const std::string base_;
  const CliKeys keys_;
  const std::string device_;
  httpclient::Client http_;
  httpclient::Client stream_http_;
  mutable Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
};

// "(%d) %s" with the status and the trimmed body.
Error StatusError(int status, std::string_view body);

// What the daemon answered (or what the client keeps) read as one JSON
// object; text that is not JSON, or not an object, fails as
// "解析<what>失败：<why>".
Result<json::Map> DecodeObject(std::string_view text, std::string_view what);
// The same for the body of a request, whose failure is kept as it came.
Result<json::Map> DecodeAnswer(const Result<std::string>& body, std::string_view what);

}  // namespace talven::cmd
