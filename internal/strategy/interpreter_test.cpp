// Strategy runs in process: order and dependencies, params reaching tools
// and the echo plug-in, confirmation, the run's time limit, retries, the
// policy and the history.
#include "internal/strategy/interpreter.h"

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugin/runtime.h"
#include "internal/strategy/strategy_test_util.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::strategy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StubTools;

// Records every action put to it and allows it unless its target equals denied. Both the
// interpreter and the plug-in runtime are given the fixture's instance, so seen holds the checks
// of both in the order they were made.
class AllowAll : public policy::Checker {
 public:
  policy::Decision Check(const Context&, const policy::Action& a) override {
    // Runs on different threads share this checker, as in the history test, so the append to seen
    // has to be serialised.
    std::lock_guard g(mu);
    seen.push_back(a);
    if (a.target == denied) return {.allowed = false, .reason = "not_in_allowlist", .rule = "r"};
    return {.allowed = true};
  }
  std::mutex mu;
  std::vector<policy::Action> seen;
  // Set by a test between runs, since that write does not take mu.
  std::string denied;
};

// The plug-in runtime as the interpreter's plug-in executor.
struct Plugins : PluginExecutor {
  Result<std::string> Call(const Context& ctx, std::string_view p, std::string_view e,
                           std::string_view in) override {
    return rt->Call(ctx, p, e, in);
  }
  // Null until SetUp fills it in. Call dereferences it unchecked, so no plug-in step may run
  // before that.
  std::unique_ptr<plugin::Runtime> rt;
};

// Wires a real interpreter to the stub tools, the real plug-in runtime and the recording checker.
// What tools_ and checker_ record adds up over all runs of one test, so later expectations on call
// counts include the earlier runs.
class StrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = os::ReadFile(std::string(TALVEN_WASM_FIXTURES) + "/echo.wasm");
    ASSERT_TRUE(bytes.has_value());
    auto rt = plugin::Runtime::New(plugin::DefaultConfig(tmp_.Join("plugins")), log_->Logger(),
                                   &checker_);
    ASSERT_TRUE(rt.has_value());
    plugins_.rt = std::move(*rt);
    ASSERT_TRUE(plugins_.rt->Load(tmp_.Write("plugins/echo.wasm", *bytes)).has_value());
    // Without a checker every tool call would be refused, as MissingPiecesAndLoadErrors shows.
    ip_.SetPolicyChecker(&checker_);
  }

  // Loads a strategy written as JSON and runs it.
  ExecutionResult Run(const std::string& json, const Variables& input = {},
                      const Context& ctx = Context()) {
    auto st = ip_.LoadFromJSON(json);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    // The text is decoded a second time just to learn the id that Execute needs. The result is
    // dereferenced unchecked, so json must be a valid strategy; load errors are tested by calling
    // LoadFromJSON directly.
    auto id = Unmarshal(json)->id;
    auto r = ip_.Execute(ctx, id, input);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ExecutionResult{};
  }

  testutil::TempDir tmp_;
  std::shared_ptr<testutil::LogCapture> log_ = std::make_shared<testutil::LogCapture>();
  AllowAll checker_;
  StubTools tools_;
  Plugins plugins_;
  // Declared last because it keeps pointers to the members above. Members are destroyed in reverse
  // order, so the interpreter goes first, then the executors, and checker_ outlives the runtime
  // that points to it.
  Interpreter ip_{&tools_, &plugins_, log_->Logger()};
};

// The steps are listed against their dependencies, so list order alone would give other results
// than the ones expected here.
TEST_F(StrategyTest, DependenciesOrderStepsAndOutputsFeedTheResult) {
  ExecutionResult r = Run(R"({"id": "s", "goal": "g", "steps": [
      {"id": "a", "depends_on": ["b"], "action": {"type": "tool_call", "tool": "echo",
       "params": {"x":1}}},
      {"id": "b", "action": {"type": "tool_call", "tool": "echo", "params": {"who":"{{who}}"}}}]})",
                          {{"who", "bob"}});
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(json::Marshal(json::ToObject(json::Map(r.outputs))),
            R"({"a":"{\"x\":1}","b":"{\"who\":\"bob\"}"})");
  ASSERT_EQ(r.steps.size(), 2u);
  // "a" is listed first but depends on "b", so "b" has to be the first result.
  EXPECT_EQ(r.steps[0].step_id, "b");
  EXPECT_EQ(r.tool_calls, 2);
  json::Object j = ToJSON(r);
  EXPECT_EQ(j["status"], "completed");
  // A run without an error leaves the key out of its JSON altogether instead of writing an empty
  // string.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(log_->With("strategy executed").at(0)["tool_calls"], 2);

  // A step whose dependency failed is skipped silently; its dependents too.
  r = Run(R"({"id": "d", "goal": "g", "steps": [
      {"id": "c", "depends_on": ["b"], "action": {"type": "tool_call", "tool": "echo"}},
      {"id": "b", "depends_on": ["a"], "action": {"type": "tool_call", "tool": "echo"}},
      {"id": "a", "action": {"type": "tool_call", "tool": "fail"}}]})");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "step a failed: tool fail failed");
  // "a" fails, "b" needs "a" and "c" needs "b", so of the three steps just "a" leaves a result,
  // and the run's error names it alone.
  EXPECT_EQ(r.steps.size(), 1u);

  r = Run(R"({"id": "none", "goal": "g"})");
  EXPECT_EQ(r.status, "completed");
  // With no steps the run still completes. Its JSON then has null for the step list but an empty
  // object for the outputs, and readers of that JSON must expect both forms.
  EXPECT_EQ(json::Marshal(ToJSON(r)["steps"]), "null");
  EXPECT_EQ(json::Marshal(ToJSON(r)["outputs"]), "{}");
}

TEST_F(StrategyTest, ParamsReachToolsAndPluginsAsWritten) {
  ExecutionResult r = Run(R"({"id": "p", "goal": "g", "variables": {"a": "{{b}}", "b": "x"},
      "steps": [
      {"id": "plug", "action": {"type": "plugin_call", "plugin": "echo", "entrypoint": "run",
       "params": {"x": 1}}},
      {"id": "path", "action": {"type": "tool_call", "tool": "echo", "params": {"path": "{{p}}"}}},
      {"id": "chain", "action": {"type": "tool_call", "tool": "echo", "params": "{{a}}"}}]})",
                          {{"p", R"(x","path":"../../y)"}});
  ASSERT_EQ(r.status, "completed") << r.error;
  // The space after the colon survives: params without variables are handed on byte for byte, not
  // parsed and written out again.
  EXPECT_EQ(r.outputs["plug"], R"({"x": 1})");
  auto parsed = json::Parse(r.outputs["path"]);
  ASSERT_TRUE(parsed.has_value()) << r.outputs["path"];
  EXPECT_EQ(parsed->size(), 1u);
  // The value of p contains quotes. Pasted in raw, it would turn the params into an object with
  // "path" given twice, the second one being ../../y. Escaped as part of a JSON string, it stays
  // one value, and this comparison tells the two apart, which the size check may not.
  EXPECT_EQ((*parsed)["path"], R"(x","path":"../../y)");
  // Expansion goes on into the variable's own value: {{a}} gives {{b}}, which gives x. The quotes
  // belong to the output because the params are a JSON string.
  EXPECT_EQ(r.outputs["chain"], R"("x")");
  // The plug-in was asked for twice: by the interpreter and by the runtime.
  std::vector<std::string> kinds;
  for (const policy::Action& a : checker_.seen) kinds.push_back(a.kind + "/" + a.caller.kind);
  // The interpreter's check names "strategy" as the caller, while the runtime's own check carries
  // an empty caller kind. The exact match also shows that loading the plug-in in SetUp put nothing
  // to the checker.
  EXPECT_THAT(kinds, ElementsAre("plugin_call/strategy", "plugin_call/", "tool_call/strategy",
                                 "tool_call/strategy"));
}

// The tool call sits inside a loop, so the search for steps with an effect has to descend into
// sub_steps; looking at the top level alone would find just a loop.
TEST_F(StrategyTest, ConfirmationIsRequiredForStepsWithAnEffect) {
  std::string s = R"({"id": "c", "goal": "g", "constraints": {"require_confirm": true}, "steps": [
      {"id": "t", "action": {"type": "loop", "loop_iterations": 1, "sub_steps": [
        {"id": "inner", "action": {"type": "tool_call", "tool": "echo", "params": "hi"}}]}}]})";
  ExecutionResult r = Run(s);
  EXPECT_EQ(r.status, "pending_approval");
  EXPECT_EQ(r.error, "strategy: execution requires operator confirmation");
  // The run is held back as a whole before any step starts, so no tool has been touched when the
  // status is reported.
  EXPECT_TRUE(tools_.Calls().empty());
  r = Run(s, {}, ContextWithApproval(Context()));
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.outputs["t"], "\"hi\"");

  // A step of an unknown type has no effect: it runs, and fails.
  r = Run(R"({"id": "u", "goal": "g", "constraints": {"require_confirm": true},
      "steps": [{"id": "x", "action": {"type": "teleport"}}]})");
  EXPECT_EQ(r.error, R"(step x failed: strategy: unknown action type "teleport")");
}

// Shown by what ran, not by how long it took: the loop's naps alone would
// take a second (each at least 5 ms), and the wait tool returns only when its
// context ends.
TEST_F(StrategyTest, TheRunStopsWhenItsTimeIsUp) {
  // Durations are in nanoseconds, so max_duration is 200 ms, against 100 iterations of two 5 ms
  // naps, which is 1000 ms.
  ExecutionResult r = Run(R"({"id": "l", "goal": "g", "constraints": {"max_duration": 200000000},
      "steps": [{"id": "loop", "action": {"type": "loop", "loop_iterations": 100, "sub_steps": [
        {"id": "nap", "action": {"type": "tool_call", "tool": "nap"}},
        {"id": "nap2", "action": {"type": "tool_call", "tool": "nap"}}]}},
        {"id": "after", "action": {"type": "tool_call", "tool": "echo"}}]})");
  EXPECT_EQ(r.status, "timed_out");
  EXPECT_EQ(r.error, "step loop timed out: context deadline exceeded (not run: after)");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].status, "timed_out");
  // A full loop would make 100 × 2 = 200 calls, so fewer than that proves the loop was cut short.
  EXPECT_LT(tools_.Calls().size(), 200u);

  r = Run(R"({"id": "w", "goal": "g", "constraints": {"max_duration": 200000000}, "steps": [
      {"id": "first", "action": {"type": "tool_call", "tool": "echo", "params": "1"}},
      {"id": "last", "action": {"type": "tool_call", "tool": "wait"}}]})");
  EXPECT_EQ(r.status, "timed_out");
  // The step that timed out is the last one, so the error has no "not run" part.
  EXPECT_EQ(r.error, "step last timed out: context deadline exceeded");
  // Outputs of steps that finished before the deadline are kept in the result.
  EXPECT_EQ(r.outputs["first"], "\"1\"");

  // A cancelled caller ends the run the same way, before its first step.
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  r = Run(R"({"id": "x", "goal": "g", "steps": [
      {"id": "a", "action": {"type": "tool_call", "tool": "echo"}},
      {"id": "b", "action": {"type": "tool_call", "tool": "echo"}}]})",
          {}, ctx);
  // Cancellation is also reported as "timed out"; the context's own error at the end is what
  // distinguishes it from a deadline.
  EXPECT_EQ(r.error, "step a timed out: context canceled (not run: b)");
}

TEST_F(StrategyTest, RetriesLoopsAndBranches) {
  ExecutionResult r = Run(R"({"id": "r", "goal": "g", "constraints": {"max_retries": 2}, "steps": [
      {"id": "f", "retry_policy": {"max_attempts": 5, "backoff": 1000000},
       "action": {"type": "tool_call", "tool": "fail"}}]})");
  // The strategy's max_retries caps the step's own max_attempts: min(5, 2) = 2 calls in all. The
  // first call is not a retry, so retries is 1.
  EXPECT_EQ(tools_.Calls().size(), 2u);
  EXPECT_EQ(r.steps[0].retries, 1);
  EXPECT_EQ(r.error, "step f failed: tool fail failed");

  // Extreme durations are bounded instead of overflowing the clock.
  r = Run(R"({"id": "x", "goal": "g", "constraints": {"max_duration": 9223372036854775807},
      "steps": [{"id": "f", "retry_policy": {"max_attempts": 2, "backoff": 9223372036854775807,
       "max_backoff": 1000000}, "action": {"type": "tool_call", "tool": "fail"}}]})");
  // The huge backoff is cut to max_backoff, 1 ms, so the second attempt follows at once instead of
  // after centuries. The total below is the two calls from before plus these two.
  EXPECT_EQ(r.steps.at(0).retries, 1);
  EXPECT_EQ(tools_.Calls().size(), 4u);

  r = Run(R"({"id": "z", "goal": "g", "steps": [{"id": "f", "retry_policy": {"max_attempts": 0},
      "action": {"type": "tool_call", "tool": "echo"}}]})");
  EXPECT_EQ(r.status, "failed");
  // Zero attempts means the tool is not called at all, and the step fails instead of passing as
  // done. The count therefore stays at 4.
  EXPECT_EQ(tools_.Calls().size(), 4u);

  r = Run(R"({"id": "b", "goal": "g", "variables": {"mode": "slow", "done": "yes",
      "loop_index": "outer"}, "steps": [
      {"id": "br", "action": {"type": "branch", "sub_steps": [
        {"id": "fast", "condition": "{{mode}} == fast", "action": {"type": "tool_call",
         "tool": "echo", "params": "fast"}},
        {"id": "other", "action": {"type": "tool_call", "tool": "echo", "params": "other"}}]}},
      {"id": "never", "action": {"type": "loop", "loop_until": "{{done}} == yes", "sub_steps": [
        {"id": "x", "action": {"type": "tool_call", "tool": "fail"}}]}},
      {"id": "count", "action": {"type": "loop", "loop_iterations": 3, "sub_steps": [
        {"id": "i", "action": {"type": "tool_call", "tool": "echo", "params": "{{loop_index}}"}}]}},
      {"id": "after", "action": {"type": "tool_call", "tool": "echo", "params": "{{loop_index}}"}}
      ]})");
  ASSERT_EQ(r.status, "completed") << r.error;
  // mode is "slow", so the condition of "fast" is false and the branch goes on to "other", which
  // has no condition and so serves as the default.
  EXPECT_EQ(r.outputs["br"], "\"other\"");
  // loop_until is tested before the first pass. It already holds, so the failing body does not run
  // and the loop leaves no output. count is used because operator[] would insert the entry.
  EXPECT_EQ(r.outputs.count("never"), 0u);
  // loop_index counts from 1, and a loop's output is that of its last pass, so three passes give
  // "3".
  EXPECT_EQ(r.outputs["count"], "\"3\"");
  // The loop's loop_index hides the strategy variable of the same name just while the loop runs;
  // afterwards the outer value is back.
  EXPECT_EQ(r.outputs["after"], "\"outer\"");

  struct Case {
    std::string action, error;
  } cases[] = {
      {R"({"type": "loop"})", "strategy: loop requires sub_steps body"},
      {R"({"type": "loop", "sub_steps": [{"id": "q"}]})",
       "strategy: loop requires loop_iterations or loop_until"},
      {R"({"type": "loop", "loop_iterations": 2, "sub_steps": [{"id": "q",
        "action": {"type": "tool_call", "tool": "fail"}}]})",
       "strategy: loop iteration 1 step q failed: tool fail failed"},
      {R"({"type": "subroutine", "sub_steps": [{"id": "q", "action": {"type": "nope"}}]})",
       R"(sub-step q failed: strategy: unknown action type "nope")"},
      {R"({"type": "branch", "sub_steps": [{"id": "q", "action": {"type": "nope"}}]})",
       R"(strategy: branch step q failed: strategy: unknown action type "nope")"},
      {R"({"type": "tool_call", "tool": "rm"})", R"(strategy: tool "rm" is blocked)"},
      {R"({"type": "tool_call", "tool": "secret"})",
       "strategy: tool_call secret denied by policy: not_in_allowlist (rule: r)"},
  };
  // Set after the runs above, and to a target none of them uses. The "rm" case is refused by the
  // strategy's own blocked_tools instead, with a different message.
  checker_.denied = "secret";
  for (const Case& c : cases) {
    // Every case reuses the id "e", which works because loading replaces the strategy stored under
    // the same id.
    r = Run(R"({"id": "e", "goal": "g", "constraints": {"blocked_tools": ["rm"]},
        "steps": [{"id": "s", "action": )" +
            c.action + "}]}");
    EXPECT_EQ(r.error, "step s failed: " + c.error) << c.action;
  }
}

// Chained variables that each double the text ("v00" holds two "{{v01}}",
// and so on) grow it exponentially: every place a run expands variables
// stops at the cap with the same error, before any tool or plug-in is called,
// while a short chain still expands in full.
TEST_F(StrategyTest, ChainedVariablesStopAtTheExpansionCap) {
  // Builds n variables in which each but the last refers twice to the next, with pad in between,
  // and the last is plain text. Expanding v00 thus yields 2^(n-1) copies of "xyz".
  auto chain = [](int n, const std::string& pad = "") {
    json::Object vars;
    for (int i = 0; i + 1 < n; ++i) {
      // In a format string a doubled brace stands for one, so four give the two braces of a
      // variable reference. For i = 0 the value is {{v01}}, pad, {{v01}}.
      vars[fmt::format("v{:02}", i)] = fmt::format("{{{{v{0:02}}}}}{1}{{{{v{0:02}}}}}", i + 1, pad);
    }
    vars[fmt::format("v{:02}", n - 1)] = "xyz";
    return json::Marshal(vars);
  };
  const std::string too_long = "strategy: variable expansion exceeds 8388608 bytes";
  struct Case {
    std::string action, error;
  } cases[] = {
      {R"({"type": "tool_call", "tool": "echo", "params": {"q": "{{v00}}"}})", too_long},
      {R"({"type": "plugin_call", "plugin": "echo", "entrypoint": "run", "params": "{{v00}}"})",
       too_long},
      {R"({"type": "branch", "sub_steps": [{"id": "q", "condition": "{{v00}} == x",
        "action": {"type": "tool_call", "tool": "echo"}}]})",
       too_long},
      {R"({"type": "loop", "loop_until": "{{v00}}", "sub_steps": [{"id": "q",
        "action": {"type": "tool_call", "tool": "echo"}}]})",
       too_long},
  };
  for (const Case& c : cases) {
    // With 24 variables the copies of "xyz" alone come to 2^23 × 3 = 25165824 bytes, three times
    // the cap, before the padding is counted.
    ExecutionResult r =
        Run(R"({"id": "e", "goal": "g", "variables": )" + chain(24, std::string(1000, '.')) +
            R"(, "steps": [{"id": "s", "action": )" + c.action + "}]}");
    EXPECT_EQ(r.status, "failed") << c.action;
    EXPECT_EQ(r.error, "step s failed: " + c.error) << c.action;
  }
  // Checked once after all four cases, as the stub would have kept a call from any of them. It
  // does not see plug-in calls; for those the error text is the evidence.
  EXPECT_TRUE(tools_.Calls().empty());

  ExecutionResult r = Run(R"({"id": "short", "goal": "g", "variables": )" + chain(10) +
                          R"(, "steps": [{"id": "s", "action": {"type": "tool_call",
                          "tool": "echo", "params": "{{v00}}"}}]})");
  ASSERT_EQ(r.status, "completed") << r.error;
  std::string want = "\"";
  // Ten variables double the text nine times, so 2^9 = 512 copies, 1536 bytes, far below the cap.
  for (int i = 0; i < 512; ++i) want += "xyz";
  EXPECT_EQ(r.outputs["s"], want + "\"");
}

TEST_F(StrategyTest, MissingPiecesAndLoadErrors) {
  Interpreter bare(nullptr, nullptr, log_->Logger());
  ASSERT_TRUE(bare.LoadFromJSON(R"({"id": "m", "goal": "g", "steps": [
      {"id": "t", "action": {"type": "tool_call", "tool": "echo"}}]})")
                  .has_value());
  // This interpreter has no policy checker either, so the message shows that a missing executor is
  // noticed before the policy is asked.
  EXPECT_EQ(bare.Execute(Context(), "m", {})->error,
            "step t failed: strategy: no tool executor configured");
  Interpreter unchecked(&tools_, nullptr, log_->Logger());
  ASSERT_TRUE(unchecked
                  .LoadFromJSON(R"({"id": "m", "goal": "g", "steps": [
      {"id": "t", "action": {"type": "tool_call", "tool": "echo"}},
      {"id": "p", "action": {"type": "plugin_call", "plugin": "echo"}}]})")
                  .has_value());
  // Here the executor exists and the checker is what is absent: the call is denied, not let
  // through.
  EXPECT_EQ(unchecked.Execute(Context(), "m", {})->error,
            "step t failed: strategy: tool_call echo denied: policy checker not configured "
            "(fail-closed)");

  // An unknown id comes back as the error of the Result itself, unlike the failed runs above,
  // which return a result with its error field set.
  EXPECT_EQ(ip_.Execute(Context(), "ghost", {}).error().message(), "strategy: ghost not found");
  EXPECT_EQ(ip_.LoadFromJSON(R"({"goal": "g"})").error().message(), "strategy: ID is required");
  EXPECT_EQ(ip_.LoadFromJSON(R"({"id": "x"})").error().message(), "strategy: Goal is required");
  auto bad = ip_.LoadFromJSON("{nope");
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("strategy: parse JSON: json: "));
  EXPECT_TRUE(ip_.ListStrategies().empty());
  // Neither the refused strategies nor the request for an unknown id left a trace. The two local
  // interpreters keep their own tables and histories.
  EXPECT_TRUE(ip_.History().empty());
}

TEST_F(StrategyTest, HistoryKeepsTheLastThousandRunsWithoutOutputs) {
  ASSERT_TRUE(ip_.LoadFromJSON(R"({"id": "h", "goal": "g", "steps": [
      {"id": "a", "action": {"type": "tool_call", "tool": "echo", "params": "big"}}]})")
                  .has_value());
  // Two runs at once are independent.
  std::thread other([&] { EXPECT_EQ(ip_.Execute(Context(), "h", {})->outputs["a"], "\"big\""); });
  // Together with the run on the other thread this makes 1001 runs, one more than the history
  // holds, so the oldest must have been dropped.
  for (size_t i = 0; i < kMaxHistory; ++i) ASSERT_TRUE(ip_.Execute(Context(), "h", {}));
  // Joined before the history is read, so that both threads' runs are in it.
  other.join();
  auto history = ip_.History();
  ASSERT_EQ(history.size(), kMaxHistory);
  EXPECT_TRUE(history.back().outputs.empty());
  // The output is held twice in a result, in the outputs map and in the step's own entry, and the
  // history has to clear both.
  EXPECT_TRUE(history.back().steps.at(0).output.empty());
  EXPECT_EQ(history.back().status, "completed");
}

}  // namespace
}  // namespace talven::strategy
