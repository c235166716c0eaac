/*
 * Serves the terminal client's chat, status, model, tool, MCP and memory commands inside the
 * client's own process, on the runtime that BootLocal starts from a data and a skills directory.
 * Chat hands the message to the agent, and an EventRenderer turns the run's events into printed
 * lines, text deltas and usage records. The other commands query or change the runtime's parts and
 * return text or plain view structs. A model override set by SetModel is kept in model_, which
 * Chat, SystemStatus and Models read. Parts of the runtime may be absent, so methods check the
 * part they need and show a zero, a placeholder or an error in its place.
 */
#include "cmd/talven/cli/cli_local.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "cmd/talven/cli/cli_commands.h"
#include "cmd/talven/cli/cli_text.h"
#include "internal/agent/run/run_identity.h"
#include "internal/fsutil/fsutil.h"
#include "internal/mask/mask.h"
#include "internal/mcp/catalog.h"
#include "internal/mcp/manager.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/memory/working/preferences.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::cmd {

namespace {

// How long /tools waits for one MCP server's tool list.
constexpr Duration kToolListTimeout = std::chrono::seconds(30);

// Takes off every line break at the end, so "a\n\n" gives "a" and a string of line breaks alone
// gives an empty one. Callers build rows that each end in a break and drop the last one here.
std::string TrimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Prints the events of one local run; answer text goes through the sink.
class EventRenderer {
 public:
  // Neither the sink nor the runtime is owned: both must outlive the renderer.
  explicit EventRenderer(ChatSink& sink, agent::Runtime* rt) : sink_(sink), rt_(rt) {}

  // Every kind of event needs an overload of its own below, even if it prints nothing. A kind
  // without one can convert back to StreamEvent, and the call would then land here again without
  // end instead of failing to compile.
  void operator()(const agent::StreamEvent& ev) { std::visit(*this, ev); }

  void operator()(const agent::RunEvent& ev) {
    if (sink_.run != nullptr && !ev.run_id.empty()) {
      // The stop action holds the runtime pointer and a copy of the id, and neither the renderer
      // nor the event, since both may be gone when it is called. The runtime itself still has to
      // be alive then.
      sink_.run->Set([rt = rt_, id = ev.run_id] { return rt->StopRun(id); });
    }
  }
  void operator()(const agent::PlanEvent& ev) {
    std::string out = fmt::format("· [plan] 目标：{}\n", ev.content);
    for (const agent::StepPlanItem& s : ev.steps) {
      // A tool wins over a skill when a step names both; a step that names neither is shown as
      // done by the model, "llm".
      std::string target = !s.tool.empty()    ? "tool:" + s.tool
                           : !s.skill.empty() ? "skill:" + s.skill
                                              : std::string("llm");
      out += fmt::format("    {}. {} → {}\n", s.id, s.description, target);
    }
    Line(out);
  }
  void operator()(const agent::PhaseEvent& ev) {
    Line(fmt::format("· [{}] {}\n", ev.phase, ev.content));
  }
  void operator()(const agent::ContentEvent& ev) {
    if (sink_.on_delta) sink_.on_delta(ev.content);
    // The cursor may now stand in the middle of a line of answer text. Line and Chat read this
    // flag to know that a line break is due first.
    text_last_ = true;
  }
  void operator()(const agent::ToolCallEvent& ev) {
    Line(fmt::format("· 调用 {}({})\n", ev.tool, FormatArgs(ev.args)));
  }
  void operator()(const agent::ToolResultEvent& ev) {
    Line(fmt::format("· 返回 {} → {}\n", ev.tool, OneLine(ev.result, 200)));
  }
  void operator()(const agent::CompressedEvent& ev) {
    // The event may come without its figures; there is nothing to show then.
    if (!ev.compress) return;
    Line(fmt::format("· [上下文] 已折叠 {} 条早前消息为摘要（≈{} → {} token）\n",
                     ev.compress->folded_messages, ev.compress->before_tokens,
                     ev.compress->after_tokens));
  }
  void operator()(const agent::ErrorEvent& ev) {
    Line(fmt::format("· ⚠️ {}\n", ShownMessage(ev.error)));
  }
  void operator()(const agent::UsageEvent& ev) {
    if (!ev.usage || !sink_.on_usage) return;
    const agent::UsageStat& u = *ev.usage;
    // The fields are filled by position, so this order must match CliUsage; swapped counts would
    // still compile.
    sink_.on_usage(CliUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens,
                            u.cache_hit_tokens, u.calls, ev.model});
  }
  // Reasoning text, the stop notice and the final answer print nothing here.
  void operator()(const agent::ReasoningEvent&) {}
  void operator()(const agent::StoppedEvent&) {}
  void operator()(const agent::DoneEvent&) {}

  bool TextLast() const { return text_last_; }

 private:
  // Expects s to end with its own line break. After answer text "Hi", the line "· x\n" is printed
  // as "\n· x\n"; a second line right after it gets no extra break, because the flag is cleared
  // here.
  void Line(const std::string& s) {
    Print(text_last_ ? "\n" + s : s);
    text_last_ = false;
  }
  ChatSink& sink_;
  agent::Runtime* rt_;
  bool text_last_ = false;
};

}  // namespace

void LocalBackend::Close() {
  if (rt_) rt_->Close();
}

// Exactly one of three results comes back: err and stopped both unset for a finished run, stopped
// for a run that was ended by a stop, err for any other failure. The answer is copied in all three
// cases once the agent has run.
ChatOutcome LocalBackend::Chat(const Context& ctx, std::string_view message, ChatSink& sink) {
  ChatOutcome out;
  if (!rt_ || !rt_->agent) {
    out.err = Error::New("agent not initialized");
    return out;
  }
  // Without an override the caller's context goes on as it is, so the choice of model is left to
  // the runtime. Each call gets a new run id.
  Context c = model_.empty() ? ctx : agent::WithModel(ctx, model_);
  c = agent::WithRunID(c, agent::NewRunID());
  // The sink passed to Run refers to this local object, so the run must deliver its last event
  // before Run returns.
  EventRenderer render(sink, rt_->agent.get());
  agent::RunOutput run = rt_->agent->Run(
      c, {.input = message, .sink = [&render](const agent::StreamEvent& ev) { render(ev); }});
  // Streamed text need not end its line, so the break is added here and later output starts on a
  // fresh line. After an event printed by Line nothing is added.
  if (render.TextLast()) Print("\n");
  out.answer = run.answer;
  if (!run.outcome) {
    // A stop is told from a failure by the error's kind, so that it is not reported to the user as
    // an error.
    if (auto stop = agent::AsStopError(run.outcome.error())) {
      out.stopped = StoppedError{stop->Message(), stop->reason};
    } else {
      out.err = run.outcome.error();
    }
  }
  return out;
}

// Can be called without a runtime or with parts of it absent: the counts are 0 then.
std::string LocalBackend::Label() const {
  size_t skills = rt_ && rt_->skills ? rt_->skills->ListInfo().size() : 0;
  int running = rt_ && rt_->mcp ? rt_->mcp->HealthCount() : 0;
  return fmt::format("本地模式（data={}，技能 {}，MCP server {}）", data_dir_, skills, running);
}

Result<std::string> LocalBackend::SystemStatus(const Context&) {
  std::string model = "(未配置)";
  // The session's override comes first, then the first provider marked as default; with neither,
  // the "not configured" text set above stays.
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
  size_t skills = rt_->skills ? rt_->skills->ListInfo().size() : 0;
  int64_t episodes = rt_->memory && rt_->memory->episodic ? rt_->memory->episodic->Count() : 0;
  size_t mcp_total = rt_->mcp ? rt_->mcp->ListServers().size() : 0;
  int mcp_running = rt_->mcp ? rt_->mcp->HealthCount() : 0;
  std::vector<std::string> lines{
      "模式        本地（无 daemon）",
      "数据目录    " + data_dir_,
      "默认模型    " + model,
      fmt::format("技能        {}", skills),
      fmt::format("MCP server  {}（健康 {}）", mcp_total, mcp_running),
      fmt::format("情节记忆    {} 条", episodes),
  };
  return text::Join(lines, "\n");
}

Result<std::string> LocalBackend::Skills(const Context&) {
  std::vector<skill::Info> list =
      rt_->skills ? rt_->skills->ListInfo() : std::vector<skill::Info>{};
  if (list.empty()) return std::string("（无技能）");
  // Sorted by name, so that the listing does not depend on the order the skill store gives.
  std::sort(list.begin(), list.end(),
            [](const skill::Info& a, const skill::Info& b) { return a.meta.name < b.meta.name; });
  std::string out;
  for (const skill::Info& s : list) {
    out += fmt::format("- {} (v{}) [{}] {}\n", s.meta.name, s.meta.version,
                       s.enabled ? "启用" : "禁用", ShownMessage(s.meta.description));
  }
  return TrimNewlines(out);
}

Result<std::string> LocalBackend::Models(const Context&) {
  // Shown as the daemon shows it: keys and endpoint credentials masked.
  std::vector<model::ProviderConfig> list = model::Router::MaskProviderConfigs(cfg_.Providers());
  if (list.empty()) return std::string("（未配置模型）");
  std::string out;
  for (const model::ProviderConfig& p : list) {
    // ">" marks the session's override, "*" the configured default. With default A and override B,
    // A shows "*" and B shows ">"; if the override is A itself, only ">" is shown, as it is tested
    // first.
    std::string mark = !model_.empty() && p.name == model_ ? ">" : p.is_default ? "*" : " ";
    out += fmt::format("{} {} {} {} key={}\n", mark, Pad(p.name, 16), Pad(p.provider, 12),
                       Pad(p.model, 28), p.api_key);
  }
  return TrimNewlines(out);
}

// A blank name removes the override. Any other name is trimmed and must equal a provider's name in
// the router's list exactly, case included; on failure the earlier override stays in force.
Status LocalBackend::SetModel(const Context&, std::string_view name) {
  std::string n(text::TrimSpace(name));
  if (n.empty()) {
    model_.clear();
    return OK();
  }
  std::vector<std::string> names;
  if (rt_->model_router) {
    for (const model::ProviderConfig& p : rt_->model_router->ListProviders())
      names.push_back(p.name);
  }
  // Also the answer when there is no router at all, as names is empty then too.
  if (names.empty()) return Fail("未配置任何模型（data/config.json 的 models 为空）");
  if (std::find(names.begin(), names.end(), n) == names.end()) {
    return Fail(fmt::format("模型 {} 不存在；可用：{}", text::Quote(n), text::Join(names, ", ")));
  }
  model_ = n;
  return OK();
}

Result<std::string> LocalBackend::Tools(const Context& ctx) {
  std::string list = rt_->agent ? rt_->agent->ToolDescriptions() : "";
  std::string out = TrimNewlines("Agent 可见工具（与模型提示词同源，含 MCP 桥接）：\n" + list);
  // A running server whose listing fails may be missing from the list above.
  std::string failed;
  if (rt_->mcp) {
    std::vector<mcp::ServerStatus> servers = rt_->mcp->ListServers();
    std::sort(
        servers.begin(), servers.end(),
        [](const mcp::ServerStatus& a, const mcp::ServerStatus& b) { return a.name < b.name; });
    for (const mcp::ServerStatus& s : servers) {
      // A server that is stopped or blacklisted is not expected to list tools, so it is no failed
      // listing.
      if (!s.running || s.blacklisted) continue;
      // The time limit is for each server, and they are asked one after another: three servers
      // that hang can hold the command for about 90 seconds. The listing is made only to learn
      // whether it fails; the tools it returns are not used.
      auto [list_ctx, cancel] = Context::WithTimeout(ctx, kToolListTimeout);
      auto tools = rt_->mcp->ListTools(list_ctx, s.name);
      // Called right after the request on success and failure alike, so that the timeout does not
      // linger until it expires.
      cancel();
      if (!tools) {
        failed += fmt::format("! MCP server {} 的工具列举失败（清单里可能缺它的工具）：{}\n",
                              Shown(s.name), ShownMessage(tools.error().message()));
      }
    }
  }
  if (!failed.empty()) out += "\n\n" + TrimNewlines(failed);
  return out;
}

namespace {

CatalogView LocalCatalogView(const mcp::CatalogResult& r) {
  CatalogView v;
  v.source = r.source;
  v.problem = r.problem;
  // The zero time means that no fetch time is known; the view's field then keeps its default
  // instead of showing a false date.
  if (r.fetched_at != kZeroTime) v.fetched_at = r.fetched_at;
  for (const mcp::CatalogEntry& e : r.entries) {
    // Filled by position: the order must follow CatalogEntryView.
    v.entries.push_back(
        CatalogEntryView{e.name, e.description, e.command, e.args, e.env, e.work_dir});
  }
  for (const mcp::CatalogRejectedEntry& x : r.rejected) v.rejected.emplace_back(x.name, x.reason);
  return v;
}

RefusedTools RefusedOf(const mcp::ServerStatus& s) {
  RefusedTools out;
  for (const mcp::RefusedTool& t : s.refused_tools) out.emplace_back(t.name, t.reason);
  return out;
}

}  // namespace

Result<std::string> LocalBackend::MCP(const Context&) {
  ServersView v;
  if (rt_->mcp) {
    for (const mcp::ServerStatus& s : rt_->mcp->ListServers()) {
      // A server with a URL shows that URL masked, since a URL can carry credentials; one without
      // shows its command.
      v.servers.push_back(ServerView{.name = s.name,
                                     .state = s.state,
                                     .running = s.running,
                                     .blacklisted = s.blacklisted,
                                     .crash_count = s.crash_count,
                                     .target = s.url.empty() ? s.command : mask::URL(s.url),
                                     .args = s.args,
                                     .last_error = s.last_error,
                                     .list_error = s.list_error,
                                     .refused = RefusedOf(s),
                                     .left_out = static_cast<int64_t>(s.left_out)});
    }
    for (const mcp::RejectedEntry& r : rt_->mcp->Rejected())
      v.rejected.emplace_back(r.name, r.reason);
  }
  // Without a manager the view is empty but is rendered all the same, so the wording for no
  // servers stays in one place.
  return RenderServers(std::move(v));
}

Result<std::string> LocalBackend::MCPCatalog(const Context& ctx) {
  if (!rt_->mcp) return RenderCatalog(CatalogView{.source = "builtin"});
  return RenderCatalog(LocalCatalogView(rt_->mcp->CatalogSnapshot(ctx)));
}

// Works in steps: find the catalog entry, add it, start it, bridge its tools. A failure up to and
// including Add fails the command; from then on the server is already added, so later failures go
// into the report instead.
Result<std::string> LocalBackend::MCPAdd(const Context& ctx, std::string_view name) {
  if (!rt_->mcp) return Fail("MCP 管理器未初始化");
  CatalogView v = LocalCatalogView(rt_->mcp->CatalogSnapshot(ctx));
  auto entry = FindCatalogEntry(v, name);
  if (!entry) return Fail(entry.error());
  mcp::ServerConfig cfg{.name = entry->name,
                        .command = entry->command,
                        .args = entry->args,
                        .env = entry->env,
                        .work_dir = entry->work_dir};
  if (auto st = rt_->mcp->Add(ctx, cfg); !st) {
    return Fail(Wrapf(st.error(), "安装 {} 失败：{}", Shown(entry->name), st.error().message()));
  }
  std::optional<Error> start_err;
  if (auto st = rt_->mcp->StartServer(ctx, entry->name); !st) start_err = st.error();
  int bridged = 0;
  std::optional<Error> bridge_err;
  RefusedTools refused;
  int64_t left_out = 0;
  // Bridging is tried only for a server that started. Without a bridge function the count stays 0
  // and no error is reported.
  if (!start_err && rt_->bridge_mcp_tools) {
    auto [n, st] = rt_->bridge_mcp_tools(ctx);
    bridged = n;
    if (!st) bridge_err = st.error();
    // The status is fetched after the bridge call and matched by name. If the server is not in the
    // list, nothing is reported as refused or left out.
    for (const mcp::ServerStatus& s : rt_->mcp->ListServers()) {
      if (s.name != entry->name) continue;
      refused = RefusedOf(s);
      left_out = static_cast<int64_t>(s.left_out);
    }
  }
  return InstallReport(*entry, start_err, bridged, bridge_err, refused, left_out);
}

// ---- /memory

Error DocErr(std::string_view name, const Error& err) {
  // Turns the document store's known errors into messages the user can act on, with the original
  // passed along as the cause; other errors come back unchanged. The limits named in these texts
  // are written out by hand, so they must be changed together with the store's.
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

CliEpisode EpisodeOf(const memory::Episode& e) {
  // Filled by position in the order of CliEpisode. Neighbours of like type, such as promoted and
  // archived, could be swapped without a compile error. The time is written in the offset stored
  // with the episode, not in the client's zone.
  return CliEpisode{e.id,
                    e.task_desc,
                    e.status,
                    e.TagList(),
                    FormatRFC3339NanoIn(e.timestamp, e.timestamp_offset),
                    Millis(e.duration),
                    e.recall_count,
                    e.unique_queries,
                    e.promoted,
                    e.archived};
}

Result<MemoryResult> Episodes(memory::System& mem, const MemoryRequest& req) {
  // A limit of zero or less means the default. A query of white space alone counts as none and
  // gives the recent episodes; any other query is searched as it was typed, untrimmed.
  int64_t limit = req.limit > 0 ? req.limit : kDefaultMemoryLimit;
  std::vector<memory::Episode> eps = text::TrimSpace(req.query).empty()
                                         ? mem.episodic->Recent(limit)
                                         : mem.episodic->Search(req.query, limit);
  MemoryResult r;
  for (const memory::Episode& e : eps) r.episodes.push_back(EpisodeOf(e));
  // The figures are asked for without the query or the limit, so they do not describe just the
  // episodes listed.
  memory::RetrievalStats s = mem.episodic->Stats();
  r.stats =
      CliRetrievalStats{s.entries, s.indexed, s.index_ok, s.recall_tracked, s.promoted, s.archived};
  return r;
}

Result<MemoryResult> EpisodeRemove(memory::System& mem, const MemoryRequest& req) {
  auto d = mem.episodic->DeleteMany(req.ids);
  if (!d) return Fail(d.error());
  // Ids that were not found do not fail the command; they are reported beside those deleted.
  return EpisodeDeleteResult(d->deleted, d->missing);
}

Result<MemoryResult> EpisodeClear(memory::System& mem, const MemoryRequest&) {
  auto n = mem.episodic->ClearAll();
  if (!n) return Fail(n.error());
  return MemoryResult{.notice = EpisodeClearNotice(*n)};
}

Result<MemoryResult> Docs(memory::System& mem, const MemoryRequest&) {
  auto list = mem.docs->List();
  if (!list) return Fail(list.error());
  MemoryResult r;
  for (const memory::DocInfo& d : *list) {
    r.docs.push_back({d.name, d.size, FormatRFC3339(d.modified_at)});
  }
  return r;
}

Result<MemoryResult> Doc(memory::System& mem, const MemoryRequest& req) {
  auto body = mem.docs->Get(req.name);
  if (!body) return Fail(DocErr(req.name, body.error()));
  return MemoryResult{.doc_name = req.name, .doc_body = std::move(*body)};
}

Result<MemoryResult> DocSet(memory::System& mem, const MemoryRequest& req) {
  if (auto st = mem.docs->Put(req.name, req.content); !st) {
    return Fail(DocErr(req.name, st.error()));
  }
  // The size is in bytes, not characters: "你好" counts as 6 in UTF-8.
  return MemoryResult{.notice = fmt::format("已保存 {}（{} 字节）", req.name, req.content.size())};
}

Result<MemoryResult> DocRemove(memory::System& mem, const MemoryRequest& req) {
  if (auto st = mem.docs->Delete(req.name); !st) return Fail(DocErr(req.name, st.error()));
  return MemoryResult{.notice = "已删除 " + req.name};
}

Result<MemoryResult> Prefs(memory::System& mem, const MemoryRequest&) {
  return MemoryResult{.prefs = json::MarshalIndent(mem.semantic->GetPreferences().ToJSON())};
}

Result<MemoryResult> PrefsSet(memory::System& mem, const MemoryRequest& req) {
  // The text is parsed before the store is touched, so JSON that does not parse leaves the
  // preferences as they were.
  auto p = memory::UserPreferences::FromJSON(req.content);
  if (!p) return Fail(Wrapf(p.error(), "偏好 JSON 无法解析：{}", p.error().message()));
  if (auto st = mem.semantic->UpdatePreferences(std::move(*p)); !st) return Fail(st.error());
  return MemoryResult{.notice = "已更新用户偏好"};
}

// The store an operation works on, which a runtime may lack.
enum class Store { kEpisodic, kDocs, kSemantic };

Status StoreReady(const memory::System& mem, Store store) {
  // There is no default case, so that compilers can warn when a new Store value is not handled.
  // The return after the switch is reached only by a value outside the enum.
  switch (store) {
    case Store::kEpisodic:
      return mem.episodic ? OK() : Fail("episodic memory not initialized");
    case Store::kDocs:
      return mem.docs ? OK() : Fail("memory docs not initialized");
    case Store::kSemantic:
      return mem.semantic ? OK() : Fail("semantic memory not initialized");
  }
  return OK();
}

}  // namespace

// Looks the operation up by name in a table, checks that its store exists, then runs its handler.
// Only the store that is needed counts: without a document store "doc_set" is refused, while
// "episodes" still works.
Result<MemoryResult> LocalBackend::Memory(const Context&, const MemoryRequest& req) {
  memory::System* mem = rt_ ? rt_->memory.get() : nullptr;
  if (mem == nullptr) return Fail("memory not initialized");
  struct Op {
    std::string_view name;
    Store store;
    Result<MemoryResult> (*run)(memory::System&, const MemoryRequest&);
  };
  // The handlers use their store without a check, so each row must name the very store its handler
  // touches. A new operation needs a handler and a row here; names must be unique, as the first
  // match ends the search.
  static constexpr Op kOps[] = {
      {"episodes", Store::kEpisodic, Episodes},
      {"episode_rm", Store::kEpisodic, EpisodeRemove},
      {"episode_clear", Store::kEpisodic, EpisodeClear},
      {"docs", Store::kDocs, Docs},
      {"doc", Store::kDocs, Doc},
      {"doc_set", Store::kDocs, DocSet},
      {"doc_rm", Store::kDocs, DocRemove},
      {"prefs", Store::kSemantic, Prefs},
      {"prefs_set", Store::kSemantic, PrefsSet},
  };
  for (const Op& op : kOps) {
    if (req.op != op.name) continue;
    if (auto st = StoreReady(*mem, op.store); !st) return Fail(st.error());
    return op.run(*mem, req);
  }
  return Fail(fmt::format("未知记忆操作 {}", text::Quote(req.op)));
}

// ---- boot

Result<std::unique_ptr<LocalBackend>> BootLocal(const std::string& data_dir,
                                                const std::string& skills_dir) {
  // The order matters: the data directory must exist before the configuration is opened in it, and
  // the runtime is built from that configuration. Any failure returns before a backend is made.
  if (auto st = fsutil::MakeDataDir(data_dir); !st) return Fail(st.error().Wrap("create data dir"));
  auto mgr = config::Manager::New(data_dir);
  if (!mgr) return Fail(mgr.error());
  // The runtime is given the manager itself, not a copy. Moving the pointer into the backend below
  // leaves the manager at the same address.
  auto rt = BootRuntime(Context::Background(), **mgr, data_dir, skills_dir, nullptr);
  if (!rt) return Fail(rt.error());
  config::Config cfg = (*mgr)->Get();
  // Only a warning, as commands such as those for memory or skills can be used without a model.
  if (cfg.Providers().empty()) {
    Print(
        fmt::format("⚠️ 未配置模型：请在 {} 的 models "
                    "中至少配置一个服务商，否则对话会失败。\n",
                    path::Join(data_dir, "config.json")));
  }
  return std::make_unique<LocalBackend>(std::move(*mgr), std::move(*rt), std::move(cfg), data_dir);
}

}  // namespace talven::cmd
