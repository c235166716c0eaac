// AssembleDaemon and DaemonApp::Close: the daemon's object graph in its fixed
// order.
#include "cmd/talven/daemon/daemon.h"

#include "cmd/talven/daemon/evolution_wiring.h"
#include "cmd/talven/daemon/keys.h"
#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

// The null checks let this close a graph that AssembleSteps left half built. It also runs twice on
// one graph: AssembleDaemon (on failure) and StartDaemon call it, and the destructor calls it
// again, so each step here has to accept a repeat.
void DaemonApp::Close() {
  // Channel messages run on the agent held by rt, so their workers end while rt is still open.
  // After a stop signal WaitForShutdown has already closed the manager, with the drain time as its
  // bound.
  if (ch_mgr) ch_mgr->Close();
  // Every background task ends (joined) before a store it reads closes.
  for (auto& t : tasks) {
    if (t) t->Stop();
  }
  if (authenticator) authenticator->StopJanitor();
  // Both use the policy engine of the bundle.
  if (arb) arb->Close();
  if (plugin_rt) (void)plugin_rt->Close();
  if (rt) rt->Close();
  if (cancel) cancel();
}

namespace {

// Reads the count from the authenticator, not the config, so it must run after the registration
// loop; before it, a configured whitelist would be reported as open mode.
void WarnIfAuthOpenMode(const auth::Authenticator& a) {
  int n = a.RegisteredDeviceCount();
  if (n <= 0) {
    logger::Warn(
        "[KERNEL] auth open mode: empty device whitelist — any client with a self-generated key "
        "can obtain a session",
        "enforce_with", "auth.known_devices");
    return;
  }
  logger::Info("[KERNEL] device whitelist enforced", "known_devices", n);
}

// With authentication switched off this succeeds and leaves app.authenticator null, which
// GatewayConfig passes on as auth_disabled. Otherwise any failure ends the start.
Status SetupAuthentication(DaemonApp& app) {
  if (!app.cfg.auth.IsEnabled()) {
    logger::Warn(
        "[KERNEL] authentication DISABLED via config (auth.enabled=false) — all protected "
        "endpoints are exposed; do NOT use in production");
    return OK();
  }
  auto keys = LoadOrCreateAuthKeys(app.data_dir);
  if (!keys) return Fail(keys.error().Wrap("init auth keys"));
  auto a = auth::Authenticator::New(auth::Config{.server_sign_key_hex = keys->sign_key_hex,
                                                 .server_verify_key_hex = keys->verify_key_hex});
  if (!a) return Fail(a.error().Wrap("init authenticator"));
  // Stored before the devices are registered, so a refused device leaves it to the caller's Close,
  // which then calls StopJanitor on a janitor that was not started.
  app.authenticator = std::move(*a);
  // The decoder refuses a list with an unusable key; were one to get here,
  // skipping it could leave the list empty, which means open sign-in.
  const std::vector<std::string>& devices = app.cfg.auth.known_devices;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (auto st = app.authenticator->RegisterDevice(devices[i]); !st) {
      // The index counts from 0: a bad third entry is reported as auth.known_devices[2], after the
      // path of the config file.
      return Fail(Wrapf(st.error(), "{}: auth.known_devices[{}]: {}", app.cfg_mgr->path(), i,
                        st.error().message()));
    }
  }
  WarnIfAuthOpenMode(*app.authenticator);
  app.authenticator->StartJanitor(kAuthJanitorInterval);
  logger::Info("[KERNEL] challenge-response authentication enabled");
  return OK();
}

// The node identity is loaded from the data folder or made and saved there, so it stays the same
// across restarts; the trust store is created anew on each start.
Status InitNetworkDomain(DaemonApp& app) {
  auto id = LoadOrCreateNodeIdentity(app.data_dir);
  if (!id) return Fail(id.error().Wrap("init network domain"));
  app.node_identity = std::move(*id);
  app.trust_store = network::NewTrustStore();
  return OK();
}

// Steps 2 to the end of the assembly; the caller closes the graph on failure.
Status AssembleSteps(DaemonApp& app, const DaemonOptions& opts, const AssembleOptions& extra) {
  if (auto st = fsutil::MakeDataDir(app.data_dir); !st) {
    return Fail(st.error().Wrap("create data dir"));
  }
  // The number of places comes from the open-file limit and the WebSocket maximum. It has to exist
  // before the channel manager, the cron task and the gateway config, which all take its raw
  // pointer.
  app.turns = std::make_unique<Admission>(
      gateway::PlanDescriptors(gateway::OpenFileLimit(), static_cast<int>(opts.max_websockets))
          .turns);
  auto mgr = config::Manager::New(app.data_dir);
  if (!mgr) return Fail(mgr.error().Wrap("init config"));
  app.cfg_mgr = std::move(*mgr);
  app.cfg = app.cfg_mgr->Get();
  // Changes only the graph's own copy: cfg_mgr still holds the configured port. ListenAddr in
  // GatewayConfig reads this copy, so the option wins there; 0 or less keeps the configured port.
  if (opts.port > 0) app.cfg.server.port = opts.port;

  app.bus = std::make_unique<kernel::EventBus>(1000);
  logger::Info("[KERNEL] event bus initialized");

  auto ws = workspace::Store::New(path::Join(app.data_dir, "workspace"));
  if (!ws) return Fail(ws.error().Wrap("init workspace"));
  app.ws_store = std::move(*ws);

  // The bundle receives the root context, the config manager and the bus as references or raw
  // pointers, so all three are set up before this call.
  auto rt =
      BootRuntime(app.ctx, *app.cfg_mgr, app.data_dir, opts.skills_dir, app.bus.get(), extra.boot);
  if (!rt) return Fail(rt.error());
  app.rt = std::move(*rt);
  // Needs app.rt and fills app.reflector and app.evo_engine. It returns no status: a failed deploy
  // recovery is logged and the start goes on.
  WireEvolution(app);
  logger::Info("[KERNEL] MCP process manager ready", "servers", app.rt->mcp->HealthCount());
  AssembleAutomation(app, opts.plugins_dir);

  if (auto st = SetupAuthentication(app); !st) return st;
  if (auto st = InitNetworkDomain(app); !st) return st;
  // The manager takes raw pointers to the runner and to turns. DaemonApp declares it after both,
  // so it is destroyed before them.
  app.ch_runner = std::make_unique<AgentChannelRunner>(*app.rt->agent);
  app.ch_mgr =
      NewChannelManager(app.cfg, app.data_dir, app.ch_runner.get(), app.turns.get(), logger::Get());
  return OK();
}

}  // namespace

Result<std::unique_ptr<DaemonApp>> AssembleDaemon(const DaemonOptions& opts,
                                                  AssembleOptions extra) {
  auto app = std::make_unique<DaemonApp>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is set before AssembleSteps, which hands it to BootRuntime, and the cancel
  // function is stored so that Close can end it even after a failed start.
  app->ctx = ctx;
  app->cancel = cancel;
  app->data_dir = opts.data_dir;
  if (auto st = AssembleSteps(*app, opts, extra); !st) {
    app->Close();
    return Fail(st.error());
  }
  return app;
}

// A starter that returns null, such as the evolution cycle when it is switched off, adds nothing.
// What is pushed onto app.tasks is stopped by Close in the order of starting.
void StartDaemonTasks(DaemonApp& app, const AssembleOptions& extra) {
  if (auto t = StartEvolutionAutoCycle(app.ctx, app.cfg.evolution, app.evo_engine.get())) {
    app.tasks.push_back(std::move(t));
  }
  if (auto t =
          StartCronScheduler(app.ctx, app.cfg, app.data_dir, *app.rt->agent, app.turns.get())) {
    app.tasks.push_back(std::move(t));
  }
  if (auto t = StartMemoryExtractorScheduler(app.ctx,
                                             MemoryLoopDeps{app.cfg_mgr.get(), app.rt->agent.get()},
                                             app.rt->extractor.get(), extra.extractor_timing)) {
    app.tasks.push_back(std::move(t));
  }
}

// Apart from a few copied values, the record borrows raw pointers from the graph, so the gateway
// built from it must be destroyed before the graph closes; StartDaemon does this with its inner
// scope. app.rt must not be null.
gateway::Config GatewayConfig(DaemonApp& app, const DaemonOptions& opts) {
  RuntimeBundle& rt = *app.rt;
  gateway::Config c;
  c.addr = app.cfg.server.ListenAddr();
  c.max_websockets = static_cast<int>(opts.max_websockets);
  c.turns = app.turns.get();
  c.agent_rt = rt.agent.get();
  c.model_router = rt.model_router.get();
  c.skill_reg = rt.skills.get();
  c.kernel = rt.kernel.get();
  c.evolution = app.evo_engine.get();
  c.memory_sys = rt.memory.get();
  c.extractor = rt.extractor.get();
  c.event_bus = app.bus.get();
  c.authenticator = app.authenticator.get();
  c.auth_disabled = app.authenticator == nullptr;
  c.config_mgr = app.cfg_mgr.get();
  c.secrets = rt.secrets.get();
  // Spaces around the address and all slashes at its end are dropped, so a base ending in "/api//"
  // ends in "/api" and a path can be appended with one slash.
  std::string market(text::TrimSpace(app.cfg.market.base_url));
  while (market.ends_with("/")) market.pop_back();
  c.market_url = market;
  c.workspace = app.ws_store.get();
  c.audit_store = rt.audit.get();
  c.usage_stats = rt.usage_stats.get();
  c.policy = rt.policy.get();
  c.node_identity = app.node_identity.get();
  c.trust_store = app.trust_store.get();
  c.mcp_mgr = rt.mcp.get();
  c.channels = app.ch_mgr.get();
  c.bridge_mcp_tools = rt.bridge_mcp_tools;
  // Without a worker the callback stays empty. With one, it holds the bare worker pointer, so it
  // must not be called once the bundle is gone.
  if (mcpbridge::Worker* w = rt.bridge_worker.get()) {
    // On the bundle's one bridge worker, which Close cancels and joins.
    c.queue_bridge_mcp_tools = [w](Duration d, std::function<void(mcpbridge::Outcome)> done) {
      w->Post(d, std::move(done));
    };
  }
  c.plugin_rt = app.plugin_rt.get();
  c.strategy_ip = app.strategy_ip.get();
  c.arbitrator = app.arb.get();
  c.market_verify_key_hex = app.cfg.market.verify_key_hex;
  return c;
}

}  // namespace talven::cmd
