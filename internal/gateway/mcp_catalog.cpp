// The MCP server catalog route: the installable servers as the MCP manager
// offers them (built-in, fetched, or its cached copy). Environment values of
// the entries never leave the daemon; only their names do.
#include <map>

#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/mcp/manager.h"

namespace talven::gateway {

namespace {

json::Object CatalogEntry(const mcp::CatalogEntry& e) {
  json::Object o = json::Object::object();
  o["name"] = e.name;
  o["description"] = e.description;
  o["command"] = e.command;
  if (!e.args.empty()) o["args"] = e.args;
  if (!e.env.empty()) {
    json::Object keys = json::Object::array();
    for (const auto& [k, v] : e.env) keys.push_back(k);  // a std::map: byte order
    o["env_keys"] = std::move(keys);
  }
  return o;
}

void HandleGetMCPCatalog(mcp::Manager* mgr, ResponseWriter& w, Request& r) {
  json::Object body = json::Object::object();
  json::Object entries = json::Object::array();
  if (mgr == nullptr) {
    body["entries"] = std::move(entries);
    body["total"] = 0;
    body["source"] = "builtin";
    WriteJson(w, 200, body);
    return;
  }
  // On the request's thread and under its context: a fetch ends with it.
  mcp::CatalogResult snap = mgr->CatalogSnapshot(r.context());
  for (const mcp::CatalogEntry& e : snap.entries) entries.push_back(CatalogEntry(e));
  body["entries"] = std::move(entries);
  body["total"] = snap.entries.size();
  body["source"] = snap.source;
  if (!IsZero(snap.fetched_at)) body["fetched_at"] = FormatRFC3339Nano(snap.fetched_at);
  if (!snap.problem.empty()) body["problem"] = snap.problem;
  if (!snap.rejected.empty()) {
    json::Object rejected = json::Object::array();
    for (const mcp::CatalogRejectedEntry& e : snap.rejected) {
      json::Object o = json::Object::object();
      if (!e.name.empty()) o["name"] = e.name;
      o["reason"] = e.reason;
      rejected.push_back(std::move(o));
    }
    body["rejected"] = std::move(rejected);
  }
  WriteJson(w, 200, body);
}

}  // namespace

Routes MCPCatalogRoutes(mcp::Manager* mgr) {
  static constexpr AreaRoute<mcp::Manager*> kRows[] = {
      {"GET", "/api/v1/mcp/catalog", HandleGetMCPCatalog, kSession},
  };
  return Bind(mgr, kRows);
}

}  // namespace talven::gateway
