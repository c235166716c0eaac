// The daemon's plug-in runtime, strategy interpreter and cloud arbitrator:
// the adapters that bind them to the agent runtime and to each other, and
// the assembly steps that build them (daemon_assemble.cpp calls these).
//
// The adapters hold references to services the DaemonApp owns and declares
// before them; they are as thread safe as those services.
#pragma once

#include <string>

#include "internal/agent/runtime.h"
#include "internal/plugin/runtime.h"
#include "internal/strategy/interpreter.h"

namespace talven::cmd {

struct DaemonApp;

// The agent runtime as the strategy interpreter's tool executor: the call
// asks the policy again (caller "strategy", the params as payload).
class AgentToolExecutor : public strategy::ToolExecutor {
 public:
  explicit AgentToolExecutor(agent::Runtime& rt) : rt_(rt) {}
  Result<std::string> ExecuteTool(const Context& ctx, std::string_view name,
                                  std::string_view params) override {
    return rt_.ExecuteToolCall(ctx, name, params);
  }

 private:
  agent::Runtime& rt_;
};

// The plug-in runtime as the interpreter's plug-in executor.
class PluginRuntimeExecutor : public strategy::PluginExecutor {
 public:
  explicit PluginRuntimeExecutor(plugin::Runtime& rt) : rt_(rt) {}
  Result<std::string> Call(const Context& ctx, std::string_view name, std::string_view entrypoint,
                           std::string_view input) override {
    return rt_.Call(ctx, name, entrypoint, input);
  }

 private:
  plugin::Runtime& rt_;
};

// The plug-in runtime on plugins_dir with its folder watch (absent, with a
// warning, when it cannot be made), the strategy interpreter and the
// arbitrator (not started). Never fails.
void AssembleAutomation(DaemonApp& app, const std::string& plugins_dir);

// Starts the arbitrator with the root context.
void StartArbitrator(DaemonApp& app);

}  // namespace talven::cmd
