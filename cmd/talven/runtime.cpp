/*
 * Builds the services behind the agent in dependency order and returns them in one bundle.
 * bootRuntime wires most of them from a single configuration snapshot, while retrieval and
 * semantic settings are read through the manager at use, so the manager must outlive the bundle. A
 * failure in memory, the skill registry or the policy engine ends the boot; the secret store,
 * usage ledger and media generators only log theirs. The services refer to one another by raw
 * pointer, which makes the order of the steps binding.
 */
#include "cmd/talven/runtime.h"

#include "cmd/talven/views.h"
#include "cmd/talven/wiring.h"
#include "internal/media/client.h"
#include "internal/media/view.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

// Members are tested first, so a partly built bundle can be closed too. Errors from closing the
// stores are dropped and do not stop the steps after them.
void RuntimeBundle::Close() {
  // The loop first: a pass must never reach a closed index.
  if (SemanticLoop) SemanticLoop->Stop();
  if (Memory) (void)Memory->Close();
  if (Audit) (void)Audit->Close();
}

namespace {

// The live retrieval settings: the `memory` section as written, or the
// defaults when absent.
memory::RetrievalConfigSource RetrievalSource(config::Manager* mgr) {
  // Asks the manager on each call, so changed settings count without a restart. The captured
  // pointer must stay valid for as long as the source is in use.
  return [mgr] { return mgr->Get().RetrievalConfig(); };
}

// A failure here ends the boot, since the agent, the recall and the extractor are all built on
// these stores.
Status assembleMemorySystem(const Context& ctx, config::Manager& mgr, const std::string& dataDir,
                            RuntimeBundle& b) {
  auto sys = memory::NewSystem(ctx, dataDir, logger::Get());
  if (!sys) return Fail(sys.error().Wrap("init memory"));
  b.Memory = std::move(*sys);
  b.Memory->Episodic->SetRetrievalConfigSource(RetrievalSource(&mgr));
  return OK();
}

// The secret store (no MCP manager in this build resolves its references
// yet; the gateway and the skill checks read it).
void openSecretStore(const std::string& dataDir, const BootOptions& opts, RuntimeBundle& b) {
  auto store = secrets::Store::New(path::Join(dataDir, "secrets.json"),
                                   secrets::Options{.key_dir = opts.secretKeyDir});
  // On failure b.Secrets stays null and the boot goes on, so code that reads the store must allow
  // for null.
  if (!store) {
    logger::Error("[SECRETS] 密钥库不可用，MCP env 的 secret: 引用将无法解析", "error",
                  store.error());
    return;
  }
  b.Secrets = std::move(*store);
  logger::Info("[SECRETS] 密钥库已就绪", "path", b.Secrets->Path(), "entries", b.Secrets->Len());
}

// Needs memory, router, skills and policy in the bundle already. The agent is created first
// because the semantic loop started further down asks it whether a run is active.
void wireAgentRuntime(const Context& ctx, config::Manager& mgr, const config::Config& cfg,
                      const std::string& dataDir, kernel::EventBus* bus, const BootOptions& opts,
                      RuntimeBundle& b) {
  memory::System& mem = *b.Memory;
  b.Agent =
      agent::NewRuntime(b.ModelRouter.get(), mem.Working.get(), b.Skills.get(), b.Policy.get());
  b.Agent->SetEpisodic(mem.Episodic.get());
  b.Agent->SetMemoryNotes(mem.Notes.get());
  b.Agent->SetMemoryDocs(mem.Docs.get());

  // Begins with the snapshot's normalized settings; the source set next supplies the live ones.
  b.Recall = memory::NewRecall(mem.Episodic.get(), mem.Notes.get(), mem.Docs.get(),
                               cfg.RetrievalConfig().normalized());
  b.Recall->SetConfigSource(RetrievalSource(&mgr));
  if (mem.Index) {
    // Embedder and settings go in before the loop starts, so its first pass finds them. Without an
    // index there is neither semantic recall nor a loop.
    mem.Index->SetEmbedder(std::make_shared<semanticEmbedder>(b.ModelRouter.get()));
    mem.Index->SetSettings([m = &mgr] { return m->Get().SemanticConfig(); });
    b.Recall->SetSemantic(mem.Index.get());
    b.SemanticLoop = startSemanticIndexLoop(ctx, MemoryLoopDeps{&mgr, b.Agent.get()},
                                            mem.Index.get(), opts.semanticTiming);
  }
  b.Agent->SetMemoryRecall(b.Recall.get());
  b.Agent->SetLongTermMemoryEnabled(cfg.LongTermMemoryEnabled());
  b.Agent->SetWorkspaceRoot(path::Join(dataDir, "workspace"));
  b.Agent->SetBudget(AgentBudget(cfg));
  b.Agent->SetContextCompression(AgentCompress(cfg));
  // The bus is optional; without one the agent's bus is left unset.
  if (bus != nullptr) b.Agent->SetEventBus(bus);

  b.EpisodicView = memory::NewEpisodicAdapter(mem.Episodic.get());
  // Only built here, not started. It works through EpisodicView, which therefore has to exist
  // first, and takes its options from the snapshot.
  b.Extractor = memory::NewExtractor(
      b.EpisodicView.get(), mem.Notes.get(),
      std::make_shared<extractorModelAdapter>(b.ModelRouter.get()),
      memory::ExtractorOptions{.statePath = path::Join(dataDir, "memory", "extractor_state.json"),
                               .cfg = cfg.ExtractorConfig(),
                               .log = logger::Get()});
}

// Must follow wireAgentRuntime, because it hands the ledger to b.Agent. If the ledger cannot be
// opened, the agent runs without one and no daily budget is set.
void openUsageLedger(const config::Config& cfg, const std::string& dataDir, RuntimeBundle& b) {
  auto ledger = stats::Ledger::Open(dataDir);
  if (!ledger) {
    logger::Warn("[RUNTIME] usage ledger unavailable", "error", ledger.error());
    return;
  }
  b.UsageStats = std::move(*ledger);
  b.UsageStats->SetDailyBudget(cfg.DailyTokenBudget());
  b.Agent->SetUsageStats(b.UsageStats.get());
}

// The media generators, from the start-up snapshot (settings changed later
// reach the agent at the next start). Records name model, service and size,
// never a key.
void wireMediaCapabilities(const config::Config& cfg, agent::Runtime& agent) {
  // An error at this point leaves out both generators, not just the image one.
  auto [settings, st] = media::MediaConfig(cfg);
  if (!st) {
    logger::Warn("[MEDIA] 媒体生成配置无效，图像/视频工具均不接线", "error", st.error());
    return;
  }
  if (settings.Enabled) {
    agent.SetMediaImageGenerator(media::NewClient(settings));
    logger::Info("[MEDIA] 图像生成已接线", "model", settings.Model, "base_url", settings.BaseURL,
                 "size", settings.Size);
  }
  // Judged apart from images: video can be wired while image generation is off, and a bad video
  // section leaves an image generator set above in place.
  auto [video, video_st] = settings.VideoRequirement();
  if (!video_st) {
    logger::Warn("[MEDIA] 视频生成配置无效，generate_video 不接线", "error", video_st.error());
  } else if (video.Enabled) {
    agent.SetMediaVideoGenerator(media::NewClient(settings));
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

}  // namespace

Result<std::unique_ptr<RuntimeBundle>> bootRuntime(const Context& ctx, config::Manager& cfgMgr,
                                                   const std::string& dataDir,
                                                   const std::string& skillsDir,
                                                   kernel::EventBus* bus, BootOptions opts) {
  // One copy serves the whole boot, so a change made meanwhile cannot mix old and new values in
  // what is wired from cfg.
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
  // Opened ahead of the policy engine, which is given a pointer to it.
  b->Audit = openAuditStore(dataDir);
  // An empty option is replaced by the default directory for the policy engine; openSecretStore
  // gets the option as it was given.
  std::string keyDir = opts.secretKeyDir.empty() ? secrets::DefaultKeyDir() : opts.secretKeyDir;
  auto pol = newPolicyEngine(dataDir, *b->Kernel, bus, b->Audit.get(), keyDir);
  if (!pol) return Fail(pol.error());
  b->Policy = std::move(*pol);
  openSecretStore(dataDir, opts, *b);
  wireAgentRuntime(ctx, cfgMgr, cfg, dataDir, bus, opts, *b);
  openUsageLedger(cfg, dataDir, *b);
  // The web-fetch tool that reports to MakeFetchAuditHook is not part of this
  // build; nothing is wired for it.
  wireMediaCapabilities(cfg, *b->Agent);
  // Comes last because it takes the skills, the agent and the secret store, the last of which may
  // be null.
  auditSkillReadiness(b->Skills.get(), b->Agent.get(), b->Secrets.get());
  return b;
}

}  // namespace talven::cmd
