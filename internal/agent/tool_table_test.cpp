// Tests of the tool table and its policy gate with a real policy.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/agent/tools/builtin_tools.h"

namespace talven::agent {
namespace {

// Allows echo, check_skill and list_capabilities; rewrites echo's payloads
// for the three rewrite cases by a marker argument.
constexpr const char* kPolicy = R"({
  "version": 1,
  "tools": {"allow": ["echo", "check_skill", "list_capabilities", "ghost"], "deny": ["forbidden"]},
  "transform": [
    {"kind": "tool_call", "target": "echo", "pattern": "\"secret\":\"[^\"]*\"", "replacement": "\"secret\":\"[REDACTED]\""},
    {"kind": "tool_call", "target": "echo", "pattern": "^\\{\"mode\":\"array\"\\}$", "replacement": "[1,2]"},
    {"kind": "tool_call", "target": "echo", "pattern": "^\\{\"mode\":\"null\"\\}$", "replacement": "null"},
    {"kind": "tool_call", "target": "echo", "pattern": "^\\{\"mode\":\"wipe\"\\}()$", "replacement": "$1"}
  ]
})";

// Puts a recorder between the runtime and a real policy engine, so a test sees both sides of the
// gate: policy_->Actions() holds what the policy was asked, and seen_ holds the arguments that
// reached echo. An action without a matching entry in seen_ means the call stopped in between.
class ToolsTest : public AgentFixture {
 protected:
  void SetUp() override {
    engine_ = LoadPolicy(kPolicy);
    policy_ = std::make_unique<RecordingPolicy>(engine_.get());
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.policy = policy_.get()});
    rt_->RegisterToolWithHint("echo", "text: string — 回显",
                              [this](const Context&, const ToolArgs& a) {
                                seen_.push_back(a);
                                // Returning the arguments as JSON lets a test compare the output
                                // with what the tool received.
                                return Result<std::string>(json::Marshal(a));
                              });
  }

  // Declared in order of use: the recorder points at the engine and the runtime at the recorder.
  // Members are destroyed in reverse, so each pointer's target outlives its user.
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<RecordingPolicy> policy_;
  std::unique_ptr<Runtime> rt_;
  std::vector<ToolArgs> seen_;
};

TEST_F(ToolsTest, RegistrationAndListing) {
  // A blank hint replaces the function but leaves the stored hint alone, so the listing below must
  // still show echo with its first hint.
  rt_->RegisterToolWithHint(
      "echo", "  ", [](const Context&, const ToolArgs&) { return Result<std::string>("second"); });
  // Every built-in tool registered so far, with its hint, in byte order.
  auto line = [](std::string_view name, std::string_view hint) {
    return "- " + std::string(name) + "(" + std::string(hint) + ")\n";
  };
  // The rows for generated images and videos are absent because the fixture gives the runtime no
  // generators.
  std::string want =
      line(kToolCheckSkill, kHintCheckSkill) + line(kToolDelegate, kHintDelegate) +
      line("echo", "text: string — 回显") + line(kToolFetchURL, kHintFetchURL) +
      line(kToolListCapabilities, kHintListCapabilities) + line(kToolListDir, kHintListDir) +
      line(kToolLoadSkill, kHintLoadSkill) + line(kToolProbeMedia, kHintProbeMedia) +
      line(kToolReadFile, kHintReadFile) + line(kToolRunShell, kHintRunShell) +
      line(kToolSaveMemory, kHintSaveMemory) + line(kToolSaveMemoryDoc, kHintSaveMemoryDoc) +
      line(kToolSearchEvidence, kHintSearchEvidence) + line(kToolSearchMemory, kHintSearchMemory) +
      line(kToolVerifyQuote, kHintVerifyQuote) + line(kToolWriteFile, kHintWriteFile);
  EXPECT_EQ(rt_->ToolDescriptions(), want);
  // want is made from the hint constants, so the comparison above would pass with any wording.
  // This pins the length limits stated in one of them.
  EXPECT_NE(want.find("（目标 ≤80 字、硬上限 200 字，"), std::string::npos);

  // Leaves out echo, which the fixture added.
  const size_t builtin = rt_->ToolNames().size() - 1;
  // The null functions are never called here; only the names matter.
  rt_->RegisterTool("Zed", nullptr);
  rt_->RegisterTool("alpha", nullptr);
  std::vector<std::string> names = rt_->ToolNames();
  ASSERT_GE(names.size(), 3u);
  // Upper-case letters come before lower-case ones in byte order, so Zed precedes alpha and all
  // the built-in names.
  EXPECT_EQ(names[0], "Zed");
  EXPECT_EQ(names[1], "alpha");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  rt_->UnregisterTool("echo");
  // Removing an unknown name does nothing. After echo is gone, the built-in tools plus Zed and
  // alpha remain, hence builtin + 2.
  rt_->UnregisterTool("missing");
  EXPECT_EQ(rt_->ToolNames().size(), builtin + 2);
  // This searches the whole listing, hints included, so a built-in hint containing the word echo
  // would fail it too.
  EXPECT_EQ(rt_->ToolDescriptions().find("echo"), std::string::npos);
}

// A runtime registers every row of the built-in table once; the rows offered
// only with a service are left out without it.
TEST_F(ToolsTest, EveryRowIsRegisteredOnce) {
  Runtime bare(RuntimeDeps{});
  std::vector<std::string> always;
  size_t conditional = 0;
  for (const ToolRow& row : BuiltinToolRows()) {
    if (row.offered == nullptr) {
      always.emplace_back(row.name);
    } else {
      ++conditional;
    }
  }
  std::sort(always.begin(), always.end());
  // Sorting puts equal names side by side, so adjacent_find reports a name used by two rows.
  EXPECT_EQ(std::adjacent_find(always.begin(), always.end()), always.end());
  // ToolNames is in sorted order as well, so the lists can be compared directly. A missing, extra
  // or repeated name breaks the equality.
  EXPECT_EQ(bare.ToolNames(), always);
  // The image and video generators' rows. A new row with an offered check must change this number.
  EXPECT_EQ(conditional, 2u);
}

TEST_F(ToolsTest, TheStepPayloadIsTheSortedCompactJSON) {
  ToolArgs args = json::Map::object();
  args["z"] = "<a&b>";
  args["a"] = json::Map{{"y", 1.5}, {"b", 2}};
  args["m"] = json::Map::array({true, nullptr});
  auto out = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "echo", args);
  ASSERT_TRUE(out) << out.error().message();
  auto actions = policy_->Actions();
  ASSERT_EQ(actions.size(), 1u);
  const policy::Action& a = actions[0];
  EXPECT_EQ(a.kind, "tool_call");
  EXPECT_EQ(a.caller.kind, "agent");
  EXPECT_EQ(a.caller.id, "");
  EXPECT_EQ(a.target, "echo");
  EXPECT_EQ(a.risk, 1);
  // The arguments travel only as payload text, which is what rewrite rules match against.
  EXPECT_TRUE(a.args.empty());
  EXPECT_EQ(a.payload, R"({"a":{"b":2,"y":1.5},"m":[true,null],"z":"\u003ca\u0026b\u003e"})");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], args);  // no rewrite: the planner's map
}

TEST_F(ToolsTest, EmptyArgumentsSendNoPayload) {
  ASSERT_TRUE(RuntimeTestPeer(*rt_).ExecuteTool(Context(), "echo", ToolArgs::object()));
  ASSERT_TRUE(RuntimeTestPeer(*rt_).ExecuteTool(Context(), "echo", json::Map()));  // absent map
  for (const auto& a : policy_->Actions()) EXPECT_EQ(a.payload, "");
  // The second call passed a null value, not an object, yet the tool still receives an empty
  // object.
  EXPECT_EQ(seen_.back(), ToolArgs::object());
}

// Follows a rewrite through ExecuteTool. The payload {"mode":"wipe"} matches a rule whose group
// captures nothing, so $1 leaves empty text; the fired rule still marks it as a rewrite, decoding
// fails and echo is not called. Falling back to the planner's map would hand over arguments the
// policy had removed.
TEST_F(ToolsTest, RewrittenArgumentsReplaceThePlannersMap) {
  struct Case {
    std::string args;
    std::string want;  // what the tool got, or the error
    bool called;
  };
  const Case cases[] = {
      {R"({"secret":"hunter2","x":1})", R"({"secret":"[REDACTED]","x":1})", true},
      {R"({"mode":"null"})", "{}", true},
      {R"({"mode":"array"})",
       "policy: rewritten tool args decode failed: json: cannot unmarshal array into an argument "
       "object",
       false},
      {R"({"mode":"wipe"})", "policy: rewritten tool args decode failed: ", false},
  };
  for (const Case& c : cases) {
    seen_.clear();
    auto out = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "echo", *json::Parse(c.args));
    EXPECT_EQ(!seen_.empty(), c.called) << c.args;
    if (c.called) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.want);
    } else {
      ASSERT_FALSE(out) << c.args;
      // Only the start is compared, because the wipe case leaves the JSON parser's own wording
      // open.
      EXPECT_TRUE(out.error().message().starts_with(c.want)) << out.error().message();
    }
  }
}

TEST_F(ToolsTest, RefusalsNameReasonAndRule) {
  auto denied = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "forbidden", ToolArgs::object());
  ASSERT_FALSE(denied);
  // Both refusals give the reason not_in_allowlist; only the rule tells a denied name from an
  // unlisted one.
  EXPECT_EQ(
      denied.error().message(),
      "agent: tool forbidden denied by policy: not_in_allowlist (rule: tools:deny:forbidden)");
  auto unlisted = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "other", ToolArgs::object());
  EXPECT_EQ(unlisted.error().message(),
            "agent: tool other denied by policy: not_in_allowlist (rule: tools:allow:other)");
  // Allowed but not registered: the policy is asked first.
  auto ghost = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "ghost", ToolArgs::object());
  EXPECT_EQ(ghost.error().message(), "tool not found: ghost");
  // The recorder sees refused calls too: forbidden, other and ghost make three.
  EXPECT_EQ(policy_->Actions().size(), 3u);
}

// A tool runs libraries over outside bytes; whatever one of them throws is
// that call's error, through either entry, and the tools after it still run.
TEST_F(ToolsTest, AToolThatThrowsFailsItsCallOnly) {
  // Covers a standard exception, one from the JSON library and a thrown int, which has no message,
  // so its type is named instead.
  const std::vector<std::pair<std::function<void()>, std::string>> throws = {
      {[] { throw std::length_error("field value too large"); }, "field value too large"},
      {[] { throw json::Map::type_error::create(302, "type must be string", nullptr); },
       "type must be string"},
      {[] { throw 7; }, "unknown exception (int)"},
  };
  for (const auto& [raise, why] : throws) {
    // ghost is allowed by the policy but is no built-in tool, so it is free to use here. The
    // lambda refers to this round's raise, and the next round replaces it before another call.
    rt_->RegisterTool("ghost", [&](const Context&, const ToolArgs&) -> Result<std::string> {
      raise();
      return "unreachable";
    });
    // The placeholder would fail the prefix check below if the assignment never took place.
    Result<std::string> step = Fail(Error::New("not called"));
    EXPECT_NO_THROW(step = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "ghost", {}));
    ASSERT_FALSE(step);
    EXPECT_TRUE(step.error().message().starts_with("tool ghost failed: "))
        << step.error().message();
    EXPECT_NE(step.error().message().find(why), std::string::npos) << step.error().message();
    Result<std::string> call = Fail(Error::New("not called"));
    EXPECT_NO_THROW(call = rt_->ExecuteToolCall(Context(), "ghost", "{}"));
    ASSERT_FALSE(call);
    // Both entries run the tool through CallTool, so the error text must be identical.
    EXPECT_EQ(call.error().message(), step.error().message());
    EXPECT_TRUE(rt_->ExecuteToolCall(Context(), "echo", "{}"));
  }
}

TEST_F(ToolsTest, WithoutPolicyEveryToolIsRefused) {
  Runtime rt(RuntimeDeps{});
  // Two built-in names and an unknown one get the same refusal, which shows that the missing
  // policy is noticed before the table is searched.
  for (std::string_view tool : {"list_capabilities", "check_skill", "anything"}) {
    auto out = RuntimeTestPeer(rt).ExecuteTool(Context(), tool, ToolArgs::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "agent: tool " + std::string(tool) +
                                         " denied: policy checker not configured (fail-closed)");
    auto strat = rt.ExecuteToolCall(Context(), tool, "{}");
    EXPECT_EQ(strat.error().message(), out.error().message());
  }
}

TEST_F(ToolsTest, StrategyEntry) {
  auto out = rt_->ExecuteToolCall(Context(), "echo", R"({"b":1,"a":"x"})");
  ASSERT_TRUE(out) << out.error().message();
  // The tool gets a parsed map and echo writes it with sorted keys, so a comes first here although
  // the caller put b first.
  EXPECT_EQ(*out, R"({"a":"x","b":1})");
  auto a = policy_->Actions().back();
  EXPECT_EQ(a.caller.kind, "strategy");
  EXPECT_EQ(a.payload, R"({"b":1,"a":"x"})");  // exactly as passed

  // Empty text is not parsed, which would be an error; it stands for no arguments.
  ASSERT_TRUE(rt_->ExecuteToolCall(Context(), "echo", ""));
  EXPECT_EQ(seen_.back(), ToolArgs::object());

  auto arr = rt_->ExecuteToolCall(Context(), "echo", "[1]");
  ASSERT_FALSE(arr);
  EXPECT_TRUE(arr.error().message().starts_with("parse tool params: json: "))
      << arr.error().message();

  auto ghost = rt_->ExecuteToolCall(Context(), "ghost", "{}");
  // This entry words the error differently from ExecuteTool, which says "tool not found: ghost".
  EXPECT_EQ(ghost.error().message(), R"(tool "ghost" not registered)");

  // A rewrite to nothing never hands the tool the unredacted text.
  ASSERT_TRUE(rt_->ExecuteToolCall(Context(), "echo", R"({"mode":"wipe"})"));
  // The rewritten payload is empty, so parsing is skipped and the tool runs with an empty object.
  // ExecuteTool refuses the same rewrite.
  EXPECT_EQ(seen_.back(), ToolArgs::object());
}

}  // namespace
}  // namespace talven::agent
