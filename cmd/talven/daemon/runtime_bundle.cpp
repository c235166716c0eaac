#include "cmd/talven/daemon/runtime_bundle.h"

#include "cmd/talven/daemon/views.h"
#include "cmd/talven/daemon/wiring.h"
#include "internal/mask/mask.h"
#include "internal/media/client.h"
#include "internal/media/view.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

void RuntimeBundle::Close() {
  // No bridge pass may list a stopped server or touch a closed agent, and
  // no late server start may ask for one.
  if (mcp) mcp->SetReadyHook(nullptr);
  if (bridge_worker) bridge_worker->Close();
  if (mcp) mcp->StopAll();
  // The loop before memory: a pass must never reach a closed index.
  if (semantic_loop) semantic_loop->Stop();
  if (memory) (void)memory->Close();
  if (audit) (void)audit->Close();
}

namespace {

// The live retrieval settings: the `memory` section as written, or the
// defaults when absent.
memory::RetrievalConfigSource RetrievalSource(config::Manager* mgr) {
  return [mgr] { return mgr->Get().RetrievalConfig(); };
}

Status AssembleMemorySystem(const Context& ctx, config::Manager& mgr, const std::string& data_dir,
                            RuntimeBundle& b) {
  // The daemon serves while the stored vectors load.
  auto sys = memory::NewSystem(ctx, data_dir, logger::Get(), {.vectors_in_background = true});
  if (!sys) return Fail(sys.error().Wrap("init memory"));
  b.memory = std::move(*sys);
  b.memory->episodic->SetRetrievalConfigSource(RetrievalSource(&mgr));
  return OK();
}

// The MCP manager on the registry of the data directory with its catalog
// source, the secret store that resolves the servers' "secret:" references,
// and every server started.
void AssembleMCPServers(const Context& ctx, const config::Config& cfg, const std::string& data_dir,
                        const BootOptions& opts, RuntimeBundle& b) {
  b.mcp = mcp::NewManager(logger::Get(), b.policy.get());
  if (auto st = b.mcp->LoadRegistry(data_dir); !st) {
    logger::Warn("MCP registry load failed, no MCP servers configured", "error", st.error());
  }
  mcp::CatalogConfig catalog = mcp::MCPConfig(cfg);
  b.mcp->SetCatalogSource(catalog.catalog_url, catalog.TTL());
  auto store = secrets::Store::New(path::Join(data_dir, "secrets.json"),
                                   secrets::Options{.key_dir = opts.secret_key_dir});
  if (!store) {
    logger::Error("[SECRETS] 密钥库不可用，MCP env 的 secret: 引用将无法解析", "error",
                  store.error());
  } else {
    b.secrets = std::move(*store);
    b.mcp->SetSecretResolver(
        [s = b.secrets.get()](const std::string& name) { return s->Get(name); });
    logger::Info("[SECRETS] 密钥库已就绪", "path", b.secrets->Path(), "entries", b.secrets->Len());
  }
  b.mcp->StartAll(ctx);
}

// The bridge worker and one pass now.
void BridgeMCPTools(const Context& ctx, RuntimeBundle& b) {
  b.mcp_provider = mcpbridge::ProviderOf(b.mcp.get());
  b.tool_registrar = mcpbridge::RegistrarOf(b.agent.get());
  // The names servers claimed stay known from pass to pass, so a name two
  // servers claim stays refused while one of them is stopped.
  b.bridge_worker = std::make_unique<mcpbridge::Worker>(
      [r = b.tool_registrar.get(), p = b.mcp_provider.get(),
       claims = std::make_shared<mcpbridge::Claims>()](const Context& c) {
        return mcpbridge::Bridge(c, r, p, claims.get());
      });
  b.bridge_mcp_tools = [w = b.bridge_worker.get()](const Context& c) { return w->Run(c); };
  // A server that came up after the start stopped waiting joins the tools.
  b.mcp->SetReadyHook([w = b.bridge_worker.get()](const std::string& name) {
    logger::Info("[KERNEL] MCP server 晚到就绪，桥接其工具", "name", name);
    w->Post(std::chrono::seconds(45), nullptr);
  });
  auto [tools, st] = b.bridge_mcp_tools(ctx);
  if (!st) {
    logger::Warn("[KERNEL] mcp bridge partial", "registered", tools, "error", st.error());
    return;
  }
  logger::Info("[KERNEL] mcp tools bridged to agent", "tools", tools);
}

void OpenUsageLedger(const config::Config& cfg, const std::string& data_dir, RuntimeBundle& b) {
  auto ledger = stats::Ledger::Open(data_dir);
  if (!ledger) {
    logger::Warn("[RUNTIME] usage ledger unavailable", "error", ledger.error());
    return;
  }
  b.usage_stats = std::move(*ledger);
  b.usage_stats->SetDailyBudget(cfg.DailyTokenBudget());
}

// The media generators, from the start-up snapshot (settings changed later
// reach the agent at the next start). Records name model, service and size,
// never a key.
void MediaGenerators(const config::Config& cfg, agent::RuntimeDeps& deps) {
  auto [settings, st] = media::MediaConfig(cfg);
  if (!st) {
    logger::Warn("[MEDIA] 媒体生成配置无效，图像/视频工具均不接线", "error", st.error());
    return;
  }
  if (settings.enabled) {
    deps.image_generator = media::NewClient(settings);
    logger::Info("[MEDIA] 图像生成已接线", "model", settings.model, "base_url",
                 mask::URL(settings.base_url), "size", settings.size);
  }
  auto [video, video_st] = settings.VideoRequirement();
  if (!video_st) {
    logger::Warn("[MEDIA] 视频生成配置无效，generate_video 不接线", "error", video_st.error());
  } else if (video.enabled) {
    deps.video_generator = media::NewClient(settings);
    logger::Info("[MEDIA] 视频生成已接线", "model", video.model, "base_url",
                 mask::URL(video.base_url), "size", video.size, "seconds", video.seconds,
                 "poll_interval_s", video.poll_interval_seconds, "timeout_s",
                 video.timeout_seconds);
  }
  if (!settings.enabled && !video.enabled) {
    logger::Info(
        "[MEDIA] 媒体生成未启用（config.json 的 media 节）：generate_image / generate_video "
        "均不暴露");
  }
}

// The agent runtime over every service built before it, then what holds the
// agent: the semantic loop, the extractor and the MCP tool bridge.
void WireAgentRuntime(const Context& ctx, config::Manager& mgr, const config::Config& cfg,
                      const std::string& data_dir, kernel::EventBus* bus, const BootOptions& opts,
                      RuntimeBundle& b) {
  memory::System& mem = *b.memory;
  b.recall = memory::NewRecall(mem.episodic.get(), mem.notes.get(), mem.docs.get(),
                               cfg.RetrievalConfig().normalized());
  b.recall->SetConfigSource(RetrievalSource(&mgr));
  if (mem.index) {
    mem.index->SetEmbedder(std::make_shared<SemanticEmbedder>(b.model_router.get()));
    mem.index->SetSettings([m = &mgr] { return m->Get().SemanticConfig(); });
    b.recall->SetSemantic(mem.index.get());
  }

  agent::RuntimeDeps deps{.router = b.model_router.get(),
                          .working_memory = mem.working.get(),
                          .skills = b.skills.get(),
                          .policy = b.policy.get(),
                          .episodic = mem.episodic.get(),
                          .notes = mem.notes.get(),
                          .docs = mem.docs.get(),
                          .recall = b.recall.get(),
                          .usage_ledger = b.usage_stats.get(),
                          .bus = agent::BroadcasterOf(bus),
                          .workspace_root = path::Join(data_dir, "workspace"),
                          .budget = AgentBudget(cfg),
                          .long_term_memory = cfg.LongTermMemoryEnabled(),
                          .compress = AgentCompress(cfg),
                          .requires_audit = AgentRequiresAudit(b.mcp.get(), b.secrets.get()),
                          .fetch_audit = AgentFetchAudit(b.audit.get())};
  MediaGenerators(cfg, deps);
  b.agent = std::make_unique<agent::Runtime>(std::move(deps));

  if (mem.index) {
    b.semantic_loop = StartSemanticIndexLoop(ctx, MemoryLoopDeps{&mgr, b.agent.get()},
                                             mem.index.get(), opts.semantic_timing);
  }
  b.episodic_view = memory::NewEpisodicAdapter(mem.episodic.get());
  b.extractor = memory::NewExtractor(
      b.episodic_view.get(), mem.notes.get(),
      std::make_shared<ExtractorModelAdapter>(b.model_router.get()),
      memory::ExtractorOptions{.state_path = path::Join(data_dir, "memory", "extractor_state.json"),
                               .cfg = cfg.ExtractorConfig(),
                               .log = logger::Get()});
  BridgeMCPTools(ctx, b);
}

}  // namespace

Result<std::unique_ptr<RuntimeBundle>> BootRuntime(const Context& ctx, config::Manager& cfg_mgr,
                                                   const std::string& data_dir,
                                                   const std::string& skills_dir,
                                                   kernel::EventBus* bus, BootOptions opts) {
  config::Config cfg = cfg_mgr.Get();
  auto b = std::make_unique<RuntimeBundle>();
  if (auto st = AssembleMemorySystem(ctx, cfg_mgr, data_dir, *b); !st) return Fail(st.error());
  b->model_router = model::NewRouter(cfg.Providers());
  auto skills = skill::NewRegistryWithState(skills_dir, path::Join(data_dir, "skills_state.json"));
  if (!skills) {
    return Fail(skills.error().Wrap("init skill registry"));
  }
  b->skills = std::move(*skills);
  b->kernel = kernel::New();
  b->audit = OpenAuditStore(data_dir);
  std::string key_dir =
      opts.secret_key_dir.empty() ? secrets::DefaultKeyDir() : opts.secret_key_dir;
  auto pol = NewPolicyEngine(data_dir, *b->kernel, bus, b->audit.get(), key_dir);
  if (!pol) return Fail(pol.error());
  b->policy = std::move(*pol);
  AssembleMCPServers(ctx, cfg, data_dir, opts, *b);
  OpenUsageLedger(cfg, data_dir, *b);
  WireAgentRuntime(ctx, cfg_mgr, cfg, data_dir, bus, opts, *b);
  AuditSkillReadiness(b->skills.get(), b->agent.get(), b->mcp.get(), b->secrets.get());
  return b;
}

}  // namespace talven::cmd
