// Tests of skill and model steps: the skill gate and prompt, the step
// executors' answer checks, the tool "load_skill", the synthesis fallback and
// the ledger trim before a step that would overflow the model's window.
#include <gtest/gtest.h>

#include "internal/agent/run/run_fixture_test.h"
#include "internal/agent/run/stage_text.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

// Adds a registry with two skills to the fixture: "writer", which the policy lets through, and
// "blocked", which it denies.
class StepsTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    dir_.Write("skills/writer.json",
               R"({"name":"writer","description":"d","version":"1","content":"BODY"})");
    dir_.Write("skills/blocked.json",
               R"({"name":"blocked","description":"d","version":"1","content":"B"})");
    auto reg =
        skill::NewRegistryWithState(dir_.Join("skills"), dir_.Join("data/skills_state.json"));
    ASSERT_TRUE(reg) << reg.error().message();
    reg_ = std::move(*reg);
    // The runtime gets a raw pointer, so reg_ has to live as long as the wiring that uses it.
    Wire(reg_.get());
  }

  std::unique_ptr<skill::Registry> reg_;
};

// Runs one plan twice, first with a sink and then without, to show that the streamed and the
// whole-call executor give the same answer.
TEST_F(StepsTest, ASkillStepRunsTheSkillBodyAsItsSystemPrompt) {
  PlanJSON(R"({"goal":"g","steps":[{"id":"1","description":"写一首诗","skill":"writer"}]})");
  RunOutput out = RunWithEvents("go");
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_EQ(out.answer, "skill:写一首诗");
  std::vector<ModelCall> calls = CallsOf("skill");
  ASSERT_EQ(calls.size(), 1u);
  // The prompt opens directly with the preface, so no warning about unmet requirements was put
  // before it; the skill's content closes it.
  EXPECT_TRUE(calls[0].system.starts_with("你现在以这个技能的身份**执行本步任务**"));
  EXPECT_TRUE(calls[0].system.ends_with("\n\n--- 技能正文 ---\nBODY"));
  EXPECT_EQ(Find<PlanEvent>()->steps[0].skill, "writer");
  EXPECT_NE(Find<ContentEvent>(), nullptr);

  // Without a sink the whole-call executor gives the same.
  RunOutput whole = rt_->Run(Context(), {.input = "go"});
  ASSERT_TRUE(whole.outcome) << whole.outcome.error().message();
  EXPECT_EQ(whole.answer, "skill:写一首诗");
}

// Each refusal is tried as a skill step and through the tool load_skill, and both must give the
// same text, since they share one gate.
TEST_F(StepsTest, SkillRefusalsComeBeforeTheModel) {
  ASSERT_TRUE(reg_->SetEnabled("writer", false));
  struct Case {
    std::string skill, err;
  };
  // One case for each place that can refuse: the policy, the registry for a disabled skill, and
  // the registry for an unknown one.
  const Case cases[] = {
      {"blocked",
       "agent: skill blocked denied by policy: not_in_allowlist (rule: skills:deny:blocked)"},
      {"writer", "skill disabled: writer (skill disabled)"},
      {"ghost", "skill not found: ghost (skill not found)"},
  };
  for (const Case& c : cases) {
    auto step = RuntimeTestPeer(*rt_).ExecuteSkill(Context(), c.skill, "d", {}, {});
    ASSERT_FALSE(step) << c.skill;
    EXPECT_EQ(step.error().message(), c.err);
    auto tool = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "load_skill", {{"name", c.skill}});
    ASSERT_FALSE(tool) << c.skill;
    EXPECT_EQ(tool.error().message(), c.err);
  }
  // No case got as far as a model call.
  EXPECT_TRUE(Calls().empty());
  // A name that is not a string counts as missing.
  EXPECT_EQ(
      RuntimeTestPeer(*rt_).ExecuteTool(Context(), "load_skill", {{"name", 3}}).error().message(),
      "load_skill: missing required argument \"name\"");
  ASSERT_TRUE(reg_->SetEnabled("writer", true));
  auto loaded = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "load_skill", {{"name", "writer"}});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, SkillPromptWithAssets(**reg_->Load("writer")));

  // Has a router and the enabled skill but no policy, so only the missing policy can be the reason
  // for the refusal.
  Runtime unwired(RuntimeDeps{.router = router_.get(), .skills = reg_.get()});
  EXPECT_EQ(
      RuntimeTestPeer(unwired).ExecuteSkill(Context(), "writer", "d", {}, {}).error().message(),
      "agent: skill writer denied: policy checker not configured (fail-closed)");
}

// Covers a skill kept as a folder with a SKILL.md, whose name "poet" comes from the folder because
// the header gives only a description.
TEST_F(StepsTest, AFolderSkillLoadsByNameThroughARun) {
  dir_.Write("skills/poet/SKILL.md", "---\ndescription: Writes poems\n---\nPOET BODY");
  auto reg = skill::NewRegistryWithState(dir_.Join("skills"), dir_.Join("data/skills_state.json"));
  ASSERT_TRUE(reg) << reg.error().message();
  // The assignment destroys the registry that SetUp wired in, so Wire has to follow before the
  // runtime is used again.
  reg_ = std::move(*reg);
  Wire(reg_.get());
  PlanJSON(R"({"goal":"g","steps":[{"id":"1","description":"load","tool":"load_skill",)"
           R"("args":{"name":"poet"}},{"id":"2","description":"check","tool":"check_skill",)"
           R"("args":{"skill":"poet"}}]})");
  RunOutput out = RunWithEvents("go");
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  std::vector<std::string> results;
  for (const StreamEvent& e : events_) {
    if (const auto* r = std::get_if<ToolResultEvent>(&e)) results.push_back(r->result);
  }
  // One result for each tool step, in plan order: load_skill first, then check_skill.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].starts_with("你现在以这个技能的身份")) << results[0];
  EXPECT_TRUE(results[0].ends_with("POET BODY")) << results[0];
  EXPECT_TRUE(results[1].starts_with("status=")) << results[1];
  EXPECT_EQ(results[1].find("not_found"), std::string::npos) << results[1];
}

// Builds the definition by hand, so no file has to exist: the prompt lists paths and does not read
// them.
TEST(SkillPromptTest, ResourcesAreListedUpToTwentyFour) {
  skill::Definition def;
  def.meta.name = "pkg";
  def.content = "BODY";
  def.resource_root = "/srv/skills/pkg";
  const std::string preface_end = "\n\n--- 技能正文 ---\nBODY";
  EXPECT_TRUE(SkillPromptWithAssets(def).ends_with(preface_end));

  const std::string notice =
      "注意：scripts/ 下的脚本不会被本系统执行（本机执行唯一通道是 "
      "run_shell，且受策略与命令白名单约束"
      "）。若技能逻辑依赖脚本，请先用 read_file "
      "读取脚本内容，再用可用工具按其含义重做，不要假定脚本能"
      "被直接运行。\n";
  // 24 is the last count listed in full, without a line about omissions. With 30, the first 24 are
  // listed and one line names the other 6.
  for (int n : {24, 30}) {
    def.references.clear();
    for (int i = 0; i < n; ++i) def.references.push_back(fmt::format("references/r{:02d}.md", i));
    std::string prompt = SkillPromptWithAssets(def);
    std::string want =
        preface_end + "\n\n---\n附带资源（本技能包内的文件，需要时用 read_file 读取）：\n";
    for (int i = 0; i < 24; ++i)
      want += fmt::format("- /srv/skills/pkg/references/r{:02d}.md\n", i);
    if (n > 24) want += "- …（其余 6 个文件已省略）\n";
    want += notice;
    // Compares the whole tail of the prompt, so the order of body, list, omission line and notice
    // about scripts is fixed as well.
    EXPECT_TRUE(prompt.ends_with(want)) << n;
  }
  // A relative skills folder still gives paths read_file can open.
  def.resource_root = "rel/pkg";
  def.references = {"a.md"};
  std::string prompt = SkillPromptWithAssets(def);
  EXPECT_NE(prompt.find("\n- /"), std::string::npos);
  EXPECT_NE(prompt.find("/rel/pkg/a.md\n"), std::string::npos);
}

// The step's description arrives as the user message, so each call picks its scripted reply by
// description. An answer of whitespace, a reply without choices and an empty stream each have
// their own error.
TEST_F(StepsTest, ModelStepAnswersAreChecked) {
  Script([](const ModelCall& c) -> std::optional<ModelReply> {
    if (c.user == "blank") return ModelReply{.content = " \n\t"};
    if (c.user == "none") return ModelReply{.raw_body = R"({"id":"x","choices":[]})"};
    if (c.user == "empty") return ModelReply{.content = ""};
    return std::nullopt;
  });
  EXPECT_EQ(RuntimeTestPeer(*rt_).ExecuteLlmStep(Context(), "blank", {}, {}).error().message(),
            "llm step returned empty content");
  EXPECT_EQ(RuntimeTestPeer(*rt_).ExecuteLlmStep(Context(), "none", {}, {}).error().message(),
            "no response for step");
  EXPECT_EQ(
      RuntimeTestPeer(*rt_).ExecuteSkill(Context(), "writer", "none", {}, {}).error().message(),
      "skill writer returned no response");
  EXPECT_EQ(
      RuntimeTestPeer(*rt_).ExecuteSkill(Context(), "writer", "blank", {}, {}).error().message(),
      "skill writer returned empty content");
  EmitFunc sink = [](const StreamEvent&) {};
  EXPECT_EQ(RuntimeTestPeer(*rt_)
                .ExecuteLlmStepStream(Context(), "empty", {}, {}, sink)
                .error()
                .message(),
            "model returned empty stream");
  // The streamed executor refuses only an empty stream; whitespace comes back unchanged, unlike in
  // the whole call above.
  EXPECT_EQ(*RuntimeTestPeer(*rt_).ExecuteLlmStepStream(Context(), "blank", {}, {}, sink), " \n\t");
}

// After the tool step the model is asked to put the answer together, which is the "llm" call made
// to fail here. The run must still succeed with the tool's output as its answer.
TEST_F(StepsTest, AFailedSynthesisLeavesTheToolOutput) {
  dir_.Write("data/workspace/a.txt", "A");
  PlanJSON(R"({"goal":"g","steps":[{"id":"1","description":"look","tool":"list_dir"}]})");
  Script([](const ModelCall& c) -> std::optional<ModelReply> {
    if (c.stage == "llm") return ModelReply{.status = 500, .error_body = "down"};
    return std::nullopt;
  });
  RunOutput out = rt_->Run(Context(), {.input = "go"});
  ASSERT_TRUE(out.outcome) << out.outcome.error().message();
  EXPECT_TRUE(out.answer.ends_with(":\na.txt\t1 B\n")) << out.answer;
  // The failed call was made once and not repeated.
  EXPECT_EQ(CallsOf("llm").size(), 1u);
}

TEST_F(StepsTest, TheLedgerIsTrimmedBeforeAStepThatWouldOverflowTheWindow) {
  // The window is set to 100000 so that the trim starts at 75000 tokens, between the estimates of
  // the two cases.
  router_->Reload({model::ProviderConfig{.name = "main",
                                         .endpoint = peer_.URL(),
                                         .model = "m-1",
                                         .is_default = true,
                                         .context_window = 100000}});
  PlanJSON(
      R"({"goal":"g","steps":[{"id":"1","description":"one"},{"id":"2","description":"two"}]})");
  // A ledger entry holds at most 8000 characters: 8000 CJK ones estimate
  // 6003 tokens with the entry's head (76003 >= 75000), 5000 ones 3753.
  struct Case {
    size_t chars;
    bool trimmed;
  };
  // The second case adds 3753 to the 70000 reported by the first step and reaches 73753, below
  // 75000, so its ledger stays whole.
  for (const Case& c : {Case{8000, true}, Case{5000, false}}) {
    SCOPED_TRACE(c.chars);
    std::string result;
    // Appended one by one because the character takes several bytes in UTF-8 and the lengths here
    // are counted in characters.
    for (size_t i = 0; i < c.chars; ++i) result += "字";
    Script([&](const ModelCall& call) -> std::optional<ModelReply> {
      if (call.user == "one") return ModelReply{.content = result, .prompt = 70000};
      return std::nullopt;
    });
    // The log of calls goes on over both cases, so the search for step "two" starts after the
    // calls made earlier.
    size_t before = Calls().size();
    ASSERT_TRUE(rt_->Run(Context(), {.input = "go"}).outcome);
    std::vector<ModelCall> all = Calls();
    std::string ledger;
    for (size_t i = before; i < all.size(); ++i) {
      // Message 0 is the system prompt and message 1 carries the ledger, ahead of the step's own
      // task.
      if (all[i].user == "two") ledger = TextOf(all[i].body["messages"][1]["content"]);
    }
    const std::string entry = "[step 1 · llm] " + result;
    if (c.trimmed) {
      // A trimmed entry keeps its first 2000 characters, with the "[step 1 · llm]" head counted
      // among them. CutRunes cuts by characters, so none is split.
      EXPECT_TRUE(ledger.ends_with(":\n" + text::CutRunes(entry, 2000) + "\n")) << ledger.size();
    } else {
      EXPECT_TRUE(ledger.ends_with(":\n" + entry + "\n")) << ledger.size();
    }
  }
}

}  // namespace
}  // namespace talven::agent
