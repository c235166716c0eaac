// Tests of the compress settings, the digest steps and folds over real working memory.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/context/compress.h"
#include "internal/agent/runtime_peer_test.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

// Checks compression from the settings down to folds stored in a real working memory. The settings
// and digest tests call pure functions on literal input. The fold tests fill a session, run
// MaybeCompressContext through the test peer and then read back the returned statistics, the
// stored digest and the folded count. Model summaries come from a scripted peer, so failures and
// delays can be set up on purpose. Most expected numbers sit exactly on a limit, so a changed
// constant or comparison shows up here.
TEST(CompressSettingsTest, Requirement) {
  struct Case {
    CompressConfig cfg;
    CompressLimits want;
    std::string err;
  };
  // The first two rows cross the bounds in both directions: 100 and 1 rise to 500 and 2, while
  // 300000 and 99 drop to 200000 and 50. The mode is trimmed and lowered when accepted, yet the
  // error for " Fancy " quotes it with its blanks and capital.
  const Case cases[] = {
      {{.trigger_chars = 100, .keep_recent = 1}, {true, 500, 2, "extractive"}, ""},
      {{.enabled = false, .trigger_chars = 300000, .keep_recent = 99, .summary = " MODEL "},
       {false, 200000, 50, "model"},
       ""},
      {{.summary = "Extractive"}, {true, 6000, 6, "extractive"}, ""},
      {{.trigger_chars = -5}, {}, "compress: trigger_chars 非法（-5）：0=缺省，不接受负值"},
      {{.keep_recent = -5}, {}, "compress: keep_recent 非法（-5）：0=缺省，不接受负值"},
      {{.summary = " Fancy "},
       {},
       R"(compress: summary 非法（" Fancy "）：extractive / model（空 = extractive）)"},
  };
  for (const Case& c : cases) {
    auto got = CompressRequirement(c.cfg);
    // An empty err marks a row that must succeed; in the other rows want is not looked at.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(*CompressRequirement(std::nullopt), DefaultCompressLimits());
}

TEST(CompressSettingsTest, InstallingDefaultsButDoesNotClamp) {
  Runtime rt(RuntimeDeps{});
  // Unlike CompressRequirement, the setter reports no error: the 0, the -1 and the unknown mode
  // are each replaced by the default.
  rt.SetContextCompression(
      {.enabled = true, .trigger_chars = 0, .keep_recent = -1, .summary = "weird"});
  EXPECT_EQ(RuntimeTestPeer(rt).compress_limits(), (CompressLimits{true, 6000, 6, "extractive"}));
  // 100 and 1 lie below the configured minimums of 500 and 2 but are kept, which lets tests and
  // callers install small limits; the mode is still lowered.
  rt.SetContextCompression(
      {.enabled = false, .trigger_chars = 100, .keep_recent = 1, .summary = "Model"});
  EXPECT_EQ(RuntimeTestPeer(rt).compress_limits(), (CompressLimits{false, 100, 1, "model"}));
}

TEST(DigestTest, LineSelection) {
  // Two lines is the limit per message (kDigestMaxLinesPerMsg), so the last line is left out, and
  // the small talk between the chosen lines is passed over.
  EXPECT_EQ(SelectDigestLines("结论：用 A\n闲聊\n所以改为 B\n因此上线"),
            (std::vector<std::string>{"结论：用 A", "所以改为 B"}));
  // No cue: the most informative line when it has 10 characters or more.
  EXPECT_EQ(SelectDigestLines("hello\n see /etc/hosts line\n"),
            (std::vector<std::string>{"see /etc/hosts line"}));
  // Neither line reaches 10 characters, so the first one stands in and a short message still
  // leaves a trace.
  EXPECT_EQ(SelectDigestLines("ab\ncd"), (std::vector<std::string>{"ab"}));
  // Lines are trimmed before they are compared, so "a " counts as a repeat of " a\r"; blank lines
  // vanish.
  EXPECT_EQ(SplitDigestLines(" a\r\n\nb\na \n"), (std::vector<std::string>{"a", "b"}));
  // The text has 5 characters but 7 bytes in UTF-8; the expected total is 40.
  EXPECT_EQ(InformativeScore("x/1。2"), 5 + 20 + 10 + 5);
}

TEST(DigestTest, Facts) {
  // With its slash this path has 121 characters, one more than kDigestFactMax, so it must not
  // appear among the facts.
  std::string long_path = "/" + std::string(120, 'p');
  // The full-width stop after the URL and the full-width colon after the last path must not become
  // part of the fact. The bare words "ab" and "12" are not facts, while "v1.2" is.
  auto facts = ExtractFacts("见 https://a.example/x?q=1。 用 `make test` 跑 v1.2 的 ab 和 " +
                            long_path + " 以及 12 和 src\\main.cpp：");
  EXPECT_EQ(facts, (std::vector<std::string>{"https://a.example/x?q=1", "make test", "v1.2",
                                             "src\\main.cpp"}));
}

TEST(DigestTest, FoldListsRepeatsOnce) {
  Time t = LocalDate(2024, 5, 1, 9, 5);
  std::vector<MessageView> msgs = {
      {"user", "结论：路径是 /srv/app", t},
      {"assistant", "结论：路径是 /srv/app", t},
      {"assistant", "  ", t},
      {"user", "另一个问题 /srv/app 还在", t},
  };
  // The second message repeats the first under another role and adds no line, so the earlier role
  // stays. The blank message adds nothing, and the path found in three messages is listed once.
  DigestParts d = FoldMessages(msgs);
  EXPECT_EQ(d.summary, (std::vector<std::string>{"- [user 09:05] 结论：路径是 /srv/app",
                                                 "- [user 09:05] 另一个问题 /srv/app 还在"}));
  EXPECT_EQ(d.facts, (std::vector<std::string>{"/srv/app"}));
}

TEST(DigestTest, MergeAndRenderCaps) {
  std::vector<std::string> lines;
  for (int i = 0; i < 45; ++i) lines.push_back("- line " + std::to_string(i));
  std::string d = MergeDigest("", lines, {"a", "b"});
  DigestParts p = ParseDigest(d);
  ASSERT_EQ(p.summary.size(), 40u);
  EXPECT_EQ(p.summary.front(), "- line 5");
  EXPECT_EQ(p.facts, (std::vector<std::string>{"a", "b"}));
  // Merging into an existing digest keeps the old facts first and adds only the new one; "b" is
  // not repeated.
  EXPECT_EQ(ParseDigest(MergeDigest(d, {}, {"b", "c"})).facts,
            (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::string> big;
  // Each line has 1002 characters, or 1003 with its line break. Five of them and the 7-character
  // facts line come to 5022, while a sixth would pass 6000. So lines "f" to "j" remain, and the
  // facts line survives at the expense of older summary lines.
  for (int i = 0; i < 10; ++i) big.push_back("- " + std::string(1000, 'a' + i));
  std::string r = RenderDigest(big, {"f1"});
  EXPECT_LE(text::RuneCount(r), kDigestRenderMaxChars);
  EXPECT_TRUE(r.starts_with("- fff")) << r.substr(0, 10);
  EXPECT_TRUE(r.ends_with("\n关键事实：f1"));
}

TEST(DigestTest, Block) {
  std::string facts = "关键事实：" + std::string(2000, 'x');
  std::string digest = "- old line\n" + facts;
  std::string block = DigestBlock(3, digest, 1000);
  std::string header = "【上下文压缩】已折叠 3 条早前消息（原文不再逐条下发，要点与关键事实如下）";
  // The facts line alone is longer than what the header leaves, so the summary line is dropped and
  // the facts are cut to this room.
  size_t room = 1000 - text::RuneCount(header);
  EXPECT_EQ(block, header + "\n" + text::CutRunes(facts, room));
  // A budget used up by the header, a folded count of 0 and a digest without recognizable lines
  // each give an empty string, not a header standing alone.
  EXPECT_EQ(DigestBlock(3, digest, static_cast<int64_t>(text::RuneCount(header))), "");
  EXPECT_EQ(DigestBlock(0, digest, 1000), "");
  EXPECT_EQ(DigestBlock(2, "no digest lines here", 1000), "");
  EXPECT_EQ(DigestBlock(2, "- a\n- b\n关键事实：p", 1000),
            "【上下文压缩】已折叠 2 条早前消息（原文不再逐条下发，要点与关键事实如下）\n- a\n- "
            "b\n关键事实：p");
}

TEST(DigestTest, ModelSummaryLines) {
  // Numbers and bullets of several styles are replaced by a uniform "- ". The "3." of "3.5" stays
  // because no blank follows the dot.
  EXPECT_EQ(ParseModelSummary("1. 先读 /etc/app.conf\n2) 再改\n - 已修复\n* star\n3.5 倍速\n\n"),
            (std::vector<std::string>{"- 先读 /etc/app.conf", "- 再改", "- 已修复", "- star",
                                      "- 3.5 倍速"}));
  // A tab after the dot counts as a blank, so the number is removed here but not in the next case.
  EXPECT_EQ(TrimNumberPrefix("12.\tx"), "x");
  EXPECT_EQ(TrimNumberPrefix("12.x"), "12.x");
}

TEST(DigestTest, CompressPrompt) {
  Time t = LocalDate(2024, 3, 7, 8, 9);
  std::vector<MessageView> msgs;
  std::vector<std::string> texts;
  for (int i = 0; i < 32; ++i) texts.push_back("m" + std::to_string(i));
  // The views point into the strings of texts, so texts must be complete first: growing it later
  // could move the strings and leave the views dangling.
  for (const auto& s : texts) msgs.push_back({"user", s, t});
  std::string input = RenderCompressInput(msgs);
  // Of 32 messages only the newest 30 (kCompressModelMaxMsgs) are rendered, so m0 and m1 are
  // missing.
  EXPECT_TRUE(input.starts_with("[user 03-07 08:09] m2\n"));
  std::string p = BuildCompressPrompt(msgs);
  EXPECT_TRUE(p.starts_with("你是上下文压缩器。"));
  EXPECT_TRUE(p.ends_with("[user 03-07 08:09] m31\n\n--- 对话片段结束 ---"));
  // Messages with only blank content give an empty prompt.
  EXPECT_EQ(BuildCompressPrompt(std::vector<MessageView>{{"user", "  ", t}}), "");
}

// Supplies a fresh working memory with a fixed clock, so the times inside digest lines are
// predictable. The fixture owns the memory and the runtimes get a raw pointer to it, so a runtime
// must be finished with it before wm_ is replaced.
class FoldTest : public AgentFixture {
 protected:
  void SetUp() override {
    wm_ = MakeWorkingMemory();
    wm_->SetClock([] { return LocalDate(2024, 5, 1, 12, 30); });
  }
  // Eight messages: the first two carry a and b characters of text.
  void Eight(size_t a, size_t b) {
    Append(*wm_, "user", std::string(a, 'x'));
    Append(*wm_, "assistant", std::string(b, 'y'));
    // Six messages match the default keep_recent, so just the first two are pending and a + b is
    // the pending character count.
    for (int i = 0; i < 6; ++i) Append(*wm_, "user", "recent " + std::to_string(i));
  }
  std::unique_ptr<memory::WorkingMemory> wm_;
};

TEST_F(FoldTest, TriggerCharsFoldsExactlyAtTheThreshold) {
  std::vector<StreamEvent> events;
  EmitFunc sink = [&](const StreamEvent& e) { events.push_back(e); };
  {
    // The inner block ends this runtime before wm_ is replaced below.
    Runtime rt(RuntimeDeps{.working_memory = wm_.get()});
    // 3000 + 2999 is one character short of the default trigger of 6000. The empty signal passed
    // below rules out the ratio trigger.
    Eight(3000, 2999);
    EXPECT_FALSE(RuntimeTestPeer(rt).MaybeCompressContext(Context(), kDefaultSession, {}, sink));
    EXPECT_TRUE(events.empty());
  }
  // A new memory discards the 5999 characters already pending, and its clock has to be set again.
  wm_ = MakeWorkingMemory();
  wm_->SetClock([] { return LocalDate(2024, 5, 1, 12, 30); });
  Runtime rt2(RuntimeDeps{.working_memory = wm_.get()});
  Eight(3000, 3000);
  auto stat = RuntimeTestPeer(rt2).MaybeCompressContext(Context(), kDefaultSession, {}, sink);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->folded_messages, 2);
  EXPECT_EQ(stat->total_messages, 8);
  EXPECT_EQ(stat->trigger, "chars");
  EXPECT_EQ(stat->summary_mode, "extractive");
  // 3000 characters below code 128 count as 750 tokens, and each message is estimated separately.
  EXPECT_EQ(stat->before_tokens, 750 + 750);
  auto s = wm_->GetSession(kDefaultSession);
  EXPECT_EQ(s->context_folded, 2);
  EXPECT_EQ(stat->digest_chars, static_cast<int64_t>(text::RuneCount(s->context_digest)));
  // The size after the fold is that of the digest alone, without the recent messages that stay.
  EXPECT_EQ(stat->after_tokens, EstimateTokens(s->context_digest));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(EventName(events[0]), "compressed");
  json::Object ev = EventToJSON(events[0]);
  EXPECT_EQ(
      json::Marshal(ev["compress"]),
      fmt::format(
          R"({{"folded_messages":2,"total_messages":8,"before_tokens":1500,"after_tokens":{},"digest_chars":{},"trigger":"chars","summary_mode":"extractive"}})",
          stat->after_tokens, stat->digest_chars));
  // Nothing more is pending.
  EXPECT_FALSE(RuntimeTestPeer(rt2).MaybeCompressContext(Context(), kDefaultSession, {}, sink));
}

TEST_F(FoldTest, RatioTriggerUsesTheWindowAndTheLastPrompt) {
  auto router = MakeRouter(64000);
  Runtime rt(RuntimeDeps{.router = router.get(), .working_memory = wm_.get()});
  auto begun = RuntimeTestPeer(rt).BeginRun(Context());
  ASSERT_TRUE(begun);
  auto [ctx, run] = *begun;
  // 48000 is exactly three quarters of the 64000 window, the smallest prompt that meets the ratio.
  run->AddUsage(model::Usage{.prompt_tokens = 48000, .completion_tokens = 1});
  CompressSignal sig = RuntimeTestPeer(rt).CompressSignalFor(ctx);
  EXPECT_EQ(sig.window_tokens, 64000);
  EXPECT_EQ(sig.last_prompt_tokens, 48000);
  // The ratio is met, but 499 characters are below the floor of 500 and also below the character
  // trigger, so nothing is due.
  EXPECT_EQ(FoldTrigger(499, sig, RuntimeTestPeer(rt).compress_limits()), "");
  // 250 + 250 reaches the floor exactly.
  Eight(250, 250);
  auto stat = RuntimeTestPeer(rt).MaybeCompressContext(ctx, kDefaultSession, sig, nullptr);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->trigger, "ratio");
  // One prompt token less misses the ratio (191996 against 192000), so the 6000 pending characters
  // decide.
  EXPECT_EQ(FoldTrigger(6000, CompressSignal{64000, 47999}, RuntimeTestPeer(rt).compress_limits()),
            "chars");
  RuntimeTestPeer(rt).EndRun(run);
}

TEST_F(FoldTest, ModelSummaryAndItsFallback) {
  auto router = MakeRouter();
  Runtime rt(RuntimeDeps{.router = router.get(), .working_memory = wm_.get()});
  rt.SetContextCompression(
      {.enabled = true, .trigger_chars = 500, .keep_recent = 2, .summary = "model"});
  // The failing answer must not lose the fold: the extractive summary takes over and the
  // statistics say so.
  peer_.Push(PeerResponse::JSON(500, R"({"error":{"message":"down"}})"));
  // With keep_recent at 2, only this first message is folded; r1 and r2 stay.
  Append(*wm_, "user", "结论：部署到 /srv/a " + std::string(600, 'q'));
  Append(*wm_, "user", "r1");
  Append(*wm_, "user", "r2");
  auto stat = RuntimeTestPeer(rt).MaybeCompressContext(Context(), kDefaultSession, {}, nullptr);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->summary_mode, "model-fallback");
  EXPECT_NE(wm_->GetSession(kDefaultSession)->context_digest.find("/srv/a"), std::string::npos);

  peer_.SetHandler([](const PeerRequest& req) {
    EXPECT_NE(req.body.find("你是上下文压缩器"), std::string::npos);
    EXPECT_NE(req.body.find(R"("temperature":0.2)"), std::string::npos);
    EXPECT_NE(req.body.find(R"("max_tokens":4096)"), std::string::npos);
    return PeerResponse::JSON(200,
                              ChatCompletion("1. 改用 /opt/b 部署\n2) 待办：回滚脚本", 40, 10));
  });
  // The run has to begin before the second fold, because its context is what ties the model call
  // to the run's usage.
  auto begun = RuntimeTestPeer(rt).BeginRun(Context());
  auto [ctx, run] = *begun;
  // This brings the pending text over 500 characters again; r3 and r4 become the two kept
  // messages, so r1 and r2 are folded as well.
  Append(*wm_, "assistant", std::string(600, 'z'));
  Append(*wm_, "user", "r3");
  Append(*wm_, "user", "r4");
  stat = RuntimeTestPeer(rt).MaybeCompressContext(ctx, kDefaultSession, {}, nullptr);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->summary_mode, "model");
  EXPECT_EQ(run->UsageSnapshot()->calls, 1);  // charged to the run
  EXPECT_EQ(run->LastPromptTokens(), 40);
  auto d = ParseDigest(wm_->GetSession(kDefaultSession)->context_digest);
  // The lines of the first fold come before the model's two, so those are looked up from the end.
  ASSERT_GE(d.summary.size(), 2u);
  EXPECT_EQ(d.summary[d.summary.size() - 2], "- 改用 /opt/b 部署");
  EXPECT_EQ(d.summary.back(), "- 待办：回滚脚本");
  // "/opt/b" occurs only in the model's answer, so facts are taken from the summary too; "/srv/a"
  // comes from the earlier digest and shows that merging keeps old facts.
  EXPECT_NE(std::find(d.facts.begin(), d.facts.end(), "/opt/b"), d.facts.end());
  EXPECT_NE(std::find(d.facts.begin(), d.facts.end(), "/srv/a"), d.facts.end());
  RuntimeTestPeer(rt).EndRun(run);
}

// A fold that lost the race to another one folds on top of it: no summary
// line is lost and the folded count never moves back.
TEST_F(FoldTest, RacingFoldsKeepEachOthersWork) {
  auto router = MakeRouter();
  Runtime slow(RuntimeDeps{.router = router.get(), .working_memory = wm_.get()});
  slow.SetContextCompression(
      {.enabled = true, .trigger_chars = 500, .keep_recent = 2, .summary = "model"});
  Runtime fast(RuntimeDeps{.working_memory = wm_.get()});
  fast.SetContextCompression(
      {.enabled = true, .trigger_chars = 500, .keep_recent = 2, .summary = "extractive"});
  Append(*wm_, "user", "结论：第一段 " + std::string(600, 'a'));
  Append(*wm_, "user", "k1");
  Append(*wm_, "user", "k2");

  PeerResponse held = PeerResponse::JSON(200, ChatCompletion("- 模型要点"));
  // Holding back the answer keeps the slow fold waiting between its reading of the session and its
  // storing, which is the gap the fast fold has to fall into.
  held.hold_head = true;
  peer_.Push(held);
  // Serves the request the slow fold makes after finding that the session has moved on.
  peer_.SetHandler(
      [](const PeerRequest&) { return PeerResponse::JSON(200, ChatCompletion("- 第二轮要点")); });

  std::optional<CompressStat> slow_stat;
  std::thread t([&] {
    slow_stat = RuntimeTestPeer(slow).MaybeCompressContext(Context(), kDefaultSession, {}, nullptr);
  });
  ASSERT_TRUE(peer_.WaitRequests(1));  // the slow fold read folded = 0 and waits for the model
  auto fast_stat =
      RuntimeTestPeer(fast).MaybeCompressContext(Context(), kDefaultSession, {}, nullptr);
  ASSERT_TRUE(fast_stat);
  EXPECT_EQ(wm_->GetSession(kDefaultSession)->context_folded, 1);
  // The session now has six messages; with two kept, a fold may reach as far as the fourth.
  Append(*wm_, "assistant", "结论：第二段 " + std::string(600, 'b'));
  Append(*wm_, "user", "k3");
  Append(*wm_, "user", "k4");
  peer_.Release();
  // slow_stat is written by the thread, so it may be read only after the join.
  t.join();

  ASSERT_TRUE(slow_stat);
  EXPECT_EQ(slow_stat->folded_messages,
            3);  // k1, k2 and the second section, on top of the fast fold
  auto s = wm_->GetSession(kDefaultSession);
  // One message from the fast fold and three from the slow one.
  EXPECT_EQ(s->context_folded, 4);
  auto d = ParseDigest(s->context_digest);
  // One line comes from the fast fold and one from the second model answer. The held answer, which
  // summarized the message already folded, is not stored.
  ASSERT_EQ(d.summary.size(), 2u);
  EXPECT_TRUE(d.summary[0].starts_with("- [user 12:30] 结论：第一段")) << d.summary[0];
  EXPECT_EQ(d.summary[1], "- 第二轮要点");
}

TEST_F(FoldTest, NothingHappensWhenOffOrMissing) {
  Runtime none(RuntimeDeps{});
  EXPECT_FALSE(RuntimeTestPeer(none).MaybeCompressContext(Context(), kDefaultSession, {}, nullptr));
  Runtime off(RuntimeDeps{.working_memory = wm_.get()});
  off.SetContextCompression({.enabled = false});
  // 12000 pending characters are twice the default trigger, so only the switch can explain that no
  // fold happens.
  Eight(6000, 6000);
  EXPECT_FALSE(RuntimeTestPeer(off).MaybeCompressContext(Context(), kDefaultSession, {}, nullptr));
  Runtime on(RuntimeDeps{.working_memory = wm_.get()});
  // Compression is on and the default session has enough pending text, but the session asked for
  // holds no messages.
  EXPECT_FALSE(RuntimeTestPeer(on).MaybeCompressContext(Context(), "other", {}, nullptr));
}

}  // namespace
}  // namespace talven::agent
