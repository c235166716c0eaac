// The gateway's route table and what its handlers work with. Internal to the
// package.
//
// Each area of the API registers its routes from its own file through one
// …Routes function (listed in routes.cpp); a row names the method, the
// pattern, the handler and its columns: whether it needs a session, whether
// it starts work (and so answers 503 while the server drains), whether it
// reads its upload as the body arrives, and whether it may run on an I/O
// thread. Adding a route touches its area's
// file only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/server.h"

namespace talven::gateway {

// What every handler works with: the daemon's services and settings (cfg,
// with its defaults applied) and the little state the server keeps. Handlers
// run on many threads at once: cfg, loopback and the market fields are fixed
// before serving starts; the drain flag is atomic; the WebSocket set is
// guarded by ws_mu.
struct Env {
  explicit Env(Config c);

  bool IsDraining() const { return draining.load(); }

  const Config cfg;
  // The listen address is a loopback one: Host names are checked, and open
  // mode (no known devices) is allowed.
  const bool loopback;
  std::atomic<bool> draining{false};
  // The market's base without trailing slashes, and its Ed25519 key (32
  // bytes) or empty (ApplyMarketConfig).
  std::string market_url;
  std::string market_key;
  // The per-client rate limiter; it also names a request's client.
  std::unique_ptr<middleware::RateLimiter> limiter;

  std::mutex ws_mu;
  std::set<std::shared_ptr<httpserver::WebSocket>> ws_conns;  // guarded by ws_mu
  std::atomic<uint64_t> ws_sub_seq{0};
  // WebSocket sessions open or being opened; at most cfg.max_websockets.
  std::atomic<int> ws_active{0};
};

using RouteHandler = void (*)(Env& env, ResponseWriter& w, Request& r);

enum Access : uint8_t { kOpen, kSession };
// kDrains: the route starts work, so it answers 503 while the server drains.
enum Drain : uint8_t { kKeepsServing, kDrains };
// kStreamedBody: the handler reads its upload as it arrives; every other
// request reaches its handler with its body read whole.
enum Body : uint8_t { kWholeBody, kStreamedBody };
// kOnLoop: the handler answers from memory and never waits (no disk, no
// network, no long-held lock), so a request without a body is answered on
// the connection's I/O thread, the wrappers included, with no hand-off to a
// worker thread.
enum Runs : uint8_t { kOnWorker, kOnLoop };

struct Route {
  std::string_view method;
  std::string_view pattern;
  RouteHandler handler;
  Access access;
  Drain drain = kKeepsServing;
  Body body = kWholeBody;
  Runs runs = kOnWorker;
};
using Routes = std::vector<Route>;

// The areas, one registrar per file.
Routes SystemRoutes();      // system.cpp
Routes AuthRoutes();        // login.cpp
Routes ChatRoutes();        // chat.cpp
Routes FileRoutes();        // files.cpp
Routes MemoryRoutes();      // memory.cpp
Routes MemoryDocRoutes();   // memory_docs.cpp
Routes SemanticRoutes();    // semantic.cpp
Routes WorkspaceRoutes();   // workspace.cpp
Routes SkillRoutes();       // skills.cpp
Routes MarketRoutes();      // market.cpp
Routes MCPServerRoutes();   // mcp_servers.cpp
Routes MCPCatalogRoutes();  // mcp_catalog.cpp
Routes OperationsRoutes();  // operations.cpp
Routes EvolutionRoutes();   // evolution.cpp
Routes AuditRoutes();       // audit.cpp
Routes UsageRoutes();       // usage.cpp
Routes ChannelRoutes();     // channels.cpp
Routes SettingsRoutes();    // settings.cpp
Routes WebSocketRoutes();   // websocket.cpp
Routes ConsoleRoutes();     // console.cpp

// Every route of every area.
Routes AllRoutes();

// Registers every route on the mux behind its session check and drain guard.
Status RegisterRoutes(Env& env, httpserver::Mux& mux);

// True for the requests of a kStreamedBody route.
bool StreamsBody(const httpserver::Request& r);

// True for the requests the mux routes to a kOnLoop route.
bool RunsOnLoop(const httpserver::Mux& mux, const httpserver::Request& r);

// The market base and key from the configuration, with their warnings
// (market.cpp).
void ApplyMarketConfig(Env& env);

// True when the embedded console holds its index page (console.cpp).
bool ConsoleHasIndex();

}  // namespace talven::gateway
