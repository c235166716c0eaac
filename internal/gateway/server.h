// gateway::Server: the daemon's one HTTP/1.1 server. On one address it serves
// the HTTP API, the WebSocket event channel and the embedded web console,
// behind recovery, the request log, the loopback Host check, CORS and the
// per-client rate limiter; each route adds its session check and, for the
// routes that start work, the drain guard.
//
// The server owns none of the services it fronts: gateway::Config hands it
// non-owning pointers, any of which may be null, and the daemon keeps every
// service alive until after Shutdown. A handler whose service is absent
// answers 503 (or the reduced answer its route promises).
//
// Lifecycle: New (built, not listening) -> Start (serving, on a thread of the
// caller's) -> SetDraining(true) (work-starting routes answer 503) ->
// Shutdown(ctx). Every method is safe from any thread; handlers share the
// server read-only apart from the drain flag and the WebSocket set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/gateway/service_decls.h"
#include "pkg/base/admission.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/base/version.h"
#include "pkg/httpserver/mux.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace talven::gateway {

using httpserver::Request;
using httpserver::ResponseWriter;

// The version the health and status replies report.
inline constexpr std::string_view kVersion = ::talven::kVersion;

// What the daemon hands the gateway. Every pointer is non-owning and may be
// null; the services must outlive the Server.
inline constexpr int kDefaultMaxWebSockets = 256;

struct Config {
  std::string addr;  // "host:port"; an empty host listens on 127.0.0.1
  agent::Runtime* agent_rt = nullptr;
  model::Router* model_router = nullptr;
  skill::Registry* skill_reg = nullptr;
  kernel::Kernel* kernel = nullptr;
  evolution::Engine* evolution = nullptr;
  memory::System* memory_sys = nullptr;
  memory::Extractor* extractor = nullptr;
  plugin::Runtime* plugin_rt = nullptr;
  strategy::Interpreter* strategy_ip = nullptr;
  arbitrator::Arbitrator* arbitrator = nullptr;
  kernel::EventBus* event_bus = nullptr;
  mcp::Manager* mcp_mgr = nullptr;
  auth::Authenticator* authenticator = nullptr;  // null when authentication is off
  bool auth_disabled = false;                    // true when off by configuration
  config::Manager* config_mgr = nullptr;
  secrets::Store* secrets = nullptr;
  std::string market_url;
  workspace::Store* workspace = nullptr;
  audit::Store* audit_store = nullptr;
  stats::Ledger* usage_stats = nullptr;
  policy::Engine* policy = nullptr;
  network::Identity* node_identity = nullptr;
  network::TrustStore* trust_store = nullptr;
  channel::Manager* channels = nullptr;
  // Re-runs the MCP tool bridge: the number of tools registered and the
  // first listing failure (tools may be registered despite it).
  std::function<std::pair<int, Status>(const Context&)> bridge_mcp_tools;
  // Queues one bridge pass bounded by the duration without waiting; the
  // callback gets its outcome on the bridge's own thread. Null: a stop or a
  // removal makes no pass.
  std::function<void(Duration, std::function<void(std::pair<int, Status>)>)> queue_bridge_mcp_tools;
  std::string market_verify_key_hex;

  // Per-client rate limit; 0 takes the defaults (10 a second, burst 100).
  double rate_limit_per_second = 0;
  int rate_limit_burst = 0;

  // WebSocket heartbeat: a ping every ws_ping_interval, a session ended when no
  // pong came within ws_read_timeout, every frame written within
  // ws_write_timeout. Zero takes 30 s, 60 s and 10 s.
  Duration ws_ping_interval{};
  Duration ws_read_timeout{};
  Duration ws_write_timeout{};
  // WebSocket sessions open at once at most; past it an upgrade is refused
  // with 503. Each costs two threads (reader and writer), three during a
  // chat turn. 0 takes kDefaultMaxWebSockets; either way no more than the
  // descriptor plan allows (PlanDescriptors).
  int max_websockets = 0;
  // The places of agent turns, shared with every other way a turn starts
  // (channels, cron): a plain or streamed chat and a WebSocket chat turn each
  // hold one while they run, and past them are refused as busy (503, or the
  // WebSocket's error message). Null: the server makes its own of the
  // plan's size.
  Admission* turns = nullptr;

  // A response must be written within this time of its request's arrival
  // (routes that outlast it on purpose move their own deadline). Zero takes
  // 120 s.
  Duration write_timeout{};
};

// How the open-file limit of the process is shared out, so that every turn
// admitted has the descriptors it needs (its provider connection and that
// transfer's wake-up pair, a tool's child process, the files it reads and
// writes) whatever the clients do: a reserve for the daemon's own files
// (stores, logs, MCP servers, pooled provider connections), places for
// turns, and the rest for client connections (idle ones, short requests,
// streams and WebSockets alike: the HTTP server closes idle connections,
// oldest first, or waits to accept, rather than go past it). At most half
// of the connections may be WebSockets, so the API stays reachable.
struct DescriptorPlan {
  uint64_t open_files = 0;  // the soft limit the plan was made for
  int turns = 0;            // agent turns at once, every entry together
  int connections = 0;      // client connections open at once, WebSockets included
  int websockets = 0;       // WebSocket sessions at once
};
DescriptorPlan PlanDescriptors(uint64_t open_files, int max_websockets);
// The soft limit of open files of this process (a large number when none).
uint64_t OpenFileLimit();

struct Env;

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds the address now, so a taken port fails early and port 0 learns its
  // number. Start does it when it was not done.
  Status Listen();
  // The bound address ("127.0.0.1:5000"), or the configured one before Listen.
  std::string Addr() const;
  // Logs "gateway starting" {addr}, then serves until Shutdown; returns the
  // listen error, or httpserver::ErrServerClosed after Shutdown.
  Status Start();
  // Work-starting routes answer 503 while set; nothing sets it back.
  void SetDraining(bool v);
  bool IsDraining() const;
  // Closes every WebSocket (1001 "server shutting down") and stops the HTTP
  // server gracefully within ctx: its error when requests were still running.
  Status Shutdown(const Context& ctx);

  // Runs one request through the whole server (wrappers, router, route) in
  // process, as a connection would.
  void ServeHTTP(ResponseWriter& w, Request& r) { handler_(w, r); }

  // Registers one more route on the router, behind the server-wide wrappers
  // (diagnostics, tests). Fails on a pattern the router refuses.
  Status Handle(std::string_view pattern, httpserver::Handler h);

 private:
  friend Result<std::unique_ptr<Server>> New(Config cfg);

  explicit Server(Config cfg);
  void LogStartupNotes() const;

  // The configuration and what the handlers share (routes.h); the routes
  // live in the files of their areas.
  std::unique_ptr<Env> env_;
  std::unique_ptr<httpserver::Mux> mux_;
  httpserver::Handler handler_;  // the wrapped router
  // A request refused at its header for want of a session is answered by
  // this, with the same wrappers as the router.
  httpserver::Handler refuse_session_;
  std::unique_ptr<httpserver::Server> http_server_;
};

// Builds the server: routes, wrappers and the HTTP server on cfg.Addr (not
// yet listening). Fails when the embedded console has no index page.
Result<std::unique_ptr<Server>> New(Config cfg);

}  // namespace talven::gateway
