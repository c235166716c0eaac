// assembleDaemon and DaemonApp::close: the daemon's object graph in its fixed
// order.
#include "cmd/talven/daemon.h"

#include "cmd/talven/evolution_wiring.h"
#include "cmd/talven/keys.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

void DaemonApp::close() {
  if (chMgr) chMgr->Close();
  // Every background task ends (joined) before a store it reads closes.
  for (auto& t : tasks) {
    if (t) t->Stop();
  }
  if (authenticator) authenticator->StopJanitor();
  // Both use the policy engine of the bundle.
  if (arb) arb->Close();
  if (pluginRT) (void)pluginRT->Close();
  if (rt) rt->Close();
  if (cancel) cancel();
}

namespace {

void warnIfAuthOpenMode(const auth::Authenticator& a) {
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

Status setupAuthentication(DaemonApp& app) {
  if (!app.cfg.Auth.IsEnabled()) {
    logger::Warn(
        "[KERNEL] authentication DISABLED via config (auth.enabled=false) — all protected "
        "endpoints are exposed; do NOT use in production");
    return OK();
  }
  auto keys = loadOrCreateAuthKeys(app.dataDir);
  if (!keys) return Fail(keys.error().Wrap("init auth keys"));
  auto a = auth::Authenticator::New(auth::Config{.ServerSignKeyHex = keys->sign_key_hex,
                                                 .ServerVerifyKeyHex = keys->verify_key_hex});
  if (!a) return Fail(a.error().Wrap("init authenticator"));
  app.authenticator = std::move(*a);
  for (const std::string& key : app.cfg.Auth.KnownDevices) {
    if (auto st = app.authenticator->RegisterDevice(key); !st) {
      logger::Warn("[KERNEL] invalid known device key ignored", "error", st.error());
    }
  }
  warnIfAuthOpenMode(*app.authenticator);
  app.authenticator->StartJanitor(authJanitorInterval);
  logger::Info("[KERNEL] challenge-response authentication enabled");
  return OK();
}

Status initNetworkDomain(DaemonApp& app) {
  auto id = loadOrCreateNodeIdentity(app.dataDir);
  if (!id) return Fail(id.error().Wrap("init network domain"));
  app.nodeIdentity = std::move(*id);
  app.trustStore = network::NewTrustStore();
  return OK();
}

// Steps 2 to the end of the assembly; the caller closes the graph on failure.
Status assembleSteps(DaemonApp& app, const DaemonOptions& opts, const AssembleOptions& extra) {
  if (auto st = os::MkdirAll(app.dataDir, 0755); !st) {
    return Fail(st.error().Wrap("create data dir"));
  }
  auto mgr = config::Manager::New(app.dataDir);
  if (!mgr) return Fail(mgr.error().Wrap("init config"));
  app.cfgMgr = std::move(*mgr);
  app.cfg = app.cfgMgr->Get();
  if (opts.port > 0) app.cfg.Server.Port = opts.port;

  app.bus = std::make_unique<kernel::EventBus>(1000);
  logger::Info("[KERNEL] event bus initialized");

  auto ws = workspace::Store::New(path::Join(app.dataDir, "workspace"));
  if (!ws) return Fail(ws.error().Wrap("init workspace"));
  app.wsStore = std::move(*ws);

  auto rt =
      bootRuntime(app.ctx, *app.cfgMgr, app.dataDir, opts.skillsDir, app.bus.get(), extra.boot);
  if (!rt) return Fail(rt.error());
  app.rt = std::move(*rt);
  wireEvolution(app);
  logger::Info("[KERNEL] MCP process manager ready", "servers", app.rt->MCP->HealthCount());
  assembleAutomation(app, opts.pluginsDir);

  if (auto st = setupAuthentication(app); !st) return st;
  if (auto st = initNetworkDomain(app); !st) return st;
  app.chRunner = std::make_unique<agentChannelRunner>(*app.rt->Agent);
  app.chMgr = newChannelManager(app.cfg, app.chRunner.get(), logger::Get());
  return OK();
}

}  // namespace

Result<std::unique_ptr<DaemonApp>> assembleDaemon(const DaemonOptions& opts,
                                                  AssembleOptions extra) {
  auto app = std::make_unique<DaemonApp>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  app->ctx = ctx;
  app->cancel = cancel;
  app->dataDir = opts.dataDir;
  if (auto st = assembleSteps(*app, opts, extra); !st) {
    app->close();
    return Fail(st.error());
  }
  return app;
}

void startDaemonTasks(DaemonApp& app, const AssembleOptions& extra) {
  if (auto t = startEvolutionAutoCycle(app.ctx, app.cfg.Evolution, app.evoEngine.get())) {
    app.tasks.push_back(std::move(t));
  }
  if (auto t = startCronScheduler(app.ctx, app.cfg, app.dataDir, *app.rt->Agent)) {
    app.tasks.push_back(std::move(t));
  }
  if (auto t = startMemoryExtractorScheduler(app.ctx,
                                             MemoryLoopDeps{app.cfgMgr.get(), app.rt->Agent.get()},
                                             app.rt->Extractor.get(), extra.extractorTiming)) {
    app.tasks.push_back(std::move(t));
  }
}

gateway::Config GatewayConfig(DaemonApp& app) {
  RuntimeBundle& rt = *app.rt;
  gateway::Config c;
  c.Addr = app.cfg.Server.ListenAddr();
  c.AgentRT = rt.Agent.get();
  c.ModelRouter = rt.ModelRouter.get();
  c.SkillReg = rt.Skills.get();
  c.Kernel = rt.Kernel.get();
  c.Evolution = app.evoEngine.get();
  c.MemorySys = rt.Memory.get();
  c.Extractor = rt.Extractor.get();
  c.EventBus = app.bus.get();
  c.Authenticator = app.authenticator.get();
  c.AuthDisabled = app.authenticator == nullptr;
  c.ConfigMgr = app.cfgMgr.get();
  c.Secrets = rt.Secrets.get();
  std::string market(text::TrimSpace(app.cfg.Market.BaseURL));
  while (market.ends_with("/")) market.pop_back();
  c.MarketURL = market;
  c.Workspace = app.wsStore.get();
  c.AuditStore = rt.Audit.get();
  c.UsageStats = rt.UsageStats.get();
  c.Policy = rt.Policy.get();
  c.NodeIdentity = app.nodeIdentity.get();
  c.TrustStore = app.trustStore.get();
  c.MCPMgr = rt.MCP.get();
  c.Channels = app.chMgr.get();
  c.BridgeMCPTools = rt.BridgeMCPTools;
  if (mcpbridge::Worker* w = rt.BridgeWorker.get()) {
    // On the bundle's one bridge worker, which Close cancels and joins.
    c.QueueBridgeMCPTools = [w](Duration d, std::function<void(mcpbridge::Outcome)> done) {
      w->Post(d, std::move(done));
    };
  }
  c.PluginRT = app.pluginRT.get();
  c.StrategyIP = app.strategyIP.get();
  c.Arbitrator = app.arb.get();
  c.MarketVerifyKeyHex = app.cfg.Market.VerifyKeyHex;
  return c;
}

}  // namespace talven::cmd
