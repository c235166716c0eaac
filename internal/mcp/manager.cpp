/*
 * Keeps a table of servers and drives them through the transport functions: starts, stops, tool
 * listings and tool calls. Most operations fetch a shared pointer to the server with Lookup, let
 * go of the table's lock and then work on the server's own state, which ListServers later turns
 * into a status row. StartAll hands each start to a thread of Tasks and waits for them only for a
 * limited time; a start that succeeds later is announced through the ready hook. A tool call
 * passes the policy check, then the running and blacklist checks, and only then reaches the
 * transport.
 */
#include "internal/mcp/manager.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <thread>

#include "internal/mcp/http.h"
#include "internal/mcp/server.h"
#include "internal/policy/engine.h"
#include "pkg/base/json_raw.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/httpclient/client.h"

namespace talven::mcp {

// ---- the policy engine as ExecPolicy ----

namespace {

// Forwards each call to the engine and holds its pointer without owning it.
class EngineExecPolicy : public ExecPolicy {
 public:
  explicit EngineExecPolicy(policy::Engine* e) : e_(e) {}
  policy::Decision Check(const Context& ctx, const policy::Action& action) override {
    return e_->Check(ctx, action);
  }
  std::vector<std::string> FilterEnv(const std::vector<std::string>& inherited,
                                     const std::map<std::string, std::string>& extra) override {
    return e_->FilterEnv(inherited, &extra);
  }
  Result<std::string> RegisterExec(std::string_view command,
                                   std::vector<std::string> args) override {
    return e_->RegisterExec(command, std::move(args));
  }

 private:
  policy::Engine* e_;
};

}  // namespace

std::unique_ptr<ExecPolicy> EnginePolicy(policy::Engine* engine) {
  // A null engine has to stay a null policy: CallTool tests the pointer and refuses the call,
  // whereas a wrapper around null would pass that test.
  if (engine == nullptr) return nullptr;
  return std::make_unique<EngineExecPolicy>(engine);
}

// ---- tasks ----

// The threads of the servers' children. Finished threads are joined at the
// next start of one, and all of them by the manager's destructor.
struct Manager::Tasks {
  Mutex mu;
  std::list<std::thread> running GUARDED_BY(mu);
  // A thread cannot join itself, so it leaves its id here as its last act and another thread joins
  // it.
  std::vector<std::thread::id> done GUARDED_BY(mu);

  // Joins the threads that have reported. Their fn has returned and they have given up mu, so the
  // join waits for no server work even though mu is held.
  void ReapLocked() REQUIRES(mu) {
    for (std::thread::id id : done) {
      auto it = std::find_if(running.begin(), running.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      // JoinAll may have moved the thread to its own batch, and joins it there.
      if (it == running.end()) continue;
      it->join();
      running.erase(it);
    }
    done.clear();
  }

  Status Go(std::function<void()> fn) {
    MutexLock g(mu);
    ReapLocked();
    // The thread reports under mu, which is held until it is listed.
    auto t = StartThread("mcp server", [this, fn = std::move(fn)] {
      fn();
      MutexLock g(mu);
      done.push_back(std::this_thread::get_id());
    });
    // Nothing was listed, and fn will not run; a caller that counts its tasks must take this one
    // off itself, as StartAll does.
    if (!t) return Fail(t.error());
    running.push_back(std::move(*t));
    return OK();
  }

  // Joins outside mu, because each ending thread needs mu to report, and a task may itself call
  // Go. Either would block for good if mu were held during the join. The loop goes round again for
  // tasks started while a batch was being joined, and ends when none is listed.
  void JoinAll() {
    for (;;) {
      std::list<std::thread> batch;
      {
        MutexLock g(mu);
        ReapLocked();
        if (running.empty()) return;
        batch.swap(running);
      }
      for (std::thread& t : batch) t.join();
    }
  }
};

// ---- construction ----

Manager::Manager(std::shared_ptr<logger::Logger> log, std::unique_ptr<ExecPolicy> pol,
                 ManagerOptions opts)
    : log_(log ? std::move(log) : logger::Get()),
      pol_(std::move(pol)),
      opts_(std::move(opts)),
      catalog_client_(std::make_unique<httpclient::Client>()),
      tasks_(std::make_unique<Tasks>()) {
  // From here on now is callable and the three time-outs are positive, so the code that reads
  // Options needs no checks for them. start_wait is left alone, since StartAll gives zero a
  // meaning of its own.
  if (!opts_.now) opts_.now = [] { return talven::Now(); };
  if (opts_.request_timeout <= Duration::zero()) opts_.request_timeout = kRequestTimeout;
  if (opts_.stop_grace <= Duration::zero()) opts_.stop_grace = kStopGrace;
  if (opts_.handshake_timeout <= Duration::zero())
    opts_.handshake_timeout = kRemoteHandshakeTimeout;
}

Manager::~Manager() {
  // Quietly: the owner's StopAll has normally logged the stops already.
  {
    ReaderLock g(mu_);
    for (const auto& [name, s] : servers_) StopTransport(*this, *s);
  }
  // This wait has no time limit, so it follows the stops, and it runs after mu_ is released so
  // that a task that still needs the table can finish.
  tasks_->JoinAll();
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<logger::Logger> log, policy::Engine* engine,
                                    ManagerOptions opts) {
  return std::make_unique<Manager>(std::move(log), EnginePolicy(engine), std::move(opts));
}

Status Manager::Go(std::function<void()> fn) { return tasks_->Go(std::move(fn)); }

Context Manager::BaseContext() const {
  MutexLock g(base_mu_);
  // Until StartAll has stored a context, servers live under the background one.
  return base_ctx_ ? *base_ctx_ : Context::Background();
}

// Returns null for an unknown name. The shared pointer keeps the server alive for the caller after
// the lock is released, even if it is taken out of the table meanwhile.
std::shared_ptr<Server> Manager::Lookup(const std::string& name) const {
  ReaderLock g(mu_);
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

// ---- lifecycle ----

void Manager::SetReadyHook(std::function<void(const std::string& name)> hook) {
  MutexLock g(hook_mu_);  // waits for a call of the old hook
  ready_hook_ = std::move(hook);
}

void Manager::StartAll(const Context& ctx) {
  {
    MutexLock g(base_mu_);
    base_ctx_ = ctx;
  }
  std::vector<std::shared_ptr<Server>> list;
  {
    ReaderLock g(mu_);
    // Copied out so that mu_ is free while the starts run.
    for (const auto& [name, s] : servers_) list.push_back(s);
  }
  // The starts run side by side: a server that never answers its handshake
  // costs one time-out in all, not one each.
  struct Join {
    // Shared between StartAll and its tasks through a shared_ptr, since a slow start still uses it
    // after StartAll has returned.
    Mutex mu;
    std::condition_variable_any cv;
    size_t left GUARDED_BY(mu) = 0;
    bool late GUARDED_BY(mu) = false;  // StartAll has stopped waiting
  };
  auto join = std::make_shared<Join>();
  {
    MutexLock g(join->mu);
    // Set before the first task exists: a quick start would otherwise lower a count of zero, and a
    // size_t would wrap round.
    join->left = list.size();
  }
  for (const std::shared_ptr<Server>& s : list) {
    Status started = Go([this, ctx, s, join] {
      Status st = StartTransport(*this, ctx, s);
      const std::string& name = s->config.name;
      if (!st) {
        s->SetFault(st.error().message());
        log_->Error("[MCP] failed to start server", "name", name, "error", st.error());
      } else {
        // The fault and the listing note are settled before the count goes down, so once the wait
        // ends with nothing left, ListServers shows how each start went.
        s->ClearFault();
        s->NoteListing(nullptr);
        log_->Info("[MCP] server started", "name", name);
      }
      bool late;
      {
        MutexLock g(join->mu);
        --join->left;
        // Read under the same lock as the count goes down. Either StartAll still sees this start
        // as finished in time, or the task sees late and calls the hook; no server that came up
        // falls between the two.
        late = join->late;
      }
      join->cv.notify_all();
      if (!late || !st) return;
      // Held during the call, not just to copy the hook, so that SetReadyHook can wait for a call
      // in progress.
      MutexLock g(hook_mu_);
      if (ready_hook_) ready_hook_(name);
    });
    // The task will never run, so its fault is recorded and its share of the count taken off here;
    // otherwise the wait below would last its full time for nothing.
    if (!started) {
      s->SetFault(started.error().message());
      log_->Error("[MCP] failed to start server", "name", s->config.name, "error", started.error());
      MutexLock g(join->mu);
      --join->left;
    }
  }
  // With the default options this is min(30 s, 20 s), so 20 s.
  Duration wait = opts_.start_wait > Duration::zero()
                      ? opts_.start_wait
                      : std::min(opts_.request_timeout, opts_.handshake_timeout);
  MutexLock lk(join->mu);
  // How the wait ended is not looked at; left, read under the same lock below, tells whether
  // starts are pending. With an empty table left is 0 from the beginning.
  ctx.Wait(
      join->mu, join->cv, [&]() NO_THREAD_SAFETY_ANALYSIS { return join->left == 0; }, wait);
  join->late = true;
  if (join->left > 0) {
    log_->Warn("[MCP] 部分 server 仍在启动，就绪后再桥接其工具", "pending", join->left);
  }
}

// Runs the start on the caller's thread and returns its outcome, without the ready hook. A server
// already running is a success and keeps its present fault and listing note.
Status Manager::StartServer(const Context& ctx, const std::string& name) {
  std::shared_ptr<Server> s = Lookup(name);
  if (!s) {
    return Fail(Error::Wrapping(fmt::format("mcp: start {}: {}", name, ErrNotFound.message()),
                                ErrNotFound));
  }
  if (s->running) return OK();
  if (auto st = StartTransport(*this, ctx, s); !st) {
    s->SetFault(st.error().message());
    return Fail(st.error().Wrap(fmt::format("mcp: start {}", name)));
  }
  s->ClearFault();
  s->NoteListing(nullptr);
  log_->Info("[MCP] server started", "name", name);
  return OK();
}

Status Manager::StopServer(const std::string& name) {
  std::shared_ptr<Server> s = Lookup(name);
  if (!s) {
    return Fail(
        Error::Wrapping(fmt::format("mcp: stop {}: {}", name, ErrNotFound.message()), ErrNotFound));
  }
  // Stopped on purpose: nothing is wrong with it any more.
  s->ClearFault();
  // Cleared before the running check, so stopping a server whose start failed also ends its
  // "error" state in ListServers.
  s->NoteListing(nullptr);
  if (!s->running) return OK();
  StopTransport(*this, *s);
  log_->Info("[MCP] server stopped", "name", name);
  return OK();
}

void Manager::StopAll() {
  ReaderLock g(mu_);
  // The stops run one after another under the read lock, so a change to the table waits for the
  // last of them.
  for (const auto& [name, s] : servers_) {
    StopTransport(*this, *s);
    log_->Info("[MCP] server stopped", "name", name);
  }
}

// ---- status ----

bool Manager::IsBlacklisted(const Server& s) const {
  if (s.crash_count.load() < kCrashBlacklistThreshold) return false;
  Duration since = Now() - FromUnix(0, s.last_crash_nano.load());
  return since < kBlacklistWindow;
}

Status Manager::CheckBlacklist(Server& s) const {
  if (s.crash_count.load() < kCrashBlacklistThreshold) return OK();
  if (IsBlacklisted(s)) {
    return Fail(Errorf("MCP server blacklisted (too many crashes): {}", s.config.name));
  }
  // The window has passed, so counting starts afresh. Were the count left at 3, the next single
  // crash would blacklist the server again at once.
  s.crash_count.store(0);
  return OK();
}

int Manager::HealthCount() const {
  ReaderLock g(mu_);
  return static_cast<int>(std::count_if(servers_.begin(), servers_.end(),
                                        [](const auto& kv) { return kv.second->Up(); }));
}

std::vector<ServerStatus> Manager::ListServers() const {
  ReaderLock g(mu_);
  std::vector<ServerStatus> out;
  out.reserve(servers_.size());
  for (const auto& [name, s] : servers_) {  // a std::map: byte order
    const ServerConfig& c = s->config;
    ServerStatus st;
    st.name = name;
    st.command = c.command;
    st.args = c.args;
    for (const auto& [k, v] : c.env) st.env_keys.push_back(k);
    st.transport = c.TransportKind();
    st.url = c.url;
    st.running = s->Up();
    st.last_error = s->LastError();
    // A recorded fault wins over the other states, so a row can say "error" while its running
    // field is true.
    st.state = !st.last_error.empty() ? "error"
               : st.running           ? "running"
               : s->starting          ? "starting"
                                      : "stopped";
    st.blacklisted = IsBlacklisted(*s);
    st.crash_count = s->crash_count.load();
    // Zero stands for no crash so far and leaves last_crash_at empty, rather than reporting 1970.
    if (int64_t ns = s->last_crash_nano.load(); ns > 0) st.last_crash_at = FromUnix(0, ns);
    // The notes on tools describe a live server; for one that is down the fields stay empty even
    // if older notes are still held.
    if (st.running) {
      MutexLock f(s->fault_mu);
      st.refused_tools = s->refused_tools;
      st.left_out = s->left_out_tools;
      st.list_error = s->list_error;
    }
    out.push_back(std::move(st));
  }
  return out;
}

void Manager::SetRefusedTools(const std::string& server, std::vector<RefusedTool> refused,
                              size_t left_out) {
  std::shared_ptr<Server> s = Lookup(server);
  if (!s) return;
  MutexLock g(s->fault_mu);
  s->refused_tools = std::move(refused);
  s->left_out_tools = left_out;
}

std::vector<RejectedEntry> Manager::Rejected() const {
  ReaderLock g(mu_);
  return rejected_;
}

void Manager::SetSecretResolver(SecretResolver resolver) {
  MutexLock g(secret_mu_);
  secret_resolver_ = std::move(resolver);
}

// Gives either the whole map with each reference replaced or an error, never a map with some
// references left in. For example {"A": "x", "B": " secret: k "} looks up "k" for B and copies A
// as it is.
Result<std::map<std::string, std::string>> Manager::ResolveSecrets(
    const std::string& server, const std::map<std::string, std::string>& m) const {
  constexpr std::string_view kPrefix = "secret:";
  bool any = std::any_of(m.begin(), m.end(), [&](const auto& kv) {
    return text::TrimSpace(kv.second).starts_with(kPrefix);
  });
  // Without a reference the map goes back unchanged, and no resolver needs to be set.
  if (!any) return m;
  SecretResolver resolve;
  {
    MutexLock g(secret_mu_);
    // Copied so that the lookups run without the lock; a resolver set meanwhile serves the next
    // call.
    resolve = secret_resolver_;
  }
  std::map<std::string, std::string> out;
  std::vector<std::string> missing;
  for (const auto& [k, v] : m) {
    std::string_view t = text::TrimSpace(v);
    if (!t.starts_with(kPrefix)) {
      // The untrimmed value is kept: trimming serves only to recognise a reference.
      out[k] = v;
      continue;
    }
    std::string name(text::TrimSpace(t.substr(kPrefix.size())));
    // With no resolver set, each reference counts as missing.
    std::optional<std::string> value = resolve ? resolve(name) : std::nullopt;
    if (value) {
      out[k] = std::move(*value);
    } else {
      // Collected rather than returned at once, so one error names all the missing entries. It
      // holds the key and the secret's name, not a value.
      missing.push_back(k + "→" + name);
    }
  }
  if (missing.empty()) return out;
  std::sort(missing.begin(), missing.end());
  return Fail(
      Errorf("MCP server {} 引用的密钥未配置：{}（env 或远程 headers 里的 secret:名字 "
             "需要在密钥库中有对应条目，见设置页的密钥库）",
             text::Quote(server), text::Join(missing, "、")));
}

// ---- tools ----

namespace {

Result<ToolInfo> DecodeTool(const json::Map& t) {
  if (!t.is_object()) {
    return Fail(json::MistypedValue(t, "a tool"));
  }
  ToolInfo info;
  // Both fields follow one rule: absent or null leaves the string empty, and another type is an
  // error, which makes DecodeTools fail the whole listing.
  for (auto [key, dst] : {std::pair{"name", &info.name}, {"description", &info.description}}) {
    auto it = t.find(key);
    if (it == t.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(json::MistypedField(*it, key, "string"));
    }
    *dst = it->get<std::string>();
  }
  // Taken over whatever its type; it is not checked here.
  if (auto it = t.find("inputSchema"); it != t.end()) info.input_schema = *it;
  // Read leniently: a malformed value means no demand, like an absent one.
  if (auto e = t.find("execution"); e != t.end() && e->is_object()) {
    if (auto ts = e->find("taskSupport"); ts != e->end() && ts->is_string()) {
      info.task_support = ts->get<std::string>();
    }
  }
  return info;
}

// The name of a tool given as raw text; empty when it has none.
std::string NameOf(std::string_view raw) {
  // An entry that does not parse yields an empty name instead of an error, as it is only used to
  // describe a tool that was left out.
  auto v = json::Parse(raw);
  return v ? json::GetString(*v, "name").value_or("") : "";
}

// A tools/list result, read from the text of a reply (already checked as
// JSON): its first max tools decoded, the rest only counted, so a listing of
// a hundred thousand tools costs its own text and max tools, never a decoded
// copy of the others.
Result<ToolList> DecodeTools(std::string_view raw, size_t max) {
  ToolList out;
  if (raw.empty() || raw == "null") return out;
  // The kind is told by the first character alone, so raw must not begin with white space; the
  // same holds for the tools value below.
  if (raw.front() != '{') {
    return Fail(json::MistypedValue(json::KindNameOfRaw(raw), "a tools/list result"));
  }
  std::optional<std::string_view> tools;
  Status st = json::ForEachMember(raw, [&](const std::string& key, std::string_view v) {
    if (key == "tools") tools = v;  // a repeated key: the last one, as a decoder keeps
    return OK();
  });
  if (!st) return Fail(st.error());
  if (!tools || *tools == "null") return out;
  if (tools->front() != '[') {
    return Fail(json::MistypedField(json::KindNameOfRaw(*tools), "tools", "[]Tool"));
  }
  size_t listed = 0;
  st = json::ForEachElement(*tools, [&](std::string_view item) -> Status {
    // Counting goes on past max without decoding. With max 256 and 300 entries, tools gets 256,
    // first_left_out the name of the 257th, and left_out ends as 300 - 256 = 44.
    if (++listed > max) {
      if (listed == max + 1) out.first_left_out = NameOf(item);
      return OK();
    }
    auto t = json::Parse(item);
    // One malformed tool among the first max fails the listing; nothing read so far is returned.
    if (!t) return Fail(t.error());
    auto info = DecodeTool(*t);
    if (!info) return Fail(info.error());
    out.tools.push_back(std::move(*info));
    return OK();
  });
  if (!st) return Fail(st.error());
  out.left_out = listed - out.tools.size();
  return out;
}

}  // namespace

Result<ToolList> Manager::ListTools(const Context& ctx, const std::string& server) {
  std::shared_ptr<Server> s = Lookup(server);
  if (!s) return Fail(Errorf("MCP server not found: {}", server));
  if (!s->running) return Fail(Errorf("MCP server not running: {}", server));
  if (auto st = CheckBlacklist(*s); !st) return Fail(st.error());
  // Wrapped in a lambda so that a failed request, a failed decode and a success all come to the
  // single NoteListing below. The refusals above return earlier and leave the note as it was.
  auto tools = [&]() -> Result<ToolList> {
    auto raw = RequestTransport(*this, ctx, *s, "tools/list", json::Object::object());
    if (!raw) return Fail(raw.error().Wrap(fmt::format("mcp: tools/list {}", server)));
    auto decoded = DecodeTools(*raw, kMaxListedTools);
    if (!decoded) {
      return Fail(decoded.error().Wrap(fmt::format("mcp: decode tools/list {}", server)));
    }
    return decoded;
  }();
  // A caller that gave up says nothing about the server.
  if (tools || !ctx.Done()) s->NoteListing(tools ? nullptr : &tools.error());
  return tools;
}

// The policy decides before the server's state is looked at, so a denied call reports the denial
// even when the server is stopped. Arguments rewritten by the policy replace the caller's whole,
// and the result comes back as the server's JSON text, undecoded.
Result<std::string> Manager::CallTool(const Context& ctx, const std::string& server,
                                      const std::string& tool, const json::Map& args) {
  std::shared_ptr<Server> s = Lookup(server);
  if (!s) return Fail(Errorf("MCP server not found: {}", server));
  if (!pol_) {
    return Fail(Errorf("mcp: call {}.{} denied: policy checker not configured (fail-closed)",
                       server, tool));
  }
  policy::Action a;
  a.kind = std::string(policy::kToolCall);
  a.caller = {std::string(policy::kCallerMCP), server};
  a.target = server + "." + tool;
  a.risk = policy::kRiskMedium;
  // The policy sees the arguments as JSON text; with none, or with a value that is not an object,
  // the payload stays empty.
  if (args.is_object() && !args.empty()) a.payload = json::Marshal(args);
  policy::Decision d = pol_->Check(ctx, a);
  if (!d.allowed) {
    return Fail(
        Errorf("mcp: call {}.{} denied by policy: {} (rule: {})", server, tool, d.reason, d.rule));
  }
  json::Map call_args = args;
  // A rewrite that left nothing is refused rather than sent unrewritten.
  if (!d.transform_rules.empty() || !d.payload.empty()) {
    auto v = json::Parse(d.payload);
    if (v && !v->is_object() && !v->is_null()) {
      v = Fail(json::MistypedValue(*v, "an argument object"));
    }
    if (!v) {
      return Fail(v.error().Wrap("mcp: rewritten tool args decode failed"));
    }
    call_args = std::move(*v);
  }
  if (!s->running) return Fail(Errorf("MCP server not running: {}", server));
  // May also reset an old crash count, so it comes just before the request and not before the
  // policy check.
  if (auto st = CheckBlacklist(*s); !st) return Fail(st.error());
  json::Object params = json::Object::object();
  params["name"] = tool;
  params["arguments"] = json::ToObject(call_args);
  auto raw = RequestTransport(*this, ctx, *s, "tools/call", std::move(params));
  if (!raw) {
    return Fail(raw.error().Wrap(fmt::format("mcp: call {}.{}", server, tool)));
  }
  return raw;
}

}  // namespace talven::mcp
