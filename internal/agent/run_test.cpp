// Tests of budgets, the run table, token accounting, stop control and task events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/agent/budget.h"
#include "internal/agent/runtime.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/kernel/event_bus.h"
#include "pkg/base/os.h"

namespace talven::agent {
namespace {

using namespace std::chrono_literals;

model::Usage Tokens(int64_t prompt, int64_t completion, int64_t total) {
  return model::Usage{
      .prompt_tokens = prompt, .completion_tokens = completion, .total_tokens = total};
}

// Blocks until ctx ends (no time limit: the run's own timer or stop ends it).
void WaitDone(const Context& ctx) {
  // The mutex and condition variable are local, so no other code notifies them, and the predicate
  // is constantly false. The wait therefore has one way to return: the end of ctx.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  ctx.Wait(lk, cv, [] { return false; });
}

// Table test of how configured limits become a run's budget. An empty err marks a row that must
// resolve to want. In the other rows want is not looked at and the exact message counts.
TEST(BudgetTest, Resolution) {
  struct Case {
    std::optional<BudgetConfig> cfg;
    RunBudget want;
    std::string err;
  };
  // No config and an all-default config give the same defaults. In the third row -1 switches the
  // step and token limits off, stored as 0, 100000 seconds is cut to 86400, and the unset
  // sub-agent cap becomes 5. In the fourth row 500 plan steps are cut to 200. The last row has two
  // bad fields and expects the plan step message, so that field is checked before the token field.
  const Case cases[] = {
      {std::nullopt, DefaultRunBudget(), ""},
      {BudgetConfig{}, DefaultRunBudget(), ""},
      {BudgetConfig{.MaxPlanSteps = -1, .MaxRunSeconds = 100000, .MaxTokens = -1},
       RunBudget{.MaxSteps = 0, .MaxTokens = 0, .MaxDuration = 86400s, .SubagentSteps = 5}, ""},
      {BudgetConfig{.MaxPlanSteps = 500, .SubagentMaxSteps = 7},
       RunBudget{.MaxSteps = 200, .MaxTokens = 200000, .MaxDuration = 600s, .SubagentSteps = 7},
       ""},
      {BudgetConfig{.MaxTokens = -2},
       {},
       "agent: max_tokens 非法（-2）：0=缺省 / -1=关闭 / >0=指定"},
      {BudgetConfig{.MaxPlanSteps = -3, .MaxTokens = -2},
       {},
       "agent: max_plan_steps 非法（-3）：0=缺省 / -1=关闭 / >0=指定"},
  };
  for (const Case& c : cases) {
    auto got = BudgetRequirement(c.cfg);
    if (c.err.empty()) {
      // A fatal assertion, because the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Key matching ignores case, and a whole number written as 3.0 is accepted as 3. The text "5" is
// refused instead of being converted.
TEST(BudgetTest, FromJSONIgnoresCaseAndRefusesText) {
  auto c = BudgetConfig::FromJSON(*json::Parse(R"({"Max_Tokens": 5, "max_plan_steps": 3.0})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MaxTokens, 5);
  EXPECT_EQ(c->MaxPlanSteps, 3);
  EXPECT_FALSE(BudgetConfig::FromJSON(*json::Parse(R"({"max_tokens": "5"})")));
}

// Fixture with one runtime per test. Tests reach the run table through the peer and end the runs
// they begin themselves, since no driver does it for them here.
class RunTableTest : public ::testing::Test {
 protected:
  std::pair<Context, RunStatePtr> Begin(const Context& ctx = Context::Background()) {
    auto r = RuntimeTestPeer(*rt_).beginRun(ctx);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  // Replaces the runtime, since its dependencies are fixed at construction. Call it before Begin:
  // the old runtime takes its run table with it.
  void WireBudget(RunBudget budget) {
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.budget = budget});
  }
  std::unique_ptr<Runtime> rt_ = std::make_unique<Runtime>(RuntimeDeps{});
};

// The limit itself is still allowed: with a budget of 100, a use of exactly 100 leaves the run
// going.
TEST_F(RunTableTest, TokenBudgetStopsStrictlyOver) {
  WireBudget(RunBudget{.MaxTokens = 100});
  auto [ctx, run] = Begin();
  run->addUsage(Tokens(60, 40, 0));  // total 0: prompt + completion count
  EXPECT_EQ(run->tokens(), 100);
  EXPECT_TRUE(run->stopReason().empty());
  EXPECT_FALSE(ctx.Done());
  // One more token makes 101, the first value over the limit, so this call sets the reason and
  // cancels the context.
  run->addUsage(Tokens(1, 0, 1));
  EXPECT_EQ(run->stopReason(), "tokens");
  EXPECT_EQ(run->stopError()->Message(), "运行超出 token 预算：已用 101，上限 100");
  EXPECT_TRUE(ctx.Done());
  RuntimeTestPeer(*rt_).endRun(run);
}

TEST_F(RunTableTest, UsageAccounting) {
  auto [ctx, run] = Begin();
  // A usage of all zeros is not counted as a call, so the snapshot stays empty.
  run->addUsage(Tokens(0, 0, 0));
  EXPECT_FALSE(run->usageSnapshot());
  // The missing total is derived as 10 + 5 = 15. With the 8 of the second call the snapshot shows
  // 23.
  model::Usage u = Tokens(10, 5, 0);
  u.prompt_cache_hit_tokens = 4;
  u.completion_tokens_details = model::CompletionTokensDetails{.reasoning_tokens = 2};
  run->addUsage(u);
  // False means the prompt size is not recorded: the 7 prompt tokens join the sum, 10 + 7 = 17,
  // while the last prompt size stays at 10.
  run->addUsageFrom(Tokens(7, 1, 8), false);
  auto snap = run->usageSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (UsageStat{.PromptTokens = 17,
                              .CompletionTokens = 6,
                              .TotalTokens = 23,
                              .CacheHitTokens = 4,
                              .ReasoningTokens = 2,
                              .Calls = 2}));
  EXPECT_EQ(run->lastPromptTokens(), 10);  // the call without recordPrompt left it
  EXPECT_EQ(
      json::Marshal(snap->ToJSON()),
      R"({"prompt_tokens":17,"completion_tokens":6,"total_tokens":23,"cache_hit_tokens":4,"reasoning_tokens":2,"calls":2})");
  RuntimeTestPeer(*rt_).endRun(run);
}

// pctx carries both the id and the state of the parent run, so the child takes over the id and
// links to the parent. That is no clash, because each runtime has its own run table.
TEST_F(RunTableTest, ChildUsageCountsInParentAndItsBudgetCancelsTheChild) {
  WireBudget(RunBudget{.MaxTokens = 50});
  auto [pctx, parent] = Begin(WithRunID(Context::Background(), "run-parent"));
  Runtime child_rt(RuntimeDeps{});
  // The child registers under the parent's caller-given id in its own table.
  auto child = RuntimeTestPeer(child_rt).beginRun(pctx);
  ASSERT_TRUE(child) << child.error().message();
  auto [cctx, crun] = *child;
  EXPECT_EQ(crun->id, "run-parent");
  EXPECT_EQ(crun->parent, parent);

  // Usage reported on the child also goes to its parent, which is how the parent's budget covers
  // delegated work.
  crun->addUsage(Tokens(30, 0, 30));
  EXPECT_EQ(parent->tokens(), 30);
  EXPECT_EQ(parent->lastPromptTokens(), 0);  // only a run's own calls set it
  EXPECT_EQ(crun->lastPromptTokens(), 30);
  // The parent now stands at 30 + 21 = 51, over its limit of 50, though it made no call itself.
  // Both calls counted in it are the child's.
  crun->addUsage(Tokens(21, 0, 21));
  EXPECT_EQ(parent->stopReason(), "tokens");
  EXPECT_EQ(parent->usageSnapshot()->Calls, 2);
  EXPECT_TRUE(cctx.Done());                 // the parent's stop cancels the child
  EXPECT_TRUE(crun->stopReason().empty());  // the child has no budget of its own
  RuntimeTestPeer(child_rt).endRun(crun);
  RuntimeTestPeer(*rt_).endRun(parent);
}

TEST_F(RunTableTest, StopFirstWinsAndStopRunFollowsTheTable) {
  auto [ctx, run] = Begin();
  // The return value tells whether the table holds the id, not whether this call changed anything,
  // so a repeated stop also gives true.
  EXPECT_TRUE(rt_->StopRun(run->id));
  EXPECT_TRUE(rt_->StopRun(run->id));  // still registered
  // A later stop with another reason is ignored. Reason and detail stay those of the first one.
  run->stop(kStopTime, "later");
  EXPECT_EQ(run->stopReason(), "user");
  EXPECT_EQ(run->stopError()->Detail, "运行已被用户停止");
  EXPECT_TRUE(ctx.Done());
  RuntimeTestPeer(*rt_).endRun(run);
  EXPECT_FALSE(rt_->StopRun(run->id));
  EXPECT_FALSE(rt_->StopRun("run-unknown"));
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
}

TEST_F(RunTableTest, StopAllRunsStopsEveryRun) {
  auto [c1, r1] = Begin();
  auto [c2, r2] = Begin();
  auto ids = rt_->StopAllRuns();
  // The run table is unordered, so both lists are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{r1->id, r2->id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(r2->stopError()->Message(), "运行已被中止（服务端关闭）");
  // Stopping records the reason and cancels the context but leaves the table alone. Removal is the
  // work of endRun.
  EXPECT_EQ(rt_->ActiveRunIDs().size(), 2u);  // until their drivers end them
  RuntimeTestPeer(*rt_).endRun(r1);
  RuntimeTestPeer(*rt_).endRun(r2);
}

TEST_F(RunTableTest, ACallerIdHeldByAnActiveRunIsRefused) {
  Context ctx = WithRunID(Context::Background(), "run-same");
  auto [c1, first] = Begin(ctx);
  // The same context is used again while the first run is active. The refusal must leave the first
  // run's entry untouched, which the stop by id below confirms.
  auto second = RuntimeTestPeer(*rt_).beginRun(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrRunIDInUse));
  EXPECT_EQ(second.error().message(),
            R"(agent: run id "run-same" is already held by an active run)");
  EXPECT_TRUE(rt_->StopRun("run-same"));
  EXPECT_EQ(first->stopReason(), "user");  // the first run is still reachable
  RuntimeTestPeer(*rt_).endRun(first);
  // Ending a run frees its id, so a caller may use the same id for one run after another.
  auto again = RuntimeTestPeer(*rt_).beginRun(ctx);  // free once the first ended
  ASSERT_TRUE(again);
  RuntimeTestPeer(*rt_).endRun(again->second);
}

TEST_F(RunTableTest, TheDurationTimerStopsTheRun) {
  WireBudget(RunBudget{.MaxDuration = 20ms});
  auto [ctx, run] = Begin();
  // The 20ms timer is what ends this wait; the test makes no stop call before it.
  WaitDone(ctx);
  EXPECT_EQ(run->stopReason(), "time");
  EXPECT_EQ(run->stopError()->Detail, "运行超出时长预算（20ms 上限）");
  RuntimeTestPeer(*rt_).endRun(run);
  // The state outlives its place in the table because the test still holds a pointer to it. The
  // recorded reason stays "time".
  run->stop(kStopUser, "after the end");  // harmless
  EXPECT_EQ(run->stopReason(), "time");
}

// A context that is done does not prove a stop: endRun cancels it too, without a reason. Code that
// needs to know must look at stopReason. The 600s limit keeps the timer from firing during the
// test.
TEST_F(RunTableTest, EndRunWithoutExpiryDoesNotStop) {
  WireBudget(RunBudget{.MaxDuration = 600s});
  auto [ctx, run] = Begin();
  RuntimeTestPeer(*rt_).endRun(run);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(run->stopReason().empty());
}

TEST(RunIDTest, Carriers) {
  EXPECT_TRUE(std::string_view(NewRunID()).starts_with("run-"));
  // The prefix "run-" takes 4 of the 16 characters, which leaves 12 for the generated part.
  EXPECT_EQ(NewRunID().size(), 16u);
  Context bg;
  // An id of 65 characters, an empty one and one with a space all read back as no id. The longest
  // accepted length is 64, checked below the loop.
  for (std::string bad : {std::string(65, 'a'), std::string(""), std::string("run x")}) {
    EXPECT_EQ(runIDFrom(WithRunID(bg, bad)), "") << bad;
  }
  EXPECT_EQ(runIDFrom(WithRunID(bg, std::string(64, 'a'))), std::string(64, 'a'));
  // A blank model name counts as none, while a non-blank one keeps its outer spaces.
  EXPECT_EQ(modelFrom(WithModel(bg, "  ")), "");
  EXPECT_EQ(modelFrom(WithModel(bg, " main ")), " main ");
}

TEST(StopErrorTest, TextAndIdentityThroughWrapping) {
  // With an empty detail the message is built from the reason and the run id.
  StopError s{"run-1", "user", ""};
  EXPECT_EQ(s.Message(), "运行已中止（user，run run-1）");
  // Wrapping adds text in front, yet the error still matches ErrRunStopped and the run id and
  // reason can be read back from it.
  Error wrapped = s.ToError().Wrap("delegate: subagent [x]");
  EXPECT_TRUE(Is(wrapped, ErrRunStopped));
  auto back = AsStopError(wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RunID, "run-1");
  EXPECT_EQ(back->Reason, "user");
  EXPECT_FALSE(AsStopError(Error::New("x")));
  EXPECT_EQ(json::Marshal(StopError{"r", "time", "d"}.ToJSON()),
            R"({"run_id":"r","reason":"time","detail":"d"})");
}

TEST(StopErrorTest, StopOrPrefersTheStop) {
  Runtime rt(RuntimeDeps{});
  auto begun = RuntimeTestPeer(rt).beginRun(Context::Background());
  ASSERT_TRUE(begun);
  RunStatePtr run = begun->second;
  // While the run has no stop recorded, the given error passes through. After a stop, the stop's
  // error replaces it, so a failure caused by cancelling is reported as the stop. A null run also
  // passes the error through.
  EXPECT_EQ(stopOr(run.get(), Error::New("boom")).message(), "boom");
  run->stop(kStopUser, std::string(kDetailUserStop));
  EXPECT_EQ(stopOr(run.get(), Error::New("boom")).message(), "运行已被用户停止");
  EXPECT_EQ(stopOr(nullptr, Error::New("boom")).message(), "boom");
  RuntimeTestPeer(rt).endRun(run);
}

TEST(HistoryTest, KeepsTheNewestThousand) {
  Runtime rt(RuntimeDeps{});
  // Results "0" to "1000" are 1001 entries, one over the limit, so the oldest, "0", is dropped and
  // "1" comes first.
  for (int i = 0; i < 1001; ++i) {
    RuntimeTestPeer(rt).recordResult(ExecutionResult{.Phase = "plan", .Output = std::to_string(i)});
  }
  auto h = rt.GetHistory();
  ASSERT_EQ(h.size(), 1000u);
  EXPECT_EQ(h.front().Output, "1");
  EXPECT_EQ(h.back().Output, "1000");
}

TEST(EmitTest, TaskEventsReachTheBus) {
  kernel::EventBus bus;
  auto sub = bus.Subscribe("t");
  Runtime unwired(RuntimeDeps{});
  RuntimeTestPeer(unwired).emit("task.started", "default");  // no bus: nothing
  Runtime rt(RuntimeDeps{.bus = BroadcasterOf(&bus)});
  // The session id given as second argument is merged into the payload beside the caller's own
  // fields.
  RuntimeTestPeer(rt).emit("task.completed", "default", json::Map{{"input", "hi"}});
  auto events = bus.RecentEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "task.completed");
  EXPECT_EQ(events[0].Source, "agent");
  EXPECT_EQ(json::Marshal(*events[0].Data), R"({"input":"hi","session_id":"default"})");
}

TEST(DepsTest, StepCapsAndWorkspaceRoot) {
  Runtime rt(RuntimeDeps{});
  // Without a budget the sub-agent cap falls back to 5, while a plan cap of 0 means no limit.
  EXPECT_EQ(RuntimeTestPeer(rt).subagentStepCap(), 5);
  EXPECT_EQ(RuntimeTestPeer(rt).planStepCap(), 0);
  EXPECT_TRUE(rt.deps().workspace_root.empty());
  // Once a budget is given its values count as they are: a sub-agent cap of 0 stays 0 and is not
  // replaced by 5.
  Runtime budgeted(RuntimeDeps{.budget = RunBudget{.MaxSteps = 3, .SubagentSteps = 0}});
  EXPECT_EQ(RuntimeTestPeer(budgeted).subagentStepCap(), 0);
  EXPECT_EQ(RuntimeTestPeer(budgeted).planStepCap(), 3);
  // A relative root is made absolute on construction.
  Runtime child(RuntimeDeps{.workspace_root = "ws", .budget = RunBudget{.MaxSteps = 7}});
  EXPECT_EQ(RuntimeTestPeer(child).planStepCap(), 7);
  EXPECT_TRUE(path::IsAbs(child.deps().workspace_root));
}

}  // namespace
}  // namespace talven::agent

namespace talven::agent {
namespace {

TEST(StreamEventTest, EmptyFieldsAreLeftOut) {
  std::vector<StreamEvent> got;
  emitEvent(nullptr, StreamEvent{.Kind = "run"});  // no sink: nothing
  emitEvent([&](const StreamEvent& e) { got.push_back(e); },
            StreamEvent{.Kind = "usage",
                        .RunID = "run-1",
                        .Usage = UsageStat{.PromptTokens = 1, .TotalTokens = 1, .Calls = 1},
                        .Model = "main"});
  ASSERT_EQ(got.size(), 1u);
  // The event was sent without a time, so emitEvent filled it in. It is then set to a fixed
  // instant to make the JSON comparable.
  EXPECT_FALSE(IsZero(got[0].Timestamp));
  got[0].Timestamp = FromUnix(0);
  // The expected time goes through the same formatter and JSON encoder, so the test depends on
  // neither one's exact output.
  std::string want_time = json::Marshal(json::Object(FormatRFC3339Nano(FromUnix(0))));
  EXPECT_EQ(
      json::Marshal(got[0].ToJSON()),
      R"({"kind":"usage","run_id":"run-1","usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1,"calls":1},"model":"main","timestamp":)" +
          want_time + "}");
  // This event is serialised directly, without emitEvent, so it sets its own time. The arguments
  // are given as b, a and come out in key order.
  StreamEvent plan{.Kind = "tool_call",
                   .Tool = "echo",
                   .Args = json::Map{{"b", 1}, {"a", 2}},
                   .Steps = {StepPlanItem{.ID = "1"}},
                   .Timestamp = FromUnix(0)};
  EXPECT_EQ(
      json::Marshal(plan.ToJSON()),
      R"({"kind":"tool_call","tool":"echo","args":{"a":2,"b":1},"steps":[{"id":"1"}],"timestamp":)" +
          want_time + "}");
}

}  // namespace
}  // namespace talven::agent
