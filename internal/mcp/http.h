// The remote transport's client: JSON-RPC 2.0 to one MCP server in the
// streamable HTTP form of protocol revision "2025-03-26". Every message is
// one POST; a reply comes back as one JSON body or inside an event stream;
// the session id the server gives is sent with every later message.
//
// A client belongs to one running remote server. Exchanges of one client run
// in parallel on their callers' threads (ids from an atomic counter); its
// lock guards only the handshake flag and the session id. Every exchange ends
// when its caller's context ends or when the client is cancelled (a stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/httpclient/client.h"

namespace talven::mcp {

struct JSONRPCResponse;  // jsonrpc.h: one decoded reply

inline constexpr Duration kHTTPDefaultTimeout = std::chrono::seconds(30);
inline constexpr int64_t kHTTPMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr size_t kHTTPMaxLineBytes = 1024 * 1024;  // an event-stream line with its line feed
inline constexpr Duration kRemoteHandshakeTimeout = std::chrono::seconds(20);

// Every reply with a status outside 200 to 299 wraps this; the ones that make
// the server unusable (500 and above, 408, 429) wrap ErrHTTPStatusUnusable too.
extern const Error ErrHTTPStatus;
extern const Error ErrHTTPStatusUnusable;
// A 404, or a 400 whose body speaks of the session: the server does not know
// the session id sent (it restarted); Call then shakes hands again.
extern const Error ErrSessionUnknown;
// A reply past our own limits (the body cap, or an event-stream line past
// kHTTPMaxLineBytes): that call fails, but the server is not to blame and its
// session stays.
extern const Error ErrReplyTooLarge;

// "mcp http: <url> 返回 HTTP <status>: <first 300 bytes of the body>[…]",
// the URL's credentials hidden.
Error HTTPStatusError(int status, std::string_view url, std::string_view body);

struct HTTPConfig {
  std::string url;
  std::map<std::string, std::string> headers;  // "secret:" references resolved
  int64_t timeout_seconds = 0;                 // each exchange; 0 or less: 30 s
  int64_t max_body_bytes = 0;                  // a JSON body or a whole stream; 0 or less: 4 MiB
  std::string client_name;                     // blank: "riveruvo-ze"
  std::string client_version;                  // blank: "unknown"
};

class HTTPRPC {
 public:
  // Checks the URL (http or https, with a host).
  static Result<std::shared_ptr<HTTPRPC>> New(HTTPConfig cfg);
  HTTPRPC(const HTTPRPC&) = delete;
  HTTPRPC& operator=(const HTTPRPC&) = delete;

  // "initialize" then "notifications/initialized", once per client.
  Status Initialize(const Context& ctx);
  // The handshake when not yet done, then one request; the raw result. When
  // the server has forgotten the session, one new handshake and one retry.
  Result<std::string> Call(const Context& ctx, std::string_view method, json::Object params);
  std::string SessionID() const;
  const std::string& URL() const { return cfg_.url; }
  // Ends every exchange under way and every later one.
  void Cancel();

 private:
  HTTPRPC(HTTPConfig cfg, Duration timeout, int64_t cap);
  Result<JSONRPCResponse> Request(const Context& ctx, std::string_view method,
                                  std::optional<json::Object> params);
  Status Notify(const Context& ctx, std::string_view method);
  Result<JSONRPCResponse> Post(const Context& ctx, const std::string& body);

  const HTTPConfig cfg_;
  const Duration timeout_;
  const int64_t cap_;
  httpclient::Client hc_;
  std::atomic<int64_t> next_{0};
  Context life_;  // cancelled by Cancel
  CancelFunc cancel_;

  mutable Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  std::string session_id_ GUARDED_BY(mu_);
};

// Whether an error of a remote exchange makes the server unusable.
bool IsTransportFailure(const Error& err);

}  // namespace talven::mcp
