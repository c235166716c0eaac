// Tests of whole runs against the local model peer: event order, usage
// ledger, episodes, bus events, stops, budgets, failures and sessions.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/run/run_fixture_test.h"
#include "internal/agent/run/stage_text.h"
#include "internal/agent/tools/builtin_tools.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

using KindList = std::vector<std::string>;

// Adds two readers to RunFixture. The tests script the model peer, run one or more times through
// rt_, then compare the events, the requests the peer received and the stored records. Where a
// script returns nullopt the peer falls back on its default answer: the plan set with PlanJSON, or
// one step "say hi", and for a model step "answer:" plus the user text it was sent.
class StreamRunTest : public RunFixture {
 protected:
  // Returns the counters of the single day in the usage file. It uses EXPECT because gtest's
  // ASSERT macros need a void function; an unreadable file is therefore parsed as {} and an empty
  // object comes back, so the caller's own checks fail too. A second day entry fails the size
  // check.
  json::Map UsageDay() {
    auto raw = os::ReadFile(dir_.Join("data/stats/usage.json"));
    EXPECT_TRUE(raw) << raw.error().message();
    auto doc = json::Parse(raw ? *raw : "{}");
    EXPECT_TRUE(doc);
    const json::Map& days = (*doc)["days"];
    EXPECT_EQ(days.size(), 1u);
    return days.empty() ? json::Map::object() : days[0];
  }
  std::vector<std::string> Tags(const memory::Episode& ep) { return ep.TagList(); }
};

// Pins a plain run from end to end: eleven events, indexes 0 to 10. The At<...>(i) lookups below
// depend on the exact list compared with Kinds(), so a new event shifts the indexes after it.
TEST_F(StreamRunTest, AStreamedRunEmitsItsEventsInOrderAndLeavesItsRecords) {
  Script([](const ModelCall& c) -> std::optional<ModelReply> {
    if (c.stage == "reflect") {
      // Only reflect is given reasoning, so one reasoning event appears, between the reflect and
      // plan phases.
      return ModelReply{.content = R"({"observation":"o","diagnosis":"d"})", .reasoning = "想一想"};
    }
    return std::nullopt;
  });
  RunOutput out = RunWithEvents("你好");
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_EQ(out.answer, "answer:say hi");
  EXPECT_EQ(Kinds(), (KindList{"run", "phase", "reasoning", "phase", "plan", "phase", "content",
                               "content", "phase", "usage", "done"}));
  EXPECT_EQ(At<PhaseEvent>(1).phase, "reflect");
  EXPECT_EQ(At<PhaseEvent>(1).content, "反思：识别意图与能力缺口");
  EXPECT_EQ(At<ReasoningEvent>(2).content, "想一想");
  EXPECT_EQ(At<PhaseEvent>(3).content, "规划：拆解步骤并挑选工具/技能");
  EXPECT_EQ(At<PlanEvent>(4).content, "g");
  ASSERT_EQ(At<PlanEvent>(4).steps.size(), 1u);
  EXPECT_EQ(At<PhaseEvent>(5).content, "执行：共 1 个步骤");
  // The two pieces are joined before comparing, so the test does not fix where the answer is
  // split.
  EXPECT_EQ(At<ContentEvent>(6).content + At<ContentEvent>(7).content, "answer:say hi");
  EXPECT_EQ(At<PhaseEvent>(8).phase, "evaluate");
  // The usage event precedes done and sums the run: reflect, plan, one step and evaluate make 4
  // calls of 15 tokens, 60 in all. The day record checked further down must hold the same sums.
  const UsageEvent& usage = At<UsageEvent>(9);
  EXPECT_EQ(usage.run_id, At<RunEvent>(0).run_id);
  EXPECT_EQ(usage.model, "main");
  ASSERT_TRUE(usage.usage);
  EXPECT_EQ(usage.usage->calls, 4);
  EXPECT_EQ(usage.usage->total_tokens, 60);
  EXPECT_EQ(At<DoneEvent>(10).content, "answer:say hi");
  EXPECT_TRUE(At<RunEvent>(0).run_id.starts_with("run-"));
  // The run must have left the active list by the time Run returns.
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());

  // Every call was streamed; stages asked no JSON format of this provider.
  std::vector<ModelCall> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const ModelCall& c : calls) {
    EXPECT_TRUE(c.stream);
    EXPECT_FALSE(c.body.contains("response_format"));
  }
  // The planner sees the tool list, and reflect the context block.
  EXPECT_NE(calls[1].system.find(std::string(kPlanToolsHeading) + rt_->ToolDescriptions() + "\n"),
            std::string::npos);
  EXPECT_TRUE(
      TextOf(calls[0].body["messages"][1]["content"]).starts_with("Current context:\n[系统时间]"));

  json::Map day = UsageDay();
  EXPECT_EQ(day["runs"], 1);
  EXPECT_EQ(day["calls"], 4);
  EXPECT_EQ(day["failed"], 0);
  EXPECT_EQ(day["total"], 60);

  auto episodes = Episodes();
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0]->status, "success");
  EXPECT_EQ(Tags(*episodes[0]), (std::vector<std::string>{"agent", "session:default"}));
  EXPECT_EQ(episodes[0]->task_desc, "你好");
  EXPECT_EQ(BusTypes(), (std::vector<std::string>{"task.started", "task.completed"}));

  auto session = wm_->GetSession("default");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(session->messages[0].content, "你好");
  EXPECT_EQ(session->messages[1].role, "assistant");
  EXPECT_EQ(session->messages[1].content, "answer:say hi");

  std::vector<std::string> phases;
  // The execute phase leaves one entry for the step and one for the step count. The stage entries
  // hold the model's answer as raw JSON text, so re-serialising it on the way would break this
  // comparison.
  for (const ExecutionResult& r : rt_->GetHistory()) phases.push_back(r.phase + ":" + r.output);
  EXPECT_EQ(
      phases,
      (std::vector<std::string>{
          "reflect:" + std::string(R"({"observation":"o","diagnosis":"d"})"),
          "plan:" + std::string(R"({"goal":"g","steps":[{"id":"1","description":"say hi"}]})"),
          "execute:answer:say hi", "execute:executed 1 steps",
          "evaluate:" +
              std::string(R"({"observation":"done","diagnosis":"ok","capability_gap":"g"})")}));
}

// A plan whose only step calls a tool has no model text to answer with, so a model step described
// by kSynthesisDescription follows. The peer echoes that description, which is how the answer is
// recognised here.
TEST_F(StreamRunTest, AWriteFilePlanWritesTheFileAndAnswersWithTheSynthesis) {
  PlanJSON(R"({"goal":"g","steps":[{"id":"1","description":"save","tool":"write_file",)"
           R"("args":{"path":"notes/a.txt","content":"hello <world>"}}]})");
  RunOutput out = RunWithEvents("写个文件");
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_EQ(out.answer, "answer:" + std::string(kSynthesisDescription));
  auto written = os::ReadFile(dir_.Join("data/workspace/notes/a.txt"));
  ASSERT_TRUE(written);
  // The angle brackets must reach the file unescaped.
  EXPECT_EQ(*written, "hello <world>");

  const ToolCallEvent* call = Find<ToolCallEvent>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->tool, "write_file");
  EXPECT_EQ(call->args["path"], "notes/a.txt");
  const ToolResultEvent* result = Find<ToolResultEvent>();
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->result.starts_with("已写入 ")) << result->result;
  // "hello <world>" is 5 + 1 + 7 = 13 bytes, the size the tool reports.
  EXPECT_TRUE(result->result.ends_with("notes/a.txt（13 字节）")) << result->result;

  // The synthesis step saw the tool's result in the ledger.
  std::vector<ModelCall> steps = CallsOf("llm");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].user, kSynthesisDescription);
  const json::Map& msgs = steps[0].body["messages"];
  // These are the three messages StepMessages builds: system prompt, ledger, user turn. An empty
  // ledger would leave two, and index 1 would then be the user turn.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(TextOf(msgs[1]["content"]).starts_with("Results already produced by EARLIER"));
  EXPECT_NE(TextOf(msgs[1]["content"]).find("[step 1 · tool:write_file] 已写入"),
            std::string::npos);
  auto episodes = Episodes();
  ASSERT_EQ(episodes.size(), 1u);
  const auto& chain = episodes[0]->tool_chain;
  ASSERT_TRUE(chain);
  // The synthesis is a model step and does not enter the tool chain, so one entry remains.
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ((*chain)[0].tool, "write_file");
}

// Each case refuses step three with a context-length error, once or twice. After one refusal the
// retry with the smaller ledger succeeds; after two the step fails, while steps one and two still
// keep the run a success.
TEST_F(StreamRunTest, AStepWithTooLongAContextIsRetriedOnceWithTheLastLedgerEntry) {
  struct Case {
    int too_long_answers;
    bool step_ok;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.too_long_answers);
    PlanJSON(
        R"({"goal":"g","steps":[{"id":"1","description":"one"},{"id":"2","description":"two"},)"
        R"({"id":"3","description":"three"}]})");
    int refused = 0;
    Script([&](const ModelCall& call) -> std::optional<ModelReply> {
      if (call.stage != "llm") return std::nullopt;
      // Both results are 3000 characters long, more than the 2000 a retry entry may hold, so the
      // cut shows up in the second request.
      if (call.user == "one") return ModelReply{.content = "x" + std::string(2999, 'a')};
      if (call.user == "two") return ModelReply{.content = "y" + std::string(2999, 'b')};
      if (call.user == "three" && refused < c.too_long_answers) {
        ++refused;
        return ModelReply{.status = 400, .error_body = "This model's maximum context length is 8k"};
      }
      return std::nullopt;
    });
    // The peer still lists the requests of the earlier case; only those past this count belong to
    // this run.
    size_t before = Calls().size();
    RunOutput out = rt_->Run(Context(), {.input = "go"});
    ASSERT_TRUE(out.outcome) << out.outcome.error().message();

    std::vector<ModelCall> all = Calls();
    std::vector<ModelCall> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::string> ledgers;
    for (const ModelCall& call : calls) {
      if (call.stage == "llm" && call.user == "three") {
        ledgers.push_back(TextOf(call.body["messages"][1]["content"]));
      }
    }
    // Step three is sent twice in both cases: a second refusal is not followed by a third try.
    ASSERT_EQ(ledgers.size(), 2u);
    EXPECT_NE(ledgers[0].find("[step 1 · llm] x"), std::string::npos);  // the whole ledger
    EXPECT_EQ(ledgers[1].find("[step 1 · llm]"), std::string::npos);    // the last entry only
    // The limit of 2000 counts characters and includes the prefix: "[step 2 · llm] " takes 15 and
    // the y one more, so 2000 - 16 = 1984 b's fit before the ellipsis. The newline comes from
    // PriorStepContext.
    const std::string cut = "[step 2 · llm] y" + std::string(2000 - 16, 'b') + "…\n";
    EXPECT_TRUE(ledgers[1].ends_with(cut)) << ledgers[1].size();

    std::string failure;
    // The last failed execute entry wins, so an entry left by an earlier run cannot hide the one
    // from this run.
    for (const ExecutionResult& r : rt_->GetHistory()) {
      if (r.phase == "execute" && !r.success) failure = r.error;
    }
    if (c.step_ok) {
      EXPECT_TRUE(out.answer.ends_with("answer:three"));
    } else {
      EXPECT_TRUE(failure.starts_with(
          "上下文超出模型窗口，且缩小台账重试一次仍失败（可减少附件或换用更大窗口的模型）: "))
          << failure;
      EXPECT_FALSE(out.answer.ends_with("answer:three"));
    }
  }
}

// Stops a run in the middle of a model call: step one has finished and the reply to step two is
// held. Run must return a stop error, not a plain failure, and still hand back the text of step
// one.
TEST_F(StreamRunTest, StoppingARunByIDEndsItWithReasonUser) {
  PlanJSON(R"({"goal":"g","steps":[{"id":"1","description":"one"},{"id":"2","description":"two"},)"
           R"({"id":"3","description":"three"}]})");
  Script([](const ModelCall& c) -> std::optional<ModelReply> {
    if (c.user == "two") return ModelReply{.content = "never", .hold = true};
    return std::nullopt;
  });
  // Requests: reflect, plan, step one, step two (held).
  std::thread stopper([this] {
    // The fourth request shows that step one is done and step two is under way; a stop before that
    // could leave no "answer:one" to check. A failing ASSERT here leaves only the lambda, not the
    // test.
    ASSERT_TRUE(peer_.WaitRequests(4));
    EXPECT_TRUE(rt_->StopRun("run-stop-me"));
  });
  RunOutput out = RunWithEvents("go", WithRunID(Context(), "run-stop-me"));
  // The join has to come before the first ASSERT of the test body: returning early with a joinable
  // std::thread would call std::terminate.
  stopper.join();
  ASSERT_FALSE(out.outcome);
  auto stop = AsStopError(out.outcome.error());
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason, "user");
  EXPECT_EQ(out.outcome.error().message(), "运行已被用户停止");
  EXPECT_EQ(out.answer, "answer:one");

  KindList kinds = Kinds();
  // Guards the end() - 2 below, which needs at least two events.
  ASSERT_GE(kinds.size(), 2u);
  // stopped closes the run in place of error and done, and usage still comes before it, so the
  // calls made up to the stop are reported.
  EXPECT_EQ(KindList(kinds.end() - 2, kinds.end()), (KindList{"usage", "stopped"}));
  EXPECT_EQ(Find<ErrorEvent>(), nullptr);
  EXPECT_EQ(Find<DoneEvent>(), nullptr);
  const StoppedEvent* stopped = Find<StoppedEvent>();
  EXPECT_EQ(stopped->run_id, "run-stop-me");
  EXPECT_EQ(stopped->reason, "user");
  EXPECT_EQ(stopped->error, "运行已被用户停止");

  EXPECT_EQ(UsageDay()["failed"], 1);
  auto episodes = Episodes();
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0]->status, "failure");
  // A stopped run is stored as a failure, tagged both with error and with the reason for the stop.
  EXPECT_EQ(Tags(*episodes[0]),
            (std::vector<std::string>{"agent", "session:default", "error", "stopped:user"}));
  EXPECT_EQ(BusTypes(), (std::vector<std::string>{"task.started", "task.failed"}));
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
}

// Covers the earliest moment for a stop: on_registered is called when the ID can already be
// stopped but no event has been sent. The stop has to hold until the run's first check, and the
// run still opens with its run event and closes with stopped.
TEST_F(StreamRunTest, AStopAsTheRunIsRegisteredEndsItAtItsFirstCheck) {
  RunOutput out = rt_->Run(WithRunID(Context(), "run-early"),
                           {.input = "go",
                            .sink = [this](const StreamEvent& e) { events_.push_back(e); },
                            .on_registered =
                                [this](const std::string& id) {
                                  EXPECT_TRUE(events_.empty());
                                  EXPECT_TRUE(rt_->StopRun(id));
                                }});
  ASSERT_FALSE(out.outcome);
  auto stop = AsStopError(out.outcome.error());
  ASSERT_TRUE(stop) << out.outcome.error().message();
  EXPECT_EQ(stop->run_id, "run-early");
  EXPECT_EQ(stop->reason, "user");

  KindList kinds = Kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "run");
  EXPECT_EQ(At<RunEvent>(0).run_id, "run-early");
  EXPECT_EQ(kinds.back(), "stopped");
  EXPECT_EQ(Find<DoneEvent>(), nullptr);
  // Only plan is ruled out here; the test leaves open whether reflect was asked.
  EXPECT_TRUE(CallsOf("plan").empty());
  EXPECT_EQ(BusTypes(), (std::vector<std::string>{"task.started", "task.failed"}));
  EXPECT_TRUE(rt_->ActiveRunIDs().empty());
}

TEST_F(StreamRunTest, TheTokenBudgetStopsARunWithReasonTokens) {
  PlanJSON(
      R"({"goal":"g","steps":[{"id":"1","description":"one"},{"id":"2","description":"two"}]})");
  // Reflect brings the sum to 15, plan to 30 and step one to 45. Only 45 is above 40, so the run
  // stops before step two, keeps the answer of step one and skips evaluation.
  WireBudget(RunBudget{.max_tokens = 40});  // each call counts 15 tokens
  RunOutput out = rt_->Run(Context(), {.input = "go"});
  ASSERT_FALSE(out.outcome);
  auto stop = AsStopError(out.outcome.error());
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason, "tokens");
  EXPECT_EQ(stop->detail, "运行超出 token 预算：已用 45，上限 40");
  EXPECT_EQ(out.answer, "answer:one");
  EXPECT_TRUE(CallsOf("evaluate").empty());
  EXPECT_EQ(UsageDay()["failed"], 1);
  EXPECT_EQ(Tags(*Episodes()[0]),
            (std::vector<std::string>{"agent", "session:default", "error", "stopped:tokens"}));
}

// Reflect, plan and the step reach 45 tokens, still under 50, and evaluate makes it 60. By then
// the answer is complete, so the stop no longer turns the outcome into an error.
TEST_F(StreamRunTest, AStopDuringEvaluationKeepsTheAnswer) {
  WireBudget(RunBudget{.max_tokens = 50});  // crossed by the evaluate call itself
  RunOutput out = RunWithEvents("go");
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_EQ(out.answer, "answer:say hi");
  KindList kinds = Kinds();
  // Both closing events are sent: stopped reports the crossed limit and done delivers the answer.
  EXPECT_EQ(KindList(kinds.end() - 3, kinds.end()), (KindList{"usage", "stopped", "done"}));
  EXPECT_EQ(Find<StoppedEvent>()->reason, "tokens");
  // The usage ledger counts the run as failed while the episode and the bus record a success; the
  // episode's tags carry the stop reason but not error.
  EXPECT_EQ(UsageDay()["failed"], 1);
  auto episodes = Episodes();
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0]->status, "success");
  EXPECT_EQ(Tags(*episodes[0]),
            (std::vector<std::string>{"agent", "session:default", "stopped:tokens"}));
  EXPECT_EQ(BusTypes(), (std::vector<std::string>{"task.started", "task.completed"}));
}

// A failed step does not end a run by itself, but when no step succeeded there is nothing to
// evaluate. The run then fails with a message that wraps the last step's error.
TEST_F(StreamRunTest, ARunWhoseStepsAllFailedIsAFailure) {
  PlanJSON(R"({"goal":"g","steps":[{"id":"1","description":"fetch","tool":"open_browser",)"
           R"("args":{"url":"http://x"}}]})");
  RunOutput out = RunWithEvents("go");
  ASSERT_FALSE(out.outcome);
  const std::string want =
      "execute phase: all 1 steps failed; last step 1 (tool:open_browser): tool not found: "
      "open_browser";
  EXPECT_EQ(out.outcome.error().message(), want);
  EXPECT_EQ(out.answer, "");
  // An unknown tool still shows a tool_call event, followed by an error in place of a tool_result.
  // Two errors appear: the step's at index 6 and the run's own at the end, after usage.
  EXPECT_EQ(Kinds(), (KindList{"run", "phase", "phase", "plan", "phase", "tool_call", "error",
                               "usage", "error"}));
  EXPECT_EQ(At<ErrorEvent>(6).error, "step 1 (tool:open_browser): tool not found: open_browser");
  EXPECT_EQ(At<ErrorEvent>(events_.size() - 1).error, want);
  EXPECT_TRUE(CallsOf("evaluate").empty());
  EXPECT_EQ(UsageDay()["failed"], 1);
  auto episodes = Episodes();
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0]->status, "failure");
  EXPECT_EQ(Tags(*episodes[0]), (std::vector<std::string>{"agent", "session:default", "error"}));
  EXPECT_EQ(BusTypes(), (std::vector<std::string>{"task.started", "task.failed"}));
  // The question stays without an answer.
  EXPECT_EQ(wm_->GetSession("default")->messages.size(), 1u);
}

// C file functions end a path at its first NUL, so "config.json", a NUL and ".png" would open
// config.json, while a comparison of the full string sees a different name. The tools have to
// refuse such a path before they touch a file.
TEST_F(StreamRunTest, PathsWithANulByteAreRefusedAndTouchNothing) {
  const std::string data = dir_.Join("data");
  const std::string config = dir_.Write("data/config.json", R"({"providers":"key"})");
  const std::string policy_text = R"({"version":1,"files":{"protected":[")" + data +
                                  R"(/config.json",")" + data + R"(/policy.json"],)" +
                                  R"("read_protected":[")" + data + R"(/config.json"]}})";
  // The policy lists both files as protected and config.json as read_protected too. Its text also
  // ends up in data/policy.json, which the last check of this test reads back.
  engine_ = LoadPolicy(policy_text);
  dir_.Write("data/ok.txt", "plain");
  RuntimeDeps deps = Deps();
  deps.workspace_root = data;  // relative names reach the protected files too
  Wire(std::move(deps));
  struct Case {
    std::string tool, path;
  };
  // The doubled backslash puts the six characters of the escape into the plan text, and the JSON
  // parser turns them into one real NUL byte.
  const std::string nul = "\\u0000";  // as the plan's JSON spells it
  // ok.txt and the data folder itself are not listed in the policy, so their refusal has to come
  // from the NUL and not from the protection.
  const Case cases[] = {
      {"read_file", data + "/config.json" + nul},  {"write_file", data + "/config.json" + nul},
      {"write_file", data + "/policy.json" + nul}, {"read_file", "config.json" + nul},
      {"write_file", "policy.json" + nul},         {"write_file", "config.json" + nul + ".png"},
      {"read_file", "ok.txt" + nul + ".png"},      {"list_dir", data + nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    // Find must see the events of this case, not an error left by the one before.
    events_.clear();
    // content is passed to the reading tools as well, so one plan text serves all three tools.
    PlanJSON(R"({"goal":"g","steps":[{"id":"1","description":"d","tool":")" + c.tool +
             R"(","args":{"path":")" + c.path + R"(","content":"{}"}}]})");
    RunOutput out = RunWithEvents("go");
    // The refused step is the only one in the plan, so the run fails with it.
    ASSERT_FALSE(out.outcome);
    const ErrorEvent* err = Find<ErrorEvent>();
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err->error.ends_with("含 NUL 字节，拒绝: invalid argument")) << err->error;
    EXPECT_EQ(Find<ToolResultEvent>(), nullptr);
  }
  EXPECT_EQ(*os::ReadFile(config), R"({"providers":"key"})");
  EXPECT_EQ(*os::ReadFile(data + "/policy.json"), policy_text);
}

// One refused step out of three leaves the run a success: the other two answers are joined with a
// blank line, and the episode is tagged partial_failure instead of error.
TEST_F(StreamRunTest, OneFailedStepAmongOthersIsReportedAndSkipped) {
  PlanJSON(
      R"({"goal":"g","steps":[{"id":"a","description":"one"},)"
      R"({"id":"b","description":"x","tool":"forbidden_tool"},{"id":"c","description":"three"}]})");
  RunOutput out = RunWithEvents("go");
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_EQ(out.answer, "answer:one\n\nanswer:three");
  const ErrorEvent* err = Find<ErrorEvent>();
  ASSERT_NE(err, nullptr);
  // The error names the step by its plan ID, b, and carries the policy's reason and rule.
  EXPECT_EQ(err->error,
            "step b (tool:forbidden_tool): agent: tool forbidden_tool denied by policy: "
            "not_in_allowlist (rule: tools:deny:forbidden_tool)");
  EXPECT_EQ(Tags(*Episodes()[0]),
            (std::vector<std::string>{"agent", "session:default", "partial_failure"}));
  EXPECT_NE(Find<DoneEvent>(), nullptr);
}

// Without an answer to reflect no later stage starts. No usage event is sent, yet the ledger
// counts a failed run and the session keeps the question.
TEST_F(StreamRunTest, AnUnreachableModelEndsTheRunInReflect) {
  Script([](const ModelCall&) { return ModelReply{.status = 500, .error_body = "down"}; });
  RunOutput out = RunWithEvents("go");
  ASSERT_FALSE(out.outcome);
  EXPECT_TRUE(out.outcome.error().message().starts_with("reflect phase: "))
      << out.outcome.error().message();
  EXPECT_EQ(Kinds(), (KindList{"run", "phase", "error"}));
  EXPECT_EQ(wm_->GetSession("default")->messages.size(), 1u);
  EXPECT_EQ(UsageDay()["failed"], 1);
}

// A text part is not an attachment (see HasAttachments), so blank input with nothing else has
// nothing to run on. The refusal comes before the run is announced: no event, no model call and no
// session.
TEST_F(StreamRunTest, BlankInputWithoutAttachmentsIsRefused) {
  const ContentParts parts = {model::ContentPart{.type = "text", .text = "x"}};
  RunOutput out =
      rt_->Run(Context(), {.input = "  ", .parts = &parts, .sink = [this](const StreamEvent& e) {
                             events_.push_back(e);
                           }});
  ASSERT_FALSE(out.outcome);
  EXPECT_EQ(out.outcome.error().message(), "empty input");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(wm_->GetSession("default"));
}

// With blank text, two images and a file, the session stores the wording of DisplayInput, while
// the stages receive the parts themselves in the order given.
TEST_F(StreamRunTest, AttachmentsReachTheStagesAndTheSessionGetsALabel) {
  model::ContentPart image{.type = "image_url", .image_url = model::ImageURLPart{.url = "data:x"}};
  model::ContentPart file{.type = "file", .file_id = "f1"};
  const ContentParts parts = {image, file, image};
  RunOutput out = rt_->Run(Context(), {.input = " ", .parts = &parts});
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_EQ(wm_->GetSession("default")->messages[0].content,
            "[用户本轮未输入文字，仅上传了 2 张图片和1 个文件]");
  // Stages get the blank text without a text part; the step its description first.
  for (std::string stage : {"reflect", "plan", "llm"}) {
    std::vector<ModelCall> calls = CallsOf(stage);
    ASSERT_EQ(calls.size(), 1u) << stage;
    // The user turn is the last message. Its content is an array here because UserMessageWithParts
    // fills content_parts once there is an attachment.
    const json::Map& content = calls[0].body["messages"].back()["content"];
    ASSERT_TRUE(content.is_array()) << stage;
    std::vector<std::string> types;
    for (const json::Map& p : content) types.push_back(p["type"]);
    std::vector<std::string> want = {"image_url", "file", "image_url"};
    // The user text of a step is its description, which is not blank, so a text part comes first:
    // text, image_url, file, image_url.
    if (stage == "llm") want.insert(want.begin(), "text");
    EXPECT_EQ(types, want) << stage;
  }
  // The evaluator gets plain text, without the attachments.
  EXPECT_TRUE(CallsOf("evaluate")[0].body["messages"].back()["content"].is_string());
}

// The summary takes the place of the input in the episode's description alone; the session message
// holds the input unshortened, attachment list included.
TEST_F(StreamRunTest, AGivenSummaryNamesTheEpisodeWhileTheSessionKeepsTheWholeInput) {
  const std::string input =
      "这个文件讲了什么？\n\n【附件】以下文件已由用户上传到工作区：\n- 季度计划.pdf\n" +
      std::string(200, 'r');
  const std::string summary = "这个文件讲了什么？\n附件：季度计划.pdf";
  RunOutput out = rt_->Run(Context(), {.input = input, .summary = summary});
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  auto episodes = Episodes();
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0]->task_desc, summary);
  EXPECT_EQ(wm_->GetSession("default")->messages[0].content, input);
}

// The session is named only in the context, and the run goes through the base type. The session
// store, the episode tag and the bus events must agree on chat-7, and no default session may
// appear beside it.
TEST_F(StreamRunTest, TheSessionComesFromTheContext) {
  Agent* agent = rt_.get();  // as self-evolution and the channels hold it
  RunOutput out = agent->Run(WithSession(Context(), "chat-7"), {.input = "hello"});
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_FALSE(wm_->GetSession("default"));
  auto session = wm_->GetSession("chat-7");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(Tags(*Episodes()[0]), (std::vector<std::string>{"agent", "session:chat-7"}));
  for (const kernel::Event& e : bus_.RecentEvents(10)) {
    ASSERT_TRUE(e.data);
    EXPECT_EQ((*e.data)["session_id"], "chat-7");
  }
  EXPECT_EQ(SessionFrom(Context()), "default");
  // A blank session name counts as none.
  EXPECT_EQ(SessionFrom(WithSession(Context(), "  ")), "default");
}

TEST_F(StreamRunTest, AModelOverrideReachesEveryCallAndTheJSONModeOnlyTheStages) {
  // Both providers point at the same peer, so the model name in a request is what tells them
  // apart. main stays the default, and a call that missed the override would carry m-1.
  router_->Reload(
      {model::ProviderConfig{
           .name = "main", .endpoint = peer_.URL(), .model = "m-1", .is_default = true},
       model::ProviderConfig{
           .name = "ds", .provider = "deepseek", .endpoint = peer_.URL(), .model = "ds-chat"}});
  RunOutput out = RunWithEvents("go", WithModel(Context(), "ds"));
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  for (const ModelCall& c : Calls()) {
    EXPECT_EQ(c.model, "ds-chat");
    // The stage answers are decoded as JSON, but a step answers in free text, which a JSON
    // response format would spoil.
    bool stage = c.stage == "reflect" || c.stage == "plan" || c.stage == "evaluate";
    EXPECT_EQ(c.body.contains("response_format"), stage) << c.stage;
  }
  // The event names the provider entry, ds, not the ds-chat that the requests carry.
  EXPECT_EQ(Find<UsageEvent>()->model, "ds");
}

// The cap works at execution, not at planning: the plan event shows all 5 steps, 3 model calls are
// made for them, and the evaluator is told that the surplus was skipped. Hitting the cap does not
// fail the run.
TEST_F(StreamRunTest, TheStepCapSkipsSurplusSteps) {
  PlanJSON(
      R"({"goal":"g","steps":[{"id":"1","description":"a"},{"id":"2","description":"b"},)"
      R"({"id":"3","description":"c"},{"id":"4","description":"d"},{"id":"5","description":"e"}]})");
  WireBudget(RunBudget{.max_steps = 3, .subagent_steps = kDefaultBudgetSubagentSteps});
  RunOutput out = RunWithEvents("go");
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_EQ(Find<PlanEvent>()->steps.size(), 5u);
  EXPECT_EQ(CallsOf("llm").size(), 3u);
  std::string executed;
  for (const ExecutionResult& r : rt_->GetHistory()) {
    if (r.output.starts_with("executed ")) executed = r.output;
  }
  EXPECT_EQ(executed, "executed 3 steps");
  // The evaluator sees the skipped steps with their result.
  EXPECT_NE(
      CallsOf("evaluate")[0].user.find(R"("status":"skipped","result":"step budget exceeded")"),
      std::string::npos);
}

// A stage answer past kStageAnswerMax is cut there and read as one that does
// not decode, streamed or whole: here a valid plan whose one tool step holds
// a huge argument becomes one model step, and the reflections keep their raw
// head. A stream is not read past the cut, so its usage record (sent last)
// never arrives and the cut text is counted instead.
TEST_F(StreamRunTest, StageAnswersPastTheLimitAreCutAndNeverDecoded) {
  // The text grows by 8 bytes at a time until it is past the limit and is then closed properly.
  // Uncut it is valid JSON, so only the cut can make decoding fail.
  std::string plan =
      R"({"goal":"g","steps":[{"id":"1","description":"d","tool":"list_dir","args":{"items":[)";
  while (plan.size() <= kStageAnswerMax) plan += R"({"k":1},)";
  plan += R"({"k":1}]}}]})";
  const std::string reflection =
      R"({"observation":"o","diagnosis":")" + std::string(kStageAnswerMax, 'd') + R"("})";
  Script([&](const ModelCall& c) -> std::optional<ModelReply> {
    if (c.stage == "plan") return ModelReply{.content = plan, .piece = 64 << 10};
    if (c.stage == "reflect" || c.stage == "evaluate") {
      return ModelReply{.content = reflection, .piece = 64 << 10};
    }
    return ModelReply{.content = "ok"};
  });
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    Wire(nullptr);  // a fresh history
    // The peer's request list outlives the new wiring, so the requests of the first pass are
    // dropped by this count.
    const size_t earlier = Calls().size();
    // A run with a sink streams its model calls; the one without a sink gets whole replies.
    RunOutput out = streamed ? RunWithEvents("list") : rt_->Run(Context(), {.input = "list"});
    ASSERT_TRUE(out.outcome) << out.outcome.error().message();

    std::vector<ModelCall> calls = Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(earlier));
    ASSERT_EQ(calls.size(), 4u);  // reflect, plan, the model step, evaluate
    EXPECT_EQ(calls[2].stage, "llm");
    // PlanFromAnswer cannot decode the cut plan, so UndecodedPlan makes the cut text the
    // description of a single model step, which sends it as its user text. The plan is ASCII, so
    // substr by bytes cuts between characters.
    EXPECT_EQ(calls[2].user, plan.substr(0, kStageAnswerMax) + "…");
    std::string reflected = TextOf(calls[1].body["messages"][1]["content"]);
    // A reflection that does not decode is rebuilt with the run's input as observation and the raw
    // answer as diagnosis, hence the escaped quotes inside the string.
    EXPECT_TRUE(reflected.starts_with(
        R"(Reflection: {"observation":"list","diagnosis":"{\"observation\":\"o\")"))
        << reflected.substr(0, 120);
    for (const ExecutionResult& r : rt_->GetHistory()) {
      if (r.phase == "execute") continue;
      // size() counts bytes, and the ellipsis takes 3 of them in UTF-8.
      EXPECT_EQ(r.output.size(), kStageAnswerMax + std::string_view("…").size()) << r.phase;
      // A whole reply brings its usage record of 15 tokens; for a cut stream the estimate covers
      // the stored text, ellipsis included.
      EXPECT_EQ(r.tokens_used, streamed ? text::EstimateTokens(r.output) : 15) << r.phase;
    }
  }
}

}  // namespace
}  // namespace talven::agent
