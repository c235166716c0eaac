// The remote transport of the manager: a start checks the endpoint's host
// with the policy engine, resolves the headers' secrets and shakes hands; a
// request that fails in transport marks the channel broken, and the next
// request first makes a new client with a new session; a stop cancels the
// client, ending its exchanges.
#include "internal/mask/mask.h"
#include "internal/mcp/http.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/server.h"
#include "pkg/httpclient/url.h"

namespace talven::mcp {

namespace {

// A new client for the server's endpoint, its handshake done (new session).
Result<std::shared_ptr<HTTPRPC>> Connect(Manager& m, const Context& ctx, const Server& s) {
  const ServerConfig& c = s.config;
  auto headers = m.ResolveSecrets(c.name, c.headers);
  if (!headers) return Fail(headers.error());
  auto client = HTTPRPC::New({.url = c.url,
                              .headers = std::move(*headers),
                              .timeout_seconds = c.timeout_seconds,
                              .client_name = std::string(kClientName),
                              .client_version = std::string(kClientVersion)});
  if (!client) return Fail(client.error());
  auto [hctx, done] = Context::WithTimeout(ctx, m.Options().handshake_timeout);
  Status st = (*client)->Initialize(hctx);
  done();
  if (!st) {
    (*client)->Cancel();
    return Fail(st.error());
  }
  return *client;
}

// Makes client the server's and marks it usable; the client it replaces is
// cancelled.
void Install(Server& s, std::shared_ptr<HTTPRPC> client) {
  std::shared_ptr<HTTPRPC> replaced;
  {
    MutexLock g(s.mu);
    replaced = std::exchange(s.http, std::move(client));
    s.broken = false;
    s.running = true;
  }
  if (replaced) replaced->Cancel();
}

}  // namespace

Status StartRemote(Manager& m, const Context& ctx, Server& s) {
  const ServerConfig& c = s.config;
  if (s.running) return OK();
  if (m.Policy() == nullptr) {
    return Fail(
        Errorf("mcp: 远程启动 {} denied: policy checker not configured (fail-closed)", c.name));
  }
  auto u = ParseEndpointURL(c.url);
  if (!u) return Fail(u.error().Wrap(fmt::format("mcp: {} 远程 URL 非法", c.name)));
  policy::Action a;
  a.kind = std::string(policy::kNetworkFetch);
  a.caller = {std::string(policy::kCallerMCP), c.name};
  a.target = u->hostname;
  a.risk = policy::kRiskMedium;
  policy::Decision d = m.Policy()->Check(ctx, a);
  if (!d.allowed) {
    m.Log().Warn("[MCP] 远程出站被策略拒绝", "name", c.name, "host", u->hostname, "reason",
                 d.reason, "rule", d.rule);
    return Fail(Errorf("mcp: 远程启动 {} 被策略拒绝（host={}）: {} (rule: {})", c.name, u->hostname,
                       d.reason, d.rule));
  }
  auto client = Connect(m, ctx, s);
  if (!client) return Fail(client.error());
  std::string session = (*client)->SessionID();
  Install(s, std::move(*client));
  m.Log().Info("[MCP] 远程 server 已握手", "name", c.name, "url", mask::URL(c.url), "session",
               session);
  return OK();
}

void StopRemote(Server& s) {
  std::shared_ptr<HTTPRPC> client;
  {
    MutexLock g(s.mu);
    client = std::move(s.http);
    s.http.reset();
    s.running = false;
  }
  // No exchange of the dropped client outlives the stop.
  if (client) client->Cancel();
}

Result<std::string> RequestRemote(Manager& m, const Context& ctx, Server& s,
                                  const std::string& method, json::Object params) {
  std::shared_ptr<HTTPRPC> client;
  {
    MutexLock g(s.mu);
    client = s.http;
  }
  if (!client) return Fail(Errorf("mcp: {} 远程通道未建立（未启动或已停止）", s.config.name));
  if (s.broken) {
    // The last exchange broke the channel: a new client, a new session.
    auto fresh = Connect(m, ctx, s);
    if (!fresh) {
      Error e = fresh.error().Wrap(s.ChannelDownError().message());
      if (!ctx.Done()) s.SetFault(e.message());
      return Fail(e);
    }
    m.Log().Info("[MCP] 远程通道已重建", "name", s.config.name, "url", mask::URL(s.config.url),
                 "session", (*fresh)->SessionID());
    {
      MutexLock g(s.mu);
      if (s.http != client) {  // stopped or restarted meanwhile
        (*fresh)->Cancel();
        return Fail(Errorf("mcp: {} 远程通道未建立（未启动或已停止）", s.config.name));
      }
    }
    client = *fresh;
    Install(s, client);
  }
  auto r = client->Call(ctx, method, std::move(params));
  if (!r && IsTransportFailure(r.error()) && !ctx.Done()) {
    s.broken = true;
    s.SetFault(r.error().message());
    m.Log().Error("[MCP] 远程通道不可用", "name", s.config.name, "url", mask::URL(s.config.url),
                  "error", r.error());
  } else if (r || r.error().message().starts_with("MCP error ")) {
    s.ClearFault();
  }
  return r;
}

}  // namespace talven::mcp
