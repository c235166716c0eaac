// The route table assembled from the areas, and the guards every route gets
// from its columns: the session check and the drain guard.
#include "internal/gateway/routes.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "pkg/httpserver/mux.h"

namespace talven::gateway {

namespace {

constexpr Routes (*kAreas[])() = {
    SystemRoutes,    AuthRoutes,       ChatRoutes,       FileRoutes,      MemoryRoutes,
    MemoryDocRoutes, SemanticRoutes,   WorkspaceRoutes,  SkillRoutes,     MarketRoutes,
    MCPServerRoutes, MCPCatalogRoutes, OperationsRoutes, EvolutionRoutes, AuditRoutes,
    UsageRoutes,     ChannelRoutes,    SettingsRoutes,   WebSocketRoutes, ConsoleRoutes,
};

httpserver::Handler RequireSession(Env& env, httpserver::Handler next) {
  return [&env, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (env.cfg.authenticator == nullptr) {
      if (env.cfg.auth_disabled) return next(w, r);
      return WriteError(w, 503, "authentication not configured");
    }
    std::string token = RequestToken(r);
    if (token.empty()) return WriteError(w, 401, "missing authentication token");
    if (!env.cfg.authenticator->ValidateSession(token)) {
      return WriteError(w, 401, "invalid or expired session");
    }
    next(w, r);
  };
}

httpserver::Handler DrainGuard(Env& env, httpserver::Handler next) {
  return [&env, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!env.IsDraining()) return next(w, r);
    w.Header().Set("Retry-After", "10");
    json::Map body;
    body["draining"] = true;
    body["error"] = "服务正在排空以重启（暂不接新任务），请稍后重试";
    WriteJson(w, 503, body);
  };
}

}  // namespace

Routes AllRoutes() {
  Routes out;
  for (auto area : kAreas) {
    Routes rows = area();
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

Status RegisterRoutes(Env& env, httpserver::Mux& mux) {
  for (const Route& rt : AllRoutes()) {
    RouteHandler fn = rt.handler;
    httpserver::Handler h = [&env, fn](ResponseWriter& w, Request& r) { fn(env, w, r); };
    if (rt.drain == kDrains) h = DrainGuard(env, std::move(h));
    if (rt.access == kSession) h = RequireSession(env, std::move(h));
    std::string key = std::string(rt.method) + " " + std::string(rt.pattern);
    if (auto st = mux.Handle(key, std::move(h)); !st) return st;
  }
  return OK();
}

bool StreamsBody(const httpserver::Request& r) {
  // Built once: the table does not change while the process runs.
  static const std::vector<std::pair<std::string_view, std::string_view>> kStreamed = [] {
    std::vector<std::pair<std::string_view, std::string_view>> v;
    for (const Route& rt : AllRoutes()) {
      if (rt.body == kStreamedBody) v.emplace_back(rt.method, rt.pattern);
    }
    return v;
  }();
  for (const auto& [method, path] : kStreamed) {
    if (r.method() == method && r.path() == path) return true;
  }
  return false;
}

bool RunsOnLoop(const httpserver::Mux& mux, const httpserver::Request& r) {
  static const std::vector<std::string> kOnLoopKeys = [] {
    std::vector<std::string> v;
    for (const Route& rt : AllRoutes()) {
      if (rt.runs == kOnLoop) v.push_back(std::string(rt.method) + " " + std::string(rt.pattern));
    }
    return v;
  }();
  if (r.method() != "GET" && r.method() != "HEAD") return false;
  std::string_view pattern = mux.PatternFor(r.method(), r.path());
  if (pattern.empty()) return false;
  for (const std::string& key : kOnLoopKeys) {
    if (pattern == key) return true;
  }
  return false;
}

}  // namespace talven::gateway
