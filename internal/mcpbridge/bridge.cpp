#include "internal/mcpbridge/bridge.h"

#include <algorithm>
#include <set>

#include "internal/agent/runtime.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::mcpbridge {

namespace {

constexpr std::string_view kPrefix = "mcp__";
constexpr size_t kHintDescriptionChars = 80;

class ManagerProvider : public MCPProvider {
 public:
  explicit ManagerProvider(mcp::Manager* m) : m_(m) {}
  Result<std::string> CallTool(const Context& ctx, const std::string& server,
                               const std::string& tool, const json::Map& args) override {
    return m_->CallTool(ctx, server, tool, args);
  }
  std::vector<mcp::ServerStatus> ListServers() override { return m_->ListServers(); }
  Result<std::vector<mcp::ToolInfo>> ListTools(const Context& ctx,
                                               const std::string& server) override {
    return m_->ListTools(ctx, server);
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
    return UnwrapResult(*raw);
  };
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
  for (const std::string& n : names) {
    std::string type = "any";
    if (props.is_object()) {
      if (auto p = props.find(n); p != props.end() && p->is_object()) {
        if (auto t = p->find("type");
            t != p->end() && t->is_string() && !t->get<std::string>().empty()) {
          type = t->get<std::string>();
        }
      }
    }
    parts.push_back(n + ": " + type);
  }
  std::string desc = text::CutRunes(text::TrimSpace(tool.description), kHintDescriptionChars, "");
  std::string args = text::Join(parts, ", ");
  if (!desc.empty() && !args.empty()) return desc + " | " + args;
  return desc.empty() ? args : desc;
}

std::string UnwrapResult(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return std::string(raw);
  auto content = v->find("content");
  if (content == v->end() || !content->is_array()) return std::string(raw);
  std::vector<std::string> texts;
  bool ok = true;
  for (const json::Map& item : *content) {
    auto t = ItemText(item, &ok);
    if (!ok) return std::string(raw);
    if (!t->empty()) texts.push_back(std::move(*t));
  }
  if (texts.empty()) return std::string(raw);
  return text::Join(texts, "\n");
}

Outcome Bridge(const Context& ctx, ToolRegistrar* registrar, MCPProvider* provider) {
  if (registrar == nullptr || provider == nullptr) {
    return {0, Fail(Errorf("mcpbridge: nil dependency (registrar={} provider={})",
                           registrar != nullptr, provider != nullptr))};
  }
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> failed;
  std::optional<Error> first;
  int count = 0;
  for (const mcp::ServerStatus& s : provider->ListServers()) {
    if (!s.running || s.blacklisted) continue;
    // A pass that was cancelled asks no server any more; what it did not
    // list counts as a failed listing, so those tools stay.
    auto tools = ctx.Done() ? Result<std::vector<mcp::ToolInfo>>(Fail(ctx.Err()))
                            : provider->ListTools(ctx, s.name);
    if (!tools) {
      failed.push_back(s.name);
      if (!first) {
        first =
            Wrapf(tools.error(), "mcpbridge: list tools {}: {}", s.name, tools.error().message());
      }
      continue;
    }
    for (const mcp::ToolInfo& t : *tools) {
      if (text::TrimSpace(t.name).empty()) continue;
      std::string name = ToolName(s.name, t.name);
      registrar->RegisterToolWithHint(name, SchemaHint(t), MakeTool(provider, s.name, t.name));
      seen.insert(name);
      ++count;
    }
  }
  for (const std::string& name : registrar->ToolNames()) {
    if (!name.starts_with(kPrefix) || seen.contains(name)) continue;
    bool kept = std::any_of(failed.begin(), failed.end(), [&](const std::string& f) {
      return name.starts_with(ToolName(f, ""));
    });
    if (!kept) registrar->UnregisterTool(name);
  }
  return {count, first ? Status(Fail(*first)) : OK()};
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
    std::lock_guard g(mu_);
    closed_ = true;
  }
  cancel_();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Outcome Worker::Run(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (closed_) return {0, Fail("mcpbridge: worker closed")};
  if (!next_) next_ = std::make_shared<Batch>();
  std::shared_ptr<Batch> b = next_;
  b->deadlines.push_back(ctx.Deadline());
  cv_.notify_all();
  ctx.Wait(lk, cv_, [&] { return b->outcome.has_value(); });
  if (b->outcome) return *b->outcome;
  return {0, Fail(ctx.Err())};
}

void Worker::Post(Duration timeout, std::function<void(Outcome)> done) {
  {
    std::lock_guard g(mu_);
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
    std::lock_guard g(mu_);
    b->outcome = o;
    posted = std::move(b->posted);
  }
  cv_.notify_all();
  for (auto& fn : posted) fn(o);
}

bool Worker::WaitQueued(size_t n, Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return next_ && next_->deadlines.size() >= n; });
}

void Worker::Loop() {
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || next_ != nullptr; });
      if (!closed_) b = std::move(next_);
    }
    if (!b) {
      std::shared_ptr<Batch> left;
      {
        std::lock_guard g(mu_);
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
