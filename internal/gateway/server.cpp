#include "internal/gateway/server.h"

#include "internal/auth/auth.h"
#include "internal/config/manager.h"
#include "internal/gateway/internal.h"
#include "internal/gateway/respond.h"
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

}  // namespace

Result<std::unique_ptr<Server>> New(Config cfg) {
  if (!ConsoleHasIndex()) {
    return Fail(Errorf("gateway: embed static fs: open index.html: {}", ErrNotExist.message()));
  }
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  if (auto st = s->registerRoutes(); !st) return Fail(st.error().Wrap("gateway: routes"));
  s->applyStoreConfig();
  s->logStartupNotes();
  return s;
}

Server::Server(Config cfg)
    : agentRT_(cfg.AgentRT),
      modelRouter_(cfg.ModelRouter),
      skillReg_(cfg.SkillReg),
      kernel_(cfg.Kernel),
      evolution_(cfg.Evolution),
      memorySys_(cfg.MemorySys),
      extractor_(cfg.Extractor),
      pluginRT_(cfg.PluginRT),
      strategyIP_(cfg.StrategyIP),
      arbitrator_(cfg.Arbitrator),
      eventBus_(cfg.EventBus),
      usageStats_(cfg.UsageStats),
      mcpMgr_(cfg.MCPMgr),
      authenticator_(cfg.Authenticator),
      authDisabled_(cfg.AuthDisabled),
      configMgr_(cfg.ConfigMgr),
      secretStore_(cfg.Secrets),
      workspace_(cfg.Workspace),
      nodeIdentity_(cfg.NodeIdentity),
      trustStore_(cfg.TrustStore),
      channels_(cfg.Channels),
      bridgeMCPTools_(std::move(cfg.BridgeMCPTools)),
      queueBridgeMCPTools_(std::move(cfg.QueueBridgeMCPTools)),
      auditStore_(cfg.AuditStore),
      polEng_(cfg.Policy),
      marketURL_(std::move(cfg.MarketURL)),
      marketVerifyKeyHex_(std::move(cfg.MarketVerifyKeyHex)),
      addr_(NormalizeAddr(std::move(cfg.Addr))),
      loopback_(IsLoopbackHost(HostOf(addr_))),
      ratePerSecond_(cfg.RateLimitPerSecond > 0 ? cfg.RateLimitPerSecond : kDefaultRate),
      rateBurst_(cfg.RateLimitBurst > 0 ? cfg.RateLimitBurst : kDefaultBurst),
      mux_(std::make_unique<httpserver::Mux>()),
      wsPingInterval_(cfg.WSPingInterval > Duration::zero() ? cfg.WSPingInterval : seconds(30)),
      wsReadTimeout_(cfg.WSReadTimeout > Duration::zero() ? cfg.WSReadTimeout : seconds(60)),
      wsWriteTimeout_(cfg.WSWriteTimeout > Duration::zero() ? cfg.WSWriteTimeout : seconds(10)) {
  // The server section is read once: changes take effect at the next start.
  std::vector<std::string> origins;
  bool trust_proxy = false;
  if (configMgr_ != nullptr) {
    config::Config c = configMgr_->Get();
    origins = c.Server.AllowedOrigins;
    trust_proxy = c.Server.TrustProxyHeaders;
  }
  limiter_ = std::make_unique<middleware::RateLimiter>(middleware::RateLimiterOptions{
      .rate = ratePerSecond_, .burst = rateBurst_, .trust_proxy = trust_proxy});
  std::vector<middleware::Wrapper> wrappers = {middleware::RequestLog(trust_proxy)};
  if (loopback_) {
    wrappers.push_back([this](httpserver::Handler next) { return hostGuard(std::move(next)); });
  }
  wrappers.push_back(middleware::CORS(std::move(origins)));
  wrappers.push_back(
      [this](httpserver::Handler next) { return limiter_->Middleware(std::move(next)); });
  handler_ = middleware::Recovery(middleware::Chain(mux_->AsHandler(), wrappers));

  httpserver::Options o;
  o.addr = addr_;
  o.handler = [this](ResponseWriter& w, Request& r) { handler_(w, r); };
  o.read_header_timeout = seconds(10);
  o.read_timeout = seconds(30);
  o.write_timeout = seconds(120);
  o.idle_timeout = seconds(120);
  o.stream_body = StreamsBody;
  httpServer_ = std::make_unique<httpserver::Server>(std::move(o));
}

Server::~Server() {
  // Handlers use every member; stop them before anything else goes.
  httpServer_.reset();
}

Status Server::Listen() { return httpServer_->Listen(); }

std::string Server::Addr() const {
  std::string bound = httpServer_->addr();
  return bound.empty() ? addr_ : bound;
}

void Server::logStartupNotes() const {
  if (loopback_) return;
  if (authenticator_ != nullptr && authenticator_->RegisteredDeviceCount() == 0) {
    logger::Warn(
        "[GATEWAY] listening beyond loopback with no known devices: device logins are refused "
        "until auth.known_devices lists the keys allowed in",
        "addr", addr_);
  }
  if (authenticator_ == nullptr && authDisabled_) {
    logger::Warn("[GATEWAY] listening beyond loopback with authentication switched off", "addr",
                 addr_);
  }
}

Status Server::Start() {
  if (auto st = Listen(); !st) return st;
  logger::Info("gateway starting", "addr", Addr());
  return httpServer_->Serve();
}

Status Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(wsMu_);
    for (const auto& ws : wsConns_) {
      (void)ws->Close(httpserver::kCloseGoingAway, "server shutting down",
                      SteadyClock::now() + seconds(1));
    }
    wsConns_.clear();
  }
  logger::Info("gateway shutting down");
  return httpServer_->Shutdown(ctx);
}

Status Server::Handle(std::string_view pattern, httpserver::Handler h) {
  return mux_->Handle(pattern, std::move(h));
}

// Refuses requests whose Host names no loopback address, so a web page whose
// name was rebound to 127.0.0.1 cannot reach the API.
httpserver::Handler Server::hostGuard(httpserver::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!IsLoopbackHost(r.host())) return writeError(w, 403, "host not allowed");
    next(w, r);
  };
}

}  // namespace talven::gateway
