// MCP server endpoints: list, add, start, stop, remove and an explicit tool
// bridge pass, the HTTP face of mcp::Manager. The agent's tool set follows the
// running servers: a start waits for one bridge pass; a stop or a removal
// queues one on the bridge's own worker (joined at shutdown) and answers at
// once. The tools a pass refused are named, with the reason, in the bridge
// answer, in a start's answer and in the server rows, which also count the
// tools left out past the bridge's caps ("left_out", absent when none) and
// say why the server's last listing failed ("list_error", absent when it
// did not): a server that answers calls but whose tools cannot be read
// still shows "running".
#include <fmt/format.h>

#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/mask/mask.h"
#include "internal/mcp/manager.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

constexpr int64_t kAddBodyLimit = 64 << 10;
constexpr Duration kStartBridgeTimeout = std::chrono::seconds(20);
constexpr Duration kBackgroundBridgeTimeout = std::chrono::seconds(45);
constexpr std::string_view kNoManager = "MCP manager not available";

// [{"name", "reason"}, ...]
json::Object RefusedJson(const std::vector<mcp::RefusedTool>& refused) {
  json::Object rows = json::Object::array();
  for (const mcp::RefusedTool& t : refused) {
    rows.push_back(json::Object{{"name", t.name}, {"reason", t.reason}});
  }
  return rows;
}

json::Object ServerStatusJson(const mcp::ServerStatus& s) {
  json::Object o;
  o["name"] = s.name;
  o["type"] = s.transport == mcp::kTransportHTTP ? "http" : "stdio";
  o["command"] = s.command;
  if (!s.args.empty()) o["args"] = s.args;
  if (!s.url.empty()) o["url"] = mask::URL(s.url);  // credentials never leave the daemon
  o["running"] = s.running;
  o["status"] = s.state;
  if (!s.last_error.empty()) o["last_error"] = s.last_error;
  o["blacklisted"] = s.blacklisted;
  o["crash_count"] = s.crash_count;
  if (s.last_crash_at) o["last_crash_at"] = FormatRFC3339Nano(*s.last_crash_at);
  if (!s.env_keys.empty()) o["env_keys"] = s.env_keys;
  if (!s.refused_tools.empty()) o["refused"] = RefusedJson(s.refused_tools);
  if (s.left_out > 0) o["left_out"] = s.left_out;
  if (!s.list_error.empty()) o["list_error"] = s.list_error;
  return o;
}

// The add request is read as a typed decoder would: members matched without
// regard to case, unknown members ignored, null leaves a field empty, and any
// other wrong type, a null item of a list or map included, fails naming the
// first such field.
constexpr unsigned kAddReads = json::RecordReader::kNoNullItems | json::RecordReader::kPlainErrors;

// One server's fields (not its name) of either form.
void ReadServer(json::RecordReader* rd, mcp::ServerConfig* c) {
  rd->String("type", &c->transport);
  rd->String("command", &c->command);
  rd->Strings("args", &c->args);
  rd->StringMap("env", &c->env);
  rd->String("work_dir", &c->work_dir);
  rd->String("url", &c->url);
  rd->StringMap("headers", &c->headers);
}

struct AddRequest {
  std::vector<mcp::ServerConfig> servers;  // the object form, sorted by name
  mcp::ServerConfig single;
};

Result<AddRequest> DecodeAddRequest(const json::Map& body) {
  if (!body.is_object()) return Fail(json::MistypedValue(body, "the request body"));
  AddRequest req;
  json::RecordReader rd(body, kAddReads);
  rd.String("name", &req.single.name);
  ReadServer(&rd, &req.single);
  json::Map servers;  // stays null when absent
  rd.Nested("mcpServers", &servers);
  if (!rd.ok()) return Fail(rd.status().error());
  for (const auto& [name, v] : servers.items()) {  // a sorted map: byte order of names
    if (!v.is_object()) {
      return Fail(json::MistypedPlain("object", "server", "mcpServers"));
    }
    mcp::ServerConfig c;
    c.name = name;
    json::RecordReader server(v, kAddReads);
    ReadServer(&server, &c);
    if (!server.ok()) return Fail(server.status().error());
    req.servers.push_back(std::move(c));
  }
  return req;
}

Result<std::vector<mcp::ServerConfig>> NormalizeAddRequest(AddRequest req) {
  if (!req.servers.empty()) return std::move(req.servers);
  const mcp::ServerConfig& s = req.single;
  if (!s.name.empty() || !s.command.empty() || !s.url.empty()) {
    return std::vector<mcp::ServerConfig>{s};
  }
  return Fail("请求体需提供 mcpServers 对象或单个 name/command/url");
}

// The refusal of a name that a registered server has, the name as Quote
// shows it (what does not show cannot hide in it); added: how many of the
// request's servers before it were added.
std::string NameTakenText(std::string_view name, size_t added) {
  std::string out = fmt::format("已有同名服务器 {}：换一个名称，或先移除已有的那个",
                                text::Quote(text::TrimSpace(name)));
  if (added > 0) out += fmt::format("（本次请求中排在它前面的 {} 个已添加）", added);
  return out;
}

// Queues a bridge pass that takes a stopped or removed server's tools away
// from the agent; the answer does not wait for it.
void ReconcileMCPTools(
    const std::function<void(Duration, std::function<void(std::pair<int, Status>)>)>& queue) {
  if (!queue) return;
  queue(kBackgroundBridgeTimeout, [](std::pair<int, Status> o) {
    if (!o.second) {
      logger::Warn("[GATEWAY] MCP 工具对账部分失败", "tools", o.first, "error", o.second.error());
    }
  });
}

void HandleListMCPServers(const MCPServerDeps& svc, ResponseWriter& w, Request&) {
  json::Object servers = json::Object::array();
  int running = 0;
  std::vector<mcp::RejectedEntry> rejected;
  if (svc.mcp_mgr != nullptr) {
    for (const mcp::ServerStatus& s : svc.mcp_mgr->ListServers()) {
      if (s.running) ++running;
      servers.push_back(ServerStatusJson(s));
    }
    rejected = svc.mcp_mgr->Rejected();
  }
  size_t total = servers.size();
  json::Object body;
  body["servers"] = std::move(servers);
  body["total"] = total;
  body["running"] = running;
  if (!rejected.empty()) {
    json::Object rows = json::Object::array();
    for (const mcp::RejectedEntry& e : rejected) {
      json::Object o;
      if (!e.name.empty()) o["name"] = e.name;
      o["command"] = e.command;
      o["reason"] = e.reason;
      rows.push_back(std::move(o));
    }
    body["rejected"] = std::move(rows);
  }
  WriteJson(w, 200, body);
}

void HandleAddMCPServer(const MCPServerDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.mcp_mgr == nullptr)
    return WriteProblem(w, kCodeInternalError, std::string(kNoManager), 503);
  auto body = ReadJSONBody(r, kAddBodyLimit);
  auto req = body ? DecodeAddRequest(*body) : Result<AddRequest>(Fail(body.error()));
  if (!req) {
    return WriteProblem(w, kCodeBadRequest, "invalid request body: " + req.error().message(), 400);
  }
  auto list = NormalizeAddRequest(std::move(*req));
  if (!list) return WriteProblem(w, kCodeBadRequest, list.error().message(), 400);
  json::Object added = json::Object::array();
  for (const mcp::ServerConfig& c : *list) {
    // Not all or nothing: those added before a failure stay registered.
    if (auto st = svc.mcp_mgr->Add(r.context(), c); !st) {
      // A name taken is told to the person who chose it, in their words (the
      // status stays the failure table's).
      return WriteFailure(w, Failure::kMCPAdd,
                          Is(st.error(), mcp::ErrExists)
                              ? Error::Wrapping(NameTakenText(c.name, added.size()), st.error())
                              : st.error());
    }
    added.push_back(c.name);
  }
  json::Object out;
  out["added"] = std::move(added);
  out["total"] = svc.mcp_mgr->ListServers().size();
  WriteJson(w, 200, out);
}

void HandleStartMCPServer(const MCPServerDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.mcp_mgr == nullptr) return WriteError(w, 503, kNoManager);
  std::string name(r.PathValue("name"));
  if (name.empty()) return WriteError(w, 400, "missing server name");
  if (auto st = svc.mcp_mgr->StartServer(r.context(), name); !st) {
    return WriteError(w, Is(st.error(), mcp::ErrNotFound) ? 404 : 500, st.error().message());
  }
  if (svc.bridge_mcp_tools) {
    // Its own deadline: the tools are registered even when the client leaves.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kStartBridgeTimeout);
    auto [tools, st] = svc.bridge_mcp_tools(ctx);
    cancel();
    if (!st) {
      logger::Warn("[GATEWAY] 启动后 MCP 工具对账部分失败", "name", name, "tools", tools, "error",
                   st.error());
    }
  }
  json::Object out{{"name", name}, {"status", "running"}};
  for (const mcp::ServerStatus& s : svc.mcp_mgr->ListServers()) {
    if (s.name != name) continue;
    if (!s.refused_tools.empty()) out["refused"] = RefusedJson(s.refused_tools);
    if (s.left_out > 0) out["left_out"] = s.left_out;
    if (!s.list_error.empty()) out["list_error"] = s.list_error;
  }
  WriteJson(w, 200, out);
}

void HandleStopMCPServer(const MCPServerDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.mcp_mgr == nullptr) return WriteError(w, 503, kNoManager);
  std::string name(r.PathValue("name"));
  if (name.empty()) return WriteError(w, 400, "missing server name");
  if (auto st = svc.mcp_mgr->StopServer(name); !st) {
    return WriteError(w, Is(st.error(), mcp::ErrNotFound) ? 404 : 500, st.error().message());
  }
  ReconcileMCPTools(svc.queue_bridge_mcp_tools);
  WriteJson(w, 200, json::Object{{"name", name}, {"status", "stopped"}});
}

void HandleRemoveMCPServer(const MCPServerDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.mcp_mgr == nullptr)
    return WriteProblem(w, kCodeInternalError, std::string(kNoManager), 503);
  std::string name(r.PathValue("name"));
  if (name.empty()) return WriteProblem(w, kCodeBadRequest, "missing server name", 400);
  if (auto st = svc.mcp_mgr->Remove(name); !st) {
    return WriteFailure(w, Failure::kMCPRemove, st.error());
  }
  ReconcileMCPTools(svc.queue_bridge_mcp_tools);
  json::Object out;
  out["removed"] = name;
  out["total"] = svc.mcp_mgr->ListServers().size();
  WriteJson(w, 200, out);
}

void HandleBridgeMCPTools(const MCPServerDeps& svc, ResponseWriter& w, Request& r) {
  if (!svc.bridge_mcp_tools) {
    return WriteProblem(w, kCodeInternalError, "mcp bridge not configured", 503);
  }
  auto [tools, st] = svc.bridge_mcp_tools(r.context());
  json::Object refused = json::Object::array();
  size_t left_out = 0;
  if (svc.mcp_mgr != nullptr) {
    for (const mcp::ServerStatus& s : svc.mcp_mgr->ListServers()) {
      for (const mcp::RefusedTool& t : s.refused_tools) {
        refused.push_back(json::Object{{"server", s.name}, {"name", t.name}, {"reason", t.reason}});
      }
      left_out += s.left_out;
    }
  }
  json::Object out;
  out["status"] = st && refused.empty() && left_out == 0 ? "ok" : "partial";
  out["tools"] = tools;
  if (!st) out["error"] = st.error().message();
  if (!refused.empty()) out["refused"] = std::move(refused);
  if (left_out > 0) out["left_out"] = left_out;
  WriteJson(w, 200, out);
}

}  // namespace

Routes MCPServerRoutes(const MCPServerDeps& svc) {
  static constexpr AreaRoute<MCPServerDeps> kRows[] = {
      {"GET", "/api/v1/mcp/servers", HandleListMCPServers, kSession},
      {"POST", "/api/v1/mcp/servers", HandleAddMCPServer, kSession, kKeepsServing,
       BodyUpTo(kAddBodyLimit)},
      {"POST", "/api/v1/mcp/servers/{name}/start", HandleStartMCPServer, kSession},
      {"POST", "/api/v1/mcp/servers/{name}/stop", HandleStopMCPServer, kSession},
      {"DELETE", "/api/v1/mcp/servers/{name}", HandleRemoveMCPServer, kSession},
      {"POST", "/api/v1/mcp/bridge", HandleBridgeMCPTools, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
