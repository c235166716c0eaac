/*
 * Checks the stored JSON form of an episode through MarshalEpisode, ParseEpisode and ToJSON,
 * comparing exact bytes where the written form matters. The first two tests go from a struct to a
 * line, and the second feeds that line back to show that decoding and encoding again change
 * nothing. The other tests cover input that must be refused and input that is accepted with a
 * default or a repair. Each test builds its own values, so they can run in any order.
 */
#include "internal/memory/episode.h"

#include <gtest/gtest.h>

namespace talven::memory {
namespace {

TEST(EpisodeJSONTest, MinimalEpisodeLeavesOutEmptyOptionalKeys) {
  Episode ep;
  ep.ID = "ep-1";
  ep.TaskDesc = "check <disk> & logs";
  ep.Status = "success";
  // Durations are written as whole nanoseconds, so 1500 ms is 1500000000 in the expected text.
  ep.Duration = milliseconds(1500);
  ep.Timestamp = FromUnix(1'700'000'000, 120'000'000);
  auto line = MarshalEpisode(ep);
  ASSERT_TRUE(line) << line.error().message();
  std::string want =
      std::string(R"({"id":"ep-1","task_desc":"check \u003cdisk\u003e \u0026 logs",)") +
      R"("status":"success","tool_chain":null,"duration":1500000000,"tags":null,)" +
      R"("timestamp":")" + FormatRFC3339Nano(ep.Timestamp) + R"("})";
  EXPECT_EQ(*line, want);
  // ToJSON must give the same bytes, so key order and escaping have to agree between the two
  // writers.
  EXPECT_EQ(json::Marshal(ep.ToJSON()), want);
}

TEST(EpisodeJSONTest, FullEpisodeRoundTripsWithParamsVerbatim) {
  Episode ep;
  ep.ID = "ep-2";
  ep.TaskDesc = "写入文件";
  ep.StrategyID = "s1";
  ep.Status = "partial";
  // Compacting may drop the spaces and the newline but must keep the spellings 1.50 and 1e3, which
  // a pass through doubles would lose.
  ep.ToolChain = std::vector<ToolCallRecord>{
      {"file_write", "{ \"path\" : \"a<b>.txt\",\n \"n\": 1.50, \"big\": 1e3 }", "ok", seconds(2)},
      {"noop", "", "", Duration(0)},
  };
  ep.Tags = std::vector<std::string>{"io", ""};
  ep.Timestamp = FromUnix(1'700'000'000);
  ep.RecallCount = 2;
  ep.UniqueQueries = 1;
  ep.Promoted = true;
  ep.Archived = true;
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
  EXPECT_EQ(back->StrategyID, "s1");
  ASSERT_TRUE(back->ToolChain);
  ASSERT_EQ(back->ToolChain->size(), 2u);
  // Params come back in the compacted and escaped spelling of the line, not in the one assigned
  // above.
  EXPECT_EQ((*back->ToolChain)[0].Params, R"({"path":"a\u003cb\u003e.txt","n":1.50,"big":1e3})");
  EXPECT_EQ((*back->ToolChain)[0].Duration, seconds(2));
  EXPECT_EQ((*back->ToolChain)[1].Params, "");
  EXPECT_EQ(back->Tags, ep.Tags);
  EXPECT_EQ(back->Timestamp, ep.Timestamp);
  EXPECT_TRUE(back->Promoted && back->Archived);
  auto again = MarshalEpisode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *line);
}

TEST(EpisodeJSONTest, InvalidParamsCannotBeEncoded) {
  Episode ep;
  ep.ID = "x";
  ep.ToolChain = std::vector<ToolCallRecord>{{"t", "{not json", "", Duration(0)}};
  auto line = MarshalEpisode(ep);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message().rfind("jsonl: marshal: ", 0), 0u) << line.error().message();
}

TEST(EpisodeJSONTest, DecodingIsStrictOnTypesAndLenientOnKeys) {
  // A null scalar keeps its default and a null element still takes a place in its list. The space
  // in [1, 2] stays because decoding does not compact.
  auto ok = ParseEpisode(
      R"({"id":"a","extra":{"x":[1,2]},"status":null,"tool_chain":[null,{"tool":"t","params":[1, 2]}],)"
      R"("tags":["x",null]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ID, "a");
  EXPECT_EQ(ok->Status, "");
  EXPECT_TRUE(IsZero(ok->Timestamp));
  ASSERT_EQ(ok->ToolChain->size(), 2u);
  EXPECT_EQ((*ok->ToolChain)[1].Params, "[1, 2]");
  EXPECT_EQ(ok->Tags, (std::vector<std::string>{"x", ""}));

  const char* bad[] = {
      R"({"id":5})",
      R"({"id":"a","duration":1.5})",
      R"({"id":"a","duration":"1s"})",
      R"({"id":"a","timestamp":"yesterday"})",
      R"({"id":"a","tags":[1]})",
      R"({"id":"a","tool_chain":[1]})",
      R"({"id":"a","promoted":"yes"})",
      R"(["a"])",
      R"({"id":"a")",
  };
  for (const char* line : bad) EXPECT_FALSE(ParseEpisode(line)) << line;
}

TEST(EpisodeJSONTest, InvalidUTF8IsReplacedNotRefused) {
  // The lone byte FF is not valid UTF-8 and comes back as U+FFFD, encoded EF BF BD.
  auto ep = ParseEpisode("{\"id\":\"a\",\"task_desc\":\"x\xff\"}");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->TaskDesc, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace talven::memory
