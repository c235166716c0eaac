// The daemon: its options, the assembled object graph (DaemonApp) and the
// steps of its life (logging set-up, assembly, background tasks, serving,
// waiting for a stop signal, the ordered shutdown).
//
// RunDaemon (entry.h) runs everything on the calling thread, which it treats
// as the daemon's main thread. DaemonApp is built and closed on that thread;
// the services inside guard themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/talven/daemon/automation.h"
#include "cmd/talven/daemon/loops.h"
#include "cmd/talven/daemon/plugin_wiring.h"
#include "cmd/talven/daemon/runtime_bundle.h"
#include "cmd/talven/daemon/signals.h"
#include "internal/arbitrator/arbitrator.h"
#include "internal/auth/auth.h"
#include "internal/config/manager.h"
#include "internal/evolution/engine.h"
#include "internal/gateway/server.h"
#include "internal/kernel/event_bus.h"
#include "internal/network/network.h"
#include "internal/reflector/reflector.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/admission.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/logger/batching_writer.h"
#include "pkg/logger/rotating_writer.h"

namespace talven::cmd {

inline constexpr Duration kDefaultDrainTimeout = std::chrono::seconds(60);
inline constexpr Duration kGatewayShutdownTimeout = std::chrono::seconds(15);
inline constexpr Duration kAuthJanitorInterval = std::chrono::seconds(60);

struct DaemonOptions {
  std::string data_dir = "./data";
  std::string skills_dir = "./skills";
  std::string plugins_dir = "./plugins";
  int64_t port = 0;  // > 0 replaces server.port of the start-up snapshot
  std::string log_level = "info";
  Duration drain_timeout = kDefaultDrainTimeout;
  // WebSocket sessions open at once at most (each holds two threads).
  int64_t max_websockets = gateway::kDefaultMaxWebSockets;
};

// Parses the daemon's options. Returns 0 to go on; otherwise the exit status
// (0 after a help request, 2 after a mistake), with the option list written
// to standard error.
int ParseDaemonOptions(const std::vector<std::string>& args, DaemonOptions* opts);

// "debug" -4, "info" 0, "warn" 4, "error" 8, compared exactly; else 0.
int ParseLogLevel(const std::string& word);

// The application log file. Records reach it through a queue and a writer
// thread of its own, so request threads never wait on each other's appends;
// Close writes what is queued, then closes the file.
struct AppLogFile {
  std::shared_ptr<logger::BatchingWriter> queue;
  std::shared_ptr<logger::RotatingWriter> file;
  explicit operator bool() const { return file != nullptr; }
  Status Close();
};

// Redirects the process-wide logger to the application log file when the
// `logging` section names a folder; an empty AppLogFile otherwise.
AppLogFile SetupAppLogging(const std::string& data_dir, int level);

// The assembled object graph. Members are declared so that each outlives what
// holds it; close() closes the channel manager (workers joined), stops the
// background tasks (joined, with the cron runs they fired) before any store
// closes, then the authenticator's janitor, the arbitrator's loops and the
// plug-in runtime (its folder watch joined), then the runtime bundle, and
// cancels the root context last.
struct DaemonApp {
  DaemonApp() = default;
  DaemonApp(const DaemonApp&) = delete;
  DaemonApp& operator=(const DaemonApp&) = delete;
  ~DaemonApp() { Close(); }
  void Close();

  Context ctx;
  CancelFunc cancel;
  std::string data_dir;
  // The places of agent turns, one set for every way a turn starts (chat
  // routes, WebSocket, channels, cron), sized by the descriptor plan.
  std::unique_ptr<Admission> turns;
  std::unique_ptr<config::Manager> cfg_mgr;
  config::Config cfg;  // the start-up snapshot, with the port option applied
  std::unique_ptr<kernel::EventBus> bus;
  std::unique_ptr<workspace::Store> ws_store;
  std::unique_ptr<RuntimeBundle> rt;
  std::unique_ptr<plugin::Runtime> plugin_rt;  // null when it could not be made
  std::unique_ptr<PluginRuntimeExecutor> plugin_exec;
  std::unique_ptr<AgentToolExecutor> tool_exec;
  std::unique_ptr<strategy::Interpreter> strategy_ip;
  std::unique_ptr<arbitrator::Arbitrator> arb;
  std::unique_ptr<auth::Authenticator> authenticator;  // null when switched off
  std::unique_ptr<network::Identity> node_identity;
  std::unique_ptr<network::TrustStore> trust_store;
  std::unique_ptr<reflector::Reflector> reflector;
  std::unique_ptr<evolution::Engine> evo_engine;
  std::unique_ptr<channel::Runner> ch_runner;
  std::unique_ptr<channel::Manager> ch_mgr;
  std::vector<std::unique_ptr<loop::LoopTask>> tasks;  // background tasks
};

// Timings the tests shorten; the daemon uses the defaults.
struct AssembleOptions {
  BootOptions boot;
  loop::LoopTiming extractor_timing;
};

// Builds the graph; on failure closes what was built and returns the error.
Result<std::unique_ptr<DaemonApp>> AssembleDaemon(const DaemonOptions& opts,
                                                  AssembleOptions extra = {});

// Starts the daemon's own background tasks (the evolution auto-cycle, the
// cron loop, then the memory extractor loop).
void StartDaemonTasks(DaemonApp& app, const AssembleOptions& extra);

// The gateway's input record filled from the graph and the options.
gateway::Config GatewayConfig(DaemonApp& app, const DaemonOptions& opts);

// Assembly, background tasks, serving, the wait and the ordered shutdown.
Status StartDaemon(const DaemonOptions& opts, SignalWatcher& signals);

}  // namespace talven::cmd
