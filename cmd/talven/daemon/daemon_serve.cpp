// StartDaemon, ServeDaemon and WaitForShutdown: the daemon from its assembled
// graph to the end of the ordered shutdown.
#include <algorithm>
#include <thread>

#include "cmd/talven/build_info.h"
#include "cmd/talven/daemon/backfill.h"
#include "cmd/talven/daemon/daemon.h"
#include "cmd/talven/daemon/drain.h"
#include "pkg/base/thread.h"
#include "pkg/httpserver/errors.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

namespace {

// The agent runtime as the drain sees it.
class RuntimeDrainer : public RunDrainer {
 public:
  explicit RuntimeDrainer(agent::Runtime& rt) : rt_(rt) {}
  std::vector<std::string> ActiveRunIDs() override { return rt_.ActiveRunIDs(); }
  std::vector<std::string> StopAllRuns() override { return rt_.StopAllRuns(); }

 private:
  agent::Runtime& rt_;
};

// The gateway and the thread that serves it. Stop joins the thread; the
// gateway is destroyed before the graph closes, so no handler outlives the
// services it uses.
struct Serving {
  std::unique_ptr<gateway::Server> gw;
  std::thread thread;

  ~Serving() {
    if (gw && thread.joinable()) (void)gw->Shutdown(Context::Background());
    if (thread.joinable()) thread.join();
    gw.reset();
  }
};

void Broadcast(DaemonApp& app, std::string type, std::shared_ptr<const json::Map> data = nullptr) {
  app.bus->Broadcast(kernel::Event{.type = std::move(type), .timestamp = Now(), .data = data});
}

// Builds the gateway, binds its listener (a taken port ends the start here,
// before anything says "ready"), starts the serve thread and announces
// readiness.
Status ServeDaemon(DaemonApp& app, const DaemonOptions& opts, SignalWatcher& signals,
                   Serving& serving) {
  auto gw = gateway::New(GatewayConfig(app, opts));
  if (!gw) return Fail(gw.error().Wrap("gateway init"));
  // The backfill walks the workspace in the background once the gateway
  // serves; an upload that comes first answers from the saved index
  // instead of walking it itself.
  if (app.ws_store) app.ws_store->BeginIndexSync();
  serving.gw = std::move(*gw);
  if (auto st = serving.gw->Listen(); !st) {
    return Fail(st.error().Wrap("server"));
  }
  gateway::Server* server = serving.gw.get();
  auto thread = StartThread("gateway", [server, &signals] {
    Status st = server->Start();
    if (!st && !Is(st.error(), httpserver::ErrServerClosed)) signals.ServeFailed(st.error());
  });
  if (!thread) return Fail(thread.error().Wrap("server"));
  serving.thread = std::move(*thread);
  StartArbitrator(app);
  std::string addr = server->Addr();
  auto data = std::make_shared<json::Map>(json::Map::object());
  (*data)["version"] = kVersion;
  (*data)["addr"] = addr;
  Broadcast(app, "system.ready", data);
  logger::Info("[KERNEL] talven daemon ready", "addr", addr, "skills",
               app.rt->skills->List().size(), "mcp_servers", app.rt->mcp->HealthCount());
  if (auto t = StartWorkspaceBackfill(app.ctx, app.ws_store.get(),
                                      app.rt->memory ? app.rt->memory->docs.get() : nullptr)) {
    app.tasks.push_back(std::move(t));
  }
  return OK();
}

Status WaitForShutdown(DaemonApp& app, SignalWatcher& signals, Serving& serving,
                       Duration drain_timeout) {
  StopCause cause = signals.Wait();
  if (cause.serve) return Fail(cause.serve->Wrap("server"));
  logger::Info("[KERNEL] received signal, shutting down", "signal", signals::Name(cause.signal));
  Broadcast(app, "system.shutdown");
  serving.gw->SetDraining(true);
  // Channel messages already queued are worked off within the same drain
  // time as the runs in flight; what is left of it goes to the other runs.
  const SteadyTime drain_end = SteadyClock::now() + drain_timeout;
  if (app.ch_mgr) app.ch_mgr->Close(drain_timeout);
  RuntimeDrainer drainer(*app.rt->agent);
  DrainActiveRuns(drainer,
                  std::max(Duration::zero(),
                           std::chrono::duration_cast<Duration>(drain_end - SteadyClock::now())),
                  kDrainPollInterval);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kGatewayShutdownTimeout);
  if (auto st = serving.gw->Shutdown(ctx); !st) {
    logger::Error("[KERNEL] shutdown error", "error", st.error());
  }
  cancel();
  if (serving.thread.joinable()) serving.thread.join();
  // Bridge passes the gateway queued (after a stop or a removal) end with it.
  if (app.rt->bridge_worker) app.rt->bridge_worker->Close();
  logger::Info("[KERNEL] talven stopped");
  return OK();
}

}  // namespace

Status StartDaemon(const DaemonOptions& opts, SignalWatcher& signals) {
  AssembleOptions extra;
  auto app = AssembleDaemon(opts, extra);
  if (!app) return Fail(app.error());
  StartDaemonTasks(**app, extra);
  Status st;
  {
    // Stopped (gateway shut down, thread joined, server destroyed) before the
    // graph closes, so no handler outlives the services it uses.
    Serving serving;
    st = ServeDaemon(**app, opts, signals, serving);
    if (st) st = WaitForShutdown(**app, signals, serving, opts.drain_timeout);
  }
  (*app)->Close();
  return st;
}

}  // namespace talven::cmd
