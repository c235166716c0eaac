/*
 * Checks the raw scanner, the member and element walks and the compact writer against literal
 * text. The scan cases run through a table in which an empty expected string stands for an error.
 * The walks collect what their callback receives, so order, decoded keys and raw bytes are
 * compared together.
 */
#include "pkg/base/json_raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talven::json {
namespace {

TEST(JsonRawTest, ScanValueGivesTheExactBytes) {
  struct Case {
    std::string text;
    std::string want;  // empty: an error
  } cases[] = {
      {R"(  {"a": [1, "]}"], "b\"}": {}} , 2)", R"({"a": [1, "]}"], "b\"}": {}})"},
      {R"("x\\" tail)", R"("x\\")"},
      {"-1.5e+3,", "-1.5e+3"},
      {"true]", "true"},
      {"null", "null"},
      {R"(  [1, {"x": "y"}])", R"([1, {"x": "y"}])"},
      {R"({"open": [1)", ""},
      {R"("unterminated)", ""},
      {"   ", ""},
      {",", ""},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    auto got = ScanValue(c.text, &pos);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
    // The position must end just past the value: for "-1.5e+3," it is 7, and stepping back 7 bytes
    // gives the value again.
    EXPECT_EQ(c.text.substr(pos - got->size(), got->size()), c.want);
  }
}

TEST(JsonRawTest, MembersAndElementsKeepRawValues) {
  std::vector<std::string> seen;
  // The key's escape is decoded to A, while the blank inside {"x": 1} stays because values are
  // handed over raw.
  auto st = ForEachMember(R"( { "k\u0041" : {"x": 1} , "n":2,"s":"a b" } )",
                          [&](const std::string& key, std::string_view raw) -> Status {
                            seen.push_back(key + "=" + std::string(raw));
                            return OK();
                          });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(seen, ::testing::ElementsAre(R"(kA={"x": 1})", "n=2", R"(s="a b")"));

  seen.clear();
  ASSERT_TRUE(ForEachElement(R"([ 1 , [2, 3], "x" ])", [&](std::string_view raw) -> Status {
                seen.emplace_back(raw);
                return OK();
              }).has_value());
  EXPECT_THAT(seen, ::testing::ElementsAre("1", "[2, 3]", R"("x")"));
  // The callback fails if it is called, so success proves that an empty array makes no call.
  EXPECT_TRUE(
      ForEachElement("[]", [&](std::string_view) -> Status { return Fail("called"); }).has_value());

  // In order: a missing colon, a missing comma, an array where an object is wanted, and a key that
  // is not a string.
  for (const char* bad : {R"({"a" 1})", R"({"a":1 "b":2})", "[1", R"({1: 2})"}) {
    EXPECT_FALSE(
        ForEachMember(bad, [](const std::string&, std::string_view) { return OK(); }).has_value())
        << bad;
  }
  // The callback's error ends the walk.
  auto stop = ForEachElement("[1, 2]", [](std::string_view) -> Status { return Fail("stop"); });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(), "stop");
}

TEST(JsonRawTest, CompactRemovesSpaceOutsideStringsOnly) {
  // The escaped quote must not end the string, or the blank after it would be dropped. The last
  // three bytes are U+2028 in UTF-8.
  std::string raw = "{ \"a b\" :\n [1, \"x\\\" <&> \xE2\x80\xA8\" ]\t}";
  EXPECT_EQ(Compact(raw, false), "{\"a b\":[1,\"x\\\" <&> \xE2\x80\xA8\"]}");
  EXPECT_EQ(Compact(raw), R"({"a b":[1,"x\" \u003c\u0026\u003e \u2028"]})");
  EXPECT_EQ(Compact(" 1 "), "1");
}

}  // namespace
}  // namespace talven::json
