// Tests of budgets, the run table, token accounting, stop control and task events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <variant>

#include "internal/agent/run/budget.h"
#include "internal/agent/runtime.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/kernel/event_bus.h"
#include "pkg/base/os.h"

namespace talven::agent {
namespace {

using namespace std::chrono_literals;

// A total of 0 stands for a provider that reports none and makes the run add prompt and completion
// itself.
model::Usage Tokens(int64_t prompt, int64_t completion, int64_t total) {
  return model::Usage{
      .prompt_tokens = prompt, .completion_tokens = completion, .total_tokens = total};
}

// Blocks until ctx ends (no time limit: the run's own timer or stop ends it).
void WaitDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate never holds and nothing else knows this local cv, so the wait can return only
  // through the end of ctx.
  ctx.Wait(lk, cv, [] { return false; });
}

// A case with an empty err expects a resolved budget equal to want. The others expect a refusal
// with exactly that message.
TEST(BudgetTest, Resolution) {
  struct Case {
    std::optional<BudgetConfig> cfg;
    RunBudget want;
    std::string err;
  };
  // The cases cover defaults, switching off and clamping. A missing config and an all-zero one
  // both give the defaults; -1 turns a limit off, which resolves to 0; 100000 seconds are cut to
  // 86400 and 500 steps to 200. The last case has two bad fields and expects the error of
  // max_plan_steps, so the order of the checks counts too.
  const Case cases[] = {
      {std::nullopt, DefaultRunBudget(), ""},
      {BudgetConfig{}, DefaultRunBudget(), ""},
      {BudgetConfig{.max_plan_steps = -1, .max_run_seconds = 100000, .max_tokens = -1},
       RunBudget{.max_steps = 0, .max_tokens = 0, .max_duration = 86400s, .subagent_steps = 5}, ""},
      {BudgetConfig{.max_plan_steps = 500, .subagent_max_steps = 7},
       RunBudget{.max_steps = 200, .max_tokens = 200000, .max_duration = 600s, .subagent_steps = 7},
       ""},
      {BudgetConfig{.max_tokens = -2},
       {},
       "agent: max_tokens 非法（-2）：0=缺省 / -1=关闭 / >0=指定"},
      {BudgetConfig{.max_plan_steps = -3, .max_tokens = -2},
       {},
       "agent: max_plan_steps 非法（-3）：0=缺省 / -1=关闭 / >0=指定"},
  };
  for (const Case& c : cases) {
    auto got = BudgetRequirement(c.cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Keys match whatever their case, and a number written as 3.0 is taken as the integer 3. A quoted
// number is refused rather than converted.
TEST(BudgetTest, FromJSONIgnoresCaseAndRefusesText) {
  auto c = BudgetConfig::FromJSON(*json::Parse(R"({"Max_Tokens": 5, "max_plan_steps": 3.0})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_tokens, 5);
  EXPECT_EQ(c->max_plan_steps, 3);
  auto text = BudgetConfig::FromJSON(*json::Parse(R"({"max_tokens": "5"})"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "agent: json: cannot unmarshal string into field max_tokens of type int");
}

// Drives the run table through the peer, without a model: each test begins runs, feeds them usage
// or stops, and ends them itself with EndRun.
class RunTableTest : public ::testing::Test {
 protected:
  // Returns the run's own context along with its state, so that a test can see whether a stop
  // reached the context. A refused run fails the test here; tests that expect a refusal call
  // BeginRun directly.
  std::pair<Context, RunStatePtr> Begin(const Context& ctx = Context::Background()) {
    auto r = RuntimeTestPeer(*rt_).BeginRun(ctx);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  // Replaces the whole Runtime and its run table with it, so it has to come before Begin.
  void WireBudget(RunBudget budget) {
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.budget = budget});
  }
  std::unique_ptr<Runtime> rt_ = std::make_unique<Runtime>(RuntimeDeps{});
};

// Checks both sides of the limit: 60 + 40 reaches 100 and the run goes on, one more token gives
// 101 and stops it.
TEST_F(RunTableTest, TokenBudgetStopsStrictlyOver) {
  WireBudget(RunBudget{.max_tokens = 100});
  auto [ctx, run] = Begin();
  run->AddUsage(Tokens(60, 40, 0));  // total 0: prompt + completion count
  EXPECT_EQ(run->tokens(), 100);
  EXPECT_TRUE(run->StopReason().empty());
  EXPECT_FALSE(ctx.Done());
  run->AddUsage(Tokens(1, 0, 1));
  EXPECT_EQ(run->StopReason(), "tokens");
  EXPECT_EQ(run->stop_error()->Message(), "运行超出 token 预算：已用 101，上限 100");
  // The stop is expected to have cancelled the context by the time AddUsage returns, with no
  // waiting.
  EXPECT_TRUE(ctx.Done());
  RuntimeTestPeer(*rt_).EndRun(run);
}

TEST_F(RunTableTest, UsageAccounting) {
  auto [ctx, run] = Begin();
  // An empty report must leave no trace, which is why the snapshot below is still missing and the
  // final count of calls is 2, not 3.
  run->AddUsage(Tokens(0, 0, 0));
  EXPECT_FALSE(run->UsageSnapshot());
  model::Usage u = Tokens(10, 5, 0);
  u.prompt_cache_hit_tokens = 4;
  u.completion_tokens_details = model::CompletionTokensDetails{.reasoning_tokens = 2};
  run->AddUsage(u);
  // Counts like any other call but must not replace the last prompt size, which stays at 10 from
  // the call before.
  run->AddUsageFrom(Tokens(7, 1, 8), false);
  auto snap = run->UsageSnapshot();
  ASSERT_TRUE(snap);
  // The sums over both calls: prompt 10 + 7 = 17, completion 5 + 1 = 6, and total 15 + 8 = 23,
  // where 15 is the fallback sum of the first call, whose total was 0.
  EXPECT_EQ(*snap, (UsageStat{.prompt_tokens = 17,
                              .completion_tokens = 6,
                              .total_tokens = 23,
                              .cache_hit_tokens = 4,
                              .reasoning_tokens = 2,
                              .calls = 2}));
  EXPECT_EQ(run->LastPromptTokens(), 10);  // the call without record_prompt left it
  EXPECT_EQ(
      json::Marshal(snap->ToJSON()),
      R"({"prompt_tokens":17,"completion_tokens":6,"total_tokens":23,"cache_hit_tokens":4,"reasoning_tokens":2,"calls":2})");
  RuntimeTestPeer(*rt_).EndRun(run);
}

// Two runtimes have a table each, so parent and child can be registered under one id at the same
// time. The child finds its parent through pctx, which carries the active run.
TEST_F(RunTableTest, ChildUsageCountsInParentAndItsBudgetCancelsTheChild) {
  WireBudget(RunBudget{.max_tokens = 50});
  auto [pctx, parent] = Begin(WithRunID(Context::Background(), "run-parent"));
  Runtime child_rt(RuntimeDeps{});
  // The child registers under the parent's caller-given id in its own table.
  auto child = RuntimeTestPeer(child_rt).BeginRun(pctx);
  ASSERT_TRUE(child) << child.error().message();
  auto [cctx, crun] = *child;
  EXPECT_EQ(crun->id, "run-parent");
  EXPECT_EQ(crun->parent, parent);

  // 30 stays within the parent's 50; the next 21 bring it to 51 and stop the parent. The child's
  // own counters take both calls too.
  crun->AddUsage(Tokens(30, 0, 30));
  EXPECT_EQ(parent->tokens(), 30);
  EXPECT_EQ(parent->LastPromptTokens(), 0);  // only a run's own calls set it
  EXPECT_EQ(crun->LastPromptTokens(), 30);
  crun->AddUsage(Tokens(21, 0, 21));
  EXPECT_EQ(parent->StopReason(), "tokens");
  // Each of the child's calls is counted as a call of the parent as well.
  EXPECT_EQ(parent->UsageSnapshot()->calls, 2);
  EXPECT_TRUE(cctx.Done());                 // the parent's stop cancels the child
  EXPECT_TRUE(crun->StopReason().empty());  // the child has no budget of its own
  RuntimeTestPeer(child_rt).EndRun(crun);
  RuntimeTestPeer(*rt_).EndRun(parent);
}

// StopRun tells whether the id is registered, not whether this call was the one that stopped the
// run, so a repeated stop is true until EndRun removes the entry.
TEST_F(RunTableTest, StopFirstWinsAndStopRunFollowsTheTable) {
  auto [ctx, run] = Begin();
  EXPECT_TRUE(rt_->StopRun(run->id));
  EXPECT_TRUE(rt_->StopRun(run->id));  // still registered
  // A later stop with another reason must leave both the reason and the detail of the first one in
  // place.
  run->Stop(kStopTime, "later");
  EXPECT_EQ(run->StopReason(), "user");
  EXPECT_EQ(run->stop_error()->detail, "运行已被用户停止");
  EXPECT_TRUE(ctx.Done());
  RuntimeTestPeer(*rt_).EndRun(run);
  EXPECT_FALSE(rt_->StopRun(run->id));
  EXPECT_FALSE(rt_->StopRun("run-unknown"));
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
}

TEST_F(RunTableTest, StopAllRunsStopsEveryRun) {
  auto [c1, r1] = Begin();
  auto [c2, r2] = Begin();
  auto ids = rt_->StopAllRuns();
  // Both sides are sorted because the ids are generated and the test relies on no order of the
  // table.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{r1->id, r2->id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(r2->stop_error()->Message(), "运行已被中止（服务端关闭）");
  EXPECT_EQ(rt_->ActiveRunIDs().size(), 2u);  // until their drivers end them
  RuntimeTestPeer(*rt_).EndRun(r1);
  RuntimeTestPeer(*rt_).EndRun(r2);
}

// Ids given by the caller can collide. The second begin has to fail without touching the entry of
// the first, or StopRun would no longer find the run that is working.
TEST_F(RunTableTest, ACallerIDHeldByAnActiveRunIsRefused) {
  Context ctx = WithRunID(Context::Background(), "run-same");
  auto [c1, first] = Begin(ctx);
  auto second = RuntimeTestPeer(*rt_).BeginRun(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrRunIDInUse));
  EXPECT_EQ(second.error().message(),
            R"(agent: run id "run-same" is already held by an active run)");
  EXPECT_TRUE(rt_->StopRun("run-same"));
  EXPECT_EQ(first->StopReason(), "user");  // the first run is still reachable
  RuntimeTestPeer(*rt_).EndRun(first);
  auto again = RuntimeTestPeer(*rt_).BeginRun(ctx);  // free once the first ended
  ASSERT_TRUE(again);
  RuntimeTestPeer(*rt_).EndRun(again->second);
}

// Starts a second run from inside the first one's on_registered callback, the moment at which the
// id is known to be held. The outcome of the outer run is of no interest here, only what is
// registered and when.
TEST_F(RunTableTest, ARunHoldsItsIDFromItsRegistrationToItsEnd) {
  std::vector<std::string> registered;
  auto note = [&](const std::string& id) { registered.push_back(id); };
  (void)rt_->Run(WithRunID(Context::Background(), "run-early"),
                 {.input = "hi", .on_registered = [&](const std::string& id) {
                    note(id);
                    EXPECT_EQ(rt_->ActiveRunIDs(), std::vector<std::string>{"run-early"});
                    RunOutput again = rt_->Run(WithRunID(Context::Background(), "run-early"),
                                               {.input = "hi", .on_registered = note});
                    // Inside the lambda an ASSERT leaves only the lambda; the outer run and the
                    // checks after it still go on.
                    ASSERT_FALSE(again.outcome);
                    EXPECT_TRUE(Is(again.outcome.error(), ErrRunIDInUse));
                  }});
  // The refused inner run was given the same note callback, so a single entry proves that it was
  // never told of a registration.
  EXPECT_EQ(registered, std::vector<std::string>{"run-early"});
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());

  (void)rt_->Run(Context::Background(), {.input = "hi", .on_registered = note});
  ASSERT_EQ(registered.size(), 2u);
  // Without an id in the context the run gets a generated one, which must pass the same check as
  // an id given by a caller.
  EXPECT_TRUE(ValidRunID(registered[1]));

  // Refused before it is registered: nobody hears of an id.
  RunOutput out = rt_->Run(Context::Background(), {.input = " ", .on_registered = note});
  ASSERT_FALSE(out.outcome);
  EXPECT_EQ(out.outcome.error().message(), "empty input");
  EXPECT_EQ(registered.size(), 2u);
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
}

// Nothing but the timer ends this run. Stop records the reason before it cancels the context, so
// the reason can be read as soon as WaitDone returns.
TEST_F(RunTableTest, TheDurationTimerStopsTheRun) {
  WireBudget(RunBudget{.max_duration = 20ms});
  auto [ctx, run] = Begin();
  WaitDone(ctx);
  EXPECT_EQ(run->StopReason(), "time");
  EXPECT_EQ(run->stop_error()->detail, "运行超出时长预算（20ms 上限）");
  RuntimeTestPeer(*rt_).EndRun(run);
  run->Stop(kStopUser, "after the end");  // harmless
  EXPECT_EQ(run->StopReason(), "time");
}

// The 600s limit cannot expire during the test. EndRun cancels the context without a stop, so a
// finished context alone does not mean that the run was stopped; StopReason tells the two apart.
TEST_F(RunTableTest, EndRunWithoutExpiryDoesNotStop) {
  WireBudget(RunBudget{.max_duration = 600s});
  auto [ctx, run] = Begin();
  RuntimeTestPeer(*rt_).EndRun(run);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(run->StopReason().empty());
}

TEST(RunIDTest, Carriers) {
  EXPECT_TRUE(std::string_view(NewRunID()).starts_with("run-"));
  EXPECT_EQ(NewRunID().size(), 16u);
  Context bg;
  // 65 characters is one over the longest id accepted, and the empty id and the one with a space
  // are refused as well. A refused id reads back as an empty string, as if none had been set.
  for (std::string bad : {std::string(65, 'a'), std::string(""), std::string("run x")}) {
    EXPECT_EQ(RunIDFrom(WithRunID(bg, bad)), "") << bad;
  }
  EXPECT_EQ(RunIDFrom(WithRunID(bg, std::string(64, 'a'))), std::string(64, 'a'));
  EXPECT_EQ(ModelFrom(WithModel(bg, "  ")), "");
  // A blank model name counts as none, while a name with spaces around it is kept as given, not
  // trimmed.
  EXPECT_EQ(ModelFrom(WithModel(bg, " main ")), " main ");
}

TEST(StopErrorTest, TextAndIdentityThroughWrapping) {
  StopError s{"run-1", "user", ""};
  // With an empty detail the message is built from the reason and the run id; otherwise the detail
  // is the message.
  EXPECT_EQ(s.Message(), "运行已中止（user，run run-1）");
  // Callers add context to errors on the way up, so both the ErrRunStopped identity and the fields
  // of the stop have to survive a Wrap.
  Error wrapped = s.ToError().Wrap("delegate: subagent [x]");
  EXPECT_TRUE(Is(wrapped, ErrRunStopped));
  auto back = AsStopError(wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->run_id, "run-1");
  EXPECT_EQ(back->reason, "user");
  EXPECT_FALSE(AsStopError(Error::New("x")));
  EXPECT_EQ(json::Marshal(StopError{"r", "time", "d"}.ToJSON()),
            R"({"run_id":"r","reason":"time","detail":"d"})");
}

// The same error passes through before the stop and gives way to the stop's message after it, so a
// failure caused by the cancel is reported as the stop.
TEST(StopErrorTest, StopOrPrefersTheStop) {
  Runtime rt(RuntimeDeps{});
  auto begun = RuntimeTestPeer(rt).BeginRun(Context::Background());
  ASSERT_TRUE(begun);
  RunStatePtr run = begun->second;
  EXPECT_EQ(StopOr(run.get(), Error::New("boom")).message(), "boom");
  run->Stop(kStopUser, std::string(kDetailUserStop));
  EXPECT_EQ(StopOr(run.get(), Error::New("boom")).message(), "运行已被用户停止");
  EXPECT_EQ(StopOr(nullptr, Error::New("boom")).message(), "boom");
  RuntimeTestPeer(rt).EndRun(run);
}

TEST(HistoryTest, KeepsTheNewestThousand) {
  Runtime rt(RuntimeDeps{});
  // 1001 results go in, 0 to 1000, which is one more than is kept: the oldest, 0, drops out and
  // the order stays oldest first.
  for (int i = 0; i < 1001; ++i) {
    RuntimeTestPeer(rt).RecordResult(ExecutionResult{.phase = "plan", .output = std::to_string(i)});
  }
  auto h = rt.GetHistory();
  ASSERT_EQ(h.size(), 1000u);
  EXPECT_EQ(h.front().output, "1");
  EXPECT_EQ(h.back().output, "1000");
}

// The unwired runtime emits first, and an event count of 1 shows that only the wired one reached
// the bus.
TEST(EmitTest, TaskEventsReachTheBus) {
  kernel::EventBus bus;
  auto sub = bus.Subscribe("t");
  Runtime unwired(RuntimeDeps{});
  RuntimeTestPeer(unwired).Emit("task.started", "default");  // no bus: nothing
  Runtime rt(RuntimeDeps{.bus = BroadcasterOf(&bus)});
  RuntimeTestPeer(rt).Emit("task.completed", "default", json::Map{{"input", "hi"}});
  auto events = bus.RecentEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "task.completed");
  EXPECT_EQ(events[0].source, "agent");
  // The session id is merged into the event's own data instead of standing beside it.
  EXPECT_EQ(json::Marshal(*events[0].data), R"({"input":"hi","session_id":"default"})");
}

TEST(DepsTest, StepCapsAndWorkspaceRoot) {
  Runtime rt(RuntimeDeps{});
  // Default deps give 5 subagent steps, while an explicit budget with 0 keeps the 0 and is not
  // filled up with the default.
  EXPECT_EQ(RuntimeTestPeer(rt).SubagentStepCap(), 5);
  EXPECT_EQ(RuntimeTestPeer(rt).PlanStepCap(), 0);
  // An empty root stays empty. A relative one such as "ws" is made absolute, as the last check
  // shows.
  EXPECT_TRUE(RuntimeTestPeer(rt).deps().workspace_root.empty());
  Runtime budgeted(RuntimeDeps{.budget = RunBudget{.max_steps = 3, .subagent_steps = 0}});
  EXPECT_EQ(RuntimeTestPeer(budgeted).SubagentStepCap(), 0);
  EXPECT_EQ(RuntimeTestPeer(budgeted).PlanStepCap(), 3);
  Runtime child(RuntimeDeps{.workspace_root = "ws", .budget = RunBudget{.max_steps = 7}});
  EXPECT_EQ(RuntimeTestPeer(child).PlanStepCap(), 7);
  EXPECT_TRUE(path::IsAbs(RuntimeTestPeer(child).deps().workspace_root));
}

}  // namespace
}  // namespace talven::agent

namespace talven::agent {
namespace {

TEST(StreamEventTest, EmptyFieldsAreLeftOut) {
  std::vector<StreamEvent> got;
  EmitEvent(nullptr, RunEvent{});  // no sink: nothing
  EmitEvent([&](const StreamEvent& e) { got.push_back(e); },
            UsageEvent{.run_id = "run-1",
                       .usage = UsageStat{.prompt_tokens = 1, .total_tokens = 1, .calls = 1},
                       .model = "main"});
  ASSERT_EQ(got.size(), 1u);
  // The event was emitted without a timestamp, so EmitEvent has filled it in. It is set to a fixed
  // time next to make the JSON comparable.
  EXPECT_FALSE(IsZero(EventTime(got[0])));
  std::get<UsageEvent>(got[0]).timestamp = FromUnix(0);
  // Built with the project's own formatter, so the expected texts below hold however it writes
  // this instant.
  std::string want_time = json::Marshal(json::Object(FormatRFC3339Nano(FromUnix(0))));
  // The usage keeps completion_tokens although it is 0, but leaves out the cache and reasoning
  // counts when they are 0.
  EXPECT_EQ(
      json::Marshal(EventToJSON(got[0])),
      R"({"kind":"usage","run_id":"run-1","usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1,"calls":1},"model":"main","timestamp":)" +
          want_time + "}");
  // The args are given as b, a and come out as a, b: the keys are written in sorted order, which
  // keeps the text stable.
  StreamEvent call = ToolCallEvent{
      .tool = "echo", .args = json::Map{{"b", 1}, {"a", 2}}, .timestamp = FromUnix(0)};
  EXPECT_EQ(
      json::Marshal(EventToJSON(call)),
      R"({"kind":"tool_call","tool":"echo","args":{"a":2,"b":1},"timestamp":)" + want_time + "}");
  // A plan item with only an id is written with only that id; its empty fields do not appear.
  StreamEvent plan = PlanEvent{.steps = {StepPlanItem{.id = "1"}}, .timestamp = FromUnix(0)};
  EXPECT_EQ(json::Marshal(EventToJSON(plan)),
            R"({"kind":"plan","steps":[{"id":"1"}],"timestamp":)" + want_time + "}");
}

}  // namespace
}  // namespace talven::agent
