/*
 * Runs records through a Logger and compares the text that comes out. Tests that log pass through
 * an in-memory sink and then parse or search the stored lines, while the time and text-format
 * tests call FormatRecord and never reach a sink. One test swaps the process-wide logger, so it
 * has to put a default one back before it ends.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

namespace talven::logger {
namespace {

// Each Write becomes one entry, so the size of lines counts records. It takes no lock; the tests
// here log from a single thread.
class Capture : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    lines.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> lines;
};

TEST(LoggerTest, JSONRecordHasTimeLevelMsgThenAttributesInOrder) {
  auto sink = std::make_shared<Capture>();
  Logger log(kInfo, sink);
  log.Info("hello", "n", 1, "ok", true, "err", Error::New("boom"), "d",
           std::chrono::milliseconds(2), "tags", std::vector<std::string>{"a", "b"}, "x<y", 1.5);
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  EXPECT_EQ(line.back(), '\n');
  auto rec = json::ParseOrdered(line);
  ASSERT_TRUE(rec.has_value()) << line;
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "n", "ok", "err", "d", "tags",
                                            "x<y"}));
  EXPECT_EQ((*rec)["level"], "INFO");
  EXPECT_EQ((*rec)["err"], "boom");
  EXPECT_EQ((*rec)["d"], 2000000);
  EXPECT_NE(line.find("\"x\\u003cy\":1.5"), std::string::npos);
  EXPECT_TRUE(ParseRFC3339((*rec)["time"].get<std::string>()).has_value());
}

TEST(LoggerTest, UnpairedArgumentsGoUnderBadKey) {
  auto sink = std::make_shared<Capture>();
  Logger log(kInfo, sink);
  log.Info("m", "n", 1, "dangling");
  // 7 cannot be a key, so it is used up alone and "k" still pairs with "v".
  log.Info("m", 7, "k", "v");
  auto first = json::ParseOrdered(sink->lines[0]);
  EXPECT_EQ((*first)["n"], 1);
  EXPECT_EQ((*first)["!BADKEY"], "dangling");
  auto second = json::ParseOrdered(sink->lines[1]);
  EXPECT_EQ((*second)["!BADKEY"], 7);
  EXPECT_EQ((*second)["k"], "v");
}

TEST(LoggerTest, LevelsFilterAndInitReplacesTheProcessLogger) {
  auto sink = std::make_shared<Capture>();
  Init(kInfo, sink);
  Debug("dropped");
  Warn("kept", "k", "v");
  Init(kDebug, sink);
  Debug("now kept");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(sink->lines[1].find("\"level\":\"DEBUG\""), std::string::npos);
  // The null sink lets go of the capture and returns later logging in this process to standard
  // output.
  Init(kInfo, nullptr);
  EXPECT_EQ(ParseLevel("warn"), kWarn);
  EXPECT_EQ(ParseLevel("loud"), kInfo);
}

TEST(LoggerTest, RecordTimeIsTheLocalRFC3339NanoText) {
  // The time text is put together from a per-thread cache of the current
  // second: every fraction, and a second change, must read as the full
  // conversion does.
  Logger log(kInfo, std::make_shared<Capture>());
  // Order matters, since each time meets the cache left by the one before: base + 10ns steps back
  // a second after base + 1s.
  const Time base = FromUnix(1'700'000'000);
  for (Time t :
       {base, base + nanoseconds(5), base + milliseconds(120), base + nanoseconds(999'999'999),
        base + seconds(1), base + nanoseconds(10), FromUnix(-1, 500), base - hours(24 * 200)}) {
    std::string rec = log.FormatRecord(t, kInfo, "m", {});
    EXPECT_NE(rec.find("{\"time\":\"" + FormatRFC3339Nano(t) + "\","), std::string::npos) << rec;
  }
}

TEST(LoggerTest, TextFormatQuotesValuesThatNeedIt) {
  Logger log(kInfo, std::make_shared<Capture>(), Format::kText);
  std::string line = log.FormatRecord(Now(), kWarn, "opened",
                                      {Value{std::string("path")}, Value{std::string("/a b")},
                                       Value{std::string("n")}, Value{int64_t{3}}});
  EXPECT_NE(line.find(" WARN opened path=\"/a b\" n=3\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace talven::logger
