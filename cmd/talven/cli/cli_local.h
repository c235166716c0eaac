// The terminal client's in-process back end: the same runtime bundle as the
// daemon's, built in the client's own process on a data directory the client
// holds locked. Every operation calls the bundle's services directly; a chat
// turn runs the agent on the loop's thread. The stop function a turn
// registers (Runtime::StopRun) is safe from the Ctrl+C thread.
#pragma once

#include <memory>
#include <string>

#include "cmd/talven/cli/cli_backend.h"
#include "cmd/talven/daemon/runtime_bundle.h"
#include "internal/config/config.h"
#include "internal/config/manager.h"

namespace talven::cmd {

class LocalBackend : public CliBackend {
 public:
  LocalBackend(std::unique_ptr<config::Manager> mgr, std::unique_ptr<RuntimeBundle> rt,
               config::Config cfg, std::string data_dir)
      : mgr_(std::move(mgr)),
        rt_(std::move(rt)),
        cfg_(std::move(cfg)),
        data_dir_(std::move(data_dir)) {}
  ~LocalBackend() override { Close(); }

  ChatOutcome Chat(const Context& ctx, std::string_view message, ChatSink& sink) override;
  // Closes the bundle (semantic loop, memory, audit queue). Safe twice.
  void Close() override;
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

 private:
  std::unique_ptr<config::Manager> mgr_;
  std::unique_ptr<RuntimeBundle> rt_;
  const config::Config cfg_;
  const std::string data_dir_;
  std::string model_;
};

// BootLocal: creates the data directory, opens its configuration and builds
// the runtime bundle. Warns (and goes on) when no model is configured.
Result<std::unique_ptr<LocalBackend>> BootLocal(const std::string& data_dir,
                                                const std::string& skills_dir);

// The local document store's errors in the client's words.
Error DocErr(std::string_view name, const Error& err);

}  // namespace talven::cmd
