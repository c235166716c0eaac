#include "internal/gateway/server.h"

#include <sys/resource.h>

#include <algorithm>

#include "internal/auth/auth.h"
#include "internal/config/manager.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/gateway/session_gate.h"
#include "internal/gateway/wiring.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/websocket.h"
#include "pkg/logger/logger.h"
#include "pkg/middleware/middleware.h"
#include "pkg/middleware/rate_limiter.h"

namespace talven::gateway {

namespace {

constexpr double kDefaultRate = 10;
constexpr int kDefaultBurst = 100;

// An empty host listens on 127.0.0.1, never on every interface.
std::string NormalizeAddr(std::string addr) {
  if (addr.empty()) return "127.0.0.1:5000";
  if (addr.starts_with(":")) return "127.0.0.1" + addr;
  return addr;
}

std::string HostOf(std::string_view addr) {
  if (addr.starts_with("[")) return std::string(addr.substr(0, addr.find(']') + 1));
  size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// Refuses requests whose Host names no loopback address, so a web page whose
// name was rebound to 127.0.0.1 cannot reach the API.
httpserver::Handler HostGuard(httpserver::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!IsLoopbackHost(r.host())) return WriteError(w, 403, "host not allowed");
    next(w, r);
  };
}

// All the HTTP server asks of a request's route, from its row, found by one
// match; the row's index stays on the request, so the handler chain asks
// the same row again without matching anew.
httpserver::Screening Screen(const Env& env, const httpserver::Mux& mux,
                             const httpserver::Handler& refuse, const Request& r) {
  const int route = env.routes.Find(mux, r);
  const RouteColumns& row = env.routes.At(route);
  httpserver::Screening s = ScreenSession(env.cfg, row.access == kSession, refuse, r);
  s.body_limit = row.body.cap;
  s.stream_body = row.body.kind == Body::kStreamed;
  s.answers_slow_body = row.body.own_timeout;
  s.run_on_loop = row.runs == kOnLoop;
  s.route = route;
  return s;
}

// The configuration with its defaults filled in, so handlers read one value;
// the turn places are the state's own when the configuration brought none.
Config WithDefaults(Config cfg, const DescriptorPlan& plan, ServerState& state) {
  cfg.addr = NormalizeAddr(std::move(cfg.addr));
  if (cfg.rate_limit_per_second <= 0) cfg.rate_limit_per_second = kDefaultRate;
  if (cfg.rate_limit_burst <= 0) cfg.rate_limit_burst = kDefaultBurst;
  if (cfg.ws_ping_interval <= Duration::zero()) cfg.ws_ping_interval = seconds(30);
  if (cfg.ws_read_timeout <= Duration::zero()) cfg.ws_read_timeout = seconds(60);
  if (cfg.ws_write_timeout <= Duration::zero()) cfg.ws_write_timeout = seconds(10);
  cfg.max_websockets = plan.websockets;
  state.ws_places = std::make_unique<Admission>(cfg.max_websockets);
  if (cfg.turns == nullptr) {
    state.own_turns = std::make_unique<Admission>(plan.turns);
    cfg.turns = state.own_turns.get();
  }
  if (cfg.write_timeout <= Duration::zero()) cfg.write_timeout = seconds(120);
  return cfg;
}

// Descriptors one turn may hold besides its client's connection: the provider
// connection and its transfer engine's wake-up pair, a second such call
// (recall, a tool's fetch), a tool's child process (its pipes), a file.
constexpr int64_t kFilesPerTurn = 8;
// Client connections planned per turn: its own, and one more for the idle
// connections, short requests and WebSockets around it.
constexpr int64_t kConnectionsPerTurn = 2;
// Kept for the daemon's own files: stores and their journals, logs, the
// listener and the I/O loops (about 40 at rest), pooled provider connections
// (up to 30 a provider), MCP servers.
constexpr int64_t kMinReservedFiles = 96;
constexpr int64_t kReservedShare = 8;  // of the limit, when more than the minimum
// More turns than the server has handler threads would never run anyway.
constexpr int64_t kMaxTurns = 4096;
// Past this the plan would not change any more.
constexpr uint64_t kPlannedFilesCap = uint64_t{1} << 30;

}  // namespace

uint64_t OpenFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kPlannedFilesCap;
  return std::min<uint64_t>(rl.rlim_cur, kPlannedFilesCap);
}

DescriptorPlan PlanDescriptors(uint64_t open_files, int max_websockets) {
  const int64_t limit = static_cast<int64_t>(std::min(open_files, kPlannedFilesCap));
  const int64_t reserved = std::max(kMinReservedFiles, limit / kReservedShare);
  const int64_t usable = std::max(limit - reserved, kFilesPerTurn + kConnectionsPerTurn);
  const int64_t turns =
      std::clamp<int64_t>(usable / (kFilesPerTurn + kConnectionsPerTurn), 1, kMaxTurns);
  const int64_t connections = std::min<int64_t>(usable - turns * kFilesPerTurn, INT32_MAX);
  const int64_t websockets = std::clamp<int64_t>(connections / 2, 1, std::max(max_websockets, 1));
  return {.open_files = open_files,
          .turns = static_cast<int>(turns),
          .connections = static_cast<int>(connections),
          .websockets = static_cast<int>(websockets)};
}

Env::Env(Config c)
    : plan(PlanDescriptors(OpenFileLimit(),
                           c.max_websockets > 0 ? c.max_websockets : kDefaultMaxWebSockets)),
      cfg(WithDefaults(std::move(c), plan, *this)),
      areas(WireAreas(cfg, *this)) {
  loopback = IsLoopbackHost(HostOf(cfg.addr));
}

Result<std::unique_ptr<Server>> New(Config cfg) {
  if (!ConsoleHasIndex()) {
    return Fail(Errorf("gateway: embed static fs: open index.html: {}", ErrNotExist.message()));
  }
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  if (auto st = RegisterRoutes(*s->env_, *s->mux_); !st)
    return Fail(st.error().Wrap("gateway: routes"));
  const Config& c = s->env_->cfg;
  ApplyMarketConfig(s->env_->areas.market, c.market_url, c.market_verify_key_hex);
  const DescriptorPlan& plan = s->env_->plan;
  logger::Info("gateway descriptor budget", "open_files", plan.open_files, "turns",
               c.turns->place_count(), "connections", plan.connections, "websockets",
               c.max_websockets);
  s->LogStartupNotes();
  return s;
}

Server::Server(Config cfg)
    : env_(std::make_unique<Env>(std::move(cfg))), mux_(std::make_unique<httpserver::Mux>()) {
  const Config& c = env_->cfg;
  // The server section is read once: changes take effect at the next start.
  std::vector<std::string> origins;
  bool trust_proxy = false;
  if (c.config_mgr != nullptr) {
    config::Config doc = c.config_mgr->Get();
    origins = doc.server.allowed_origins;
    trust_proxy = doc.server.trust_proxy_headers;
  }
  env_->limiter = std::make_unique<middleware::RateLimiter>(middleware::RateLimiterOptions{
      .rate = c.rate_limit_per_second, .burst = c.rate_limit_burst, .trust_proxy = trust_proxy});
  std::vector<middleware::Wrapper> wrappers = {middleware::RequestLog(trust_proxy)};
  if (env_->loopback) wrappers.push_back(HostGuard);
  wrappers.push_back(middleware::CORS(std::move(origins)));
  wrappers.push_back([this](httpserver::Handler next) {
    return env_->limiter->Middleware(std::move(next), [this](const Request& r) {
      return env_->routes.At(r.route()).charge == kCharged;
    });
  });
  // The route the screen found is served without a second match.
  httpserver::Handler route = [this](ResponseWriter& w, Request& r) {
    mux_->ServeRoute(r.route(), w, r);
  };
  handler_ = middleware::Recovery(middleware::Chain(std::move(route), wrappers));
  refuse_session_ = middleware::Recovery(
      middleware::Chain([this](ResponseWriter& w,
                               Request& r) { AnswerRefusedSession(w, CheckSession(env_->cfg, r)); },
                        wrappers));

  httpserver::Options o;
  o.addr = c.addr;
  o.handler = [this](ResponseWriter& w, Request& r) { handler_(w, r); };
  o.read_header_timeout = seconds(10);
  o.read_timeout = seconds(30);
  o.write_timeout = env_->cfg.write_timeout;
  o.idle_timeout = seconds(120);
  o.max_connections = env_->plan.connections;
  o.max_body_bytes = kUnreadBodyCap;  // the routes that read a body name their caps
  o.screen = [this](const Request& r) { return Screen(*env_, *mux_, refuse_session_, r); };
  http_server_ = std::make_unique<httpserver::Server>(std::move(o));
  env_->listen_addr = [this] { return Addr(); };
}

Server::~Server() {
  // Handlers use every member; stop them before anything else goes.
  http_server_.reset();
}

void Server::SetDraining(bool v) { env_->draining.store(v); }

bool Server::IsDraining() const { return env_->IsDraining(); }

Status Server::Listen() { return http_server_->Listen(); }

std::string Server::Addr() const {
  std::string bound = http_server_->addr();
  return bound.empty() ? env_->cfg.addr : bound;
}

void Server::LogStartupNotes() const {
  const Config& c = env_->cfg;
  if (env_->loopback) return;
  if (c.authenticator != nullptr && c.authenticator->RegisteredDeviceCount() == 0) {
    logger::Warn(
        "[GATEWAY] listening beyond loopback with no known devices: device logins are refused "
        "until auth.known_devices lists the keys allowed in",
        "addr", c.addr);
  }
  if (c.authenticator == nullptr && c.auth_disabled) {
    logger::Warn("[GATEWAY] listening beyond loopback with authentication switched off", "addr",
                 c.addr);
  }
}

Status Server::Start() {
  if (auto st = Listen(); !st) return st;
  logger::Info("gateway starting", "addr", Addr());
  return http_server_->Serve();
}

Status Server::Shutdown(const Context& ctx) {
  {
    MutexLock lock(env_->ws_mu);
    for (const auto& ws : env_->ws_conns) {
      (void)ws->Close(httpserver::kCloseGoingAway, "server shutting down",
                      SteadyClock::now() + seconds(1));
    }
    env_->ws_conns.clear();
  }
  logger::Info("gateway shutting down");
  return http_server_->Shutdown(ctx);
}

Status Server::Handle(std::string_view pattern, httpserver::Handler h) {
  return mux_->Handle(pattern, std::move(h));
}

}  // namespace talven::gateway
