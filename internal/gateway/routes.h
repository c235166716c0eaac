// The gateway's route table and what its handlers work with. Internal to the
// package.
//
// Each area of the API registers its routes from its own file through one
// …Routes function (listed in routes.cpp), given only the services it uses
// (services.h); a row names the method, the
// pattern, the handler and its columns: whether it needs a session, whether
// it starts work (and so answers 503 while the server drains), whether it
// reads its upload as the body arrives, whether it may run on an I/O
// thread, and whether the rate limiter charges it. Adding a route touches its
// area's file only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/gateway/services.h"
#include "pkg/httpserver/mux.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace talven::gateway {

using httpserver::Request;
using httpserver::ResponseWriter;

// How an area's handlers are given its services: a struct of them by
// reference, or the one service an area uses as its pointer.
template <class Deps>
using Given = std::conditional_t<std::is_pointer_v<Deps>, Deps, const Deps&>;

// A handler of an area: its services, then the request.
template <class Deps>
using AreaHandler = void (*)(Given<Deps> svc, ResponseWriter& w, Request& r);

enum Access : uint8_t { kOpen, kSession };
// kDrains: the route starts work, so it answers 503 while the server drains.
enum Drain : uint8_t { kKeepsServing, kDrains };
// What a request may bring to a route that reads no body (and to a path with
// no route): a body is read before its handler runs. A route that needs a
// session refuses a request without one at its header (session_gate.h), so
// only open routes read what strangers send.
inline constexpr int64_t kUnreadBodyCap = 64 << 10;
// How a route takes its body, and the most it takes. A body is read whole
// before its handler runs, or, for uploads (kStreamed), read by the handler
// as it arrives. A body declared longer than `cap` is refused at once, before
// a byte of it is read: the handler runs straight away and answers as for a
// body found too long. A row whose handler reads a body names the cap that
// handler reads it under; 0, for a route that reads none (and a path with
// no route), is kUnreadBodyCap. A body that falls behind the server's
// minimum pace is answered 408 by the server, in plain text; the handler of
// a streamed body answers that itself (it is reading when the cut comes),
// and so does one of a body read whole whose row says so (own_timeout).
struct Body {
  enum Kind : uint8_t { kWhole, kStreamed };
  Kind kind = kWhole;
  int64_t cap = 0;
  bool own_timeout = false;
};
inline constexpr Body kWholeBody{};
// A body read whole, at most cap bytes.
constexpr Body BodyUpTo(int64_t cap) { return {Body::kWhole, cap}; }
// The same, its handler answering a body cut for its pace in its own words.
constexpr Body BodyUpToOwnTimeout(int64_t cap) { return {Body::kWhole, cap, true}; }
// An upload its handler reads as it arrives, at most cap bytes.
constexpr Body StreamedUpTo(int64_t cap) { return {Body::kStreamed, cap}; }
// kOnLoop: the handler answers from memory and never waits (no disk, no
// network, no long-held lock), so a request without a body is answered on
// the connection's I/O thread, the wrappers included, with no hand-off to a
// worker thread.
enum Runs : uint8_t { kOnWorker, kOnLoop };
// kUncharged: the per-client rate limiter lets the route's requests by
// without taking a token. For the console's own embedded files and its page:
// a browser asks for dozens of them with every tab it opens or reloads, all
// of one user from one address, and each costs no more than a health check.
// Every API route is charged.
enum Charge : uint8_t { kCharged, kUncharged };

// What the server and the handler chain ask of a request's route: the
// columns of its row. A path with no route has the defaults: open, a body
// read whole under kUnreadBodyCap, on a worker, charged.
struct RouteColumns {
  Access access = kOpen;
  Drain drain = kKeepsServing;
  Body body = kWholeBody;
  Runs runs = kOnWorker;
  Charge charge = kCharged;
};

// One row of the table; H is the handler's type.
template <class H>
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  H handler;
  Access access;
  Drain drain = kKeepsServing;
  Body body = kWholeBody;
  Runs runs = kOnWorker;
  Charge charge = kCharged;

  RouteColumns Columns() const { return {access, drain, body, runs, charge}; }
};
using Route = RouteRow<httpserver::Handler>;
using Routes = std::vector<Route>;

// A row as an area writes it: its handler takes the area's services.
template <class Deps>
using AreaRoute = RouteRow<AreaHandler<Deps>>;

// The rows of an area with each handler bound to svc. A bound handler holds
// two pointers (no allocation) and costs one indirect call per request. A
// struct is referred to where it is, so it must outlive the routes; a single
// service is held as its pointer.
template <class Deps, size_t N>
Routes Bind(const Deps& svc, const AreaRoute<Deps> (&rows)[N]) {
  Routes out;
  out.reserve(N);
  for (const AreaRoute<Deps>& row : rows) {
    AreaHandler<Deps> fn = row.handler;
    httpserver::Handler bound;
    if constexpr (std::is_pointer_v<Deps>) {
      bound = [svc, fn](ResponseWriter& w, Request& r) { fn(svc, w, r); };
    } else {
      bound = [&svc, fn](ResponseWriter& w, Request& r) { fn(svc, w, r); };
    }
    out.push_back({row.method, row.pattern, std::move(bound), row.access, row.drain, row.body,
                   row.runs, row.charge});
  }
  return out;
}

// The areas, one registrar per file, each given its own services: an area
// that uses one service is given just that.
Routes SystemRoutes(const SystemDeps& svc);          // system.cpp
Routes AuthRoutes(const AuthDeps& svc);              // login.cpp
Routes ChatRoutes(const ChatDeps& svc);              // chat.cpp
Routes FileRoutes(model::Router* router);            // files.cpp
Routes MemoryRoutes(const MemoryDeps& svc);          // memory.cpp
Routes MemoryDocRoutes(const MemoryDeps& svc);       // memory_docs.cpp
Routes SemanticRoutes(const MemoryDeps& svc);        // semantic.cpp
Routes WorkspaceRoutes(const WorkspaceDeps& svc);    // workspace.cpp
Routes SkillRoutes(const SkillDeps& svc);            // skills.cpp
Routes MarketRoutes(const MarketDeps& svc);          // market.cpp
Routes MCPServerRoutes(const MCPServerDeps& svc);    // mcp_servers.cpp
Routes MCPCatalogRoutes(mcp::Manager* mgr);          // mcp_catalog.cpp
Routes OperationsRoutes(const OperationsDeps& svc);  // operations.cpp
Routes EvolutionRoutes(const EvolutionDeps& svc);    // evolution.cpp
Routes AuditRoutes(audit::Store* store);             // audit.cpp
Routes UsageRoutes(stats::Ledger* ledger);           // usage.cpp
Routes ChannelRoutes(channel::Manager* channels);    // channels.cpp
Routes SettingsRoutes(const SettingsDeps& svc);      // settings.cpp
Routes WebSocketRoutes(const WebSocketDeps& svc);    // websocket.cpp
Routes ConsoleRoutes();                              // console.cpp

// Every area's services, as the server wires them (wiring.h).
struct Areas {
  SystemDeps system;
  AuthDeps auth;
  ChatDeps chat;
  model::Router* files = nullptr;
  MemoryDeps memory;
  WorkspaceDeps workspace;
  SkillDeps skills;
  MarketDeps market;
  MCPServerDeps mcp_servers;
  mcp::Manager* mcp_catalog = nullptr;
  OperationsDeps operations;
  EvolutionDeps evolution;
  audit::Store* audit = nullptr;
  stats::Ledger* usage = nullptr;
  channel::Manager* channels = nullptr;
  SettingsDeps settings;
  WebSocketDeps websocket;
};

// Every route of every area. The columns do not depend on the services.
Routes AllRoutes(const Areas& areas);

// The columns of every route, as registered, found for a request by one
// match of its method and path: the row the mux routes it to. A row's index
// is its route's number in the mux (Mux::Match), as RegisterRoutes registers
// each route and adds its row in one step, before any other handler; so the
// index the screen keeps on the request also serves it (Mux::ServeRoute)
// with no second match. Built once, before serving starts; read-only (and
// so safe from any thread) after.
class RouteTable {
 public:
  // Adds the row of the route the mux registered last.
  void Add(const RouteColumns& columns);
  // The index of the row the mux routes the request to; -1 when the mux
  // would answer it itself (a redirect to the clean path, 404, 405), or
  // routes it to a handler registered beside the table (Server::Handle).
  int Find(const httpserver::Mux& mux, const httpserver::Request& r) const;
  // The columns of a row Find gave; the defaults for -1 (no route).
  const RouteColumns& At(int index) const;
  size_t size() const { return rows_.size(); }

 private:
  std::vector<RouteColumns> rows_;
};

// Settles the market base (trailing slashes dropped) and its key from the
// configured text, with their warnings (market.cpp).
void ApplyMarketConfig(MarketDeps& svc, std::string_view url, std::string_view verify_key_hex);

// True when the embedded console holds its index page (console.cpp).
bool ConsoleHasIndex();

}  // namespace talven::gateway
