// The route table: every route of the API with its handler, its session
// check and its drain guard, and the console route registered last.
#include <array>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/gateway/internal.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/server.h"

namespace talven::gateway {

namespace {

// The routes that start work; while draining they answer 503.
constexpr std::array<std::string_view, 5> drainRoutes = {
    "POST /api/v1/chat",
    "POST /api/v1/chat/stream",
    "GET /ws",
    "POST /api/v1/channels/{name}/inbound",
    "POST /api/v1/strategies/execute",
};

bool IsDrainRoute(std::string_view key) {
  for (std::string_view k : drainRoutes) {
    if (k == key) return true;
  }
  return false;
}

// The routes whose handlers read an upload as it arrives; every other
// request reaches its handler with its body read whole.
constexpr std::array<std::string_view, 3> streamBodyRoutes = {
    "POST /api/v1/workspace/upload", "POST /api/v1/files",
    "POST /api/v1/skills",  // past the server's default cap
};

}  // namespace

bool StreamsBody(const httpserver::Request& r) {
  for (std::string_view k : streamBodyRoutes) {
    size_t blank = k.find(' ');
    if (r.method() == k.substr(0, blank) && r.path() == k.substr(blank + 1)) return true;
  }
  return false;
}

struct Server::Route {
  std::string method;
  std::string pattern;
  Method handler;
  bool auth;
  std::string key() const { return method + " " + pattern; }
};

std::vector<Server::Route> Server::routes() const {
  constexpr bool S = true;   // session check
  constexpr bool O = false;  // open
  return {
      {"GET", "/api/health", &Server::handleHealth, O},
      {"GET", "/metrics", &Server::handleMetrics, O},
      {"POST", "/api/v1/auth/challenge", &Server::handleChallenge, O},
      {"POST", "/api/v1/auth/verify", &Server::handleVerify, O},
      {"GET", "/api/v1/status", &Server::handleStatus, S},
      {"POST", "/api/v1/chat", &Server::handleChat, S},
      {"POST", "/api/v1/chat/stream", &Server::handleChatStream, S},
      {"POST", "/api/v1/chat/stop", &Server::handleChatStop, S},
      {"GET", "/api/v1/skills", &Server::handleListSkills, S},
      {"POST", "/api/v1/skills", &Server::handleInstallSkill, S},
      {"GET", "/api/v1/skills/{name}", &Server::handleGetSkillDetail, S},
      {"DELETE", "/api/v1/skills/{name}", &Server::handleRemoveSkill, S},
      {"PUT", "/api/v1/skills/{name}/enabled", &Server::handleSetSkillEnabled, S},
      {"GET", "/api/v1/skills/market", &Server::handleSkillMarket, S},
      {"POST", "/api/v1/skills/market/install", &Server::handleSkillMarketInstall, S},
      {"GET", "/api/v1/memory", &Server::handleGetMemory, S},
      {"DELETE", "/api/v1/memory/episodes/{id}", &Server::handleDeleteMemoryEpisode, S},
      {"POST", "/api/v1/memory/episodes/delete", &Server::handleDeleteMemoryEpisodes, S},
      {"DELETE", "/api/v1/memory/episodes", &Server::handleClearMemoryEpisodes, S},
      {"GET", "/api/v1/evolution", &Server::handleEvolution, S},
      {"POST", "/api/v1/evolution/approve", &Server::handleEvolutionApprove, S},
      {"POST", "/api/v1/evolution/analyze", &Server::handleEvolutionAnalyze, S},
      {"GET", "/api/v1/kernel/policies", &Server::handleKernelPolicies, S},
      {"GET", "/api/v1/audit", &Server::handleListAudit, S},
      {"GET", "/api/v1/audit/export", &Server::handleExportAudit, S},
      {"GET", "/api/v1/models", &Server::handleModels, S},
      {"GET", "/api/v1/plugins", &Server::handleListPlugins, S},
      {"GET", "/api/v1/strategies", &Server::handleListStrategies, S},
      {"POST", "/api/v1/strategies/load", &Server::handleLoadStrategy, S},
      {"POST", "/api/v1/strategies/execute", &Server::handleExecuteStrategy, S},
      {"GET", "/api/v1/arbitrator/status", &Server::handleArbitratorStatus, S},
      {"GET", "/api/v1/memory/preferences", &Server::handleGetPreferences, S},
      {"PUT", "/api/v1/memory/preferences", &Server::handleUpdatePreferences, S},
      {"GET", "/api/v1/memory/docs", &Server::handleListMemoryDocs, S},
      {"GET", "/api/v1/memory/docs/{name}", &Server::handleGetMemoryDoc, S},
      {"PUT", "/api/v1/memory/docs/{name}", &Server::handleSaveMemoryDoc, S},
      {"DELETE", "/api/v1/memory/docs/{name}", &Server::handleDeleteMemoryDoc, S},
      {"GET", "/api/v1/memory/wiki", &Server::handleGetMemoryWiki, S},
      {"GET", "/api/v1/memory/notes", &Server::handleListMemoryNotes, S},
      {"POST", "/api/v1/memory/notes/promote", &Server::handlePromoteMemoryNote, S},
      {"DELETE", "/api/v1/memory/notes/{id}", &Server::handleDeleteMemoryNote, S},
      {"POST", "/api/v1/memory/extract", &Server::handleExtractMemory, S},
      {"GET", "/api/v1/memory/semantic", &Server::handleGetSemanticStatus, S},
      {"POST", "/api/v1/memory/semantic/rebuild", &Server::handleRebuildSemanticIndex, S},
      {"GET", "/api/v1/workspace/tree", &Server::handleWorkspaceTree, S},
      {"POST", "/api/v1/workspace/upload", &Server::handleWorkspaceUpload, S},
      {"GET", "/api/v1/workspace/raw", &Server::handleWorkspaceRaw, S},
      {"POST", "/api/v1/workspace/dir", &Server::handleWorkspaceMkdir, S},
      {"DELETE", "/api/v1/workspace", &Server::handleWorkspaceDelete, S},
      {"GET", "/api/v1/auth/session", &Server::handleSessionValidate, S},
      {"POST", "/api/v1/auth/revoke", &Server::handleSessionRevoke, S},
      {"GET", "/api/v1/config/llm", &Server::handleGetLLMConfig, S},
      {"POST", "/api/v1/config/llm", &Server::handleUpdateLLMConfig, S},
      {"POST", "/api/v1/config/llm/test", &Server::handleTestLLMConnection, S},
      {"GET", "/api/v1/secrets", &Server::handleListSecrets, S},
      {"POST", "/api/v1/secrets", &Server::handleSaveSecret, S},
      {"DELETE", "/api/v1/secrets/{name}", &Server::handleDeleteSecret, S},
      {"GET", "/api/v1/config/system", &Server::handleGetSystemConfig, S},
      {"POST", "/api/v1/config/system", &Server::handleUpdateSystemConfig, S},
      {"POST", "/api/v1/config/media/test", &Server::handleTestMediaConnection, S},
      {"GET", "/api/v1/mcp/catalog", &Server::handleGetMcpCatalog, S},
      {"POST", "/api/v1/files", &Server::handleUploadFile, S},
      {"GET", "/api/v1/files", &Server::handleListFiles, S},
      {"DELETE", "/api/v1/files/{id}", &Server::handleDeleteFile, S},
      {"GET", "/api/v1/mcp/servers", &Server::handleListMCPServers, S},
      {"POST", "/api/v1/mcp/servers", &Server::handleAddMCPServer, S},
      {"POST", "/api/v1/mcp/servers/{name}/start", &Server::handleStartMCPServer, S},
      {"POST", "/api/v1/mcp/servers/{name}/stop", &Server::handleStopMCPServer, S},
      {"DELETE", "/api/v1/mcp/servers/{name}", &Server::handleRemoveMCPServer, S},
      {"POST", "/api/v1/mcp/bridge", &Server::handleBridgeMCPTools, S},
      {"GET", "/api/v1/network/identity", &Server::handleNetworkIdentity, S},
      {"GET", "/api/v1/network/trust", &Server::handleNetworkTrust, S},
      {"POST", "/api/v1/channels/{name}/inbound", &Server::handleChannelInbound, O},
      {"GET", "/api/v1/channels", &Server::handleListChannels, S},
      {"POST", "/api/v1/channels/{name}/send", &Server::handleChannelSend, S},
      {"GET", "/ws", &Server::handleWebSocket, S},
      {"GET", "/api/v1/stats/usage", &Server::handleUsageStats, S},
      {"GET", "/api/v1/stats/usage/export.csv", &Server::handleUsageExportCSV, S},
  };
}

httpserver::Handler Server::bind(Method m) {
  return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
}

Status Server::registerRoutes() {
  for (const Route& rt : routes()) {
    httpserver::Handler h = bind(rt.handler);
    if (IsDrainRoute(rt.key())) h = drainGuard(std::move(h));
    if (rt.auth) h = authMiddleware(std::move(h));
    if (auto st = mux_->Handle(rt.key(), std::move(h)); !st) return st;
  }
  return mux_->Handle("GET /", bind(&Server::handleConsole));
}

httpserver::Handler Server::authMiddleware(httpserver::Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (authenticator_ == nullptr) {
      if (authDisabled_) return next(w, r);
      return writeError(w, 503, "authentication not configured");
    }
    std::string token = RequestToken(r);
    if (token.empty()) return writeError(w, 401, "missing authentication token");
    if (!authenticator_->ValidateSession(token)) {
      return writeError(w, 401, "invalid or expired session");
    }
    next(w, r);
  };
}

httpserver::Handler Server::drainGuard(httpserver::Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!IsDraining()) return next(w, r);
    w.Header().Set("Retry-After", "10");
    json::Map body;
    body["draining"] = true;
    body["error"] = "服务正在排空以重启（暂不接新任务），请稍后重试";
    writeJSON(w, 503, body);
  };
}

}  // namespace talven::gateway
