/*
 * Checks that a sealed record survives the trip to text and back, and that damaged or ill-typed
 * lines yield nothing. Records come from Seal with a fixed time, go through MarshalLine or Encode,
 * are altered as text and handed to ParseLine. No file or store is involved.
 */
#include "internal/audit/record.h"

#include <gtest/gtest.h>

#include "pkg/base/text.h"

namespace talven::audit {
namespace {

// Compares the stored hash as well as the fields; it does not recompute the hash, which is why the
// test below calls ComputeHash separately.
bool Same(const Record& a, const Record& b) {
  return a.seq == b.seq && a.ts == b.ts && a.kind == b.kind && a.caller == b.caller &&
         a.target == b.target && a.risk == b.risk && a.reason == b.reason && a.rule == b.rule &&
         a.prev_hash == b.prev_hash && a.hash == b.hash;
}

TEST(RecordTest, LinesReadBackToTheSameRecordWhateverTheirLayout) {
  Event ev{"tool_call", "agent", "a\"b\\c\n\t\b\f\r\x01<>&\u2028 é 😀 a/b", "high", "r", "x"};
  // 120000000 nanoseconds must appear as ".12": trailing zeros of the fraction are dropped.
  Record r = Seal(7, FromUnix(1700000000, 120000000), ev, kGenesisHash);
  EXPECT_EQ(r.ts, "2023-11-14T22:13:20.12Z");
  std::string line = MarshalLine(r);
  EXPECT_NE(line.find(R"(\u0001\u003c\u003e\u0026\u2028)"), std::string::npos);

  auto fast = ParseLine(line);
  ASSERT_TRUE(fast.has_value());
  EXPECT_TRUE(Same(*fast, r));
  EXPECT_EQ(ComputeHash(*fast), r.hash);

  // The same record laid out differently goes through the general reader.
  auto general = json::Parse(line);
  ASSERT_TRUE(general.has_value());
  // The indented text holds line feeds, so it goes straight to ParseLine; ScanFd would split it
  // into pieces.
  std::string spaced = general->dump(1);
  auto slow = ParseLine(spaced);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(Same(*slow, r));

  // Escapes a hand editor may use read the same in both readers.
  std::string escaped = text::ReplaceAll(line, "é", "\\u00e9");
  // U+1F600 lies above U+FFFF, so its JSON escape is the surrogate pair d83d, de00.
  escaped = text::ReplaceAll(escaped, "😀", "\\ud83d\\ude00");
  escaped = text::ReplaceAll(escaped, "a/b", "a\\/b");
  EXPECT_TRUE(Same(*ParseLine(escaped), r));
}

TEST(RecordTest, InvalidLinesAreSkipped) {
  Record r = Seal(1, FromUnix(1), {"k", "c", "t", "low", "r", "x"}, kGenesisHash);
  // Encode adds no line feed, so cutting the last character below removes the closing brace.
  std::string line = Encode(r);
  const std::string bad[] = {
      "",
      "   ",
      "[1,2]",
      "{\"seq\":0,\"hash\":\"h\"}",
      "{\"seq\":3}",
      "{\"seq\":\"3\",\"hash\":\"h\"}",
      "{\"seq\":-1,\"hash\":\"h\"}",
      "{\"seq\":1.5,\"hash\":\"h\"}",
      "{\"seq\":2,\"hash\":7}",
      line.substr(0, line.size() - 1),                 // cut short
      text::ReplaceAll(line, "\"t\"", "\"\xff\""),     // raw bytes that are not UTF-8
      text::ReplaceAll(line, "\"t\"", "\"\\ud800\""),  // a lone surrogate
      text::ReplaceAll(line, "\"t\"", "\"a\tb\""),     // a raw control character
  };
  for (const std::string& l : bad) EXPECT_FALSE(ParseLine(l).has_value()) << l;
  EXPECT_TRUE(ParseLine("  " + line + "\r").has_value());
  // Keys in other letter case count, the unknown array is ignored, and the absent fields do not
  // make the line invalid.
  auto upper = ParseLine(R"({"SEQ":4,"Hash":"h","extra":[1]})");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->seq, 4u);
  EXPECT_EQ(upper->hash, "h");
}

}  // namespace
}  // namespace talven::audit
