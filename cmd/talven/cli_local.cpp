/*
 * Carries out the terminal client's operations in its own process, directly on the runtime bundle
 * that BootLocal creates. Chat runs the agent and hands its events to EventRenderer, which prints
 * trace lines itself and passes answer text and usage to the sink. The listing operations read the
 * runtime's parts and return finished text, while Memory returns values for the caller to render.
 * The model override set by SetModel lives in the backend and is read by Chat, Models and
 * SystemStatus.
 */
#include "cmd/talven/cli_local.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/talven/cli_text.h"
#include "internal/agent/run.h"
#include "internal/mask/mask.h"
#include "internal/mcp/catalog.h"
#include "internal/mcp/manager.h"
#include "internal/memory/doc_store.h"
#include "internal/memory/preferences.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::cmd {

namespace {

void print(std::string_view s) {
  // Written by length, so the view needs no terminating zero. The flush makes text without a line
  // break appear at once.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The listings end each row with a line break; this drops the last one, so the caller decides how
// the text ends.
std::string trimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Prints the events of one local run; answer text goes through the sink.
class EventRenderer {
 public:
  explicit EventRenderer(ChatSink& sink, agent::Runtime* rt) : sink_(sink), rt_(rt) {}

  void operator()(const agent::StreamEvent& ev) {
    const std::string& k = ev.Kind;
    if (k == agent::kEventRun) {
      if (sink_.Run != nullptr && !ev.RunID.empty()) {
        // The function may run on the Ctrl+C thread, so it holds its own copy of the id and the
        // runtime pointer, not a reference to this renderer or the event. If a stop was asked for
        // earlier, Set carries it out now.
        sink_.Run->Set([rt = rt_, id = ev.RunID] { return rt->StopRun(id); });
      }
    } else if (k == agent::kEventPlan) {
      std::string out = fmt::format("· [plan] 目标：{}\n", ev.Content);
      for (const agent::StepPlanItem& s : ev.Steps) {
        // A tool takes precedence over a skill, and a step with neither goes to the model: a step
        // naming both shows only tool:name.
        std::string target = !s.Tool.empty()    ? "tool:" + s.Tool
                             : !s.Skill.empty() ? "skill:" + s.Skill
                                                : std::string("llm");
        out += fmt::format("    {}. {} → {}\n", s.ID, s.Description, target);
      }
      line(out);
    } else if (k == agent::kEventPhase) {
      line(fmt::format("· [{}] {}\n", ev.Phase, ev.Content));
    } else if (k == agent::kEventContent) {
      if (sink_.OnDelta) sink_.OnDelta(ev.Content);
      // Answer text may end in mid-line, so the flag tells the next trace line to start on a fresh
      // one.
      text_last_ = true;
    } else if (k == agent::kEventToolCall) {
      line(fmt::format("· 调用 {}({})\n", ev.Tool, FormatArgs(ev.Args)));
    } else if (k == agent::kEventToolResult) {
      line(fmt::format("· 返回 {} → {}\n", ev.Tool, OneLine(ev.Result, 200)));
    } else if (k == agent::kEventCompressed && ev.Compress) {
      // The payload is tested along with the kind, so a compression event without figures matches
      // no branch and prints nothing. Usage events are handled likewise.
      line(fmt::format("· [上下文] 已折叠 {} 条早前消息为摘要（≈{} → {} token）\n",
                       ev.Compress->FoldedMessages, ev.Compress->BeforeTokens,
                       ev.Compress->AfterTokens));
    } else if (k == agent::kEventError) {
      line(fmt::format("· ⚠️ {}\n", ev.Error));
    } else if (k == agent::kEventUsage && ev.Usage) {
      if (sink_.OnUsage) {
        const agent::UsageStat& u = *ev.Usage;
        // Filled by position: the order must stay that of CliUsage's fields, since its counts
        // share one type and a swap would still compile.
        sink_.OnUsage(CliUsage{u.PromptTokens, u.CompletionTokens, u.TotalTokens, u.CacheHitTokens,
                               u.Calls, ev.Model});
      }
    }
  }
  bool textLast() const { return text_last_; }

 private:
  void line(const std::string& s) {
    print(text_last_ ? "\n" + s : s);
    text_last_ = false;
  }
  ChatSink& sink_;
  agent::Runtime* rt_;
  // True while the last thing shown was answer text. line() reads it to put a line break first and
  // then clears it; Chat reads it after the run to close the line.
  bool text_last_ = false;
};

}  // namespace

void LocalBackend::Close() {
  if (rt_) rt_->Close();
}

// Runs one turn and sorts its ending into the outcome: neither field set for a normal end, stopped
// for a stop error, err for the rest. A missing runtime or agent is reported through err before
// anything runs.
ChatOutcome LocalBackend::Chat(const Context& ctx, std::string_view message, ChatSink& sink) {
  ChatOutcome out;
  if (!rt_ || !rt_->Agent) {
    out.err = Error::New("agent not initialized");
    return out;
  }
  // Without an override the caller's context is used unchanged, which leaves the choice of model
  // to the runtime.
  Context c = model_.empty() ? ctx : agent::WithModel(ctx, model_);
  c = agent::WithRunID(c, agent::NewRunID());
  EventRenderer render(sink, rt_->Agent.get());
  // The callback holds render by reference, so every event has to be delivered before this call
  // returns.
  agent::RunOutput run = rt_->Agent->RunStreamWithParts(
      c, message, {}, [&render](const agent::StreamEvent& ev) { render(ev); });
  if (render.textLast()) print("\n");
  // Taken before the outcome is examined, so a stopped or failed run still hands over the text it
  // returned.
  out.answer = run.Answer;
  if (!run.Outcome) {
    if (auto stop = agent::AsStopError(run.Outcome.error())) {
      out.stopped = StoppedError{stop->Message(), stop->Reason};
    } else {
      out.err = run.Outcome.error();
    }
  }
  return out;
}

std::string LocalBackend::Label() const {
  // The runtime and its parts are each tested, as any of them may be absent; an absent part counts
  // as 0.
  size_t skills = rt_ && rt_->Skills ? rt_->Skills->ListInfo().size() : 0;
  int running = rt_ && rt_->MCP ? rt_->MCP->HealthCount() : 0;
  return fmt::format("本地模式（data={}，技能 {}，MCP server {}）", dataDir_, skills, running);
}

Result<std::string> LocalBackend::SystemStatus(const Context&) {
  std::string model = "(未配置)";
  // A session override hides the configured default. Otherwise the first provider marked as
  // default is shown, and with none marked the text stays at not configured.
  if (!model_.empty()) {
    model = model_ + "（会话覆盖）";
  } else {
    for (const model::ProviderConfig& p : cfg_.Providers()) {
      if (p.is_default) {
        model = p.name + " / " + p.model;
        break;
      }
    }
  }
  size_t skills = rt_->Skills ? rt_->Skills->ListInfo().size() : 0;
  int64_t episodes = rt_->Memory && rt_->Memory->Episodic ? rt_->Memory->Episodic->Count() : 0;
  size_t mcpTotal = rt_->MCP ? rt_->MCP->ListServers().size() : 0;
  int mcpRunning = rt_->MCP ? rt_->MCP->HealthCount() : 0;
  std::vector<std::string> lines{
      "模式        本地（无 daemon）",
      "数据目录    " + dataDir_,
      "默认模型    " + model,
      fmt::format("技能        {}", skills),
      fmt::format("MCP server  {}（健康 {}）", mcpTotal, mcpRunning),
      fmt::format("情节记忆    {} 条", episodes),
  };
  return text::Join(lines, "\n");
}

Result<std::string> LocalBackend::Skills(const Context&) {
  std::vector<skill::Info> list =
      rt_->Skills ? rt_->Skills->ListInfo() : std::vector<skill::Info>{};
  if (list.empty()) return std::string("（无技能）");
  // Sorted by name so that the listing does not depend on the order ListInfo returns.
  std::sort(list.begin(), list.end(),
            [](const skill::Info& a, const skill::Info& b) { return a.meta.name < b.meta.name; });
  std::string out;
  for (const skill::Info& s : list) {
    out += fmt::format("- {} (v{}) [{}] {}\n", s.meta.name, s.meta.version,
                       s.enabled ? "启用" : "禁用", s.meta.description);
  }
  return trimNewlines(out);
}

Result<std::string> LocalBackend::Models(const Context&) {
  std::vector<model::ProviderConfig> list = cfg_.Providers();
  if (list.empty()) return std::string("（未配置模型）");
  std::string out;
  for (const model::ProviderConfig& p : list) {
    // The override mark wins over the default mark. With default a and override b, a shows * and b
    // shows >; after SetModel(b) is cleared only the * is left.
    std::string mark = !model_.empty() && p.name == model_ ? ">" : p.is_default ? "*" : " ";
    out += fmt::format("{} {} {} {} key={}\n", mark, Pad(p.name, 16), Pad(p.provider, 12),
                       Pad(p.model, 28), mask::Key(text::TrimSpace(p.api_key)));
  }
  return trimNewlines(out);
}

// Sets the override for later turns. A blank name clears it, and a name is accepted only if the
// model router lists it exactly after trimming; on failure the previous override stays in force.
Status LocalBackend::SetModel(const Context&, std::string_view name) {
  std::string n(text::TrimSpace(name));
  if (n.empty()) {
    model_.clear();
    return OK();
  }
  std::vector<std::string> names;
  if (rt_->ModelRouter) {
    for (const model::ProviderConfig& p : rt_->ModelRouter->ListProviders())
      names.push_back(p.name);
  }
  // Tested apart from an unknown name, because the message below would otherwise offer an empty
  // list of choices.
  if (names.empty()) return Fail("未配置任何模型（data/config.json 的 models 为空）");
  if (std::find(names.begin(), names.end(), n) == names.end()) {
    return Fail(fmt::format("模型 {} 不存在；可用：{}", text::Quote(n), text::Join(names, ", ")));
  }
  model_ = n;
  return OK();
}

Result<std::string> LocalBackend::Tools(const Context&) {
  std::string list = rt_->Agent ? rt_->Agent->ToolDescriptions() : "";
  return trimNewlines("Agent 可见工具（与模型提示词同源，含 MCP 桥接）：\n" + list);
}

namespace {

CatalogView localCatalogView(const mcp::CatalogResult& r) {
  CatalogView v;
  v.Source = r.source;
  v.Problem = r.problem;
  // The zero time means that no fetch time is known; the field then stays unset instead of
  // carrying a meaningless date.
  if (r.fetched_at != kZeroTime) v.FetchedAt = r.fetched_at;
  for (const mcp::CatalogEntry& e : r.entries) {
    // Filled by position in the order of CatalogEntryView: name, description and command are all
    // strings, so a swap would compile unnoticed.
    v.Entries.push_back(
        CatalogEntryView{e.name, e.description, e.command, e.args, e.env, e.work_dir});
  }
  for (const mcp::CatalogRejectedEntry& x : r.rejected) v.Rejected.emplace_back(x.name, x.reason);
  return v;
}

}  // namespace

Result<std::string> LocalBackend::MCP(const Context&) {
  std::vector<mcp::ServerStatus> list =
      rt_->MCP ? rt_->MCP->ListServers() : std::vector<mcp::ServerStatus>{};
  std::vector<mcp::RejectedEntry> rejected =
      rt_->MCP ? rt_->MCP->Rejected() : std::vector<mcp::RejectedEntry>{};
  // Rejected entries alone are enough to produce a listing, so the user sees why a configured
  // server is missing.
  if (list.empty() && rejected.empty()) {
    return std::string("（无 MCP server：data/mcp_registry.json 未配置或条目被策略拒绝）");
  }
  std::sort(list.begin(), list.end(),
            [](const mcp::ServerStatus& a, const mcp::ServerStatus& b) { return a.name < b.name; });
  std::string out;
  for (const mcp::ServerStatus& s : list) {
    std::string state = s.running ? "运行中" : "已停止";
    // The two states combine: a stopped server on the blacklist shows 已停止/黑名单, 7 characters, which
    // fits the column of 8.
    if (s.blacklisted) state += "/黑名单";
    std::string target = s.url.empty() ? s.command : s.url;
    out += fmt::format("- {} {} crash={}  {} {}\n", Pad(s.name, 14), Pad(state, 8), s.crash_count,
                       target, text::Join(s.args, " "));
  }
  for (const mcp::RejectedEntry& r : rejected) {
    out += fmt::format("! {} 被策略拒绝：{}\n", r.name, r.reason);
  }
  return trimNewlines(out);
}

Result<std::string> LocalBackend::MCPCatalog(const Context& ctx) {
  // Without a manager the catalog is rendered as an empty built-in one rather than reported as an
  // error.
  if (!rt_->MCP) return RenderCatalog(CatalogView{.Source = "builtin"});
  return RenderCatalog(localCatalogView(rt_->MCP->CatalogSnapshot(ctx)));
}

// Installs a catalog entry in a fixed order: find it, add it to the manager, start it, bridge its
// tools. A failure in the first two ends the operation with an error; later failures go into the
// report, since the server has been added by then.
Result<std::string> LocalBackend::MCPAdd(const Context& ctx, std::string_view name) {
  if (!rt_->MCP) return Fail("MCP 管理器未初始化");
  CatalogView v = localCatalogView(rt_->MCP->CatalogSnapshot(ctx));
  auto entry = FindCatalogEntry(v, name);
  if (!entry) return Fail(entry.error());
  mcp::ServerConfig cfg{.name = entry->Name,
                        .command = entry->Command,
                        .args = entry->Args,
                        .env = entry->Env,
                        .work_dir = entry->WorkDir};
  if (auto st = rt_->MCP->Add(ctx, cfg); !st) {
    return Fail(Wrapf(st.error(), "安装 {} 失败：{}", entry->Name, st.error().message()));
  }
  std::optional<Error> startErr;
  if (auto st = rt_->MCP->StartServer(ctx, entry->Name); !st) startErr = st.error();
  int bridged = 0;
  std::optional<Error> bridgeErr;
  // Bridging is skipped when the start failed, so the report then carries the start error and a
  // count of 0.
  if (!startErr && rt_->BridgeMCPTools) {
    auto [n, st] = rt_->BridgeMCPTools(ctx);
    // The count is kept even when bridging returns an error, so the report can state both.
    bridged = n;
    if (!st) bridgeErr = st.error();
  }
  return InstallReport(*entry, startErr, bridged, bridgeErr);
}

// ---- /memory

Error DocErr(std::string_view name, const Error& err) {
  // Turns the document store's known errors into messages for the user, with the original error
  // wrapped inside. Any other error passes through unchanged.
  if (Is(err, memory::ErrInvalidDocName)) {
    return Error::Wrapping(
        fmt::format("文档名 {} 非法（允许字母/数字/空格/_/- 与子目录，≤64 字符）",
                    text::Quote(name)),
        err);
  }
  if (Is(err, memory::ErrDocNotFound)) {
    return Error::Wrapping(fmt::format("文档 {} 不存在（/memory docs 查看）", text::Quote(name)),
                           err);
  }
  if (Is(err, memory::ErrDocTooLarge)) return Error::Wrapping("文档超限（上限 256 KiB）", err);
  return err;
}

namespace {

CliEpisode episodeOf(const memory::Episode& e) {
  // Filled by position in the order of CliEpisode's fields. The time is written in the offset
  // stored with the episode, and the duration becomes whole milliseconds.
  return CliEpisode{e.ID,
                    e.TaskDesc,
                    e.Status,
                    e.TagList(),
                    FormatRFC3339NanoIn(e.Timestamp, e.TimestampOffset),
                    Millis(e.Duration),
                    e.RecallCount,
                    e.UniqueQueries,
                    e.Promoted,
                    e.Archived};
}

}  // namespace

// Dispatches on the operation name; each branch fills only its own fields of the result. The store
// a group of operations needs is tested before the group's branches, which then use it without a
// further test.
Result<MemoryResult> LocalBackend::Memory(const Context&, const MemoryRequest& req) {
  memory::System* mem = rt_ ? rt_->Memory.get() : nullptr;
  if (mem == nullptr) return Fail("memory not initialized");
  MemoryResult r;
  const std::string& op = req.Op;
  if (op == "episodes" || op == "episode_rm" || op == "episode_clear") {
    if (!mem->Episodic) return Fail("episodic memory not initialized");
  }
  if (op == "episodes") {
    // A limit of 0 or below, such as the request's initial value, becomes 20.
    int64_t limit = req.Limit > 0 ? req.Limit : kDefaultMemoryLimit;
    // A query of blanks only counts as none and gives the most recent episodes; otherwise the
    // search receives the query untrimmed.
    std::vector<memory::Episode> eps = text::TrimSpace(req.Query).empty()
                                           ? mem->Episodic->Recent(limit)
                                           : mem->Episodic->Search(req.Query, limit);
    for (const memory::Episode& e : eps) r.Episodes.push_back(episodeOf(e));
    memory::RetrievalStats s = mem->Episodic->Stats();
    r.Stats =
        CliRetrievalStats{s.Entries, s.Indexed, s.IndexOK, s.RecallTracked, s.Promoted, s.Archived};
    return r;
  }
  if (op == "episode_rm") {
    auto d = mem->Episodic->DeleteMany(req.IDs);
    if (!d) return Fail(d.error());
    // Ids that were not found are no failure of the deletion itself; EpisodeDeleteResult turns
    // them into an error that names them.
    return EpisodeDeleteResult(d->deleted, d->missing);
  }
  if (op == "episode_clear") {
    auto n = mem->Episodic->ClearAll();
    if (!n) return Fail(n.error());
    r.Notice = EpisodeClearNotice(*n);
    return r;
  }
  // The prefix covers docs, doc, doc_set and doc_rm in one test.
  if (op.starts_with("doc") && !mem->Docs) return Fail("memory docs not initialized");
  if (op == "docs") {
    auto list = mem->Docs->List();
    if (!list) return Fail(list.error());
    for (const memory::DocInfo& d : *list) {
      r.Docs.push_back({d.Name, d.Size, FormatRFC3339(d.ModifiedAt)});
    }
    return r;
  }
  if (op == "doc") {
    auto body = mem->Docs->Get(req.Name);
    if (!body) return Fail(DocErr(req.Name, body.error()));
    r.DocName = req.Name;
    r.DocBody = *body;
    return r;
  }
  if (op == "doc_set") {
    if (auto st = mem->Docs->Put(req.Name, req.Content); !st)
      return Fail(DocErr(req.Name, st.error()));
    // The size is in bytes, not characters: a text of two Chinese characters in UTF-8 counts as 6.
    r.Notice = fmt::format("已保存 {}（{} 字节）", req.Name, req.Content.size());
    return r;
  }
  if (op == "doc_rm") {
    if (auto st = mem->Docs->Delete(req.Name); !st) return Fail(DocErr(req.Name, st.error()));
    r.Notice = "已删除 " + req.Name;
    return r;
  }
  if (op.starts_with("prefs") && !mem->Semantic) return Fail("semantic memory not initialized");
  if (op == "prefs") {
    r.Prefs = json::MarshalIndent(mem->Semantic->GetPreferences().ToJSON());
    return r;
  }
  if (op == "prefs_set") {
    auto p = memory::UserPreferences::FromJSON(req.Content);
    // Parsing comes before the update, so text that cannot be parsed leaves the stored preferences
    // as they were.
    if (!p) return Fail(Wrapf(p.error(), "偏好 JSON 无法解析：{}", p.error().message()));
    if (auto st = mem->Semantic->UpdatePreferences(std::move(*p)); !st) return Fail(st.error());
    r.Notice = "已更新用户偏好";
    return r;
  }
  return Fail(fmt::format("未知记忆操作 {}", text::Quote(op)));
}

// ---- boot

Result<std::unique_ptr<LocalBackend>> BootLocal(const std::string& dataDir,
                                                const std::string& skillsDir) {
  // The directory has to exist before the configuration manager is opened on it.
  if (auto st = os::MkdirAll(dataDir, 0755); !st) return Fail(st.error().Wrap("create data dir"));
  auto mgr = config::Manager::New(dataDir);
  if (!mgr) return Fail(mgr.error());
  // The background context keeps the runtime independent of any single turn's context.
  auto rt = bootRuntime(Context::Background(), **mgr, dataDir, skillsDir, nullptr);
  if (!rt) return Fail(rt.error());
  // The configuration is fetched here because the manager is moved into the backend below.
  config::Config cfg = (*mgr)->Get();
  // A missing model is only a warning: the backend still starts, so operations that need no model
  // remain usable.
  if (cfg.Providers().empty()) {
    print(
        fmt::format("⚠️ 未配置模型：请在 {} 的 models "
                    "中至少配置一个服务商，否则对话会失败。\n",
                    path::Join(dataDir, "config.json")));
  }
  // bootRuntime was given a reference to the manager, so manager and runtime pass to the backend
  // together and the manager is not destroyed when this function returns.
  return std::make_unique<LocalBackend>(std::move(*mgr), std::move(*rt), std::move(cfg), dataDir);
}

}  // namespace talven::cmd
