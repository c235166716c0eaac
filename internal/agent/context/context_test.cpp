// Tests of the context block, the identity block, the capability facts and auto-recall.
#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/context/context_block.h"
#include "internal/agent/context/identity.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/recall.h"
#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

// Rendering goes through local time, so both this time and the expected header are local and the
// tests hold in any time zone.
const Time kNow = LocalDate(2024, 5, 1, 12, 30);
const std::string kHeader = "[系统时间] 现在是 2024年5月1日 12:30（服务器本地时间）\n\n";

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

// Role and time are the same for each message, which lets Lines spell out the expected text from
// the numbers alone.
std::vector<MessageView> Views(const std::vector<std::string>& contents) {
  std::vector<MessageView> v;
  for (const auto& c : contents) v.push_back({"user", c, LocalDate(2024, 5, 1, 9, 7)});
  return v;
}

// Both ends are included: Lines(6, 25) is twenty lines.
std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "[09:07] user: m" + std::to_string(i) + "\n";
  return s;
}

// The budget is large enough here that only the window and the folded count choose the messages.
TEST(ContextBlockTest, Window) {
  auto msgs = Numbered(25);
  // 25 messages less the window of 20 start at index 5, which is m6.
  EXPECT_EQ(RenderContextBlock(kNow, Views(msgs), 0, "", 100000), kHeader + Lines(6, 25));
  // The first 22 are folded, so the list starts after them although the window would reach back to
  // m6.
  EXPECT_EQ(RenderContextBlock(kNow, Views(msgs), 22, "", 100000), kHeader + Lines(23, 25));
  // 30 folded of 25 messages cannot be right for this list, so the plain window applies.
  EXPECT_EQ(RenderContextBlock(kNow, Views(msgs), 30, "", 100000), kHeader + Lines(6, 25));
  // All messages are folded and the digest is empty, which leaves the header.
  EXPECT_EQ(RenderContextBlock(kNow, Views(msgs), 25, "", 100000), kHeader);
  EXPECT_EQ(RenderContextBlock(kNow, {}, 0, "", 4000), kHeader);
}

TEST(ContextBlockTest, AnOverlongNewestMessageIsCut) {
  std::vector<std::string> msgs{"older", std::string(5000, 'x')};
  // The header takes 75 bytes and leaves 1925: the newest line is clipped to 1892 and the 33-byte
  // mark fills the rest, so the size is exactly 2000 and the older message finds no room.
  std::string out = RenderContextBlock(kNow, Views(msgs), 0, "", 2000);
  EXPECT_EQ(out.size(), 2000u);
  EXPECT_TRUE(out.ends_with("xx…（此条过长，已截断）"));
  EXPECT_EQ(out.find("older"), std::string::npos);

  // 64 bytes left or fewer: neither the newest nor any older message.
  int64_t tight = static_cast<int64_t>(kHeader.size()) + 64;
  EXPECT_EQ(RenderContextBlock(kNow, Views(msgs), 0, "", tight), kHeader);
  // An older message that does not fit ends the walk.
  std::vector<std::string> two{std::string(3000, 'o'), "new"};
  // The newest message fits and is kept whole; the 3000-byte one before it is dropped, not cut.
  EXPECT_EQ(RenderContextBlock(kNow, Views(two), 0, "", 2000), kHeader + "[09:07] user: new\n");
}

// A digest of wide characters can never push the user's newest message out.
TEST(ContextBlockTest, TheDigestLeavesRoomForTheNewestMessage) {
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "汉";
  std::string digest;
  for (int i = 0; i < 30; ++i) digest += "- " + wide + "\n";
  // Nine of ten messages are folded, so the user's turn is the only one that must appear after the
  // digest.
  std::vector<std::string> msgs = Numbered(10);
  msgs.back() = "user turn " + std::string(300, 't');
  std::string out = RenderContextBlock(kNow, Views(msgs), 9, digest, 2000);
  EXPECT_LE(out.size(), 2000u);
  EXPECT_TRUE(out.ends_with("[09:07] user: " + msgs.back() + "\n"));
  EXPECT_TRUE(text::ValidUTF8(out));
  size_t digest_bytes = out.find("[09:07]") - kHeader.size();
  // Half of 2000 bytes, plus the line break that RenderContextBlock adds after the digest.
  EXPECT_LE(digest_bytes, 1000u + 1);
}

// Covers the match in both languages, without regard to case and inside a longer sentence. A blank
// text is no identity question.
TEST(IdentityTest, Questions) {
  EXPECT_TRUE(IsIdentityQuery("Hey, WHO ARE YOU?"));
  EXPECT_TRUE(IsIdentityQuery("请先自我介绍一下"));
  EXPECT_FALSE(IsIdentityQuery("   "));
  EXPECT_FALSE(IsIdentityQuery("今天天气如何"));
  Runtime rt(RuntimeDeps{});
  // An ordinary text gets the identity prompt alone; the product facts and the facts from the
  // registries follow only for an identity question.
  EXPECT_EQ(RuntimeTestPeer(rt).IdentityBlock("hello"), kIdentityPrompt);
  std::string block = RuntimeTestPeer(rt).IdentityBlock("你是谁");
  EXPECT_TRUE(block.starts_with(std::string(kIdentityPrompt) + std::string(kProductFacts) +
                                "Facts verified from this run's own registries"));
}

class FactsTest : public AgentFixture {};

// Builds a tool set of known size, then checks the capped list, the uncapped list and the cut of
// the whole facts text.
TEST_F(FactsTest, ToolListAndBudgets) {
  auto engine = LoadPolicy(R"({"version": 1})");
  Runtime rt(RuntimeDeps{.policy = engine.get()});
  // Removes the other built-in tools so that the count below does not depend on how many a runtime
  // registers by itself.
  for (const std::string& name : rt.ToolNames()) {
    if (name != "check_skill" && name != "list_capabilities") rt.UnregisterTool(name);
  }
  // Only the names matter for the facts, so the tools need no handler. With the two kept above
  // this makes 20.
  for (int i = 0; i < 18; ++i) rt.RegisterTool(fmt::format("t{:02d}", i), nullptr);
  std::string facts = RuntimeTestPeer(rt).CapabilityFacts(kIdentityFactTools);
  // The cap shows 14 names, the two built-in ones and t00 to t11, and counts the remaining 6.
  EXPECT_NE(facts.find("- Available tools: 20 (check_skill, list_capabilities, t00, t01, t02, t03, "
                       "t04, t05, t06, t07, t08, t09, t10, t11, …6 more)\n"),
            std::string::npos)
      << facts;
  // A limit of 0 means no limit: the list runs to its last name.
  EXPECT_NE(RuntimeTestPeer(rt).CapabilityFacts(0).find("t16, t17)\n"), std::string::npos);
  EXPECT_NE(facts.find("- Policy gate: wired (unlisted actions are denied)\n"), std::string::npos);
  EXPECT_NE(facts.find("- Workspace: not configured (file tools accept absolute paths only)\n"),
            std::string::npos);
  EXPECT_NE(facts.find("- Long-term memory: ON (working memory only in this deployment)\n"),
            std::string::npos);
  EXPECT_EQ(facts.find("MCP-bridged"), std::string::npos);
  EXPECT_EQ(facts.find("Skills"), std::string::npos);  // no registry

  rt.RegisterTool("mcp__fs__read", nullptr);
  // Two names of 300 characters push the facts over their budget.
  rt.RegisterTool(std::string(300, 'L'), nullptr);
  rt.RegisterTool(std::string(300, 'M'), nullptr);
  std::string cut = RuntimeTestPeer(rt).IdentityBlock("what can you do?");
  std::string tail = "\n…（capability facts truncated）";
  EXPECT_TRUE(cut.ends_with(tail));
  size_t facts_at = cut.find("Facts verified");
  // The budget is in characters and does not include the closing mark, so the facts part is
  // exactly the budget plus the mark.
  EXPECT_EQ(text::RuneCount(cut.substr(facts_at)), kIdentityFactsBudget + text::RuneCount(tail));
  // The cut belongs to IdentityBlock; CapabilityFacts itself returns the text to its last line,
  // however long.
  std::string whole = RuntimeTestPeer(rt).CapabilityFacts(0);
  EXPECT_TRUE(whole.ends_with("unless they appear above.\n"));
  EXPECT_NE(whole.find("- MCP-bridged tools: 1 (namespaced mcp__<server>__<tool>)\n"),
            std::string::npos);
}

// Checks the lines that depend on how a deployment is wired: no policy engine, a workspace root,
// and memory off or backed by recall.
TEST_F(FactsTest, WiringLines) {
  Runtime rt(RuntimeDeps{.workspace_root = "/srv/ws", .long_term_memory = false});
  for (const std::string& name : rt.ToolNames()) rt.UnregisterTool(name);
  std::string f = RuntimeTestPeer(rt).CapabilityFacts(0);
  EXPECT_NE(f.find("- Available tools: 0\n"), std::string::npos);
  EXPECT_NE(
      f.find("- Policy gate: not wired — this deployment denies every tool call (fail-closed)\n"),
      std::string::npos);
  EXPECT_NE(f.find("- Workspace: attached file area"), std::string::npos);
  EXPECT_NE(f.find("- Long-term memory: OFF (switched off by the user)"), std::string::npos);

  auto notes = memory::NewNoteStore(dir_.path());
  ASSERT_TRUE(notes);
  auto recall = memory::NewRecall(nullptr, notes->get(), nullptr, memory::DefaultRetrievalConfig());
  // A recall over a note store alone is enough to change the memory line to auto-recall; the same
  // line reports that documents are not wired.
  Runtime with_recall(RuntimeDeps{.recall = recall.get(), .workspace_root = "/srv/ws"});
  EXPECT_NE(RuntimeTestPeer(with_recall)
                .CapabilityFacts(0)
                .find("auto-recall; workspace files are ingested as memory "
                      "documents (docsWired=false)\n"),
            std::string::npos);
}

// Twelve skills are enabled but ten are named, while the count stays the full 12.
TEST_F(FactsTest, SkillLines) {
  for (int i = 0; i < 12; ++i) {
    dir_.Write(
        fmt::format("skills/s{:02d}.json", i),
        fmt::format(R"({{"name":"s{:02d}","description":"d","version":"1","content":"c"}})", i));
  }
  auto reg = skill::NewRegistryWithState(dir_.Join("skills"), dir_.Join("data/skills_state.json"));
  ASSERT_TRUE(reg);
  Runtime rt(RuntimeDeps{.skills = reg->get()});
  EXPECT_NE(RuntimeTestPeer(rt).CapabilityFacts(0).find(
                "- Skills enabled: 12 (s00, s01, s02, s03, s04, s05, s06, "
                "s07, s08, s09)\n"),
            std::string::npos);
  // Disabling each skill leaves them installed, and the line must tell the two numbers apart.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE((*reg)->SetEnabled(fmt::format("s{:02d}", i), false));
  EXPECT_NE(RuntimeTestPeer(rt).CapabilityFacts(0).find("- Skills: none enabled (installed: 12)\n"),
            std::string::npos);
}

TEST(RecallBlockTest, Render) {
  Time at = LocalDate(2024, 4, 2, 10);
  // The fourth hit repeats the first apart from the outer spaces, so it is dropped as a duplicate.
  // The third, at 0.19, is below a fifth of the top score, while the last, at 0.3, is above it.
  std::vector<memory::RecallHit> hits = {
      {.source = "note", .title = "n1", .content = " 用 /srv/app ", .score = 1.0, .at = at},
      {.source = "episode", .title = "e1", .content = "second", .score = 0.5, .at = at},
      {.source = "doc", .title = "d1", .content = "too weak", .score = 0.19, .at = at},
      {.source = "note", .title = "n2", .content = "用 /srv/app", .score = 0.4, .at = at},
      {.source = "doc", .title = "d2", .content = "third", .score = 0.3, .at = at},
  };
  std::string block = RenderRecallBlock(hits);
  EXPECT_TRUE(block.starts_with("Relevant memory auto-recalled"));
  EXPECT_TRUE(
      block.ends_with(":\n- [note 2024-04-02] n1: 用 /srv/app\n- [episode 2024-04-02] e1: "
                      "second\n- [doc 2024-04-02] d2: third\n"))
      << block;
  // The first score decides for the whole list: at 0 the block is empty although later hits score
  // higher.
  hits[0].score = 0;
  EXPECT_EQ(RenderRecallBlock(hits), "");
  EXPECT_EQ(RenderRecallBlock({}), "");
  std::vector<memory::RecallHit> many;
  for (int i = 0; i < 20; ++i) {
    // A line comes to 85 characters, or 86 once the number has two digits. Nine lines make 765,
    // and a tenth would pass 800.
    many.push_back({.source = "note",
                    .title = "t",
                    .content = std::to_string(i) + std::string(60, 'c'),
                    .score = 1,
                    .at = at});
  }
  std::string cut = RenderRecallBlock(many);
  size_t header = cut.find('\n') + 1;
  EXPECT_LE(text::RuneCount(cut.substr(header)), kAutoRecallBudget);
  // No line is longer than 90 characters, so a larger gap would mean that the loop stopped too
  // early.
  EXPECT_GT(text::RuneCount(cut.substr(header)), kAutoRecallBudget - 90);
}

class RecallRunTest : public AgentFixture {};

// Follows one run through asking before the search, searching, reading again and building the
// prompt, then checks that the next run starts afresh.
TEST_F(RecallRunTest, ComputedOncePerRunAndKeptForTheRun) {
  auto notes = memory::NewNoteStore(dir_.path());
  ASSERT_TRUE(notes);
  ASSERT_TRUE((*notes)->Append("deploy target is /srv/app", "session:default"));
  auto recall = memory::NewRecall(nullptr, notes->get(), nullptr, memory::DefaultRetrievalConfig());
  auto wm = MakeWorkingMemory();
  // Messages are stamped with the same fixed time as the header, hence the 12:30 in the expected
  // line.
  wm->SetClock([] { return kNow; });
  Runtime rt(RuntimeDeps{
      .working_memory = wm.get(), .recall = recall.get(), .clock = [] { return kNow; }});
  EXPECT_EQ(RuntimeTestPeer(rt).AutoRecallBlock(Context(), "部署"), "");  // outside a run

  auto begun = RuntimeTestPeer(rt).BeginRun(Context());
  ASSERT_TRUE(begun);
  auto [ctx, run] = *begun;
  // A blank input must not store an empty section, or the real question on the next line would
  // find nothing.
  EXPECT_EQ(RuntimeTestPeer(rt).AutoRecallBlock(ctx, ""), "");  // nothing computed yet
  std::string block = RuntimeTestPeer(rt).AutoRecallBlock(ctx, "deploy target");
  EXPECT_NE(block.find(": deploy target is /srv/app"), std::string::npos) << block;
  // Switching memory off in the middle of a run does not change the block the run already has;
  // neither does a different input.
  rt.SetLongTermMemoryEnabled(false);
  EXPECT_EQ(RuntimeTestPeer(rt).AutoRecallBlock(ctx, ""), block);
  EXPECT_EQ(RuntimeTestPeer(rt).AutoRecallBlock(ctx, "其他"), block);

  // An identity question in the conversation makes the prompt start with the product facts as
  // well.
  Append(*wm, "user", "你是谁");
  std::string prompt =
      RuntimeTestPeer(rt).ExecSystemPrompt(ctx, RuntimeTestPeer(rt).BuildContext(2000));
  std::string want_ctx = kHeader + "[12:30] user: 你是谁\n";
  EXPECT_TRUE(prompt.starts_with(std::string(kIdentityPrompt) + std::string(kProductFacts)));
  EXPECT_TRUE(prompt.ends_with(
      "You are the execution stage of RiveruVO-ZE. Execute the requested step, and when the step "
      "is a direct answer, write the final user-facing text in the user's language.\n\nContext:\n" +
      want_ctx + "\n" + block))
      << prompt;
  RuntimeTestPeer(rt).EndRun(run);

  auto next = RuntimeTestPeer(rt).BeginRun(Context());
  // The block of the ended run is not carried over. This run has to compute its own, and with
  // memory off that is empty.
  EXPECT_EQ(RuntimeTestPeer(rt).AutoRecallBlock(next->first, "deploy target"),
            "");  // long-term memory now off
  RuntimeTestPeer(rt).EndRun(next->second);
}

TEST_F(RecallRunTest, BuildContextWithoutASession) {
  auto wm = MakeWorkingMemory();
  Runtime rt(RuntimeDeps{.working_memory = wm.get(), .clock = [] { return kNow; }});
  EXPECT_EQ(RuntimeTestPeer(rt).BuildContext(4000), kHeader);
  // Without any working memory the result is the same bare header, whatever the session name.
  Runtime bare(RuntimeDeps{.clock = [] { return kNow; }});
  EXPECT_EQ(RuntimeTestPeer(bare).BuildContext(4000, "other"), kHeader);
}

}  // namespace
}  // namespace talven::agent
