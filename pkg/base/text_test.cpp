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

// Every byte cut goes through these: a character is never split, a stray
// byte of broken text is never taken for part of one, and a cut that takes
// nothing away leaves the text and its lack of a mark alone.
TEST(TextTest, ByteCutsStopAtACharacterBoundary) {
  struct Case {
    std::string_view s;
    size_t n;
    std::string_view clipped;
    std::string cut;  // with "…"
  } cases[] = {
      {"abc", 3, "abc", "abc"},  // exact length: nothing cut, no mark
      {"abcd", 3, "abc", "abc…"},
      {"abc", 0, "", "…"},
      {"", 0, "", ""},
      {"你好", 3, "你", "你…"},  // the cut falls between two characters
      {"你好", 4, "你", "你…"},  // one byte into the second
      {"你好", 5, "你", "你…"},  // its last byte missing
      {"你好", 2, "", "…"},      // inside the first: nothing is left
      {"a😀", 4, "a", "a…"},
      {"a😀", 5, "a😀", "a😀"},
      {"a\xff\xfe", 2, "a\xff", "a\xff…"},  // bytes that lead nothing cut anywhere
      {"ab\xe4\xbd", 3, "ab", "ab…"},       // an unfinished character
      {"a\x80\x80\x80\x80"
       "b",
       4, "", "…"},  // a run of stray bytes goes with what leads it
      {"\x80\x80", 1, "", "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Quote(c.s) << " at " << c.n);
    EXPECT_EQ(ClipBytes(c.s, c.n), c.clipped);
    EXPECT_EQ(CutBytes(c.s, c.n), c.cut);
  }
  EXPECT_EQ(CutBytes("abcd", 2, "[cut]"), "ab[cut]");
}

TEST(TextTest, BoundariesStepOverContinuationBytes) {
  struct Case {
    std::string_view s;
    size_t i;
    size_t floor;
    size_t ceil;
  } cases[] = {
      {"a你b", 0, 0, 0},     {"a你b", 1, 1, 1},     {"a你b", 2, 1, 4}, {"a你b", 3, 1, 4},
      {"a你b", 4, 4, 4},     {"a你b", 5, 5, 5},     {"a你b", 9, 5, 5}, {"", 0, 0, 0},
      {"\x80\x80", 1, 0, 2}, {"\xff\x80", 1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Quote(c.s) << " at " << c.i);
    EXPECT_EQ(FloorBoundary(c.s, c.i), c.floor);
    EXPECT_EQ(CeilBoundary(c.s, c.i), c.ceil);
  }
}

TEST(TextTest, TheLastCharacterAndAnUnfinishedOne) {
  struct Last {
    std::string_view s;
    char32_t r;
    size_t size;
  } lasts[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {"a你", U'你', 3},
      {"😀", U'😀', 4},
      {"a\xe4\xbd", kReplacementChar, 1},             // unfinished
      {"a\x80", kReplacementChar, 1},                 // stray
      {"\x80\x80\x80\x80", kReplacementChar, 1},      // more than a character holds
      {"\xf0\x9f\x98\x80\x80", kReplacementChar, 1},  // a whole one, then a stray byte
      {"\xff", kReplacementChar, 1},
  };
  for (const Last& c : lasts) {
    SCOPED_TRACE(Quote(c.s));
    size_t size = 99;
    EXPECT_EQ(DecodeLastRune(c.s, &size), c.r);
    EXPECT_EQ(size, c.size);
  }
  struct Tail {
    std::string_view s;
    size_t tail;
  } tails[] = {
      {"", 0},
      {"abc", 0},
      {"a你", 0},
      {"a\xe4", 1},
      {"a\xe4\xbd", 2},
      {"\xf0\x9f\x98", 3},
      {"\xf0\x9f\x98\x80", 0},
      {"a\xc3", 1},
      {"\x80\x80\x80", 0},   // no lead byte: nothing to wait for
      {"a\x80\x80\x80", 0},  // no character has more
      {"\xff", 0},           // never a lead byte
      {"\xc0", 0},           // only an overlong form would follow
      {"\xf8\x80\x80", 0},
  };
  for (const Tail& c : tails) {
    SCOPED_TRACE(Quote(c.s));
    EXPECT_EQ(UnfinishedTail(c.s), c.tail);
  }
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
  EXPECT_EQ(TrimSpace("a\x80 "), "a\x80");  // a stray byte is no space
  EXPECT_EQ(TrimSpace(" \xe3\x80"), "\xe3\x80");
  EXPECT_EQ(Trim("\x80"
                 "a\x80",
                 "\uFFFD"),
            "a");  // broken bytes count as U+FFFD at either end
  EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(TrimBlanks("\r a\t\r"), "\r a\t\r");  // blanks only
  EXPECT_EQ(TrimBlanks("\u00a0a\n"), "\u00a0a\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(TextTest, EstimateTokensCountsAsciiAndOthersApart) {
  EXPECT_EQ(EstimateTokens("abcdefgh"), 2);
  EXPECT_EQ(EstimateTokens("你好世界"), 3);
  EXPECT_EQ(EstimateTokens("abc你"), 0);
}

}  // namespace
}  // namespace talven::text
