#include "internal/mcpbridge/bridge.h"

#include <algorithm>
#include <map>

#include "internal/agent/runtime.h"
#include "internal/mcp/config.h"
#include "pkg/base/base64.h"
#include "pkg/base/names.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::mcpbridge {

namespace {

constexpr std::string_view kPrefix = "mcp__";
constexpr size_t kHintDescriptionChars = 80;
constexpr std::string_view kTaskRequired = "required";
// Refusal lines one server's listing may cause in a pass; the rest are
// counted in one line (the server's refused list holds them all).
constexpr size_t kRefusalLogLines = 20;

class ManagerProvider : public MCPProvider {
 public:
  explicit ManagerProvider(mcp::Manager* m) : m_(m) {}
  Result<std::string> CallTool(const Context& ctx, const std::string& server,
                               const std::string& tool, const json::Map& args) override {
    return m_->CallTool(ctx, server, tool, args);
  }
  std::vector<mcp::ServerStatus> ListServers() override { return m_->ListServers(); }
  Result<mcp::ToolList> ListTools(const Context& ctx, const std::string& server) override {
    return m_->ListTools(ctx, server);
  }
  void SetRefusedTools(const std::string& server, std::vector<mcp::RefusedTool> refused,
                       size_t left_out) override {
    m_->SetRefusedTools(server, std::move(refused), left_out);
  }

 private:
  mcp::Manager* m_;
};

class RuntimeRegistrar : public ToolRegistrar {
 public:
  explicit RuntimeRegistrar(agent::Runtime* rt) : rt_(rt) {}
  void RegisterToolWithHint(std::string name, std::string hint, agent::ToolFunc fn) override {
    rt_->RegisterToolWithHint(std::move(name), std::move(hint), std::move(fn));
  }
  std::vector<std::string> ToolNames() override { return rt_->ToolNames(); }
  void UnregisterTool(std::string_view name) override { rt_->UnregisterTool(name); }

 private:
  agent::Runtime* rt_;
};

agent::ToolFunc MakeTool(MCPProvider* provider, std::string server, std::string tool) {
  return [provider, server = std::move(server), tool = std::move(tool)](
             const Context& ctx, const agent::ToolArgs& args) -> Result<std::string> {
    auto raw = provider->CallTool(ctx, server, tool, args);
    if (!raw) return Fail(raw.error());
    // A tool that reports its own failure fails the step, with its text.
    if (ResultIsError(*raw)) {
      return Fail(Errorf("mcp: {}.{} 执行失败: {}", server, tool, UnwrapResult(*raw)));
    }
    return UnwrapResult(*raw);
  };
}

// One line: what no name may show as written (names::Unshowable: control
// characters, line breaks and tabs among them, and the marks that reorder
// text) becomes a blank, runs of white space one blank, none at either end.
std::string FoldLine(std::string_view s) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = text::DecodeRune(s, i, &n);
    i += n;
    if (names::Unshowable(r) || text::IsSpace(r)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    text::AppendRune(&out, r);
  }
  return out;
}

// "12,345"
std::string Thousands(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string StringMember(const json::Map& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A content item without text: named and measured, never inlined
// ("[image: image/png, 12,345 bytes]").
std::string Summary(const json::Map& item) {
  std::string type = StringMember(item, "type");
  const json::Map* body = &item;
  if (auto r = item.find("resource"); r != item.end() && r->is_object()) body = &*r;
  std::vector<std::string> facts;
  std::string mime = StringMember(*body, "mimeType");
  if (!mime.empty()) facts.push_back(FoldLine(mime));
  std::string uri = StringMember(*body, "uri");
  if (!uri.empty()) facts.push_back(FoldLine(uri));
  for (const char* key : {"data", "blob"}) {
    if (auto d = body->find(key); d != body->end() && d->is_string()) {
      facts.push_back(Thousands(base64::DecodedSize(d->get_ref<const std::string&>())) + " bytes");
    }
  }
  std::string head = type.empty() ? "content" : FoldLine(type);
  if (facts.empty()) return "[" + head + "]";
  return "[" + head + ": " + text::Join(facts, ", ") + "]";
}

// The text of an embedded text resource under a one-line head naming it
// ("[resource: file:///notes/a.txt]"); nothing for a binary one.
std::optional<std::string> ResourceText(const json::Map& item) {
  auto r = item.find("resource");
  if (r == item.end() || !r->is_object()) return std::nullopt;
  std::string text = StringMember(*r, "text");
  if (text.empty()) return std::nullopt;
  std::string uri = FoldLine(StringMember(*r, "uri"));
  return (uri.empty() ? std::string("[resource]") : "[resource: " + uri + "]") + "\n" + text;
}

// The text of a content item; nothing when the item does not decode as
// {"type": string, "text": string}.
std::optional<std::string> ItemText(const json::Map& item, bool* ok) {
  if (item.is_null()) return std::string();
  if (!item.is_object()) {
    *ok = false;
    return std::nullopt;
  }
  std::string text;
  for (const char* key : {"type", "text"}) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) continue;
    if (!it->is_string()) {
      *ok = false;
      return std::nullopt;
    }
    if (std::string_view(key) == "text") text = it->get<std::string>();
  }
  return text;
}

}  // namespace

std::unique_ptr<MCPProvider> ProviderOf(mcp::Manager* mgr) {
  return std::make_unique<ManagerProvider>(mgr);
}

std::unique_ptr<ToolRegistrar> RegistrarOf(agent::Runtime* rt) {
  return std::make_unique<RuntimeRegistrar>(rt);
}

std::string ToolName(std::string_view server, std::string_view tool) {
  return std::string(kPrefix) + std::string(server) + "__" + std::string(tool);
}

std::string SchemaHint(const mcp::ToolInfo& tool) {
  const json::Map& schema = tool.input_schema;
  json::Map props;
  if (schema.is_object()) {
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) props = *it;
  }
  std::vector<std::string> names;
  if (schema.is_object()) {
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      for (const json::Map& r : *it) {
        if (r.is_string()) names.push_back(r.get<std::string>());
      }
    }
  }
  if (names.empty() && props.is_object()) {
    for (auto it = props.begin(); it != props.end(); ++it) names.push_back(it.key());  // sorted
  }
  std::vector<std::string> parts;
  for (std::string& n : names) {
    std::string type = "any";
    if (props.is_object()) {
      if (auto p = props.find(n); p != props.end() && p->is_object()) {
        if (auto t = p->find("type");
            t != p->end() && t->is_string() && !t->get<std::string>().empty()) {
          type = t->get<std::string>();
        }
      }
    }
    parts.push_back(FoldLine(n) + ": " + FoldLine(type));
  }
  // Hints go into the planner's prompt, one line per tool: nothing a server
  // writes may add lines there.
  std::string desc = text::CutRunes(FoldLine(tool.description), kHintDescriptionChars, "");
  std::string args = text::Join(parts, ", ");
  std::string hint = desc.empty() || args.empty() ? desc + args : desc + " | " + args;
  return text::CutRunes(hint, kMaxHintChars - 1);  // and the mark of the cut
}

bool ResultIsError(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return false;
  auto it = v->find("isError");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

std::string UnwrapResult(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return std::string(raw);
  auto content = v->find("content");
  if (content == v->end() || !content->is_array()) return std::string(raw);
  std::vector<std::string> parts;
  bool ok = true;
  for (const json::Map& item : *content) {
    auto t = ItemText(item, &ok);
    if (!ok) return std::string(raw);
    if (!t->empty()) {
      parts.push_back(std::move(*t));
    } else if (item.is_object()) {
      // An embedded text resource by its text; an image, audio or binary
      // resource by a summary.
      std::optional<std::string> resource = ResourceText(item);
      parts.push_back(resource ? std::move(*resource) : Summary(item));
    }
  }
  if (parts.empty()) return std::string(raw);
  return text::Join(parts, "\n");
}

std::map<std::string, std::vector<std::string>, std::less<>> Claims::Record(
    std::map<std::string, std::set<std::string>> listed,
    const std::vector<std::string>& registered) {
  MutexLock g(mu_);
  for (auto& [server, names] : listed) by_server_[server] = std::move(names);
  std::set<std::string_view> known(registered.begin(), registered.end());
  std::erase_if(by_server_, [&](const auto& e) { return !known.contains(e.first); });
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const auto& [server, names] : by_server_) {
    for (const std::string& name : names) out[name].push_back(server);
  }
  return out;
}

namespace {

// One listed tool on its way to the agent.
struct Listed {
  mcp::ToolInfo tool;
  std::string name;        // bridged name; empty when refused for itself
  std::string refusal;     // why it is refused for itself
  bool task_only = false;  // refused: it answers only task-augmented calls
};

// A listing of one server, its tools in the server's order.
struct Listing {
  std::string server;
  std::vector<Listed> tools;
  // Left out past kMaxBridgedTools (from its tools), then past
  // kMaxToolsPerServer (from the end of its listing, counted as it was read).
  size_t left_out = 0;
  std::string first_left_out;
  size_t unlooked = 0;
  std::string first_unlooked;

  size_t LeftOut() const { return left_out + unlooked; }
};

// What the servers said in one pass.
struct Survey {
  std::vector<std::string> registered;                   // every registered server, in order
  std::vector<std::string> failed;                       // running servers whose listing failed
  std::optional<Error> first;                            // the first of those failures
  std::vector<Listing> listings;                         // the servers that listed, in order
  std::map<std::string, std::set<std::string>> claimed;  // their bridged names
};

// The tools of one listing that may be bridged, and the names they claim.
Listing SortOut(const std::string& server, mcp::ToolList list, std::set<std::string>* claimed) {
  Listing l{.server = server,
            .unlooked = list.left_out,
            .first_unlooked = std::move(list.first_left_out)};
  std::vector<mcp::ToolInfo>& tools = list.tools;
  if (tools.size() > kMaxToolsPerServer) {
    l.unlooked += tools.size() - kMaxToolsPerServer;
    l.first_unlooked = tools[kMaxToolsPerServer].name;
    tools.resize(kMaxToolsPerServer);
  }
  for (mcp::ToolInfo& t : tools) {
    if (text::TrimSpace(t.name).empty()) continue;
    Listed e;
    // The name reaches the planner's prompt as written, so one that could
    // add lines or pose as prose there never becomes a tool.
    if (auto valid = mcp::ValidateToolName(t.name); !valid) {
      e.refusal = valid.error().message();
    } else if (t.task_support == kTaskRequired) {
      // We make plain calls only; such a tool would fail every one of them.
      e.refusal = R"(it requires task-augmented calls (execution.taskSupport "required"))";
      e.task_only = true;
    } else if (std::string name = ToolName(server, t.name); !claimed->insert(name).second) {
      e.refusal = fmt::format("bridged name {} is listed twice by this server", text::Quote(name));
    } else {
      e.name = std::move(name);
    }
    e.tool = std::move(t);
    l.tools.push_back(std::move(e));
  }
  return l;
}

// List: every running, non-blacklisted server's tools, with those that can
// never be bridged sorted out.
Survey List(const Context& ctx, MCPProvider* provider) {
  Survey s;
  for (const mcp::ServerStatus& st : provider->ListServers()) {
    s.registered.push_back(st.name);
    if (!st.running || st.blacklisted) continue;
    // A pass that was cancelled asks no server any more; what it did not
    // list counts as a failed listing, so those tools stay.
    auto tools =
        ctx.Done() ? Result<mcp::ToolList>(Fail(ctx.Err())) : provider->ListTools(ctx, st.name);
    if (!tools) {
      s.failed.push_back(st.name);
      if (!s.first) s.first = tools.error().Wrap(fmt::format("mcpbridge: list tools {}", st.name));
      continue;
    }
    s.listings.push_back(SortOut(st.name, std::move(*tools), &s.claimed[st.name]));
  }
  return s;
}

// Rule out: the servers that claim each bridged name, this pass's listings
// and what registered servers claimed before. A name two servers claim goes
// to neither, whichever of them runs or lists now.
class Rivals {
 public:
  Rivals(Claims* claims, Survey& s)
      : claimants_(claims->Record(std::move(s.claimed), s.registered)), failed_(s.failed) {}

  // A server other than this one that claims the name; null when none.
  const std::string* Of(std::string_view name, const std::string& server) const {
    auto it = claimants_.find(name);
    if (it == claimants_.end()) return nullptr;
    for (const std::string& other : it->second) {
      if (other != server) return &other;
    }
    return nullptr;
  }

  // A bridged tool this pass did not list stays when its server failed to
  // list and no other server claims its name.
  bool Keeps(const std::string& name) const {
    return std::any_of(failed_.begin(), failed_.end(), [&](const std::string& f) {
      return name.starts_with(ToolName(f, "")) && Of(name, f) == nullptr;
    });
  }

 private:
  const std::map<std::string, std::vector<std::string>, std::less<>> claimants_;
  const std::vector<std::string>& failed_;
};

// Make room: how many tools this pass may register. The tools kept from
// servers that failed to list count against kMaxBridgedTools.
size_t MakeRoom(ToolRegistrar* registrar, const std::vector<Listing>& listings,
                const Rivals& rivals) {
  std::set<std::string, std::less<>> listed;
  for (const Listing& l : listings) {
    for (const Listed& e : l.tools) {
      if (!e.name.empty()) listed.insert(e.name);
    }
  }
  size_t kept = 0;
  for (const std::string& name : registrar->ToolNames()) {
    if (name.starts_with(kPrefix) && !listed.contains(name) && rivals.Keeps(name)) ++kept;
  }
  return kMaxBridgedTools > kept ? kMaxBridgedTools - kept : 0;
}

// Why a listed tool is not bridged (logged when `logged`); nothing when it
// may be.
std::optional<std::string> Refusal(Listed& e, const std::string& server, const Rivals& rivals,
                                   bool logged) {
  const std::string& tool = e.tool.name;
  if (e.task_only) {
    if (logged) {
      logger::Info("[MCP] tool not bridged: it requires task-augmented calls", "server", server,
                   "tool", tool);
    }
    return std::move(e.refusal);
  }
  if (!e.refusal.empty()) {
    if (logged) logger::Warn("[MCP] tool refused", "server", server, "error", e.refusal);
    return std::move(e.refusal);
  }
  const std::string* other = rivals.Of(e.name, server);
  if (other == nullptr) return std::nullopt;
  std::string reason = fmt::format("bridged name {} is claimed by server {} too",
                                   text::Quote(e.name), text::Quote(*other));
  if (logged) {
    logger::Warn("[MCP] tool refused", "server", server, "tool", tool, "claimed_by", *other,
                 "error", reason);
  }
  return reason;
}

// Register: one listing's tools while there is room, and what the server
// was not given, handed back to the provider.
void Register(ToolRegistrar* registrar, MCPProvider* provider, Listing& l, const Rivals& rivals,
              size_t room, std::set<std::string, std::less<>>* bridged) {
  std::vector<mcp::RefusedTool> refused;
  for (Listed& e : l.tools) {
    const mcp::ToolInfo& t = e.tool;
    if (auto reason = Refusal(e, l.server, rivals, refused.size() < kRefusalLogLines)) {
      refused.push_back({t.name, std::move(*reason)});
      continue;
    }
    if (bridged->size() >= room) {
      if (l.left_out++ == 0) l.first_left_out = t.name;
      continue;
    }
    registrar->RegisterToolWithHint(e.name, SchemaHint(t), MakeTool(provider, l.server, t.name));
    bridged->insert(e.name);
  }
  if (refused.size() > kRefusalLogLines) {
    logger::Warn("[MCP] more tools refused than logged", "server", l.server, "refused",
                 refused.size(), "logged", kRefusalLogLines);
  }
  provider->SetRefusedTools(l.server, std::move(refused), l.LeftOut());
}

// "big: 99,744 from "t256"; other: 3 from "x""
std::string LeftOut(const std::vector<Listing>& listings) {
  std::vector<std::string> parts;
  for (const Listing& l : listings) {
    if (l.LeftOut() == 0) continue;
    const std::string& from = l.left_out > 0 ? l.first_left_out : l.first_unlooked;
    parts.push_back(fmt::format("{}: {} from {}", l.server, Thousands(l.LeftOut()),
                                text::Quote(text::CutRunes(from, 64))));
  }
  return text::Join(parts, "; ");
}

// Prune: every bridged tool that was neither registered in this pass nor
// kept for a server that failed to list. Names without the prefix are never
// touched.
void Prune(ToolRegistrar* registrar, const std::set<std::string, std::less<>>& bridged,
           const Rivals& rivals) {
  for (const std::string& name : registrar->ToolNames()) {
    if (!name.starts_with(kPrefix) || bridged.contains(name)) continue;
    if (!rivals.Keeps(name)) registrar->UnregisterTool(name);
  }
}

}  // namespace

Outcome Bridge(const Context& ctx, ToolRegistrar* registrar, MCPProvider* provider,
               Claims* claims) {
  if (registrar == nullptr || provider == nullptr) {
    return {0, Fail(Errorf("mcpbridge: nil dependency (registrar={} provider={})",
                           registrar != nullptr, provider != nullptr))};
  }
  Claims this_pass;
  if (claims == nullptr) claims = &this_pass;
  Survey survey = List(ctx, provider);
  const Rivals rivals(claims, survey);
  const size_t room = MakeRoom(registrar, survey.listings, rivals);
  std::set<std::string, std::less<>> bridged;
  for (Listing& l : survey.listings) Register(registrar, provider, l, rivals, room, &bridged);
  if (std::string left = LeftOut(survey.listings); !left.empty()) {
    logger::Warn("[MCP] tools left out: past the caps on what MCP servers may add", "left_out",
                 left, "per_server", kMaxToolsPerServer, "in_all", kMaxBridgedTools);
  }
  Prune(registrar, bridged, rivals);
  return {static_cast<int>(bridged.size()), survey.first ? Status(Fail(*survey.first)) : OK()};
}

// ---- Worker ----

Worker::Worker(Pass pass) : pass_(std::move(pass)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  auto t = StartThread("mcp bridge", [this] { Loop(); });
  if (!t) {
    // Every pass then fails at once as "worker closed".
    logger::Error("mcpbridge: worker not started", "error", t.error());
    closed_ = true;
    return;
  }
  thread_ = std::move(*t);
}

Worker::~Worker() { Close(); }

void Worker::Close() {
  {
    MutexLock g(mu_);
    closed_ = true;
  }
  cancel_();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Outcome Worker::Run(const Context& ctx) {
  MutexLock lk(mu_);
  if (closed_) return {0, Fail("mcpbridge: worker closed")};
  if (!next_) next_ = std::make_shared<Batch>();
  std::shared_ptr<Batch> b = next_;
  b->deadlines.push_back(ctx.Deadline());
  cv_.notify_all();
  ctx.Wait(mu_, cv_, [&] { return b->outcome.has_value(); });
  if (b->outcome) return *b->outcome;
  return {0, Fail(ctx.Err())};
}

void Worker::Post(Duration timeout, std::function<void(Outcome)> done) {
  {
    MutexLock g(mu_);
    if (!closed_) {
      if (!next_) next_ = std::make_shared<Batch>();
      next_->deadlines.push_back(SteadyClock::now() + timeout);
      if (done) next_->posted.push_back(std::move(done));
      cv_.notify_all();
      return;
    }
  }
  if (done) done({0, Fail("mcpbridge: worker closed")});
}

void Worker::Finish(const std::shared_ptr<Batch>& b, Outcome o) {
  std::vector<std::function<void(Outcome)>> posted;
  {
    MutexLock g(mu_);
    b->outcome = o;
    posted = std::move(b->posted);
  }
  cv_.notify_all();
  for (auto& fn : posted) fn(o);
}

bool Worker::WaitQueued(size_t n, Duration timeout) {
  MutexLock lk(mu_);
  return cv_.wait_for(mu_, timeout,
                      [&]() REQUIRES(mu_) { return next_ && next_->deadlines.size() >= n; });
}

void Worker::Loop() {
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      MutexLock lk(mu_);
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || next_ != nullptr; });
      if (!closed_) b = std::move(next_);
    }
    if (!b) {
      std::shared_ptr<Batch> left;
      {
        MutexLock g(mu_);
        left = std::move(next_);
      }
      if (left) Finish(left, Outcome{0, Fail("mcpbridge: worker closed")});
      return;
    }
    // The pass serves every caller of the batch: it may run until the latest
    // of their deadlines (none when one of them has none).
    std::optional<SteadyTime> until;
    bool bounded = true;
    for (const auto& d : b->deadlines) {
      if (!d) bounded = false;
      if (d && (!until || *d > *until)) until = d;
    }
    Context pass_ctx = ctx_;
    CancelFunc done;
    if (bounded && until) std::tie(pass_ctx, done) = Context::WithDeadline(ctx_, *until);
    Outcome o = pass_(pass_ctx);
    if (done) done();
    Finish(b, std::move(o));
  }
}

}  // namespace talven::mcpbridge
