// Tests of delegation: the step cap, the list argument and the tool filter
// as tables, and one delegation to a child runtime against the local model
// peer (what the child's planner sees, the answer's summary lines, the
// usage counted in the parent run).
#include "internal/agent/tools/delegate.h"
#include "internal/agent/runtime_peer_test.h"

#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/model/errors.h"

namespace talven::agent {
namespace {

// Checks delegation at two levels. The table tests call the argument helpers directly, while the
// DelegateTest cases open a parent run on a real Runtime, delegate inside it and end the run
// before looking at the result. The model behind them is the fixture's peer, whose handler answers
// each call and records what the planner was sent. Together they cover a child that succeeds, a
// parent already stopped and a budget that runs out.
TEST(DelegateArguments, StepCaps) {
  struct Case {
    int64_t requested, configured, cap;
    std::string note;
  };
  const Case cases[] = {
      {8, 5, 5, "委派步数按上限钳制：请求 8 步，agent.subagent_max_steps=5"},
      {3, 5, 3, ""},
      {0, 5, 5, ""},
      {0, 0, 0, ""},
      {7, 0, 7, ""},
      {50, 5, 5, "委派步数按上限钳制：请求 50 步，agent.subagent_max_steps=5"},
  };
  for (const Case& c : cases) {
    SubagentSteps s = ResolveSubagentSteps(c.requested, c.configured);
    EXPECT_EQ(s.cap, c.cap) << c.requested << "/" << c.configured;
    EXPECT_EQ(s.note, c.note);
  }
}

TEST(DelegateArguments, ToolLists) {
  using Names = std::vector<std::string>;
  // The lists are compared in order, so this must follow the order of kSubagentReadOnlyTools.
  const Names all = {"read_file", "list_dir", "fetch_url", "search_evidence", "load_skill"};
  struct Case {
    json::Map tools;
    Names allowed, ignored;
  };
  // In the fourth row the spaces are trimmed, 3 and "" are dropped by StringSliceArg, and the
  // second list_dir and second x by ResolveSubagentTools. The last two rows are neither list nor
  // text, so they give no names and fall back to the full set.
  const Case cases[] = {
      {json::Map::array({"read_file", "run_shell"}), {"read_file"}, {"run_shell"}},
      {"run_shell,write_file", all, {"run_shell", "write_file"}},
      {"read_file, list_dir", {"read_file", "list_dir"}, {}},
      {json::Map::array({" list_dir ", 3, "", "list_dir", "x", "x"}), {"list_dir"}, {"x"}},
      {5, all, {}},
      {nullptr, all, {}},
  };
  for (const Case& c : cases) {
    ToolArgs args{{"tools", c.tools}};
    SubagentTools t = ResolveSubagentTools(StringSliceArg(args, "tools"));
    EXPECT_EQ(t.allowed, c.allowed) << c.tools.dump();
    EXPECT_EQ(t.ignored, c.ignored) << c.tools.dump();
  }
  EXPECT_TRUE(StringSliceArg(ToolArgs::object(), "tools").empty());
}

// Parent and child share router_, so the requests of both reach the same peer handler.
class DelegateTest : public AgentFixture {
 protected:
  void SetUp() override {
    peer_.SetHandler([this](const PeerRequest& r) {
      testutil::AgentCall call = testutil::ReadAgentCall(r);
      if (call.stage == "plan") {
        // The lock lets the handler append from a thread other than the test's.
        std::lock_guard g(mu_);
        plan_systems_.push_back(call.body["messages"][0]["content"].get<std::string>());
      }
      return testutil::AnswerAgentCall(call, {.llm = "child says hi"});
    });
    engine_ = LoadPolicy(R"({"version": 1})");
    router_ = MakeRouter();
    wm_ = std::make_unique<memory::WorkingMemory>(10);
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.router = router_.get(),
                                                .working_memory = wm_.get(),
                                                .policy = engine_.get(),
                                                .budget = DefaultRunBudget()});
  }

  // The runtime holds plain pointers to the three services above it, and members are destroyed in
  // reverse order, so rt_ has to stay declared after them.
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<model::Router> router_;
  std::unique_ptr<memory::WorkingMemory> wm_;
  std::unique_ptr<Runtime> rt_;
  std::mutex mu_;
  std::vector<std::string> plan_systems_;
};

TEST_F(DelegateTest, AChildRunsReadOnlyAndCountsInTheParentRun) {
  auto begun = RuntimeTestPeer(*rt_).BeginRun(Context());
  ASSERT_TRUE(begun);
  auto [ctx, run] = *begun;
  // Each argument exercises one rule: the task is trimmed, run_shell is refused as not read-only,
  // and 8 steps exceed the parent's cap. The expected text below relies on DefaultRunBudget()
  // setting that cap to 5.
  ToolArgs args{
      {"task", " t "}, {"tools", json::Map::array({"read_file", "run_shell"})}, {"steps", 8}};
  auto out = RuntimeTestPeer(*rt_).ExecuteTool(ctx, kToolDelegate, args);
  RuntimeTestPeer(*rt_).EndRun(run);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->starts_with("[子 Agent 完成 · ")) << *out;
  // The elapsed seconds vary from run to run, so the header is checked in two parts around the
  // number.
  EXPECT_NE(out->find("s · 只读工具: read_file · 计划步数上限: 5 步]\n"
                      "（委派步数按上限钳制：请求 8 步，agent.subagent_max_steps=5）\n"
                      "（以下工具超出只读子 Agent 能力被忽略：run_shell）\nchild says hi"),
            std::string::npos)
      << *out;
  // The child's planner saw its one tool and nothing it may not use.
  ASSERT_EQ(plan_systems_.size(), 1u);
  // The leading dash and the opening parenthesis match a tool's entry in the prompt's list, not a
  // mere mention of its name.
  EXPECT_NE(plan_systems_[0].find("- read_file("), std::string::npos);
  EXPECT_EQ(plan_systems_[0].find("- delegate("), std::string::npos);
  EXPECT_EQ(plan_systems_[0].find("- run_shell("), std::string::npos);
  // Every call the child made counted in the parent run.
  ASSERT_TRUE(run->UsageSnapshot());
  // Holds because the child's calls are the only requests this peer has received so far in the
  // test.
  EXPECT_EQ(run->UsageSnapshot()->calls, static_cast<int64_t>(peer_.RequestCount()));

  // A task of spaces trims to nothing, so DelegateTool fails before any child is built and the
  // message carries no subagent prefix.
  EXPECT_EQ(RuntimeTestPeer(*rt_)
                .ExecuteTool(ctx, kToolDelegate, ToolArgs{{"task", "  "}})
                .error()
                .message(),
            "delegate: missing required argument \"task\"");
}

TEST_F(DelegateTest, AStoppedParentFailsTheDelegationWithItsCause) {
  auto begun = RuntimeTestPeer(*rt_).BeginRun(Context());
  ASSERT_TRUE(begun);
  auto [ctx, run] = *begun;
  // Stopped before the delegation starts, so ctx is already done and RunSubagent must not describe
  // the failure as a spent budget.
  run->Stop("user", "");
  auto out = RuntimeTestPeer(*rt_).ExecuteTool(ctx, kToolDelegate,
                                               ToolArgs{{"task", "a task that cannot run"}});
  RuntimeTestPeer(*rt_).EndRun(run);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("delegate: subagent [a task that cannot run]: "))
      << out.error().message();
  // The child's own failure stays its cause.
  EXPECT_TRUE(Is(out.error(), model::ErrContextDone)) << out.error().message();
}

// The child only sees its model call cancelled; the delegation says which
// budget ran out and when, and keeps the passed deadline as its cause.
TEST_F(DelegateTest, ABudgetThatRunsOutIsNamedWithTheMomentItEnded) {
  // Replaces the handler from SetUp. No answer arrives, so only the deadline can end the child's
  // model call.
  peer_.SetHandler([](const PeerRequest&) {
    PeerResponse r = PeerResponse::JSON(200, "{}");
    r.hold_head = true;  // until the child gives up
    return r;
  });
  auto begun = RuntimeTestPeer(*rt_).BeginRun(Context());
  ASSERT_TRUE(begun);
  auto [ctx, run] = *begun;
  const Time before = Now();
  // Calls RunSubagent directly because DelegateTool would raise a budget of 1 second to 15.
  auto out = RuntimeTestPeer(*rt_).RunSubagent(
      ctx, SubagentRequest{.task = "read the notes", .budget_seconds = 1});
  RuntimeTestPeer(*rt_).EndRun(run);
  ASSERT_FALSE(out);
  const std::string msg = out.error().message();
  const std::string head = "delegate: subagent [read the notes]: time budget of 1s ran out at ";
  ASSERT_TRUE(msg.starts_with(head)) << msg;
  // Everything after the head must parse as a time, so this also checks that no text follows it.
  auto at = ParseRFC3339(msg.substr(head.size()));
  ASSERT_TRUE(at) << msg;
  // The start is cut to whole seconds so that the bound holds even if the printed time has no
  // fraction: a start at 10.9 s ends at 11.9 s, prints as 11 and meets the bound 10 + 1.
  EXPECT_GE(*at, FromUnix(UnixSeconds(before)) + std::chrono::seconds(1));
  EXPECT_LE(*at, Now() + std::chrono::seconds(1));
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded)) << msg;
}

}  // namespace
}  // namespace talven::agent
