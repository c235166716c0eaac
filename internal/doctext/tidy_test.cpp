/*
 * Checks the tidying rules with one table of inputs and expected texts, used both for whole
 * strings and for strings fed to the streaming sink in small pieces. Further tests give the sink a
 * small limit or long trailing white space, to tell what is kept from what is counted. The last
 * one pins where an over-long text is cut, the note after it and the smallest limit that applies.
 */
#include "internal/doctext/tidy.h"

#include <gtest/gtest.h>

#include "internal/doctext/doctext.h"

namespace talven::doctext {
namespace {

struct TidyCase {
  const char* name;
  std::string in;
  std::string want;
};

const std::vector<TidyCase>& TidyCases() {
  static const std::vector<TidyCase> kCases = {
      {"crlf and trailing blanks", "a \t\r\nb\r\n", "a\nb"},
      {"lone cr stays inside a line", "a\r b\n", "a\r b"},
      {"blank runs keep their first line", "a\n\n \n\t\nb", "a\n\nb"},
      {"ideographic space counts as blank line but is kept", "a\n\u3000\n\nb", "a\n\u3000\nb"},
      {"leading and trailing white space of the whole", "\n\n  x y  \n\n", "x y"},
      {"inner blanks stay", "a  b\tc", "a  b\tc"},
      {"only white space", " \n\t\r\n", ""},
      {"invalid bytes pass through", "\xff a \xfe\n", "\xff a \xfe"},
      {"chinese text", "第一行  \n\n\n第二行", "第一行\n\n第二行"},
  };
  return kCases;
}

TEST(TidyLinesTest, Cases) {
  for (const auto& c : TidyCases()) EXPECT_EQ(TidyLines(c.in), c.want) << c.name;
}

// The streaming form must not depend on how the text is split, UTF-8
// sequences and CR LF pairs included.
TEST(TidySinkTest, AnySplitGivesTheSameText) {
  for (const auto& c : TidyCases()) {
    // Steps of 1 and 2 bytes cut through the three-byte characters of the table, and a step of 1
    // also parts each CR from its LF.
    for (size_t step = 1; step <= 3; ++step) {
      TidySink sink(1 << 20);
      for (size_t i = 0; i < c.in.size(); i += step)
        sink.Add(std::string_view(c.in).substr(i, step));
      sink.Finish();
      EXPECT_EQ(sink.kept(), c.want) << c.name << " step " << step;
      EXPECT_EQ(sink.committed(), c.want.size()) << c.name;
    }
  }
}

TEST(TidySinkTest, KeepsAPrefixButCountsEverything) {
  std::string in = "  hello \n\n\n" + std::string(100, ' ') + "world\n";
  TidySink sink(8);
  sink.Add(in);
  sink.Finish();
  EXPECT_EQ(sink.kept(), "hello\n\n ");  // the leading blanks of a line stay
  // 5 + 2 + 100 + 5 makes 112 bytes counted, while the 8 kept are the word, two line feeds and one
  // blank.
  EXPECT_EQ(sink.committed(), std::string("hello\n\n").size() + 100 + 5);
}

TEST(TidySinkTest, TrailingWhiteSpaceIsNeverCommitted) {
  TidySink sink(100);
  sink.Add("abc");
  sink.Add(std::string(1000, ' '));
  sink.Add("\n\n\n");
  EXPECT_EQ(sink.committed(), 3u);
  sink.Finish();
  EXPECT_EQ(sink.kept(), "abc");
}

TEST(ClampTextTest, CutsAtCharacterBoundaryAndAddsNote) {
  std::string three(10000 / 3 * 3, '\0');
  for (size_t i = 0; i < three.size(); i += 3) three.replace(i, 3, "中");
  std::string out = ClampText(three, 8192);
  ASSERT_TRUE(out.ends_with(kTruncationNote));
  // The text has 9999 bytes, and 8192 bytes hold 2730 whole characters of 3 bytes, so the cut
  // falls at 8190.
  EXPECT_EQ(out.size() - kTruncationNote.size(), 8190u);

  EXPECT_EQ(ClampText("short", 100), "short");
  std::string exact(8192, 'x');
  EXPECT_EQ(ClampText(exact, 0), exact);  // the floor applies to small limits
  // 8193 bytes are cut although 8192 passed above, which fixes the floor at exactly 8192.
  EXPECT_TRUE(ClampText(exact + "y", -5).ends_with(kTruncationNote));
}

}  // namespace
}  // namespace talven::doctext
