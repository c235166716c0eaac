// What each area of the API is handed: the few services its handlers use,
// and the little state the server keeps for every request (the drain flag,
// the rate limiter, the WebSocket set). The server builds one struct per area
// that uses several services from its configuration (wiring.h); an area that
// uses one is handed that service alone (routes.h). An area never sees the
// whole configuration. Internal to the package.
//
// Every pointer is non-owning and may be null; the services outlive the
// server. The structs are fixed before serving starts and read by many
// threads at once; ServerState's mutable parts are atomic or guarded by ws_mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "internal/gateway/service_decls.h"
#include "pkg/base/admission.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

// Besides the services of service_decls.h, the areas use these by pointer.
namespace talven {
namespace httpserver {
class WebSocket;
}
namespace memory {
class DocStore;
struct SemanticConfig;
class VectorIndex;
}  // namespace memory
namespace middleware {
class RateLimiter;
}
}  // namespace talven

namespace talven::gateway {

// What the server keeps for every request, shared by the areas that need it.
struct ServerState {
  bool IsDraining() const { return draining.load(); }

  // The listen address is a loopback one: Host names are checked, and open
  // mode (no known devices) is allowed.
  bool loopback = false;
  // Where the server listens ("127.0.0.1:5000"): the bound address once it
  // listens (a port of 0 or a -port flag make it differ from the
  // configuration file's), the configured one before.
  std::function<std::string()> listen_addr;
  std::atomic<bool> draining{false};
  // The per-client rate limiter; it also names a request's client.
  std::unique_ptr<middleware::RateLimiter> limiter;

  Mutex ws_mu;
  std::set<std::shared_ptr<httpserver::WebSocket>> ws_conns GUARDED_BY(ws_mu);
  std::atomic<uint64_t> ws_sub_seq{0};
  // The places of WebSocket sessions, one held by each session for its life
  // (Config::max_websockets of them).
  std::unique_ptr<Admission> ws_places;
  // The turn places when the configuration brought none.
  std::unique_ptr<Admission> own_turns;
};

// system.cpp: health, metrics, status, kernel policies, models.
struct SystemDeps {
  config::Manager* config_mgr = nullptr;
  kernel::Kernel* kernel = nullptr;
  memory::System* memory_sys = nullptr;
  model::Router* model_router = nullptr;
  policy::Engine* policy = nullptr;
  skill::Registry* skill_reg = nullptr;
  const ServerState* state = nullptr;
};

// login.cpp: the device login and the session.
struct AuthDeps {
  auth::Authenticator* authenticator = nullptr;
  const ServerState* state = nullptr;
};

// chat.cpp, chat_request.cpp, chat_stream.cpp.
struct ChatDeps {
  agent::Runtime* agent_rt = nullptr;
  model::Router* model_router = nullptr;
  Admission* turns = nullptr;  // a turn's place; past them 503
  ServerState* state = nullptr;
};

// memory.cpp, memory_docs.cpp, semantic.cpp.
struct MemoryDeps {
  memory::System* memory_sys = nullptr;
  memory::Extractor* extractor = nullptr;
  config::Manager* config_mgr = nullptr;
};

// workspace.cpp: the workspace, and the documents its uploads become.
struct WorkspaceDeps {
  workspace::Store* workspace = nullptr;
  memory::System* memory_sys = nullptr;
};

// skills.cpp.
struct SkillDeps {
  skill::Registry* skill_reg = nullptr;
  mcp::Manager* mcp_mgr = nullptr;
  secrets::Store* secrets = nullptr;
};

// market.cpp: the market's base without trailing slashes and its Ed25519 key
// (32 bytes) or empty, as ApplyMarketConfig settles them.
struct MarketDeps {
  skill::Registry* skill_reg = nullptr;
  std::string market_url;
  std::string market_key;
};

// mcp_servers.cpp.
struct MCPServerDeps {
  mcp::Manager* mcp_mgr = nullptr;
  // Re-runs the MCP tool bridge: the number of tools registered and the
  // first listing failure.
  std::function<std::pair<int, Status>(const Context&)> bridge_mcp_tools;
  // Queues one bridge pass bounded by the duration without waiting; null: a
  // stop or a removal makes no pass.
  std::function<void(Duration, std::function<void(std::pair<int, Status>)>)> queue_bridge_mcp_tools;
};

// operations.cpp: strategies, plugins, arbitration, network trust, secrets.
struct OperationsDeps {
  arbitrator::Arbitrator* arbitrator = nullptr;
  network::Identity* node_identity = nullptr;
  plugin::Runtime* plugin_rt = nullptr;
  secrets::Store* secrets = nullptr;
  strategy::Interpreter* strategy_ip = nullptr;
  network::TrustStore* trust_store = nullptr;
};

// evolution.cpp.
struct EvolutionDeps {
  evolution::Engine* evolution = nullptr;
  Duration write_timeout{};  // the server's response deadline
};

// settings.cpp: model providers and the system settings.
struct SettingsDeps {
  agent::Runtime* agent_rt = nullptr;
  config::Manager* config_mgr = nullptr;
  model::Router* model_router = nullptr;
  memory::System* memory_sys = nullptr;
};

// websocket.cpp: the event channel, its heartbeat and its session limit.
struct WebSocketDeps {
  agent::Runtime* agent_rt = nullptr;
  kernel::EventBus* event_bus = nullptr;
  Duration ping_interval{};
  Duration read_timeout{};
  Duration write_timeout{};
  int max_websockets = 0;
  Admission* turns = nullptr;  // a chat turn's place; past them an error message
  ServerState* state = nullptr;
};

}  // namespace talven::gateway
