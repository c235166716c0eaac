// The terminal client's remote back end: every operation is a request to a
// running daemon through the authenticated CliClient; chat turns are read from
// the daemon's event stream. Used by the loop's thread; the stop function a
// turn registers runs on the Ctrl+C thread (its own request).
#pragma once

#include <memory>
#include <string>

#include "cmd/talven/cli/cli_backend.h"
#include "cmd/talven/cli/cli_http.h"

namespace talven::cmd {

class RemoteBackend : public CliBackend {
 public:
  // auth_off: the daemon has authentication switched off (no login made).
  RemoteBackend(std::unique_ptr<CliClient> client, bool auth_off)
      : c_(std::move(client)), auth_off_(auth_off) {}

  ChatOutcome Chat(const Context& ctx, std::string_view message, ChatSink& sink) override;
  void Close() override {}
  std::string CurrentModel() const override { return model_; }
  std::string Label() const override;
  Result<std::string> MCP(const Context& ctx) override;
  Result<std::string> MCPAdd(const Context& ctx, std::string_view name) override;
  Result<std::string> MCPCatalog(const Context& ctx) override;
  Result<MemoryResult> Memory(const Context& ctx, const MemoryRequest& req) override;
  Result<std::string> Models(const Context& ctx) override;
  Status SetModel(const Context& ctx, std::string_view name) override;
  Result<std::string> Skills(const Context& ctx) override;
  Result<std::string> SystemStatus(const Context& ctx) override;
  Result<std::string> Tools(const Context& ctx) override;

  // POST /api/v1/chat/stop for the run; true when the daemon stopped it.
  bool StopRun(const std::string& run_id);

 private:
  // One bridge pass on the daemon: the MCP tools it registered, its error,
  // and the tools of server that it left out.
  struct Bridged {
    int tools = 0;
    std::optional<Error> err;
    RefusedTools refused;
  };
  Result<CatalogView> FetchCatalogView();
  Bridged BridgeTools(std::string_view server);

  std::unique_ptr<CliClient> c_;
  bool auth_off_ = false;
  std::string model_;
};

// DialRemote: the health probe (3 s), the key pair under "./data" and the
// login. A daemon whose login answers 503 "authentication not configured" is
// used without login.
Result<std::unique_ptr<RemoteBackend>> DialRemote(std::string_view addr);

// GET base+"/api/health" within 3 s; any HTTP answer counts.
Status ProbeHealth(const std::string& base);

}  // namespace talven::cmd
