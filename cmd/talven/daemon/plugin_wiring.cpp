/*
 * Builds the plug-in runtime, the strategy interpreter and the arbitrator into DaemonApp, and
 * starts the arbitrator in a separate step. The agent runtime and policy engine in app.rt must
 * exist first, since the adapters and the interpreter point into them. Failures here are logged as
 * warnings and start-up goes on.
 */
#include "cmd/talven/daemon/plugin_wiring.h"

#include "cmd/talven/daemon/daemon.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

namespace {

// Heartbeat and sync intervals of the daemon's (client-less) link.
constexpr Duration kArbitratorHeartbeat = std::chrono::seconds(300);
constexpr Duration kArbitratorSync = std::chrono::seconds(600);

void AssemblePlugins(DaemonApp& app, const std::string& plugins_dir) {
  auto rt =
      plugin::Runtime::New(plugin::DefaultConfig(plugins_dir), logger::Get(), app.rt->policy.get());
  if (!rt) {
    logger::Warn("plugin runtime init failed, continuing without Wasm support", "error",
                 rt.error());
    // Leaves plugin_exec unset, so the interpreter later receives a null plug-in executor.
    return;
  }
  app.plugin_rt = std::move(*rt);
  // A failed watch costs only the reloading; the runtime is kept and still gets its executor.
  if (auto st = app.plugin_rt->WatchAndReload(app.ctx); !st) {
    logger::Warn("plugin watcher failed", "error", st.error());
  }
  app.plugin_exec = std::make_unique<PluginRuntimeExecutor>(*app.plugin_rt);
}

}  // namespace

void AssembleAutomation(DaemonApp& app, const std::string& plugins_dir) {
  AssemblePlugins(app, plugins_dir);
  app.tool_exec = std::make_unique<AgentToolExecutor>(*app.rt->agent);
  // Both executors are passed as raw pointers, so they are built first and must outlive the
  // interpreter.
  app.strategy_ip = std::make_unique<strategy::Interpreter>(app.tool_exec.get(),
                                                            app.plugin_exec.get(), logger::Get());
  app.strategy_ip->SetPolicyChecker(app.rt->policy.get());
  app.arb = std::make_unique<arbitrator::Arbitrator>(
      arbitrator::Config{.heartbeat_interval = kArbitratorHeartbeat,
                         .sync_interval = kArbitratorSync},
      logger::Get());
}

void StartArbitrator(DaemonApp& app) {
  if (!app.arb) return;
  if (auto st = app.arb->Start(app.ctx); !st) {
    logger::Warn("arbitrator start failed, running in local-only mode", "error", st.error());
  }
}

}  // namespace talven::cmd
