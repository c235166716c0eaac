/*
 * Boots the agent together with its MCP servers and keeps the result in one bundle. bootRuntime
 * goes from memory, model router, skills, kernel, audit and policy to the servers and the usage
 * ledger; only then is the agent built, since it takes its dependencies in one struct at
 * construction. The semantic loop and the tool bridge follow, as both need a finished agent.
 * Memory, skill and policy failures end the boot, while trouble with servers, secrets, the ledger
 * or media is logged. Close stops the users of a store before the store itself.
 */
#include "cmd/talven/runtime_bundle.h"

#include "cmd/talven/views.h"
#include "cmd/talven/wiring.h"
#include "internal/media/client.h"
#include "internal/media/view.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

// Members are tested first, so a partly built bundle can be closed too. The order is binding:
// bridge worker, servers, semantic loop, memory, audit. Errors from closing the two stores are
// dropped.
void RuntimeBundle::Close() {
  // No bridge pass may list a stopped server or touch a closed agent.
  if (BridgeWorker) BridgeWorker->Close();
  if (MCP) MCP->StopAll();
  // The loop before memory: a pass must never reach a closed index.
  if (SemanticLoop) SemanticLoop->Stop();
  if (Memory) (void)Memory->Close();
  if (Audit) (void)Audit->Close();
}

namespace {

// The live retrieval settings: the `memory` section as written, or the
// defaults when absent.
memory::RetrievalConfigSource RetrievalSource(config::Manager* mgr) {
  // Looks the settings up on each call instead of keeping a copy. The manager must therefore
  // outlive the stores and the recall that hold this source.
  return [mgr] { return mgr->Get().RetrievalConfig(); };
}

// Runs before the other steps of the boot, and its failure ends it: recall, extractor and agent
// take their stores from this system.
Status assembleMemorySystem(const Context& ctx, config::Manager& mgr, const std::string& dataDir,
                            RuntimeBundle& b) {
  auto sys = memory::NewSystem(ctx, dataDir, logger::Get());
  if (!sys) return Fail(sys.error().Wrap("init memory"));
  b.Memory = std::move(*sys);
  b.Memory->Episodic->SetRetrievalConfigSource(RetrievalSource(&mgr));
  return OK();
}

// The MCP manager on the registry of the data directory with its catalog
// source, the secret store that resolves the servers' "secret:" references,
// and every server started.
void assembleMCPServers(const Context& ctx, const config::Config& cfg, const std::string& dataDir,
                        const BootOptions& opts, RuntimeBundle& b) {
  // The manager is given a pointer to the policy engine, so that engine has to exist by now.
  b.MCP = mcp::NewManager(logger::Get(), b.Policy.get());
  // A registry that does not load is only logged; catalog, secrets and the start below still run.
  if (auto st = b.MCP->LoadRegistry(dataDir); !st) {
    logger::Warn("MCP registry load failed, no MCP servers configured", "error", st.error());
  }
  mcp::CatalogConfig catalog = mcp::MCPConfig(cfg);
  b.MCP->SetCatalogSource(catalog.catalog_url, catalog.TTL());
  auto store = secrets::Store::New(path::Join(dataDir, "secrets.json"),
                                   secrets::Options{.key_dir = opts.secretKeyDir});
  // Without a store no resolver is set and b.Secrets stays null, yet the servers are still
  // started.
  if (!store) {
    logger::Error("[SECRETS] 密钥库不可用，MCP env 的 secret: 引用将无法解析", "error",
                  store.error());
  } else {
    b.Secrets = std::move(*store);
    // Captures the raw store pointer, so the store must live as long as the manager may call this.
    // Names are looked up at the call, not in advance.
    b.MCP->SetSecretResolver(
        [s = b.Secrets.get()](const std::string& name) { return s->Get(name); });
    logger::Info("[SECRETS] 密钥库已就绪", "path", b.Secrets->Path(), "entries", b.Secrets->Len());
  }
  // Follows the catalog source and the resolver, so a server started here can already have its
  // secret references resolved.
  b.MCP->StartAll(ctx);
}

// The bridge worker and one pass now.
void bridgeMCPTools(const Context& ctx, RuntimeBundle& b) {
  // Provider and registrar stand between the bridge and the manager and agent. The worker's
  // function captures raw pointers to both, which is why the bundle keeps them as members.
  b.MCPProvider = mcpbridge::ProviderOf(b.MCP.get());
  b.ToolRegistrar = mcpbridge::RegistrarOf(b.Agent.get());
  b.BridgeWorker = std::make_unique<mcpbridge::Worker>(
      [r = b.ToolRegistrar.get(), p = b.MCPProvider.get()](const Context& c) {
        return mcpbridge::Bridge(c, r, p);
      });
  // Sends later passes through the same worker as the first one below. It holds a raw pointer, so
  // it must not be called once the worker is gone.
  b.BridgeMCPTools = [w = b.BridgeWorker.get()](const Context& c) { return w->Run(c); };
  auto [tools, st] = b.BridgeMCPTools(ctx);
  // A pass that reports an error may still have registered tools, hence the count in the warning.
  // The boot goes on with what there is.
  if (!st) {
    logger::Warn("[KERNEL] mcp bridge partial", "registered", tools, "error", st.error());
    return;
  }
  logger::Info("[KERNEL] mcp tools bridged to agent", "tools", tools);
}

// Must run before wireAgentRuntime, which passes the ledger to the agent at construction. On
// failure the agent is given a null ledger.
void openUsageLedger(const config::Config& cfg, const std::string& dataDir, RuntimeBundle& b) {
  auto ledger = stats::Ledger::Open(dataDir);
  if (!ledger) {
    logger::Warn("[RUNTIME] usage ledger unavailable", "error", ledger.error());
    return;
  }
  b.UsageStats = std::move(*ledger);
  b.UsageStats->SetDailyBudget(cfg.DailyTokenBudget());
}

// The media generators, from the start-up snapshot (settings changed later
// reach the agent at the next start). Records name model, service and size,
// never a key.
void mediaGenerators(const config::Config& cfg, agent::RuntimeDeps& deps) {
  // An error at this point leaves both generators unset in deps.
  auto [settings, st] = media::MediaConfig(cfg);
  if (!st) {
    logger::Warn("[MEDIA] 媒体生成配置无效，图像/视频工具均不接线", "error", st.error());
    return;
  }
  if (settings.Enabled) {
    // Goes into deps because the agent does not exist yet.
    deps.image_generator = media::NewClient(settings);
    logger::Info("[MEDIA] 图像生成已接线", "model", settings.Model, "base_url", settings.BaseURL,
                 "size", settings.Size);
  }
  // Judged apart from images, so either generator can be present without the other. A bad video
  // section does not take back the image generator.
  auto [video, video_st] = settings.VideoRequirement();
  if (!video_st) {
    logger::Warn("[MEDIA] 视频生成配置无效，generate_video 不接线", "error", video_st.error());
  } else if (video.Enabled) {
    deps.video_generator = media::NewClient(settings);
    logger::Info("[MEDIA] 视频生成已接线", "model", video.Model, "base_url", video.BaseURL, "size",
                 video.Size, "seconds", video.Seconds, "poll_interval_s", video.PollIntervalSeconds,
                 "timeout_s", video.TimeoutSeconds);
  }
  if (!settings.Enabled && !video.Enabled) {
    logger::Info(
        "[MEDIA] 媒体生成未启用（config.json 的 media 节）：generate_image / generate_video "
        "均不暴露");
  }
}

// The agent runtime over every service built before it, then what holds the
// agent: the semantic loop, the extractor and the MCP tool bridge.
void wireAgentRuntime(const Context& ctx, config::Manager& mgr, const config::Config& cfg,
                      const std::string& dataDir, kernel::EventBus* bus, const BootOptions& opts,
                      RuntimeBundle& b) {
  memory::System& mem = *b.Memory;
  // Recall is finished before deps is filled, since the agent takes a pointer to it. The
  // snapshot's normalized settings serve as the start and the source set next supplies the live
  // ones.
  b.Recall = memory::NewRecall(mem.Episodic.get(), mem.Notes.get(), mem.Docs.get(),
                               cfg.RetrievalConfig().normalized());
  b.Recall->SetConfigSource(RetrievalSource(&mgr));
  // No index means recall works without its semantic part.
  if (mem.Index) {
    mem.Index->SetEmbedder(std::make_shared<semanticEmbedder>(b.ModelRouter.get()));
    mem.Index->SetSettings([m = &mgr] { return m->Get().SemanticConfig(); });
    b.Recall->SetSemantic(mem.Index.get());
  }

  // What these pointers refer to must be built by now, because the agent receives them once. A
  // ledger or secret store that failed earlier is passed as null.
  agent::RuntimeDeps deps{.router = b.ModelRouter.get(),
                          .working_memory = mem.Working.get(),
                          .skills = b.Skills.get(),
                          .policy = b.Policy.get(),
                          .episodic = mem.Episodic.get(),
                          .notes = mem.Notes.get(),
                          .docs = mem.Docs.get(),
                          .recall = b.Recall.get(),
                          .usage_ledger = b.UsageStats.get(),
                          .bus = agent::BroadcasterOf(bus),
                          .workspace_root = path::Join(dataDir, "workspace"),
                          .budget = AgentBudget(cfg),
                          .long_term_memory = cfg.LongTermMemoryEnabled(),
                          .compress = AgentCompress(cfg),
                          .requires_audit = AgentRequiresAudit(b.MCP.get(), b.Secrets.get()),
                          .fetch_audit = AgentFetchAudit(b.Audit.get())};
  // Fills in the generators while deps is still here; the next line moves it into the agent.
  mediaGenerators(cfg, deps);
  b.Agent = std::make_unique<agent::Runtime>(std::move(deps));

  // The index is tested a second time because the loop's busy test needs the agent, which exists
  // only from here on. Embedder and settings were set above, before a pass can run.
  if (mem.Index) {
    b.SemanticLoop = startSemanticIndexLoop(ctx, MemoryLoopDeps{&mgr, b.Agent.get()},
                                            mem.Index.get(), opts.semanticTiming);
  }
  b.EpisodicView = memory::NewEpisodicAdapter(mem.Episodic.get());
  // Only built here, not started. It reads episodes through EpisodicView, so the adapter is made
  // first.
  b.Extractor = memory::NewExtractor(
      b.EpisodicView.get(), mem.Notes.get(),
      std::make_shared<extractorModelAdapter>(b.ModelRouter.get()),
      memory::ExtractorOptions{.statePath = path::Join(dataDir, "memory", "extractor_state.json"),
                               .cfg = cfg.ExtractorConfig(),
                               .log = logger::Get()});
  // Comes last: listing tools needs the started servers, and registering them needs the agent.
  bridgeMCPTools(ctx, b);
}

}  // namespace

Result<std::unique_ptr<RuntimeBundle>> bootRuntime(const Context& ctx, config::Manager& cfgMgr,
                                                   const std::string& dataDir,
                                                   const std::string& skillsDir,
                                                   kernel::EventBus* bus, BootOptions opts) {
  // A snapshot for the whole boot. Only the sources that capture the manager see later changes.
  config::Config cfg = cfgMgr.Get();
  auto b = std::make_unique<RuntimeBundle>();
  if (auto st = assembleMemorySystem(ctx, cfgMgr, dataDir, *b); !st) return Fail(st.error());
  b->ModelRouter = model::NewRouter(cfg.Providers());
  auto skills = skill::NewRegistryWithState(skillsDir, path::Join(dataDir, "skills_state.json"));
  if (!skills) {
    return Fail(skills.error().Wrap("init skill registry"));
  }
  b->Skills = std::move(*skills);
  b->Kernel = kernel::New();
  // Opened ahead of the policy engine and the agent, which are both wired to it.
  b->Audit = openAuditStore(dataDir);
  // The default directory replaces an empty option for the policy engine; the secret store gets
  // the option as it was given.
  std::string keyDir = opts.secretKeyDir.empty() ? secrets::DefaultKeyDir() : opts.secretKeyDir;
  auto pol = newPolicyEngine(dataDir, *b->Kernel, bus, b->Audit.get(), keyDir);
  if (!pol) return Fail(pol.error());
  b->Policy = std::move(*pol);
  // Servers and ledger come before the agent, whose dependencies take pointers to the MCP manager,
  // the secret store and the ledger.
  assembleMCPServers(ctx, cfg, dataDir, opts, *b);
  openUsageLedger(cfg, dataDir, *b);
  wireAgentRuntime(ctx, cfgMgr, cfg, dataDir, bus, opts, *b);
  // Runs once the bridge pass is over, so the agent already has the tools it registered. The
  // secret store passed here may be null.
  auditSkillReadiness(b->Skills.get(), b->Agent.get(), b->MCP.get(), b->Secrets.get());
  return b;
}

}  // namespace talven::cmd
