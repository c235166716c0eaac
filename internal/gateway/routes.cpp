// The route table assembled from the areas, each wired with the services it
// uses, and the guards every route gets from its columns: the session check
// and the drain guard.
#include "internal/gateway/routes.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/gateway/respond.h"
#include "internal/gateway/session_gate.h"
#include "internal/gateway/wiring.h"
#include "pkg/httpserver/mux.h"

namespace talven::gateway {

namespace {

// The draining flag is read on each request, not when the route is wrapped, so a drain that begins
// later takes effect on handlers already registered. The handler keeps a reference to env, which
// must therefore outlive the mux holding it.
httpserver::Handler DrainGuard(Env& env, httpserver::Handler next) {
  return [&env, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!env.IsDraining()) return next(w, r);
    // Has to be set before WriteJson, which sends the status line and headers along with the body.
    w.Header().Set("Retry-After", "10");
    json::Map body;
    body["draining"] = true;
    body["error"] = "服务正在排空以重启（暂不接新任务），请稍后重试";
    WriteJson(w, 503, body);
  };
}

}  // namespace

// The services go in each struct's order (services.h); their types differ,
// so a slip does not compile.
Areas WireAreas(const Config& cfg, ServerState& state) {
  // The result holds the address of state and copies of the configured pointers, so whatever they
  // point to must outlive the routes built from it.
  Areas a;
  a.system = {cfg.config_mgr, cfg.kernel,    cfg.memory_sys, cfg.model_router,
              cfg.policy,     cfg.skill_reg, &state};
  a.auth = {cfg.authenticator, &state};
  a.chat = {cfg.agent_rt, cfg.model_router, cfg.turns, &state};
  a.files = cfg.model_router;
  a.memory = {cfg.memory_sys, cfg.extractor, cfg.config_mgr};
  a.workspace = {cfg.workspace, cfg.memory_sys};
  a.skills = {cfg.skill_reg, cfg.mcp_mgr, cfg.secrets};
  a.market = {cfg.skill_reg, {}, {}};  // the market fields: ApplyMarketConfig
  a.mcp_servers = {cfg.mcp_mgr, cfg.bridge_mcp_tools, cfg.queue_bridge_mcp_tools};
  a.mcp_catalog = cfg.mcp_mgr;
  a.operations = {cfg.arbitrator, cfg.node_identity, cfg.plugin_rt,
                  cfg.secrets,    cfg.strategy_ip,   cfg.trust_store};
  a.evolution = {cfg.evolution, cfg.write_timeout};
  a.audit = cfg.audit_store;
  a.usage = cfg.usage_stats;
  a.channels = cfg.channels;
  a.settings = {cfg.agent_rt, cfg.config_mgr, cfg.model_router, cfg.memory_sys};
  // Three durations of one type: named.
  a.websocket = {.agent_rt = cfg.agent_rt,
                 .event_bus = cfg.event_bus,
                 .ping_interval = cfg.ws_ping_interval,
                 .read_timeout = cfg.ws_read_timeout,
                 .write_timeout = cfg.ws_write_timeout,
                 .max_websockets = cfg.max_websockets,
                 .turns = cfg.turns,
                 .state = &state};
  return a;
}

// The order of these calls becomes the order of registration, and so the row indices of the
// RouteTable. Handlers made by Bind refer to the structs inside areas, so pass an object that
// stays in place as long as the routes are used, not a temporary.
Routes AllRoutes(const Areas& areas) {
  Routes out;
  auto add = [&out](Routes rows) {
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  };
  add(SystemRoutes(areas.system));
  add(AuthRoutes(areas.auth));
  add(ChatRoutes(areas.chat));
  add(FileRoutes(areas.files));
  add(MemoryRoutes(areas.memory));
  add(MemoryDocRoutes(areas.memory));
  add(SemanticRoutes(areas.memory));
  add(WorkspaceRoutes(areas.workspace));
  add(SkillRoutes(areas.skills));
  add(MarketRoutes(areas.market));
  add(MCPServerRoutes(areas.mcp_servers));
  add(MCPCatalogRoutes(areas.mcp_catalog));
  add(OperationsRoutes(areas.operations));
  add(EvolutionRoutes(areas.evolution));
  add(AuditRoutes(areas.audit));
  add(UsageRoutes(areas.usage));
  add(ChannelRoutes(areas.channels));
  add(SettingsRoutes(areas.settings));
  add(WebSocketRoutes(areas.websocket));
  add(ConsoleRoutes());
  return out;
}

Status RegisterRoutes(Env& env, httpserver::Mux& mux) {
  // env.areas is passed itself, not a copy, since bound handlers point into it. The row vector is
  // a temporary that lives until the loop ends, which is why handlers can be moved out of it.
  for (Route& rt : AllRoutes(env.areas)) {
    httpserver::Handler h = std::move(rt.handler);
    // The drain guard is wrapped first and the session check around it, so the session check runs
    // first on a request. Swapping the two steps would let a draining server answer 503 before any
    // session was looked at.
    if (rt.drain == kDrains) h = DrainGuard(env, std::move(h));
    if (rt.access == kSession) {
      h = RequireSession(env.cfg, rt.body.kind == Body::kStreamed, std::move(h));
    }
    std::string key = std::string(rt.method) + " " + std::string(rt.pattern);
    // The row is added only after the mux accepted the route; adding it first would leave a row
    // without a route and shift later indices. A failure returns at once and leaves the earlier
    // routes registered.
    if (auto st = mux.Handle(key, std::move(h)); !st) return st;
    env.routes.Add(rt.Columns());
  }
  return OK();
}

void RouteTable::Add(const RouteColumns& columns) { rows_.push_back(columns); }

// The upper bound catches handlers registered after the table: with 3 rows, a match numbered 3
// gives -1, while 2 is the last row.
int RouteTable::Find(const httpserver::Mux& mux, const httpserver::Request& r) const {
  const int route = mux.Match(r.method(), r.path());
  return route >= 0 && static_cast<size_t>(route) < rows_.size() ? route : -1;
}

// The reference points into the vector, so a later Add may invalidate it. An index out of range
// yields the shared defaults instead of reading past the end.
const RouteColumns& RouteTable::At(int index) const {
  static const RouteColumns kNoRoute;
  if (index < 0 || static_cast<size_t>(index) >= rows_.size()) return kNoRoute;
  return rows_[static_cast<size_t>(index)];
}

}  // namespace talven::gateway
