#include "pkg/base/text.h"

#include <gtest/gtest.h>

namespace talven::text {
namespace {

TEST(TextTest, CutsByCharactersAndBytesAtBoundaries) {
  EXPECT_EQ(CutRunes("你好世界", 2), "你好…");
  EXPECT_EQ(CutRunes("abc", 3), "abc");
  EXPECT_EQ(CutRunes("abcd", 3, "..."), "abc...");
  EXPECT_EQ(ClipBytes("你好", 4), "你");  // 3-byte characters: never split one
  EXPECT_EQ(ClipBytes("abc", 5), "abc");
  EXPECT_EQ(RuneCount("a你\xff"), 3u);
}

TEST(TextTest, QuoteMatchesGoPercentQ) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote("中\x01\xff"), "\"中\\x01\\xff\"");
  EXPECT_EQ(Quote("\u00a0"), R"("\u00a0")");
}

TEST(TextTest, TrimSplitAndFields) {
  EXPECT_EQ(TrimSpace("\u3000 hi\t\n"), "hi");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(Fields("  a b\t\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (std::vector<std::string>{"a", "b=c"}));
  EXPECT_EQ(ToLower("ÄBC"), "äbc");
  EXPECT_TRUE(EqualFold("HeLLo", "hello"));
  EXPECT_EQ(Trim("…a…", "…"), "a");
  EXPECT_EQ(Trim("“你”", "…"), "“你”");  // shares the lead byte E2 with "…"
  EXPECT_EQ(Trim("xxaxx", "x"), "a");
}

TEST(TextTest, EstimateTokensCountsAsciiAndOthersApart) {
  EXPECT_EQ(EstimateTokens("abcdefgh"), 2);
  EXPECT_EQ(EstimateTokens("你好世界"), 3);
  EXPECT_EQ(EstimateTokens("abc你"), 0);
}

}  // namespace
}  // namespace talven::text
