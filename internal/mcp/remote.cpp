// The remote transport of the manager: a start checks the endpoint's host
// with the policy engine, resolves the headers' secrets and shakes hands; a
// request that fails in transport marks the server unusable until it is
// started again; a stop cancels the client, ending its exchanges.
#include "internal/mcp/http.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/server.h"
#include "pkg/httpclient/url.h"

namespace talven::mcp {

Status StartRemote(Manager& m, const Context& ctx, Server& s) {
  const ServerConfig& c = s.config;
  if (s.running) return OK();
  if (m.Policy() == nullptr) {
    return Fail(
        Errorf("mcp: 远程启动 {} denied: policy checker not configured (fail-closed)", c.name));
  }
  auto u = ParseEndpointURL(c.url);
  if (!u) return Fail(Wrapf(u.error(), "mcp: {} 远程 URL 非法: {}", c.name, u.error().message()));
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
    return st;
  }
  std::shared_ptr<HTTPRPC> replaced;
  {
    std::lock_guard g(s.mu);
    replaced = std::exchange(s.http, *client);
    s.broken = false;
    s.running = true;
  }
  if (replaced) replaced->Cancel();
  m.Log().Info("[MCP] 远程 server 已握手", "name", c.name, "url", httpclient::RedactURL(c.url),
               "session", (*client)->SessionID());
  return OK();
}

void StopRemote(Server& s) {
  std::shared_ptr<HTTPRPC> client;
  {
    std::lock_guard g(s.mu);
    client = std::move(s.http);
    s.http.reset();
    s.running = false;
  }
  // No exchange of the dropped client outlives the stop.
  if (client) client->Cancel();
}

Result<std::string> RequestRemote(Manager& m, const Context& ctx, Server& s,
                                  const std::string& method, json::Object params) {
  if (s.broken) return Fail(s.ChannelDownError());
  std::shared_ptr<HTTPRPC> client;
  {
    std::lock_guard g(s.mu);
    client = s.http;
  }
  if (!client) return Fail(Errorf("mcp: {} 远程通道未建立（未启动或已停止）", s.config.name));
  auto r = client->Call(ctx, method, std::move(params));
  if (!r && IsTransportFailure(r.error())) {
    s.broken = true;
    m.Log().Error("[MCP] 远程通道不可用", "name", s.config.name, "url",
                  httpclient::RedactURL(s.config.url), "error", r.error());
  }
  return r;
}

}  // namespace talven::mcp
