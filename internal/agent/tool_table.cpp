// The tool table, its listing and the policy gate in front of every tool call.
#include <fmt/format.h>

#include "internal/agent/tools/builtin_tools.h"
#include "pkg/base/exception.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// The JSON of a tool step's arguments, exactly as rewrite rules will see it
// (sorted keys, compact, <>& escaped); none for an empty map.
std::string ToolPayload(const ToolArgs& args) {
  if (!args.is_object() || args.empty()) return "";
  return json::Marshal(args);
}

// An argument map from JSON text: null reads as an empty map, anything but an
// object is an error.
Result<ToolArgs> DecodeArgs(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return ToolArgs::object();
  if (!v->is_object()) {
    return Fail(json::MistypedValue(*v, "an argument object"));
  }
  return std::move(*v);
}

// The arguments to call the tool with: the rewritten payload when a rewrite
// rule fired, else the planner's map. A rule that rewrote the payload to
// nothing gives no usable arguments: the call is refused rather than made
// with the unrewritten ones.
Result<ToolArgs> ApplyRewrittenArgs(const ToolArgs& args, const policy::Decision& d) {
  if (d.transform_rules.empty() && d.payload.empty()) {
    return args.is_object() ? args : ToolArgs::object();
  }
  auto out = DecodeArgs(d.payload);
  if (!out) {
    return Fail(out.error().Wrap("policy: rewritten tool args decode failed"));
  }
  return out;
}

policy::Action ToolAction(std::string_view caller, std::string_view name, std::string payload) {
  policy::Action a;
  a.kind = std::string(policy::kToolCall);
  a.caller.kind = std::string(caller);
  a.target = std::string(name);
  a.risk = policy::kRiskMedium;
  a.payload = std::move(payload);
  return a;
}

Error Refusal(std::string_view name, const policy::Decision& d) {
  return Errorf("agent: tool {} denied by policy: {} (rule: {})", name, d.reason, d.rule);
}

// Tools read what the world brings (files, pages, plug-ins, MCP replies)
// through libraries that may throw: such a throw is the failure of that one
// call, reported like any tool error, and the run goes on.
Result<std::string> CallTool(const ToolFunc& fn, const Context& ctx, std::string_view name,
                             const ToolArgs& args) {
  try {
    return fn(ctx, args);
  } catch (...) {
    return Fail(Errorf("tool {} failed: {}", name, CurrentExceptionText()));
  }
}

}  // namespace

void RuntimeCore::RegisterToolWithHint(std::string name, std::string hint, ToolFunc fn) {
  MutexLock g(mu_);
  if (!text::TrimSpace(hint).empty()) tool_hints_[name] = std::move(hint);
  tools_[std::move(name)] = std::move(fn);
}

void RuntimeCore::RegisterTool(std::string name, ToolFunc fn) {
  RegisterToolWithHint(std::move(name), "", std::move(fn));
}

void RuntimeCore::UnregisterTool(std::string_view name) {
  MutexLock g(mu_);
  if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
  if (auto it = tool_hints_.find(name); it != tool_hints_.end()) tool_hints_.erase(it);
}

std::vector<std::string> RuntimeCore::ToolNames() const {
  ReaderLock g(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, fn] : tools_) names.push_back(name);
  return names;
}

std::string RuntimeCore::ToolDescriptions() const {
  ReaderLock g(mu_);
  std::string out;
  for (const auto& [name, fn] : tools_) {
    auto h = tool_hints_.find(name);
    if (h != tool_hints_.end() && !h->second.empty()) {
      out += fmt::format("- {}({})\n", name, h->second);
    } else {
      out += fmt::format("- {}\n", name);
    }
  }
  return out;
}

Result<std::string> RuntimeCore::ExecuteTool(const Context& ctx, std::string_view name,
                                             const ToolArgs& args) {
  ToolPolicy* pol = deps_.policy;
  if (pol == nullptr) return Fail(Errorf("agent: tool {} denied: {}", name, kFailClosed));
  policy::Decision d = pol->Check(ctx, ToolAction(policy::kCallerAgent, name, ToolPayload(args)));
  if (!d.allowed) return Fail(Refusal(name, d));
  auto use = ApplyRewrittenArgs(args, d);
  if (!use) return Fail(use.error());
  ToolFunc fn;
  {
    ReaderLock g(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return Fail(Errorf("tool not found: {}", name));
    fn = it->second;
  }
  return CallTool(fn, ctx, name, *use);
}

Result<std::string> RuntimeCore::ExecuteToolCall(const Context& ctx, std::string_view tool,
                                                 std::string_view args_json) {
  ToolPolicy* pol = deps_.policy;
  if (pol == nullptr) return Fail(Errorf("agent: tool {} denied: {}", tool, kFailClosed));
  policy::Decision d =
      pol->Check(ctx, ToolAction(policy::kCallerStrategy, tool, std::string(args_json)));
  if (!d.allowed) return Fail(Refusal(tool, d));
  ToolFunc fn;
  {
    ReaderLock g(mu_);
    auto it = tools_.find(tool);
    if (it == tools_.end()) return Fail(Errorf("tool {} not registered", text::Quote(tool)));
    fn = it->second;
  }
  // A rewrite, even one to nothing, replaces the caller's text.
  bool rewritten = !d.transform_rules.empty() || !d.payload.empty();
  std::string_view raw = rewritten ? std::string_view(d.payload) : args_json;
  ToolArgs args = ToolArgs::object();
  if (!raw.empty()) {
    auto parsed = DecodeArgs(raw);
    if (!parsed) return Fail(parsed.error().Wrap("parse tool params"));
    args = std::move(*parsed);
  }
  return CallTool(fn, ctx, tool, args);
}

}  // namespace talven::agent
