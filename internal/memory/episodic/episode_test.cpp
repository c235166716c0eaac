/*
 * Pins the JSON form of an episode from both sides: what MarshalEpisode writes and what
 * ParseEpisode accepts. The expected lines are compared byte for byte or by exact fragments, so a
 * change in key order, escaping or number formatting fails here. Tool-call params get the closest
 * look, because they travel as raw JSON text and are compacted on encoding through rules that
 * CompactJSON is also tested for directly. Each test builds its own values and shares no state
 * with the others.
 */
#include "internal/memory/episodic/episode.h"

#include <gtest/gtest.h>

namespace talven::memory {
namespace {

TEST(EpisodeJSONTest, MinimalEpisodeLeavesOutEmptyOptionalKeys) {
  Episode ep;
  ep.id = "ep-1";
  ep.task_desc = "check <disk> & logs";
  ep.status = "success";
  ep.duration = milliseconds(1500);
  ep.timestamp = FromUnix(1'700'000'000, 120'000'000);
  auto line = MarshalEpisode(ep);
  ASSERT_TRUE(line) << line.error().message();
  // An unset tool_chain or tags is still written, as null, while strategy_id, the recall counts
  // and the flags vanish when empty. Durations are whole nanoseconds: 1500 ms becomes 1500000000.
  std::string want =
      std::string(R"({"id":"ep-1","task_desc":"check \u003cdisk\u003e \u0026 logs",)") +
      R"("status":"success","tool_chain":null,"duration":1500000000,"tags":null,)" +
      R"("timestamp":")" + FormatRFC3339Nano(ep.timestamp) + R"("})";
  EXPECT_EQ(*line, want);
  // The direct encoder and the generic JSON value must agree to the byte.
  EXPECT_EQ(json::Marshal(ep.ToJSON()), want);
}

TEST(EpisodeJSONTest, FullEpisodeRoundTripsWithParamsVerbatim) {
  Episode ep;
  ep.id = "ep-2";
  ep.task_desc = "写入文件";
  ep.strategy_id = "s1";
  ep.status = "partial";
  // The first params mix spaces, a newline and the numbers 1.50 and 1e3, which would change if
  // they were parsed and printed again. The second are empty, which is stored as null and read
  // back as empty.
  ep.tool_chain = std::vector<ToolCallRecord>{
      {"file_write", "{ \"path\" : \"a<b>.txt\",\n \"n\": 1.50, \"big\": 1e3 }", "ok", seconds(2)},
      {"noop", "", "", Duration(0)},
  };
  ep.tags = std::vector<std::string>{"io", ""};
  ep.timestamp = FromUnix(1'700'000'000);
  ep.recall_count = 2;
  ep.unique_queries = 1;
  ep.promoted = true;
  ep.archived = true;
  auto line = MarshalEpisode(ep);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("strategy_id":"s1")"), std::string::npos);
  EXPECT_NE(line->find(R"("params":{"path":"a\u003cb\u003e.txt","n":1.50,"big":1e3})"),
            std::string::npos);
  EXPECT_NE(line->find(R"("params":null)"), std::string::npos);
  EXPECT_NE(line->find(R"("recall_count":2,"unique_queries":1,"promoted":true,"archived":true})"),
            std::string::npos);

  auto back = ParseEpisode(*line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->strategy_id, "s1");
  ASSERT_TRUE(back->tool_chain);
  ASSERT_EQ(back->tool_chain->size(), 2u);
  // Decoding keeps the stored escapes, so this compares with the compacted text, not with ep's
  // original params.
  EXPECT_EQ((*back->tool_chain)[0].params, R"({"path":"a\u003cb\u003e.txt","n":1.50,"big":1e3})");
  EXPECT_EQ((*back->tool_chain)[0].duration, seconds(2));
  EXPECT_EQ((*back->tool_chain)[1].params, "");
  EXPECT_EQ(back->tags, ep.tags);
  EXPECT_EQ(back->timestamp, ep.timestamp);
  EXPECT_TRUE(back->promoted && back->archived);
  // Encoding what was decoded must give the same line, so escapes already present are not escaped
  // a second time.
  auto again = MarshalEpisode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *line);
}

TEST(EpisodeJSONTest, InvalidParamsCannotBeEncoded) {
  Episode ep;
  ep.id = "x";
  ep.tool_chain = std::vector<ToolCallRecord>{{"t", "{not json", "", Duration(0)}};
  auto line = MarshalEpisode(ep);
  ASSERT_FALSE(line);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(line.error().message().rfind("jsonl: marshal: ", 0), 0u) << line.error().message();
}

TEST(EpisodeJSONTest, DecodingIsStrictOnTypesAndLenientOnKeys) {
  auto ok = ParseEpisode(
      R"({"id":"a","extra":{"x":[1,2]},"status":null,"tool_chain":[null,{"tool":"t","params":[1, 2]}],)"
      R"("tags":["x",null]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->id, "a");
  EXPECT_EQ(ok->status, "");
  EXPECT_TRUE(IsZero(ok->timestamp));
  ASSERT_EQ(ok->tool_chain->size(), 2u);
  // The space survives: params are compacted when encoded, not when decoded. The null before this
  // record still takes a place in the chain, hence index 1.
  EXPECT_EQ((*ok->tool_chain)[1].params, "[1, 2]");
  EXPECT_EQ(ok->tags, (std::vector<std::string>{"x", ""}));

  // Field errors inside a tool call name the dotted path, as in tool_chain.tool. The unfinished
  // object is 9 characters long, so its error points at column 10, just past the end.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"id":"a","duration":1.5})",
       "json: cannot unmarshal number into field duration of type Duration"},
      {R"({"id":"a","duration":"1s"})",
       "json: cannot unmarshal string into field duration of type Duration"},
      {R"({"id":"a","timestamp":"yesterday"})", R"(parsing time "yesterday": not RFC 3339)"},
      {R"({"id":"a","tags":[1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"id":"a","tool_chain":[1]})",
       "json: cannot unmarshal number into field tool_chain of type ToolCallRecord"},
      {R"({"id":"a","tool_chain":[{"tool":1}]})",
       "json: cannot unmarshal number into field tool_chain.tool of type string"},
      {R"({"id":"a","promoted":"yes"})",
       "json: cannot unmarshal string into field promoted of type bool"},
      {R"(["a"])", "json: cannot unmarshal array into an episode"},
      {R"( ["a"])", "json: cannot unmarshal array into an episode"},
      {R"({"id":"a")",
       "json: parse error at line 1, column 10: syntax error while parsing object - unexpected end "
       "of input; expected '}'"},
  };
  for (const auto& [line, error] : bad) {
    auto ep = ParseEpisode(line);
    ASSERT_FALSE(ep) << line;
    EXPECT_EQ(ep.error().message(), error) << line;
  }
}

// Tool-call params are stored compact, with the characters Marshal escapes
// escaped and every other byte as written: stored episode lines hold these
// exact bytes.
TEST(EpisodeJSONTest, CompactJSONKeepsTheStoredForm) {
  // U+2028 and U+2029 are escaped, but their neighbour U+2027 is left alone. In the fourth case an
  // escaped quote must not end the string, while the quote after an escaped backslash must; spaces
  // inside strings stay.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {" {\t\"a b\" :\r\n [ 1 , 2.50 , true, null ] } ", R"({"a b":[1,2.50,true,null]})"},
      {R"("<tag> & more")", R"("\u003ctag\u003e \u0026 more")"},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7|\xC3\xA9\"",
       "\"\\u2028|\\u2029|\xE2\x80\xA7|\xC3\xA9\""},
      {R"(["say \"<hi>\"", "c:\\" , " <\u003e\n"])",
       R"(["say \"\u003chi\u003e\"","c:\\"," \u003c\u003e\n"])"},
      {"\"x\xFF\"", "\"x\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = CompactJSON(c.raw);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A second value after a complete one is refused.
  EXPECT_FALSE(CompactJSON("[1] [2]"));
}

TEST(EpisodeJSONTest, InvalidUTF8IsReplacedNotRefused) {
  auto ep = ParseEpisode("{\"id\":\"a\",\"task_desc\":\"x\xff\"}");
  ASSERT_TRUE(ep);
  // The lone 0xFF byte becomes U+FFFD, three bytes in UTF-8, and the rest of the record is kept.
  EXPECT_EQ(ep->task_desc, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace talven::memory
