// HTTP client over libcurl for every outward call of the system: model
// providers, media services, web fetches, MCP endpoints, webhooks, the skill
// market. One Client keeps a pool of connections and is safe for any number of
// concurrent calls from any thread.
//
//   httpclient::Client client;
//   httpclient::Request req{.method = "POST", .url = url, .body = payload};
//   req.headers.Set("Content-Type", "application/json");
//   auto resp = client.Do(ctx, req);                    // whole answer
//   client.StreamLines(ctx, req, nullptr, on_line);     // answer line by line
//
// Every call is bound to a Context: cancelling it (or its deadline passing)
// ends the transfer at once with an error that wraps ErrCanceled or
// ErrDeadlineExceeded. Only http and https are spoken. Redirects are followed
// by this client (not by curl), so the Authorization, Cookie and
// Proxy-Authorization headers are dropped as soon as a redirect leaves the
// first request's scheme, host and port, and every hop goes through the same
// address vetting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/httpclient/headers.h"
#include "pkg/httpclient/lines.h"

namespace talven::httpclient {

// Named errors; each is wrapped in a message naming the method and URL.
extern const Error ErrHeaderTimeout;     // "timeout awaiting response headers"
extern const Error ErrIdleTimeout;       // "idle timeout reading response body"
extern const Error ErrTimeout;           // "request timeout"
extern const Error ErrBodyTooLarge;      // "response body too large"
extern const Error ErrTooManyRedirects;  // "too many redirects"
extern const Error ErrAddressRefused;    // "address refused": the vetting hook said no
extern const Error ErrBadRequest;        // "invalid request": the request could not be sent
// Returned by a StreamHandler callback to end reading early without an error.
// The connection is closed, since the rest of the answer is still on it.
extern const Error ErrStop;
// Returned by a StreamHandler callback that needs no more of an answer about to
// end (an event stream after its last event): the rest of the body is read and
// dropped, up to 64 KiB and 250 ms, so the connection can go back to the pool,
// and the call ends as a success. A body that goes on longer is cut as ErrStop
// does; cancellation and the request's timeouts no longer apply to the drain.
extern const Error ErrDrain;

// The address a connection is about to be opened to.
struct DialTarget {
  std::string host;  // the host name of the URL being fetched
  std::string ip;    // the resolved address, textual ("127.0.0.1", "::1")
  int port = 0;
};
// Vets an address at connect time; an error refuses it and becomes the reason
// reported (wrapped in ErrAddressRefused).
using DialVetter = std::function<Status(const DialTarget&)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, and always for POST, PUT and PATCH

  // Limits; zero means none. header_timeout runs from the start of the call to
  // the final answer's head; idle_timeout bounds each wait for more body once
  // the head is in (time spent in the caller's callbacks does not count).
  Duration timeout{0};
  Duration connect_timeout{0};
  Duration header_timeout{0};
  Duration idle_timeout{0};

  // Redirects followed before failing with ErrTooManyRedirects; 0 hands the 3xx
  // answer back as it is.
  int max_redirects = 10;
  // Body bytes accepted (chunked bodies included); negative means no cap.
  int64_t max_body_bytes = -1;
  // When the cap is reached: true cuts the body there and marks the answer
  // truncated; false fails with ErrBodyTooLarge.
  bool truncate_body = false;

  // Connects directly, ignoring the proxy settings of the environment.
  bool direct = false;
  // Called for each address before connecting; a vetted request always opens
  // fresh direct connections so no connection vetted under other rules is reused.
  DialVetter vet;
  // Called before following each redirect with the absolute target URL; an
  // error stops there and is returned.
  std::function<Status(const std::string& url)> check_redirect;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // filled by Do; empty for streamed calls
  std::string url;   // the URL that gave this answer, after redirects
  bool truncated = false;
};

struct StreamHandler {
  // Runs once when the final answer's status and headers are in (optional).
  std::function<Status(const Response& head)> on_head;
  // Runs for every piece of the body, in order, on the calling thread.
  std::function<Status(std::string_view data)> on_data;
};

struct ClientOptions {
  size_t max_idle = 100;          // idle connections kept in all
  size_t max_idle_per_host = 10;  // ... and for one scheme, host and port
  Duration idle_conn_timeout = std::chrono::seconds(90);
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer (up to max_body_bytes).
  // Answers of every status are returned; only transport failures are errors.
  Result<Response> Do(const Context& ctx, const Request& req);

  // Sends the request and hands the answer over as it arrives. A callback's
  // error ends the transfer and is returned as it is, except ErrStop and
  // ErrDrain, which end it as a success. The returned Response has no body.
  Result<Response> Stream(const Context& ctx, const Request& req, const StreamHandler& handler);

  // Like Stream, with the body cut into lines (see LineSplitter); a last line
  // without a line end is delivered too. on_head may be null.
  Result<Response> StreamLines(const Context& ctx, const Request& req,
                               std::function<Status(const Response& head)> on_head,
                               const LineSplitter::LineFn& on_line, size_t max_line = 256 * 1024);

  // Idle pooled connections right now (for tests and metrics).
  size_t IdleConnections() const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace talven::httpclient
