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

#include "cmd/talven/automation.h"
#include "cmd/talven/loops.h"
#include "cmd/talven/plugin_wiring.h"
#include "cmd/talven/runtime_bundle.h"
#include "cmd/talven/signals.h"
#include "internal/arbitrator/arbitrator.h"
#include "internal/auth/auth.h"
#include "internal/config/manager.h"
#include "internal/evolution/engine.h"
#include "internal/gateway/server.h"
#include "internal/kernel/event_bus.h"
#include "internal/network/network.h"
#include "internal/reflector/reflector.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/logger/batching_writer.h"
#include "pkg/logger/rotating_writer.h"

namespace talven::cmd {

inline constexpr Duration defaultDrainTimeout = std::chrono::seconds(60);
inline constexpr Duration gatewayShutdownTimeout = std::chrono::seconds(15);
inline constexpr Duration authJanitorInterval = std::chrono::seconds(60);

struct DaemonOptions {
  std::string dataDir = "./data";
  std::string skillsDir = "./skills";
  std::string pluginsDir = "./plugins";
  int64_t port = 0;  // > 0 replaces server.port of the start-up snapshot
  std::string logLevel = "info";
  Duration drainTimeout = defaultDrainTimeout;
};

// Parses the daemon's options. Returns 0 to go on; otherwise the exit status
// (0 after a help request, 2 after a mistake), with the option list written
// to standard error.
int ParseDaemonOptions(const std::vector<std::string>& args, DaemonOptions* opts);

// "debug" -4, "info" 0, "warn" 4, "error" 8, compared exactly; else 0.
int parseLogLevel(const std::string& word);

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
AppLogFile setupAppLogging(const std::string& dataDir, int level);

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
  ~DaemonApp() { close(); }
  void close();

  Context ctx;
  CancelFunc cancel;
  std::string dataDir;
  std::unique_ptr<config::Manager> cfgMgr;
  config::Config cfg;  // the start-up snapshot, with the port option applied
  std::unique_ptr<kernel::EventBus> bus;
  std::unique_ptr<workspace::Store> wsStore;
  std::unique_ptr<RuntimeBundle> rt;
  std::unique_ptr<plugin::Runtime> pluginRT;  // null when it could not be made
  std::unique_ptr<PluginRuntimeExecutor> pluginExec;
  std::unique_ptr<AgentToolExecutor> toolExec;
  std::unique_ptr<strategy::Interpreter> strategyIP;
  std::unique_ptr<arbitrator::Arbitrator> arb;
  std::unique_ptr<auth::Authenticator> authenticator;  // null when switched off
  std::unique_ptr<network::Identity> nodeIdentity;
  std::unique_ptr<network::TrustStore> trustStore;
  std::unique_ptr<reflector::Reflector> reflector;
  std::unique_ptr<evolution::Engine> evoEngine;
  std::unique_ptr<channel::Runner> chRunner;
  std::unique_ptr<channel::Manager> chMgr;
  std::vector<std::unique_ptr<LoopTask>> tasks;  // background tasks
};

// Timings the tests shorten; the daemon uses the defaults.
struct AssembleOptions {
  BootOptions boot;
  LoopTiming extractorTiming;
};

// Builds the graph; on failure closes what was built and returns the error.
Result<std::unique_ptr<DaemonApp>> assembleDaemon(const DaemonOptions& opts,
                                                  AssembleOptions extra = {});

// Starts the daemon's own background tasks (the evolution auto-cycle, the
// cron loop, then the memory extractor loop).
void startDaemonTasks(DaemonApp& app, const AssembleOptions& extra);

// The gateway's input record filled from the graph.
gateway::Config GatewayConfig(DaemonApp& app);

// Assembly, background tasks, serving, the wait and the ordered shutdown.
Status startDaemon(const DaemonOptions& opts, SignalWatcher& signals);

}  // namespace talven::cmd
