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

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/base/version.h"
#include "pkg/httpserver/mux.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace talven {
namespace agent {
class Runtime;
}
namespace arbitrator {
class Arbitrator;
}
namespace audit {
class Store;
}
namespace auth {
class Authenticator;
}
namespace channel {
class Manager;
}
namespace config {
class Manager;
}
namespace evolution {
class Engine;
}
namespace httpserver {
class Server;
class WebSocket;
}  // namespace httpserver
namespace kernel {
class EventBus;
class Kernel;
}  // namespace kernel
namespace mcp {
class Manager;
}
namespace memory {
class DocStore;
class Extractor;
struct SemanticConfig;
class System;
class VectorIndex;
}  // namespace memory
namespace middleware {
class RateLimiter;
}
namespace model {
class Router;
}
namespace network {
class Identity;
class TrustStore;
}  // namespace network
namespace plugin {
class Runtime;
}
namespace policy {
class Engine;
}
namespace secrets {
class Store;
}
namespace skill {
class Registry;
}
namespace stats {
class Ledger;
}
namespace strategy {
class Interpreter;
}
namespace workspace {
class Store;
}
}  // namespace talven

namespace talven::gateway {

struct chatStreamRequest;

using httpserver::Request;
using httpserver::ResponseWriter;

// The version the health and status replies report.
inline constexpr std::string_view kVersion = ::talven::kVersion;

// What the daemon hands the gateway. Every pointer is non-owning and may be
// null; the services must outlive the Server.
struct Config {
  std::string Addr;  // "host:port"; an empty host listens on 127.0.0.1
  agent::Runtime* AgentRT = nullptr;
  model::Router* ModelRouter = nullptr;
  skill::Registry* SkillReg = nullptr;
  kernel::Kernel* Kernel = nullptr;
  evolution::Engine* Evolution = nullptr;
  memory::System* MemorySys = nullptr;
  memory::Extractor* Extractor = nullptr;
  plugin::Runtime* PluginRT = nullptr;
  strategy::Interpreter* StrategyIP = nullptr;
  arbitrator::Arbitrator* Arbitrator = nullptr;
  kernel::EventBus* EventBus = nullptr;
  mcp::Manager* MCPMgr = nullptr;
  auth::Authenticator* Authenticator = nullptr;  // null when authentication is off
  bool AuthDisabled = false;                     // true when off by configuration
  config::Manager* ConfigMgr = nullptr;
  secrets::Store* Secrets = nullptr;
  std::string MarketURL;
  workspace::Store* Workspace = nullptr;
  audit::Store* AuditStore = nullptr;
  stats::Ledger* UsageStats = nullptr;
  policy::Engine* Policy = nullptr;
  network::Identity* NodeIdentity = nullptr;
  network::TrustStore* TrustStore = nullptr;
  channel::Manager* Channels = nullptr;
  // Re-runs the MCP tool bridge: the number of tools registered and the
  // first listing failure (tools may be registered despite it).
  std::function<std::pair<int, Status>(const Context&)> BridgeMCPTools;
  // Queues one bridge pass bounded by the duration without waiting; the
  // callback gets its outcome on the bridge's own thread. Null: a stop or a
  // removal makes no pass.
  std::function<void(Duration, std::function<void(std::pair<int, Status>)>)> QueueBridgeMCPTools;
  std::string MarketVerifyKeyHex;

  // Per-client rate limit; 0 takes the defaults (10 a second, burst 100).
  double RateLimitPerSecond = 0;
  int RateLimitBurst = 0;

  // WebSocket heartbeat: a ping every WSPingInterval, a session ended when no
  // pong came within WSReadTimeout, every frame written within
  // WSWriteTimeout. Zero takes 30 s, 60 s and 10 s.
  Duration WSPingInterval{};
  Duration WSReadTimeout{};
  Duration WSWriteTimeout{};
};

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
  void SetDraining(bool v) { draining_.store(v); }
  bool IsDraining() const { return draining_.load(); }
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
  struct Route;
  using Method = void (Server::*)(ResponseWriter&, Request&);

  explicit Server(Config cfg);
  Status registerRoutes();
  std::vector<Route> routes() const;
  httpserver::Handler bind(Method m);
  httpserver::Handler authMiddleware(httpserver::Handler next);
  httpserver::Handler drainGuard(httpserver::Handler next);
  httpserver::Handler hostGuard(httpserver::Handler next);
  void handleConsole(ResponseWriter& w, Request& r);
  void handleMetrics(ResponseWriter& w, Request& r);
  void logStartupNotes() const;

  // ---- system endpoints ----
  void handleHealth(ResponseWriter& w, Request& r);
  void handleStatus(ResponseWriter& w, Request& r);
  void handleKernelPolicies(ResponseWriter& w, Request& r);
  void handleModels(ResponseWriter& w, Request& r);
  // ---- device login ----
  void handleChallenge(ResponseWriter& w, Request& r);
  void handleVerify(ResponseWriter& w, Request& r);
  void handleSessionValidate(ResponseWriter& w, Request& r);
  void handleSessionRevoke(ResponseWriter& w, Request& r);

  // ---- chat ----
  void handleChat(ResponseWriter& w, Request& r);
  void handleChatStream(ResponseWriter& w, Request& r);
  void handleChatStop(ResponseWriter& w, Request& r);
  // Decodes and checks the stream request, sets the stream headers and runs
  // the image pre-check; none when it has answered already.
  std::optional<chatStreamRequest> parseChatStreamRequest(ResponseWriter& w, Request& r);
  void streamChatViaAgent(ResponseWriter& w, Request& r, const chatStreamRequest& req);
  void streamChatDirect(ResponseWriter& w, Request& r, const std::string& clock,
                        const chatStreamRequest& req);

  // ---- workspace (workspace.cpp) ----
  void handleWorkspaceTree(ResponseWriter& w, Request& r);
  void handleWorkspaceUpload(ResponseWriter& w, Request& r);
  void handleWorkspaceRaw(ResponseWriter& w, Request& r);
  void handleWorkspaceMkdir(ResponseWriter& w, Request& r);
  void handleWorkspaceDelete(ResponseWriter& w, Request& r);
  // False, after answering 503, when the service is absent.
  bool requireWorkspace(ResponseWriter& w);

  // ---- memory (memory.cpp, memory_docs.cpp, semantic.cpp) ----
  void handleGetMemory(ResponseWriter& w, Request& r);
  void handleDeleteMemoryEpisode(ResponseWriter& w, Request& r);
  void handleDeleteMemoryEpisodes(ResponseWriter& w, Request& r);
  void handleClearMemoryEpisodes(ResponseWriter& w, Request& r);
  void handleGetPreferences(ResponseWriter& w, Request& r);
  void handleUpdatePreferences(ResponseWriter& w, Request& r);
  void handleListMemoryDocs(ResponseWriter& w, Request& r);
  void handleGetMemoryDoc(ResponseWriter& w, Request& r);
  void handleSaveMemoryDoc(ResponseWriter& w, Request& r);
  void handleDeleteMemoryDoc(ResponseWriter& w, Request& r);
  void handleGetMemoryWiki(ResponseWriter& w, Request& r);
  void handleListMemoryNotes(ResponseWriter& w, Request& r);
  void handlePromoteMemoryNote(ResponseWriter& w, Request& r);
  void handleDeleteMemoryNote(ResponseWriter& w, Request& r);
  void handleExtractMemory(ResponseWriter& w, Request& r);
  void handleGetSemanticStatus(ResponseWriter& w, Request& r);
  void handleRebuildSemanticIndex(ResponseWriter& w, Request& r);
  bool requireEpisodic(ResponseWriter& w);
  bool requireDocStore(ResponseWriter& w);
  bool requireNoteStore(ResponseWriter& w);
  // The memory system's stores, or null.
  memory::DocStore* docStore() const;
  memory::VectorIndex* vectorIndex() const;
  // A configuration manager is held and its live document turns long-term memory off.
  bool longTermMemoryOff() const;
  // The live semantic settings (defaulted); off with weight 0.5 without a manager.
  memory::SemanticConfig semanticSettings() const;
  // Starts a background refresh of the semantic index when that is possible
  // now, silently otherwise (called after settings change).
  void refreshSemanticIndexBestEffort();

  // ---- evolution (evolution.cpp) ----
  void handleEvolution(ResponseWriter& w, Request& r);
  void handleEvolutionApprove(ResponseWriter& w, Request& r);
  void handleEvolutionAnalyze(ResponseWriter& w, Request& r);

  // ---- skill market (market.cpp) ----
  // The market base and key from the configuration, with their warnings.
  void applyStoreConfig();

  // ---- routes served by later parts of the gateway (503 until then) ----
  void handleListSkills(ResponseWriter& w, Request& r);
  void handleInstallSkill(ResponseWriter& w, Request& r);
  void handleGetSkillDetail(ResponseWriter& w, Request& r);
  void handleRemoveSkill(ResponseWriter& w, Request& r);
  void handleSetSkillEnabled(ResponseWriter& w, Request& r);
  void handleSkillMarket(ResponseWriter& w, Request& r);
  void handleSkillMarketInstall(ResponseWriter& w, Request& r);
  void handleListAudit(ResponseWriter& w, Request& r);
  void handleExportAudit(ResponseWriter& w, Request& r);
  void handleListPlugins(ResponseWriter& w, Request& r);
  void handleListStrategies(ResponseWriter& w, Request& r);
  void handleLoadStrategy(ResponseWriter& w, Request& r);
  void handleExecuteStrategy(ResponseWriter& w, Request& r);
  void handleArbitratorStatus(ResponseWriter& w, Request& r);
  void handleGetLLMConfig(ResponseWriter& w, Request& r);
  void handleUpdateLLMConfig(ResponseWriter& w, Request& r);
  void handleTestLLMConnection(ResponseWriter& w, Request& r);
  void handleListSecrets(ResponseWriter& w, Request& r);
  void handleSaveSecret(ResponseWriter& w, Request& r);
  void handleDeleteSecret(ResponseWriter& w, Request& r);
  void handleGetSystemConfig(ResponseWriter& w, Request& r);
  void handleUpdateSystemConfig(ResponseWriter& w, Request& r);
  void handleTestMediaConnection(ResponseWriter& w, Request& r);
  void handleGetMcpCatalog(ResponseWriter& w, Request& r);
  void handleUploadFile(ResponseWriter& w, Request& r);
  void handleListFiles(ResponseWriter& w, Request& r);
  void handleDeleteFile(ResponseWriter& w, Request& r);
  void handleListMCPServers(ResponseWriter& w, Request& r);
  void handleAddMCPServer(ResponseWriter& w, Request& r);
  void handleStartMCPServer(ResponseWriter& w, Request& r);
  void handleStopMCPServer(ResponseWriter& w, Request& r);
  void handleRemoveMCPServer(ResponseWriter& w, Request& r);
  void handleBridgeMCPTools(ResponseWriter& w, Request& r);
  void handleNetworkIdentity(ResponseWriter& w, Request& r);
  void handleNetworkTrust(ResponseWriter& w, Request& r);
  void handleChannelInbound(ResponseWriter& w, Request& r);
  void handleListChannels(ResponseWriter& w, Request& r);
  void handleChannelSend(ResponseWriter& w, Request& r);
  void handleWebSocket(ResponseWriter& w, Request& r);
  void handleUsageStats(ResponseWriter& w, Request& r);
  void handleUsageExportCSV(ResponseWriter& w, Request& r);

  // Handles copied from Config.
  agent::Runtime* agentRT_;
  model::Router* modelRouter_;
  skill::Registry* skillReg_;
  kernel::Kernel* kernel_;
  evolution::Engine* evolution_;
  memory::System* memorySys_;
  memory::Extractor* extractor_;
  plugin::Runtime* pluginRT_;
  strategy::Interpreter* strategyIP_;
  arbitrator::Arbitrator* arbitrator_;
  kernel::EventBus* eventBus_;
  std::atomic<bool> draining_{false};
  stats::Ledger* usageStats_;
  mcp::Manager* mcpMgr_;
  auth::Authenticator* authenticator_;
  bool authDisabled_;
  config::Manager* configMgr_;
  secrets::Store* secretStore_;
  workspace::Store* workspace_;
  network::Identity* nodeIdentity_;
  network::TrustStore* trustStore_;
  channel::Manager* channels_;
  std::function<std::pair<int, Status>(const Context&)> bridgeMCPTools_;
  std::function<void(Duration, std::function<void(std::pair<int, Status>)>)> queueBridgeMCPTools_;
  // The market's Ed25519 key (32 bytes), or empty (applyStoreConfig).
  std::string marketKey_;
  audit::Store* auditStore_;
  policy::Engine* polEng_;
  std::string marketURL_;
  std::string marketVerifyKeyHex_;

  std::string addr_;
  // The listen address is a loopback one: Host names are checked, and open
  // mode (no known devices) is allowed.
  bool loopback_ = true;
  double ratePerSecond_;
  int rateBurst_;
  std::unique_ptr<httpserver::Mux> mux_;
  std::unique_ptr<middleware::RateLimiter> limiter_;
  httpserver::Handler handler_;  // the wrapped router
  std::unique_ptr<httpserver::Server> httpServer_;

  Duration wsPingInterval_;
  Duration wsReadTimeout_;
  Duration wsWriteTimeout_;
  std::mutex wsMu_;
  std::set<std::shared_ptr<httpserver::WebSocket>> wsConns_;
  std::atomic<uint64_t> wsSubSeq_{0};
};

// Builds the server: routes, wrappers and the HTTP server on cfg.Addr (not
// yet listening). Fails when the embedded console has no index page.
Result<std::unique_ptr<Server>> New(Config cfg);

}  // namespace talven::gateway
