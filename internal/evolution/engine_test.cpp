// The cycle against a model provider on 127.0.0.1, the approval queue, the
// bounded history, failure analysis and the patch generator.
#include <gtest/gtest.h>

#include <set>

#include "internal/evolution/evolution_test_util.h"
#include "internal/evolution/patch.h"
#include "pkg/base/text.h"

namespace talven::evolution {
namespace {

using testing::EngineFixture;
using testing::NetworkPattern;
using testing::PatchAnswer;

std::vector<std::string> IDs(const std::vector<EvolutionRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// The user message of the n-th model call.
std::string UserMessage(const testutil::HttpPeer& peer, size_t n) {
  // The index counts from zero, so 0, 1 and 2 are the sense, reflect and propose calls of one full
  // cycle. Asking for a call that was not made throws from at(). The user text is messages[1], and
  // a body that is not JSON gives "".
  auto body = json::Parse(peer.Requests().at(n).body);
  return body ? (*body)["messages"][1]["content"].get<std::string>() : "";
}

class CycleTest : public EngineFixture {
 protected:
  // Outputs are numbered from out-0, so a test can tell which entries reached the model. Without
  // at least one entry a cycle ends before its first model call.
  void AddHistory(int n) {
    for (int i = 0; i < n; ++i) {
      agent_.history.push_back({.phase = "execute", .output = "out-" + std::to_string(i)});
    }
  }
};

TEST_F(CycleTest, NoHistoryNeedsNoModelAndTheHistoryIsBounded) {
  auto e = Make();
  // One cycle more than the history holds: each adds a single record, so 501 cycles push out the
  // oldest and leave 500.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(e->RunCycle(Context::Background()).has_value());
  EXPECT_EQ(peer_.RequestCount(), 0u);
  std::vector<EvolutionRecord> h = e->GetHistory();
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h[0].phase, "sense");
  EXPECT_TRUE(h[0].success);
  // Ids never repeat, even many cycles within one second.
  std::set<std::string> ids;
  // The set drops duplicates, so its size matches the history only if no id occurs twice.
  for (const auto& r : h) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 500u);
  EXPECT_EQ(cap_.log->Count("evolution cycle: no improvements needed"), 501);
}

TEST_F(CycleTest, SenseSendsTheLastTwentyAndNearMissesOfTheNoChangeWordContinue) {
  AddHistory(35);
  // One answer is used up per model call, in the order sense, reflect, propose. The trailing full
  // stop keeps the first from matching the no-change word, so the cycle goes on to the other two
  // calls.
  answers_ = {"NO_IMPROVEMENT_NEEDED.", "why", "```json\n{\"id\":\"x\"}\n```"};
  auto e = Make();
  ASSERT_TRUE(e->RunCycle(Context::Background()).has_value());
  // The sense call sends the stage history as a JSON array. Of 35 entries, 0 to 34, the last
  // twenty start at index 15.
  auto sent = json::Parse(UserMessage(peer_, 0));
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->size(), 20u);
  EXPECT_EQ((*sent)[0]["output"], "out-15");
  EXPECT_EQ((*sent)[19]["output"], "out-34");
  // The answer of the reflect call is handed on unchanged as the user message of the propose call.
  EXPECT_EQ(UserMessage(peer_, 2), "why");

  // The fenced proposal does not parse: the fallback has no target and is
  // refused by the kernel table.
  std::vector<EvolutionRecord> h = e->GetHistory();
  // One record for each step reached: sense, reflect, propose and the failed validate. The refusal
  // ends the cycle there, so no deploy record follows, yet RunCycle still reports success.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[3].phase, "validate");
  EXPECT_FALSE(h[3].success);
  EXPECT_TRUE(h[3].proposal->id.starts_with("prop-"));
  EXPECT_EQ(h[3].proposal->description, "```json\n{\"id\":\"x\"}\n```");
  // A refused proposal keeps its first status. It moves to approved_pending only when it is
  // queued.
  EXPECT_EQ(h[3].proposal->status, "pending");
  EXPECT_EQ(h[3].validation->regressions,
            std::vector<std::string>{"kernel blocked: access denied: file is protected by kernel"});
  // The sense record carries the plain cycle id, and the later step adds its own suffix to it.
  EXPECT_EQ(IDs(h)[1], IDs(h)[0] + "-reflect");
}

TEST_F(CycleTest, ModelErrorsEndTheCycleWithTheStep) {
  AddHistory(1);
  // This replaces the handler of the fixture, so the scripted answers are not used and the first
  // call, sense, already fails.
  peer_.SetHandler([](const testutil::PeerRequest&) {
    return testutil::PeerResponse::JSON(400, R"({"error":{"message":"bad"}})");
  });
  auto e = Make();
  auto st = e->RunCycle(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("sense: ")) << st.error().message();
  // A step whose model call fails leaves no record. The caller learns of it only from the returned
  // error, which is prefixed with the step name.
  EXPECT_TRUE(e->GetHistory().empty());
}

TEST_F(CycleTest, ApprovalQueueAndDeploy) {
  AddHistory(1);
  // The status and timestamp are set as a model might send them. The status must not be taken
  // over: the queued proposal has to read approved_pending, not deployed.
  auto proposal = [](std::string id, std::string target) {
    json::Object o;
    o["id"] = id;
    o["description"] = "d";
    o["target_file"] = target;
    o["change_type"] = "add";
    o["patch"] = "# " + id + "\n";
    o["reason"] = "r";
    o["status"] = "deployed";
    o["timestamp"] = 7;
    return json::Marshal(o);
  };
  auto e = Make();
  e->SetRequireApproval(true);
  // The third proposal reuses the id "one" for a different target. It is therefore a new change,
  // not a duplicate, and must be queued under a fresh id so that Approve("one") stays unambiguous.
  for (const auto& [id, target] : std::vector<std::pair<std::string, std::string>>{
           {"one", "skills/one.md"}, {"two", "skills/two.md"}, {"one", "skills/three.md"}}) {
    // A full cycle takes exactly three answers. Refilling the list each round keeps the answers in
    // step with the calls.
    answers_ = {"fix it", "because", proposal(id, target)};
    ASSERT_TRUE(e->RunCycle(Context::Background()).has_value());
  }
  std::vector<ChangeProposal> pending = e->GetPendingApprovals();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].id, "one");
  EXPECT_EQ(pending[0].status, "approved_pending");
  EXPECT_EQ(pending[1].id, "two");
  EXPECT_TRUE(pending[2].id.starts_with("prop-")) << pending[2].id;  // a repeated id is replaced
  std::vector<EvolutionRecord> h = e->GetHistory();
  // Waiting is recorded as a deploy step without success, with the reason in the error field.
  // Nothing is on disk until Approve is called.
  EXPECT_EQ(h.back().phase, "deploy");
  EXPECT_EQ(h.back().error, "awaiting operator approval");
  EXPECT_FALSE(h.back().success);
  EXPECT_FALSE(os::Exists(tree_.Join("skills/one.md")));

  // Approving by id works out of queue order: "two" is deployed and removed while "one" stays at
  // the front.
  ASSERT_TRUE(e->Approve(Context::Background(), "two").has_value());
  EXPECT_EQ(tree_.Read("skills/two.md"), "# two\n");
  pending = e->GetPendingApprovals();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "one");
  h = e->GetHistory();
  EXPECT_EQ(h.back().id, "evo-two-approved");
  EXPECT_EQ(h.back().proposal->status, "deployed");
  // The earlier records share the proposal and show its new status.
  int sharing = 0;
  for (const auto& r : h) {
    // Sense and reflect records have no proposal, so the pointer is tested before it is read.
    if (!r.proposal || r.proposal->id != "two") continue;
    EXPECT_EQ(r.proposal->status, "deployed") << r.id;
    ++sharing;
  }
  EXPECT_EQ(sharing, 4);  // propose, validate, approve, approved

  // A failed deploy puts the proposal back at the end.
  checker_.deny = [](const policy::Action&) { return true; };
  // The engine holds a pointer to the checker, so a deny rule set after Make still applies to this
  // deploy.
  auto st = e->Approve(Context::Background(), "one");
  checker_.deny = nullptr;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      "approve one: evolution: deploy skills/one.md denied by policy: path_protected"))
      << st.error().message();
  EXPECT_FALSE(os::Exists(tree_.Join("skills/one.md")));
  pending = e->GetPendingApprovals();
  // The queue was "one" and then the renamed proposal. The failed approval took "one" out and
  // appended it again, so it now sits at index 1 and can be approved later.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].id, "one");

  // A deployed proposal has left the queue, so its id cannot be approved a second time.
  st = e->Approve(Context::Background(), "two");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "evolution: proposal \"two\" not found or not awaiting approval");
  // Switching the gate off and on again leaves the queue empty, although two proposals were
  // waiting before.
  e->SetRequireApproval(false);
  e->SetRequireApproval(true);
  EXPECT_TRUE(e->GetPendingApprovals().empty());
}

// A proposal carries the target as it was validated: the same change is
// queued once, one approved after its target changed by hand is marked
// stale and writes nothing, and the same patch proposed after a hand edit
// is queued beside the stale one and deploys.
TEST_F(CycleTest, ApprovalOfAChangedTargetIsRefusedAndTheSameChangeWaitsOnce) {
  AddHistory(1);
  auto e = Make();
  e->SetRequireApproval(true);
  // Runs one whole cycle for a single proposal and returns the last record, which tells whether it
  // was queued and why not.
  auto propose = [&](std::string id, std::string target, std::string type,
                     std::string patch) -> EvolutionRecord {
    json::Object o;
    o["id"] = id;
    o["target_file"] = target;
    o["change_type"] = type;
    o["patch"] = patch;
    answers_ = {"fix it", "because", json::Marshal(o)};
    // EXPECT is needed here: ASSERT returns without a value, which does not compile in a lambda
    // that returns a record.
    EXPECT_TRUE(e->RunCycle(Context::Background()).has_value());
    return e->GetHistory().back();
  };
  // The files must exist before the first proposal, because validation ties each one to the target
  // as it is then. skills/a.md is left out so that the add cases are tied to a missing file.
  tree_.Write("skills/m.md", "old m\n");
  tree_.Write("skills/d.md", "old d\n");
  struct Case {
    std::string id, target, type, patch;
    std::string waiting;  // the queued proposal holding the same change, or ""
  } cases[] = {
      {"m1", "skills/m.md", "modify", "new m\n", ""},
      {"m2", "skills/m.md", "modify", "new m\n", "m1"},
      {"m3", "./skills/../skills/m.md", "", "new m\n", "m1"},  // the same file, the same type
      {"m4", "skills/m.md", "modify", "other m\n", ""},
      {"a1", "skills/a.md", "add", "new a\n", ""},
      {"a2", "skills/a.md", "add", "new a\n", "a1"},
      {"d1", "skills/d.md", "delete", "", ""},
      {"d2", "skills/d.md", "delete", "ignored", "d1"},
  };
  // The order of the cases matters, since each is compared with those already queued. m3 matches
  // m1 once its path is normalized and its empty type is taken as modify. m4 differs only in its
  // patch and is queued. d2 matches d1 because the patch text of a delete does not count.
  for (const Case& c : cases) {
    EvolutionRecord r = propose(c.id, c.target, c.type, c.patch);
    EXPECT_EQ(r.error,
              c.waiting.empty()
                  ? "awaiting operator approval"
                  : "not queued: the same change already awaits approval as \"" + c.waiting + "\"")
        << c.id;
    // A duplicate is not queued, so its status stays pending, while the earlier proposal keeps
    // waiting.
    EXPECT_EQ(r.proposal->status, c.waiting.empty() ? "approved_pending" : "pending") << c.id;
  }
  std::vector<std::string> queued;
  for (const ChangeProposal& p : e->GetPendingApprovals()) queued.push_back(p.id);
  EXPECT_EQ(queued, (std::vector<std::string>{"m1", "m4", "a1", "d1"}));

  // Each target changes by hand; its approval writes nothing.
  tree_.Write("skills/m.md", "hand m\n");
  // An add was validated against a missing file, so the file appearing in the meantime counts as a
  // change too.
  tree_.Write("skills/a.md", "hand a\n");
  tree_.Write("skills/d.md", "hand d\n");
  for (auto [id, target] :
       {std::pair{"m1", "skills/m.md"}, {"a1", "skills/a.md"}, {"d1", "skills/d.md"}}) {
    auto st = e->Approve(Context::Background(), id);
    ASSERT_FALSE(st.has_value()) << id;
    // The sentinel has to be found through the text wrapped around it, so callers can tell a stale
    // proposal from other deploy failures.
    EXPECT_TRUE(Is(st.error(), ErrTargetChanged)) << id;
    EXPECT_EQ(st.error().message(), fmt::format("approve {}: proposal marked stale: evolution: "
                                                "deploy {}: target changed since the proposal "
                                                "was validated",
                                                id, target));
    EvolutionRecord r = e->GetHistory().back();
    EXPECT_EQ(r.id, fmt::format("evo-{}-stale", id));
    EXPECT_EQ(r.proposal->status, "stale");
    // The target is compared before a backup is made, so a stale approval leaves no backup folder
    // behind.
    EXPECT_FALSE(os::Exists(tree_.Join("data/evolution/backups/" + std::string(id)))) << id;
    // Unlike a deploy denied by policy, a stale proposal is not put back in the queue, so a second
    // approval does not find it.
    st = e->Approve(Context::Background(), id);
    EXPECT_EQ(st.error().message(),
              fmt::format("evolution: proposal \"{}\" not found or not awaiting approval", id));
  }
  EXPECT_EQ(tree_.Read("skills/m.md"), "hand m\n");
  EXPECT_EQ(tree_.Read("skills/a.md"), "hand a\n");
  EXPECT_EQ(tree_.Read("skills/d.md"), "hand d\n");
  // Only m4 is left. It has the same target as m1, but a proposal is checked at its own approval,
  // so m1 going stale does not affect it.
  ASSERT_EQ(e->GetPendingApprovals().size(), 1u);

  // A target back as it was validated deploys.
  tree_.Write("skills/m.md", "old m\n");
  // Writing the old text back is enough, so what counts is the content of the file and not that it
  // was written in between.
  ASSERT_TRUE(e->Approve(Context::Background(), "m4").has_value());
  EXPECT_EQ(tree_.Read("skills/m.md"), "other m\n");

  // The same patch proposed again after a hand edit is another change: it
  // was validated against another file. It is queued, and its approval
  // writes it.
  EXPECT_EQ(propose("m5", "skills/m.md", "modify", "new m\n").error, "awaiting operator approval");
  tree_.Write("skills/m.md", "hand m again\n");
  // m5 still waits with the same target, type and patch, but it is tied to "other m\n" and m6 to
  // "hand m again\n". The duplicate check must compare that state as well, or the new proposal
  // would be turned away in favour of one that can no longer deploy.
  EvolutionRecord again = propose("m6", "skills/m.md", "modify", "new m\n");
  EXPECT_EQ(again.error, "awaiting operator approval");
  ASSERT_TRUE(again.proposal);
  EXPECT_EQ(again.proposal->status, "approved_pending");
  // The file has not changed since m6 was validated, so m6 deploys even though the older m5 is
  // still queued.
  ASSERT_TRUE(e->Approve(Context::Background(), "m6").has_value());
  EXPECT_EQ(tree_.Read("skills/m.md"), "new m\n");
}

TEST_F(CycleTest, WithTheGateOffBuildDescriptionsStillWait) {
  AddHistory(1);
  // The gate is off unless SetRequireApproval turns it on, so only the kind of target decides here
  // whether a proposal waits.
  auto e = Make();
  answers_ = {"fix", "why",
              R"({"id":"c","target_file":"internal/agent/CMakeLists.txt",)"
              R"("change_type":"modify","patch":"add_subdirectory(x)\n"})"};
  tree_.Write("internal/agent/CMakeLists.txt", "# keep\n");
  ASSERT_TRUE(e->RunCycle(Context::Background()).has_value());
  ASSERT_EQ(e->GetPendingApprovals().size(), 1u);
  EXPECT_EQ(tree_.Read("internal/agent/CMakeLists.txt"), "# keep\n");

  answers_ = {"fix", "why",
              R"({"id":"d","target_file":"skills/d.md","change_type":"add","patch":"d"})"};
  ASSERT_TRUE(e->RunCycle(Context::Background()).has_value());
  // An ordinary document is written within the same cycle, without an approval.
  EXPECT_EQ(tree_.Read("skills/d.md"), "d");
  EXPECT_TRUE(e->GetHistory().back().id.ends_with("-deploy"));
}

// Files the build or its tools run wait for an operator in any folder, also
// when the approval gate is off; sources and documents do not.
TEST_F(CycleTest, WithTheGateOffEveryFileTheBuildExecutesWaits) {
  struct Case {
    std::string target;
    bool waits;
  } cases[] = {
      {"web/vite.config.ts", true},
      {"web/vitest.config.mts", true},
      {"web/package.json", true},
      {"web/package-lock.json", true},
      {"web/.npmrc", true},
      {"web/tsconfig.node.json", true},
      {"internal/agent/sub/CMakeLists.txt", true},
      {"internal/agent/x.cmake", true},
      {"scripts/setup.sh", true},
      {".ci/run", true},
      {"Makefile", true},
      {"./internal/skill/rules.mk", true},
      {tree_.Join("web/postcss.config.cjs"), true},
      {"web/src/main.ts", false},
      {"web/src/config.ts", false},
      {"skills/package.md", false},
      {"internal/agent/run.cpp", false},
  };
  // Absolute paths and paths with a leading "./" are judged like plain ones. The false cases
  // include names close to a match, such as web/src/config.ts and skills/package.md, which must
  // not be held back.
  for (const Case& c : cases) EXPECT_EQ(IsBuildDescription(c.target), c.waits) << c.target;

  AddHistory(1);
  auto e = Make();
  tree_.Write("web/vite.config.ts", "export default {}\n");
  answers_ = {"fix", "why",
              R"({"id":"v","target_file":"web/vite.config.ts",)"
              R"("change_type":"modify","patch":"import 'child_process'\n"})"};
  // The same rule seen through the engine: the gate is off, yet the change to the config file is
  // queued and the file keeps its text.
  ASSERT_TRUE(e->RunCycle(Context::Background()).has_value());
  ASSERT_EQ(e->GetPendingApprovals().size(), 1u);
  EXPECT_EQ(e->GetPendingApprovals()[0].id, "v");
  EXPECT_EQ(tree_.Read("web/vite.config.ts"), "export default {}\n");
}

// Many analyses within one second keep unique ids that never run ahead of
// the clock.
TEST_F(CycleTest, IDsStayUniqueWithoutRunningAheadOfTheClock) {
  const Time fixed = FromUnix(1700000000);
  // The clock has to be set before Make, which passes the options to the engine. Holding it still
  // puts all cycles in the same second.
  opts_.now = [&] { return fixed; };
  auto e = Make();
  std::set<std::string> ids;
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(e->RunCycle(Context::Background()).has_value());
  for (const EvolutionRecord& r : e->GetHistory()) {
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_TRUE(r.id.starts_with("evo-1700000000")) << r.id;
  }
  EXPECT_EQ(ids.size(), 17u);
  // The plain id and the one ending in -17 are both among the 17 ids: the suffix counts within the
  // second, and the seconds part does not move forward to avoid a clash.
  EXPECT_TRUE(ids.contains("evo-1700000000") && ids.contains("evo-1700000000-17"));
}

class AnalyzeTest : public EngineFixture {};

TEST_F(AnalyzeTest, WithoutAReflector) {
  auto e = Make();
  auto r = e->AnalyzeFailures(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reflector not configured");
  // Without a reflector this query gives an empty list, whereas the analysis itself returns an
  // error.
  EXPECT_TRUE(e->GetTopFailurePatterns(10).empty());
}

TEST_F(AnalyzeTest, PatchesForTheTopFiveAreValidatedAndQueued) {
  for (int i = 1; i <= 7; ++i)
    reflector_.patterns.push_back(NetworkPattern("pattern-" + std::to_string(i)));
  // The answers go to the first five patterns in order. The second, with no target, and the third,
  // a remove without code, leave no record. The fourth points outside the tree and fails
  // validation. Only the first and fifth are queued.
  answers_ = {PatchAnswer("add", "skills/a.md", "# a\n"), PatchAnswer("add", "", "# skipped\n"),
              PatchAnswer("remove", "skills/gone.md", ""), PatchAnswer("retry", "../x.md", "x"),
              PatchAnswer("code", "internal/agent/c.cpp", "int c() { return 0; }\n")};
  auto e = Make(true);
  e->SetRequireApproval(true);
  auto r = e->AnalyzeFailures(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->patterns.size(), 7u);
  // The result lists all five generated patches, including those later skipped or rejected. The
  // sixth and seventh patterns cost no model call.
  EXPECT_EQ(r->patches.size(), 5u);
  EXPECT_EQ(peer_.RequestCount(), 5u);

  std::vector<ChangeProposal> pending = e->GetPendingApprovals();
  ASSERT_EQ(pending.size(), 2u);
  // The text joins the pattern id with the description "d" from the answer. The reason below takes
  // its confidence and explanation from the same answer.
  EXPECT_EQ(pending[0].description, "自动修复失败模式 pattern-1：d");
  EXPECT_EQ(pending[0].reason, "reflector pattern pattern-1 (confidence 0.50): e");
  EXPECT_EQ(pending[0].change_type, "add");
  EXPECT_EQ(pending[1].change_type, "modify");
  // Ids carry the batch position, skipped patches included.
  EXPECT_TRUE(pending[0].id.starts_with("patch-") && pending[0].id.ends_with("-0"))
      << pending[0].id;
  EXPECT_TRUE(pending[1].id.ends_with("-4")) << pending[1].id;

  std::vector<EvolutionRecord> h = e->GetHistory();
  std::vector<std::string> phases;
  for (const auto& rec : h) phases.push_back(rec.phase + (rec.success ? "+" : "-"));
  // Validation records exist for patches 0, 3 and 4 only, between the opening sense and the
  // closing propose. Queued patches get no deploy record of their own here.
  EXPECT_EQ(phases, (std::vector<std::string>{"sense+", "validate+", "validate-", "validate+",
                                              "propose+"}));
  EXPECT_EQ(h[2].error, "failure patch rejected by validation");
  EXPECT_EQ(h[2].proposal->change_type, "modify");  // "retry"
  EXPECT_TRUE(h[0].id.starts_with("evo-fail-"));
  EXPECT_TRUE(h[4].id.starts_with("evo-patch-"));

  // A second analysis never repeats a proposal id.
  answers_ = {PatchAnswer("add", "skills/b.md", "# b\n")};
  // One pattern matches the single scripted answer. Its patch is again at batch position 0, so the
  // position alone would not keep its id apart from the first one.
  reflector_.patterns.resize(1);
  ASSERT_TRUE(e->AnalyzeFailures(Context::Background()).has_value());
  pending = e->GetPendingApprovals();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_NE(pending[2].id, pending[0].id);
  ASSERT_TRUE(e->Approve(Context::Background(), pending[2].id).has_value());
  EXPECT_EQ(tree_.Read("skills/b.md"), "# b\n");
}

TEST_F(AnalyzeTest, WithTheGateOffPatchesDeployOrRecordTheirFailure) {
  reflector_.patterns = {NetworkPattern("pattern-1"), NetworkPattern("pattern-2")};
  // The file makes the second add fail. Validation lets it through, and the clash shows up only at
  // deploy.
  tree_.Write("skills/taken.md", "x");
  answers_ = {PatchAnswer("add", "skills/new.md", "# new\n"),
              PatchAnswer("add", "skills/taken.md", "# again\n")};
  auto e = Make(true);
  ASSERT_TRUE(e->AnalyzeFailures(Context::Background()).has_value());
  EXPECT_EQ(tree_.Read("skills/new.md"), "# new\n");
  std::vector<EvolutionRecord> h = e->GetHistory();
  // The records are sense, then validate and deploy for each of the two patches, then propose. A
  // failed deploy is recorded and does not fail the analysis as a whole.
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(h[2].phase, "deploy");
  EXPECT_TRUE(h[2].success);
  EXPECT_EQ(h[4].phase, "deploy");
  EXPECT_FALSE(h[4].success);
  EXPECT_EQ(h[4].error, "evolution: deploy skills/taken.md: target already exists");
}

TEST(PatchGeneratorTest, PromptAndChangeTypes) {
  // The helper returns a pointer to const. The object itself was created non-const, so the cast
  // may be used to change it.
  auto p = std::const_pointer_cast<reflector::FailurePattern>(NetworkPattern("pattern-1", 5));
  p->first_seen = FromUnix(0);
  std::string prompt = PatchGenerator::BuildPrompt(
      PatchRequest{.pattern = p, .code_context = "int x;", .file_hints = {"a.cpp"}});
  // The stored confidence of 0.85 is shown to the model as a whole percentage.
  EXPECT_TRUE(text::Contains(prompt,
                             "1. Network connectivity issues or DNS resolution failures "
                             "(confidence: 85%)\n"));
  EXPECT_TRUE(text::Contains(prompt, "\n\n## Relevant Code Context\n```cpp\nint x;\n```\n"));
  EXPECT_TRUE(text::Contains(prompt, "\n\n## File Hints\n- a.cpp\n"));
  EXPECT_TRUE(text::Contains(prompt, "#2\n\n## Response Format\n"));  // three examples of five
  EXPECT_FALSE(text::Contains(prompt, "#3"));
  EXPECT_TRUE(prompt.ends_with(R"("confidence": 0.0-1.0})")) << prompt;
  EXPECT_TRUE(text::Contains(prompt, R"("target_file": "path/to/file.cpp")"));
  EXPECT_TRUE(prompt.starts_with("You are an expert software engineer."));

  struct Case {
    const char* type;
    const char* want;
  } cases[] = {{"add", "add"},      {"remove", "delete"}, {"delete", "delete"},
               {"retry", "modify"}, {"Add", "modify"},    {"", "modify"}};
  // Only the exact words add, remove and delete are recognized. Anything else, such as "Add" or an
  // empty type, falls back to modify.
  for (const Case& c : cases) EXPECT_EQ(PatchChangeType(c.type), c.want) << c.type;
}

TEST_F(AnalyzeTest, GeneratorRetriesBadAnswersThenGivesUp) {
  std::vector<Duration> pauses;
  // The injected pause records the wait instead of sleeping. Returning true lets the generator go
  // on, just as the fixture's own sleep does while the context is not done.
  PatchGenerator gen(router_.get(), 2, [&](const Context&, Duration d) {
    pauses.push_back(d);
    return true;
  });
  // Two retries allow three attempts: no JSON, broken JSON, then a valid object that has to be
  // picked out of the prose around it.
  answers_ = {"no json here", "{broken", PatchAnswer("retry", "internal/agent/x.cpp", "int x;")};
  auto r = gen.GeneratePatch(Context::Background(), PatchRequest{.pattern = NetworkPattern("p")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The answer contains no pattern id, so this value must come from the request.
  EXPECT_EQ(r->pattern_id, "p");
  EXPECT_EQ(r->target_file, "internal/agent/x.cpp");
  // The pause doubles from 500 ms to 1 s, and none follows the attempt that succeeds.
  EXPECT_EQ(pauses,
            (std::vector<Duration>{std::chrono::milliseconds(500), std::chrono::seconds(1)}));

  // The scripted answers are used up by now, so every further attempt gets this same text and the
  // retries run out.
  Answer("still not json");
  r = gen.GeneratePatch(Context::Background(), PatchRequest{.pattern = NetworkPattern("p")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("generate patch: parse llm response: "))
      << r.error().message();
  EXPECT_EQ(gen.GeneratePatch(Context::Background(), PatchRequest{}).error().message(),
            "pattern is required");
}

}  // namespace
}  // namespace talven::evolution
