/*
 * Builds the daemon's automation parts on top of the booted runtime: plugins, tool executor,
 * strategy interpreter and arbitrator. assembleAutomation needs app.rt with its agent and policy,
 * and startArbitrator comes after it as a separate step. Failures of the plugin runtime, its
 * watcher or the arbitrator start are logged as warnings, and the daemon carries on.
 */
#include "cmd/talven/plugin_wiring.h"

#include "cmd/talven/daemon.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

namespace {

// Heartbeat and sync intervals of the daemon's (client-less) link.
constexpr Duration kArbitratorHeartbeat = std::chrono::seconds(300);
constexpr Duration kArbitratorSync = std::chrono::seconds(600);

void assemblePlugins(DaemonApp& app, const std::string& pluginsDir) {
  auto rt =
      plugin::Runtime::New(plugin::DefaultConfig(pluginsDir), logger::Get(), app.rt->Policy.get());
  // Returning here leaves pluginExec unset, so the interpreter is then given a null plugin
  // executor.
  if (!rt) {
    logger::Warn("plugin runtime init failed, continuing without Wasm support", "error",
                 rt.error());
    return;
  }
  app.pluginRT = std::move(*rt);
  // A failed watcher does not undo the runtime; the executor is still built.
  if (auto st = app.pluginRT->WatchAndReload(app.ctx); !st) {
    logger::Warn("plugin watcher failed", "error", st.error());
  }
  app.pluginExec = std::make_unique<PluginRuntimeExecutor>(*app.pluginRT);
}

}  // namespace

void assembleAutomation(DaemonApp& app, const std::string& pluginsDir) {
  assemblePlugins(app, pluginsDir);
  app.toolExec = std::make_unique<AgentToolExecutor>(*app.rt->Agent);
  // Takes raw pointers to both executors, so they are created before it.
  app.strategyIP = std::make_unique<strategy::Interpreter>(app.toolExec.get(), app.pluginExec.get(),
                                                           logger::Get());
  app.strategyIP->SetPolicyChecker(app.rt->Policy.get());
  app.arb = std::make_unique<arbitrator::Arbitrator>(
      arbitrator::Config{.HeartbeatInterval = kArbitratorHeartbeat,
                         .SyncInterval = kArbitratorSync},
      logger::Get());
}

void startArbitrator(DaemonApp& app) {
  // Nothing to start until assembleAutomation has built the arbitrator.
  if (!app.arb) return;
  if (auto st = app.arb->Start(app.ctx); !st) {
    logger::Warn("arbitrator start failed, running in local-only mode", "error", st.error());
  }
}

}  // namespace talven::cmd
