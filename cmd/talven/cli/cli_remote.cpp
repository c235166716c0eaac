/*
 * Carries out the client's operations by sending HTTP requests to a running daemon and turning its
 * JSON answers into views, notices and errors. DialRemote comes first: it probes the address,
 * authenticates and hands the client object to a RemoteBackend, whose methods then send their
 * requests through it. Chat is the streamed case: a StreamTurn gathers the state of one turn line
 * by line, and Chat decides the outcome only after the stream has ended. SetModel leaves its
 * choice in model_, which the next Chat sends along. Memory picks a handler from a table, and
 * MCPAdd chains catalog lookup, registration, start and bridging.
 */
#include "cmd/talven/cli/cli_remote.h"

#include <fmt/format.h>

#include "cmd/talven/cli/cli_commands.h"
#include "cmd/talven/cli/cli_text.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/url.h"

namespace talven::cmd {

namespace {

// Limits how much of a non-200 answer to the chat stream is kept. Line stops reading once this is
// reached, and Chat clips to the same limit because the last line is appended whole.
constexpr size_t kErrorBodyMax = 4096;

// The daemon's answers are read with its own key spelling; a mistyped
// member reads as absent.
constexpr unsigned kAnswerKeys = json::RecordReader::kExactKeys | json::RecordReader::kWholeFloats;

// Str, Num and Flag fall back to "", 0 and false, so a caller cannot tell a missing member from
// one that holds that value.
std::string Str(const json::Map& j, std::string_view key) {
  std::string out;
  json::RecordReader(j, kAnswerKeys).String(key, &out);
  return out;
}
int64_t Num(const json::Map& j, std::string_view key) {
  int64_t out = 0;
  json::RecordReader(j, kAnswerKeys).Int(key, &out);
  return out;
}
bool Flag(const json::Map& j, std::string_view key) {
  bool out = false;
  json::RecordReader(j, kAnswerKeys).Bool(key, &out);
  return out;
}
// Null when the member is absent, so callers test the pointer before use. Use it only while j is
// alive.
const json::Map* Member(const json::Map& j, std::string_view key) {
  return json::RecordReader(j, kAnswerKeys).Get(key);
}
// Elements that are not strings are skipped, so the result can be shorter than the array: ["a", 1,
// "b"] gives two strings. A missing member or a non-array gives an empty list.
std::vector<std::string> Strings(const json::Map& j, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Map* a = Member(j, key); a && a->is_array()) {
    for (const json::Map& v : *a) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// A request body of one member.
std::string Payload(std::string_view key, const json::Object& value) {
  json::Object body;
  body[std::string(key)] = value;
  return json::Marshal(body);
}

// The initializer is positional, so the order here has to follow the field order of CliUsage. The
// model is passed separately because it stands beside the usage object in the frame, not inside
// it.
CliUsage UsageOf(const json::Map& u, std::string model) {
  return CliUsage{Num(u, "prompt_tokens"), Num(u, "completion_tokens"),
                  Num(u, "total_tokens"),  Num(u, "cache_hit_tokens"),
                  Num(u, "calls"),         std::move(model)};
}

}  // namespace

std::string RemoteBackend::Label() const {
  if (auth_off_) return fmt::format("已连接 {}（认证未启用）", c_->base());
  return fmt::format("已连接 {}（设备 {}，会话有效期 24h）", c_->base(), c_->device());
}

// Reached through the function that RegisterStop hands to the sink. A failed request or an
// unreadable answer returns false, just like an answer that reports nothing stopped.
bool RemoteBackend::StopRun(const std::string& run_id) {
  std::string payload = Payload("run_id", run_id);
  auto j = DecodeAnswer(c_->SendJSON("POST", "/api/v1/chat/stop", &payload), "急停回执");
  if (!j) return false;
  // Either sign is enough: a true "stopped" flag or a positive count of stopped runs.
  return Flag(*j, "stopped") || Num(*j, "count") > 0;
}

// The state of one streamed turn while its frames are read.
struct StreamTurn {
  ChatSink* sink;
  RemoteBackend* backend;
  // Stays 0 until the response head arrives. Chat uses that to tell a request that got no answer
  // from one the daemon refused.
  int status = 0;
  std::string err_body;
  std::string answer;
  // True while the last output was answer text, which may have left the cursor in the middle of a
  // line. PrintTrace then starts with a line break.
  bool text_last = false;
  bool done = false;
  std::optional<StoppedError> stopped;
  std::optional<std::string> frame_error;
  // The id registered last. The same id can arrive both in the head and in a "run" frame, and this
  // keeps it from being registered twice.
  std::string run_id;

  void RegisterStop(const std::string& id) {
    if (id.empty() || id == run_id || sink->run == nullptr) return;
    run_id = id;
    // The id is captured by value because the function may be called from outside this turn. The
    // backend is captured as a bare pointer and has to outlive the registration.
    sink->run->Set([b = backend, id] { return b->StopRun(id); });
  }

  void PrintTrace(const std::string& line) {
    if (line.empty()) return;
    // After answer text, a trace line "x" is printed as "\nx". A second trace line directly after
    // it gets no extra break, because text_last is cleared here.
    std::string out = text_last ? "\n" + line : line;
    text_last = false;
    Print(out);
  }

  // False ends the reading.
  bool Frame(const json::Map& f) {
    // A frame whose type matches no branch, or that has no type, is ignored and reading goes on.
    const std::string type = Str(f, "type");
    if (type == "run") {
      RegisterStop(Str(f, "run_id"));
    } else if (type == "content") {
      std::string c = Str(f, "content");
      // The answer is gathered even when no on_delta is set, because Chat returns the full text as
      // well as streaming it.
      answer += c;
      if (sink->on_delta) sink->on_delta(c);
      text_last = true;
    } else if (type == "usage") {
      if (const json::Map* u = Member(f, "usage"); u && sink->on_usage) {
        sink->on_usage(UsageOf(*u, Str(f, "model")));
      }
    } else if (type == "stopped") {
      // Reading continues after a stop. Chat looks at this field before any error, so later frames
      // do not turn a stopped turn into a failed one.
      stopped = StoppedError{Str(f, "error"), Str(f, "reason")};
    } else if (type == "reasoning" || type == "tool_call" || type == "tool_result") {
      // Stands in for a frame without "args", so that TraceLine can take a reference in both
      // cases.
      static const json::Map kNoArgs;
      const json::Map* args = Member(f, "args");
      PrintTrace(TraceLine(type, Str(f, "tool"), args ? *args : kNoArgs, Str(f, "content")));
    } else if (type == "done") {
      done = true;
      return false;
    } else if (type == "error") {
      frame_error = Str(f, "error");
      return false;
    }
    return true;
  }

  // Called for each line of the body. Failing with ErrStop is how it ends the reading on purpose.
  // It relies on the head callback having set status first, since with any value but 200 the line
  // is collected as error text.
  Status Line(std::string_view l) {
    if (status != 200) {
      err_body.append(l).append("\n");
      // The size is tested after the append, so the text can pass the limit by part of a line:
      // 4000 bytes plus a 200-byte line and its break make 4201.
      return err_body.size() >= kErrorBodyMax ? Fail(httpclient::ErrStop) : OK();
    }
    // Lines without this prefix, such as the blank ones between events, carry no payload here. The
    // prefix is six bytes long, which is what the next substr drops.
    if (!l.starts_with("data: ")) return OK();
    std::string_view payload = l.substr(6);
    if (payload == "[DONE]") {
      done = true;
      return Fail(httpclient::ErrStop);
    }
    // A payload that does not decode to an object is skipped without ending the turn.
    auto j = DecodeObject(payload, "事件");
    if (!j) return OK();
    return Frame(*j) ? OK() : Fail(httpclient::ErrStop);
  }
};

ChatOutcome RemoteBackend::Chat(const Context& ctx, std::string_view message, ChatSink& sink) {
  json::Object body;
  body["message"] = std::string(message);
  // Empty when no model has been chosen or the choice was cleared. The member is sent either way.
  body["model"] = model_;
  body["use_agent"] = true;
  StreamTurn turn{.sink = &sink, .backend = this};
  auto on_head = [&](const httpclient::Response& h) -> Status {
    turn.status = h.status;
    // The id comes with the head, so a stop works before the first frame.
    if (h.status == 200)
      turn.RegisterStop(std::string(text::TrimSpace(h.headers.Get("X-Talven-Run-Id"))));
    return OK();
  };
  auto resp = c_->DoStream(ctx, "/api/v1/chat/stream", json::Marshal(body), on_head,
                           [&](std::string_view l) { return turn.Line(l); });
  ChatOutcome out;
  // No head ever arrived, so the transport error is the only thing to report. If a head did
  // arrive, the checks below go by its status first.
  if (!resp && turn.status == 0) {
    out.err = resp.error();
    return out;
  }
  // Tested before resp, because the daemon's status and error text say more than the error left by
  // ending the read at the limit.
  if (turn.status != 200) {
    out.err = StatusError(turn.status, text::ClipBytes(turn.err_body, kErrorBodyMax));
    return out;
  }
  out.answer = turn.answer;
  out.stopped = turn.stopped;
  // A stopped turn keeps the partial answer and sets no error, even if "done" never came.
  if (turn.stopped) return out;
  if (turn.frame_error) {
    // An error sent by the daemon discards the partial answer. The two branches below keep it,
    // since there only the connection or the ending was lost.
    out.answer.clear();
    out.err = Error::New(*turn.frame_error);
  } else if (!resp) {
    out.err = resp.error();
  } else if (!turn.done) {
    // Without "done" the daemon's run may still be going or may have died:
    // the turn did not finish, whatever was printed.
    out.err = Error::New("流在 done 之前中断（已收到的内容保留）");
  }
  return out;
}

// A blank name clears the choice without asking the daemon. Any other name is trimmed and must
// match one of the daemon's model names exactly. On failure model_ keeps its former value.
Status RemoteBackend::SetModel(const Context&, std::string_view name) {
  std::string n(text::TrimSpace(name));
  if (n.empty()) {
    model_.clear();
    return OK();
  }
  auto names = c_->ModelNames();
  if (!names) return Fail(Wrapf(names.error(), "无法获取模型列表：{}", names.error().message()));
  if (names->empty()) return Fail("daemon 未配置模型（data/config.json 的 models 为空）");
  for (const std::string& p : *names) {
    if (p == n) {
      model_ = n;
      return OK();
    }
  }
  return Fail(fmt::format("模型 {} 不存在；可用：{}", text::Quote(n), text::Join(*names, ", ")));
}

namespace {
// Passes an error through untouched, so the callers below can wrap their request directly.
Result<std::string> Indented(Result<std::string> body) {
  if (!body) return body;
  return IndentJSON(*body);
}
}  // namespace

Result<std::string> RemoteBackend::SystemStatus(const Context&) {
  return Indented(c_->GetJSON("/api/v1/status"));
}
Result<std::string> RemoteBackend::Skills(const Context&) {
  return Indented(c_->GetJSON("/api/v1/skills"));
}
Result<std::string> RemoteBackend::Models(const Context&) {
  return Indented(c_->GetJSON("/api/v1/models"));
}
Result<std::string> RemoteBackend::Tools(const Context&) {
  return Fail(
      "工具清单仅本地模式提供（daemon 侧无该端点；对话中的 tool_call/tool_result "
      "轨迹可见实际调用）");
}

// ---- /mcp

namespace {

// The "refused" rows of a server row or of the bridge answer; with server
// given, only that server's.
RefusedTools RefusedOf(const json::Map& j, std::string_view server = {}) {
  RefusedTools out;
  if (const json::Map* list = Member(j, "refused"); list && list->is_array()) {
    for (const json::Map& t : *list) {
      // An empty server lets the rows of all servers through. Rows that are not objects are
      // skipped.
      if (!t.is_object() || (!server.empty() && Str(t, "server") != server)) continue;
      out.emplace_back(Str(t, "name"), Str(t, "reason"));
    }
  }
  return out;
}

}  // namespace

Result<std::string> RemoteBackend::MCP(const Context&) {
  auto j = DecodeAnswer(c_->GetJSON("/api/v1/mcp/servers"), "服务器列表");
  if (!j) return Fail(j.error());
  ServersView v;
  if (const json::Map* list = Member(*j, "servers"); list && list->is_array()) {
    for (const json::Map& s : *list) {
      if (!s.is_object()) continue;
      std::string url = Str(s, "url");  // masked by the daemon
      // The target shown is the url when there is one, otherwise the command.
      v.servers.push_back(ServerView{.name = Str(s, "name"),
                                     .state = Str(s, "status"),
                                     .running = Flag(s, "running"),
                                     .blacklisted = Flag(s, "blacklisted"),
                                     .crash_count = Num(s, "crash_count"),
                                     .target = url.empty() ? Str(s, "command") : url,
                                     .args = Strings(s, "args"),
                                     .last_error = Str(s, "last_error"),
                                     .list_error = Str(s, "list_error"),
                                     .refused = RefusedOf(s),
                                     .left_out = Num(s, "left_out")});
    }
  }
  if (const json::Map* list = Member(*j, "rejected"); list && list->is_array()) {
    for (const json::Map& e : *list) {
      if (e.is_object()) v.rejected.emplace_back(Str(e, "name"), Str(e, "reason"));
    }
  }
  return RenderServers(std::move(v));
}
// ---- /memory

namespace {

CliEpisode EpisodeOf(const json::Map& e) {
  return CliEpisode{Str(e, "id"),           Str(e, "task_desc"),      Str(e, "status"),
                    Strings(e, "tags"),     Str(e, "timestamp"),      Num(e, "duration_ms"),
                    Num(e, "recall_count"), Num(e, "unique_queries"), Flag(e, "promoted"),
                    Flag(e, "archived")};
}

// The name is escaped as a single segment, so a slash inside it does not address a different path.
std::string DocPath(std::string_view name) {
  return "/api/v1/memory/docs/" + httpclient::EscapePathSegment(name);
}

Result<MemoryResult> Episodes(CliClient& c, const MemoryRequest& req) {
  // Zero or a negative limit means the default.
  int64_t limit = req.limit > 0 ? req.limit : kDefaultMemoryLimit;
  std::string path = fmt::format("/api/v1/memory?limit={}", limit);
  // Trimming only decides whether there is a query at all. The text itself is sent as typed,
  // escaped.
  if (!text::TrimSpace(req.query).empty()) path += "&q=" + httpclient::QueryEscape(req.query);
  auto j = DecodeAnswer(c.GetJSON(path), "情节记忆");
  if (!j) return Fail(j.error());
  MemoryResult r;
  if (const json::Map* list = Member(*j, "episodes"); list && list->is_array()) {
    for (const json::Map& e : *list) r.episodes.push_back(EpisodeOf(e));
  }
  if (const json::Map* s = Member(*j, "stats"); s && s->is_object()) {
    r.stats =
        CliRetrievalStats{Num(*s, "entries"),        Num(*s, "indexed"),  Flag(*s, "index_ok"),
                          Num(*s, "recall_tracked"), Num(*s, "promoted"), Num(*s, "archived")};
  }
  return r;
}

// Some ids may be unknown to the daemon. Its answer separates the deleted from the missing, and
// the result reports both.
Result<MemoryResult> EpisodeRemove(CliClient& c, const MemoryRequest& req) {
  std::string payload = Payload("ids", req.ids);
  auto j = DecodeAnswer(c.SendJSON("POST", "/api/v1/memory/episodes/delete", &payload), "删除回执");
  if (!j) return Fail(j.error());
  return EpisodeDeleteResult(Strings(*j, "deleted"), Strings(*j, "missing"));
}

Result<MemoryResult> EpisodeClear(CliClient& c, const MemoryRequest&) {
  auto body = c.SendJSON("DELETE", "/api/v1/memory/episodes", nullptr);
  if (!body) return Fail(body.error());
  // The episodes are gone whatever the answer says: one that does not
  // decode counts none.
  auto j = DecodeObject(*body, "清空回执");
  return MemoryResult{.notice = EpisodeClearNotice(j ? Num(*j, "deleted_count") : 0)};
}

Result<MemoryResult> Docs(CliClient& c, const MemoryRequest&) {
  auto j = DecodeAnswer(c.GetJSON("/api/v1/memory/docs"), "文档列表");
  if (!j) return Fail(j.error());
  MemoryResult r;
  if (const json::Map* list = Member(*j, "docs"); list && list->is_array()) {
    for (const json::Map& d : *list) {
      r.docs.push_back({Str(d, "name"), Num(d, "size"), Str(d, "modified_at")});
    }
  }
  return r;
}

Result<MemoryResult> Doc(CliClient& c, const MemoryRequest& req) {
  auto j = DecodeAnswer(c.GetJSON(DocPath(req.name)), "文档");
  if (!j) return Fail(j.error());
  return MemoryResult{.doc_name = Str(*j, "name"), .doc_body = Str(*j, "content")};
}

Result<MemoryResult> DocSet(CliClient& c, const MemoryRequest& req) {
  std::string payload = Payload("content", req.content);
  auto answer = c.SendJSON("PUT", DocPath(req.name), &payload);
  if (!answer) return Fail(answer.error());
  // The daemon's spelling of the name, when it says one.
  std::string name = req.name;
  if (auto j = DecodeObject(*answer, "保存回执"); j && !Str(*j, "name").empty()) {
    name = Str(*j, "name");
  }
  // The size is the byte length of the content sent, not a count of characters: three Chinese
  // characters in UTF-8 show as 9.
  return MemoryResult{.notice = fmt::format("已保存 {}（{} 字节）", name, req.content.size())};
}

Result<MemoryResult> DocRemove(CliClient& c, const MemoryRequest& req) {
  auto answer = c.SendJSON("DELETE", DocPath(req.name), nullptr);
  if (!answer) return Fail(answer.error());
  return MemoryResult{.notice = "已删除 " + req.name};
}

Result<MemoryResult> Prefs(CliClient& c, const MemoryRequest&) {
  auto body = c.GetJSON("/api/v1/memory/preferences");
  if (!body) return Fail(body.error());
  return MemoryResult{.prefs = IndentJSON(*body)};
}

Result<MemoryResult> PrefsSet(CliClient& c, const MemoryRequest& req) {
  // The content is the whole request body, with no wrapping member as in DocSet, so it has to be
  // in the form the endpoint expects.
  auto answer = c.SendJSON("PUT", "/api/v1/memory/preferences", &req.content);
  if (!answer) return Fail(answer.error());
  return MemoryResult{.notice = "已更新用户偏好"};
}

}  // namespace

Result<MemoryResult> RemoteBackend::Memory(const Context&, const MemoryRequest& req) {
  using Op = Result<MemoryResult> (*)(CliClient&, const MemoryRequest&);
  // Maps an operation name to its handler. The handlers share one signature, so a new operation
  // needs a function and a row here. A name that is not listed ends in the error below the loop.
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"episodes", Episodes},
      {"episode_rm", EpisodeRemove},
      {"episode_clear", EpisodeClear},
      {"docs", Docs},
      {"doc", Doc},
      {"doc_set", DocSet},
      {"doc_rm", DocRemove},
      {"prefs", Prefs},
      {"prefs_set", PrefsSet},
  };
  for (const auto& [name, op] : kOps) {
    if (req.op == name) return op(*c_, req);
  }
  return Fail(fmt::format("未知记忆操作 {}", text::Quote(req.op)));
}

// Shared by MCPCatalog and MCPAdd, so an install looks its entry up in a freshly fetched catalog.
Result<CatalogView> RemoteBackend::FetchCatalogView() {
  auto j = DecodeAnswer(c_->GetJSON("/api/v1/mcp/catalog"), "目录响应");
  if (!j) return Fail(j.error());
  CatalogView v;
  v.source = Str(*j, "source");
  v.problem = Str(*j, "problem");
  if (std::string at = Str(*j, "fetched_at"); !at.empty()) {
    int offset = 0;
    // A time that does not parse leaves both fields at their defaults and does not fail the whole
    // view.
    if (auto t = ParseRFC3339(at, &offset)) {
      v.fetched_at = *t;
      v.fetched_offset = offset;
    }
  }
  if (const json::Map* list = Member(*j, "entries"); list && list->is_array()) {
    for (const json::Map& e : *list) {
      CatalogEntryView ev{
          Str(e, "name"), Str(e, "description"), Str(e, "command"), Strings(e, "args"), {}, ""};
      // The daemon sends only the names; each still has to be filled in
      // after the install, so each counts as blank.
      for (const std::string& k : Strings(e, "env_keys")) ev.env[k] = "";
      v.entries.push_back(std::move(ev));
    }
  }
  if (const json::Map* list = Member(*j, "rejected"); list && list->is_array()) {
    for (const json::Map& e : *list) v.rejected.emplace_back(Str(e, "name"), Str(e, "reason"));
  }
  return v;
}

Result<std::string> RemoteBackend::MCPCatalog(const Context&) {
  auto v = FetchCatalogView();
  if (!v) return Fail(v.error());
  return RenderCatalog(*v);
}

// Can return an error together with results: a failed exchange gives only err, while an answer
// with an "error" member still delivers its tool count and refusals. The refusals are narrowed to
// the given server.
RemoteBackend::Bridged RemoteBackend::BridgeTools(std::string_view server) {
  auto j = DecodeAnswer(c_->SendJSON("POST", "/api/v1/mcp/bridge", nullptr), "接入回执");
  if (!j) return {.err = j.error()};
  Bridged out{.tools = static_cast<int>(Num(*j, "tools")), .refused = RefusedOf(*j, server)};
  if (std::string e = Str(*j, "error"); !e.empty()) out.err = Error::New(e);
  return out;
}

// Fails only while the entry is being looked up or registered. Once the server is registered, a
// failed start or bridge no longer fails the call but goes into the report, so the user learns
// that the install itself took place.
Result<std::string> RemoteBackend::MCPAdd(const Context&, std::string_view name) {
  auto v = FetchCatalogView();
  if (!v) return Fail(v.error());
  auto entry = FindCatalogEntry(*v, name);
  if (!entry) return Fail(entry.error());
  json::Object body;
  body["name"] = entry->name;
  body["command"] = entry->command;
  body["args"] = entry->args;
  // Sent as null: the catalog view holds only the names of the variables, each with a blank value.
  body["env"] = nullptr;
  body["work_dir"] = entry->work_dir;
  std::string payload = json::Marshal(body);
  if (auto r = c_->SendJSON("POST", "/api/v1/mcp/servers", &payload); !r) {
    return Fail(Wrapf(r.error(), "安装 {} 失败：{}", Shown(entry->name), r.error().message()));
  }
  std::optional<Error> start_err;
  auto start = c_->SendJSON(
      "POST", "/api/v1/mcp/servers/" + httpclient::EscapePathSegment(entry->name) + "/start",
      nullptr);
  int64_t left_out = 0;
  // A start answer that does not decode still counts as started, with left_out staying 0.
  if (!start) {
    start_err = start.error();
  } else if (auto j = DecodeObject(*start, "启动回执")) {
    left_out = Num(*j, "left_out");  // this server's; the bridge answer counts every server's
  }
  Bridged bridged;
  // Skipped after a failed start, so the report then gets an empty Bridged next to the start
  // error.
  if (!start_err) bridged = BridgeTools(entry->name);
  return InstallReport(*entry, start_err, bridged.tools, bridged.err, bridged.refused, left_out);
}

// ---- dial

Status ProbeHealth(const std::string& base) {
  httpclient::Client probe;
  // Limits the probe to three seconds, so an address that does not respond cannot hold up the
  // client's start for long.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  httpclient::Request req{.method = "GET", .url = base + "/api/health"};
  // The content of the answer is not used. At most 65536 bytes are read, and a longer body is cut
  // instead of being treated as a failure.
  req.max_body_bytes = 64 * 1024;
  req.truncate_body = true;
  auto resp = probe.Do(ctx, req);
  cancel();
  if (!resp) return Fail(resp.error());
  return OK();
}

// The probe runs before the client is built, so an unreachable address is reported without trying
// to authenticate. The returned backend owns the client.
Result<std::unique_ptr<RemoteBackend>> DialRemote(std::string_view addr) {
  std::string base = NormalizeBaseURL(addr);
  if (auto st = ProbeHealth(base); !st) return Fail(st.error());
  auto client = CliClient::New(base, "./data");
  if (!client) return Fail(client.error());
  auto st = (*client)->Authenticate();
  if (!st) {
    // A daemon without authentication is used as it is: falling back to a
    // local runtime would fight it for the data directory.
    if (text::Contains(st.error().message(), "挑战失败(503)") &&
        text::Contains(st.error().message(), "authentication not configured")) {
      // Reached only when both fragments occur in the error text. Rewording either message would
      // turn this case into a failed dial. The flag makes Label say that authentication is off.
      return std::make_unique<RemoteBackend>(std::move(*client), true);
    }
    return Fail(st.error());
  }
  return std::make_unique<RemoteBackend>(std::move(*client), false);
}

}  // namespace talven::cmd
