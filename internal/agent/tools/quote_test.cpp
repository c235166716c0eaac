// Tests of quote verification: the argument check, exact search with pages
// and context, the similar passage, and the tool over workspace files.
#include "internal/agent/tools/quote.h"
#include "internal/agent/runtime_peer_test.h"

#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/policy/paths.h"
#include "pkg/base/os.h"

namespace talven::agent {
namespace {

TEST(QuoteArgument, Refusals) {
  const std::string empty = "quote 为空（只有空白或页锚点）：请给出要核验的逐字原文";
  auto marker = [](std::string_view m) {
    return "quote 看起来是占位符/模板串（含 \"" + std::string(m) +
           "\"）：请填入你要交付的**逐字原文**后再核验，不要用\"待填\"之类的占位文本——"
           "那只会得到一次空转调用";
  };
  struct Case {
    std::string quote, want;  // want empty: accepted
  };
  const Case cases[] = {
      {" 【第 3 页】 \u3000\u00a0\n", empty},
      {"TODO: the real words", marker("TODO")},
      {"Todo: the real words", ""},
      {"这段话是真的填入了数据", marker("填入")},
      {"{{quote}} here", marker("{{")},
      {"a b c d e",
       "quote 过短（5 字，下限 6）：短串在长文里必然命中，核验没有信息量；请给出足够长的逐字片段"},
      {"【第1页】abcdef", ""},
  };
  for (const Case& c : cases) {
    auto got = ValidateQuoteArg(c.quote);
    EXPECT_EQ(got.value_or(""), c.want) << c.quote;
  }
}

TEST(QuoteVerify, FoundWithPageAndContext) {
  std::string source =
      "0123456789The quick brown fox jumps over the lazy dog, and then some more words follow.";
  // Whitespace is dropped on both sides before comparing, so the double space and the line break
  // in the quote still match the single spaces of the source.
  std::string got = VerifyQuote(source, "quick  brown\nfox", "a.txt");
  // The context comes from the text without blanks. All 13 characters before the match are shown,
  // and 40 after it, from "jumps" to "words", which leaves out "follow.".
  EXPECT_EQ(got,
            "✅ 已核实：该引文在 a.txt 正文中**逐字存在**（未分页（源文件没有页锚点））。\n"
            "原文上下文：…0123456789Thequickbrownfoxjumpsoverthelazydog,andthensomemorewords…\n"
            "（页码来自系统插入的页锚点，引用时可以带上它。）");
  // The anchors jump from 1 to 3, so the expected page must come from the number inside the
  // anchor, not from counting anchors.
  std::string pdf =
      "【第 1 页】开头的话。\n【第 3 页】第三页的正文在这里\u3000出现。【第 4 页】后面";
  EXPECT_NE(VerifyQuote(pdf, "第三页的正文在这里出现", "b.pdf").find("**逐字存在**（第 3 页）"),
            std::string::npos);
  // A full-width comma is a different character.
  EXPECT_TRUE(VerifyQuote("甲乙丙丁,戊己庚辛", "甲乙丙丁，戊己庚辛", "c").starts_with("❌ 未核实"));
}

TEST(QuoteVerify, MissesShowTheMostSimilarPassage) {
  std::string source = "alpha beta gamma delta epsilon";
  // The count of 30 includes the source's four spaces, although the passage shown has none.
  EXPECT_EQ(VerifyQuote(source, "gamma delta epsilox", "s.txt"),
            "❌ 未核实：该引文**不在** s.txt 的正文中（已比对 30 字）。\n"
            "最相近的一处（未分页（源文件没有页锚点），**仅供你改写，不代表原文如此**）："
            "…alphabetagammadeltaepsilon…\n"
            "请逐字抄写原文；若你只是想概括，就去掉引号并说明这是转述。");
  // Longer than the source: nothing similar to show.
  EXPECT_EQ(VerifyQuote("short", "much longer than the source", "s"),
            "❌ 未核实：该引文**不在** s 的正文中（已比对 5 字）。\n"
            "正文里也没有明显相近的片段——请确认路径是否正确，或改为转述（转述不要加引号）。");
  // Equal scores: the earlier window wins.
  auto w = NearestQuoteWindow("abcdXXXXXXXXXXXXXXXXabcd", "abcdZ");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->byte_pos, 0u);
  EXPECT_DOUBLE_EQ(w->score, 0.5);
  EXPECT_FALSE(NearestQuoteWindow("abcdefgh", "wxyz"));
  // A cut source says what was compared.
  EXPECT_TRUE(VerifyQuote(source, "nothing like it at all", "big.txt", true)
                  .starts_with("❌ 未核实：该引文**不在** big.txt 的前 1048576 字节中"
                               "（源文件超过单次读取上限，其余部分未比对）。\n正文里也没有"));
  // Byte 39 lies in "cd", behind the second anchor, which ends at byte 38. That anchor's number
  // does not fit in 32 bits and is passed over, so page 2 still holds; the anchor of page 5 comes
  // too late to matter.
  EXPECT_EQ(PageAtNormalized("【第2页】ab【第99999999999页】cd【第5页】", 39), 2);
}

class QuoteToolTest : public AgentFixture {
 protected:
  void SetUp() override {
    engine_ = LoadPolicy(R"({"version": 1})");
    ASSERT_TRUE(os::MkdirAll(dir_.Join("ws"), 0755));
    rt_ = std::make_unique<Runtime>(
        RuntimeDeps{.policy = engine_.get(), .workspace_root = dir_.Join("ws")});
  }
  std::string Verify(ToolArgs args) {
    auto r = RuntimeTestPeer(*rt_).ExecuteTool(Context(), kToolVerifyQuote, args);
    return r ? *r : "ERR " + r.error().message();
  }
  // The runtime is given a plain pointer to the engine, so the engine is declared first: members
  // are destroyed in reverse order, and the runtime goes before it.
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(QuoteToolTest, ChecksArgumentsThenReadsTheFirstMebibyte) {
  dir_.Write("ws/fox.txt", "The quick brown fox\njumps over the lazy dog.");
  EXPECT_TRUE(Verify({{"path", "fox.txt"}, {"quote", "brown fox jumps"}}).starts_with("✅ 已核实"));
  // 42 is a number, so reading it as a string yields nothing and the call ends like one without a
  // quote.
  EXPECT_EQ(Verify({{"path", "fox.txt"}, {"quote", 42}}),
            "ERR verify_quote: missing required argument \"quote\"");
  EXPECT_TRUE(Verify({{"path", "fox.txt"}, {"quote", "待填 the quote"}})
                  .starts_with("ERR verify_quote: quote 看起来是占位符/模板串（含 \"待填\"）"));
  // The quote is valid here because it is checked before the path; a bad one would hide the path
  // refusal.
  EXPECT_EQ(Verify({{"path", "../x"}, {"quote", "brown fox jumps"}}),
            R"(ERR verify_quote: 路径 "../x" 含上级段 ".."，拒绝（路径穿越防御）)");

  // 2 MiB: the second half is never compared, and the reader's note is not
  // part of the source.
  std::string big(1 << 20, 'a');
  big += std::string(1 << 20, 'b');
  // The sentence has 20 characters and replaces 20, so the file stays at 2 MiB and the sentence
  // starts 100 bytes past the part that is read.
  big.replace((1 << 20) + 100, 20, "second half sentence");
  dir_.Write("ws/big.txt", big);
  const std::string path = policy::CanonicalPath(dir_.Join("ws/big.txt"));
  EXPECT_TRUE(Verify({{"path", "big.txt"}, {"quote", "second half sentence"}})
                  .starts_with("❌ 未核实：该引文**不在** " + path +
                               " 的前 1048576 字节中（源文件超过单次读取上限，其余部分未比对）。"));
  EXPECT_TRUE(Verify({{"path", "big.txt"}, {"quote", "已截断：读取窗口"}}).starts_with("❌"));
}

}  // namespace
}  // namespace talven::agent
