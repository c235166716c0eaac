#include "internal/stats/stats.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/os_faults.h"

namespace talven::stats {
namespace {

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    sink_ = std::make_shared<testutil::LogCapture>();
    opts_.clock = [this] { return now_; };
    opts_.log = std::make_shared<logger::Logger>(logger::kInfo, sink_);
  }
  std::unique_ptr<Ledger> OpenLedger() {
    auto l = Ledger::Open(dir_.path(), opts_);
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }
  testutil::TempDir dir_;
  Time now_ = LocalDate(2026, 5, 10, 12);
  LedgerOptions opts_;
  std::shared_ptr<testutil::LogCapture> sink_;
};

TEST_F(StatsTest, RunsCountOnTheDayAndHourOfTheirStartPerModel) {
  auto l = OpenLedger();
  l->RecordRun(
      {LocalDate(2026, 5, 9, 23, 59), std::chrono::minutes(2), 10, 5, 15, 2, "gpt", false});
  l->RecordRun({LocalDate(2026, 5, 10, 1), std::chrono::milliseconds(1500), 1, 1, 2, 1, "", true});
  l->RecordRun({LocalDate(2026, 5, 10, 1), Duration(0), 0, 0, 0, 1, "gpt", false});
  auto snap = l->Read(2);
  ASSERT_EQ(snap.days.size(), 2u);
  const DayUsage& may9 = snap.days[0];
  EXPECT_EQ(may9.day, "2026-05-09");
  EXPECT_EQ(may9.total, 15);
  EXPECT_EQ(may9.duration_ms, 120000);
  EXPECT_EQ(may9.hours[23], 15);
  EXPECT_EQ(may9.models.at("gpt").tokens, 15);
  EXPECT_EQ(may9.hour_models.at("gpt")[23], 15);
  const DayUsage& may10 = snap.today;
  EXPECT_EQ(may10.runs, 2);
  EXPECT_EQ(may10.failed, 1);
  EXPECT_EQ(may10.duration_ms, 1500);
  EXPECT_EQ(may10.hours[1], 2);  // the zero-token run touches no hour
  EXPECT_EQ(may10.models.at("gpt").runs, 1);
  EXPECT_EQ(may10.models.at("gpt").tokens, 0);
  EXPECT_EQ(may10.hour_models.count("gpt"), 0u);
  EXPECT_EQ(snap.yesterday.day, "2026-05-09");

  // The file holds the same tallies and reopens to them.
  auto again = OpenLedger();
  EXPECT_EQ(again->Read(2).days[0].total, 15);
  EXPECT_EQ(os::Stat(l->path())->perm(), 0600u);  // the owner's alone
}

TEST_F(StatsTest, KeepsTheNinetyNewestDaysWithTallies) {
  auto l = OpenLedger();
  for (int i = 0; i < 91; ++i)
    l->RecordRun({LocalDate(2026, 1, 1 + i, 12), {}, 0, 0, 1, 1, "", false});
  auto doc = json::Parse(*os::ReadFile(l->path()));
  auto& days = (*doc)["days"];
  ASSERT_EQ(days.size(), 90u);
  EXPECT_EQ(days[0]["day"], "2026-01-02");
  // A run older than every kept day is lost at once.
  l->RecordRun({LocalDate(2025, 12, 1, 12), {}, 0, 0, 1, 1, "", false});
  doc = json::Parse(*os::ReadFile(l->path()));
  EXPECT_EQ((*doc)["days"][0]["day"], "2026-01-02");
}

TEST_F(StatsTest, AReadsWindowIsClampedAndFilledWithEmptyDays) {
  auto l = OpenLedger();
  struct Case {
    int asked;
    size_t want;
  } cases[] = {{0, 7}, {-3, 7}, {500, 90}, {1, 1}};
  for (const auto& c : cases) {
    auto snap = l->Read(c.asked);
    ASSERT_EQ(snap.days.size(), c.want) << c.asked;
    EXPECT_EQ(snap.days.back().day, "2026-05-10");
    EXPECT_EQ(snap.days.front().runs, 0);
  }
}

// A read makes no day and trims none: with 90 days kept and none today, a
// read followed by a run of a kept day leaves the oldest day in the file
// and no empty today there.
TEST_F(StatsTest, AReadChangesNothing) {
  json::Object list = json::Object::array();
  for (int i = 0; i < kMaxKeepDays; ++i) {
    DayUsage d;
    d.day = DayKey(LocalDate(2026, 1, 1 + i, 12));
    d.runs = 1;
    list.push_back(d.ToJSON());
  }
  dir_.Write("stats/usage.json", json::Marshal(json::Object{{"days", list}}));
  auto l = OpenLedger();
  auto snap = l->Read(7);
  EXPECT_EQ(snap.today.day, "2026-05-10");
  EXPECT_EQ(snap.today.runs, 0);
  ASSERT_EQ(snap.days.size(), 7u);
  EXPECT_EQ(snap.days.back().day, "2026-05-10");
  // A run that started on the last kept day and ended today.
  l->RecordRun({LocalDate(2026, 3, 31, 23, 50), {}, 0, 0, 1, 1, "", false});
  auto doc = json::Parse(dir_.Read("stats/usage.json"));
  ASSERT_TRUE(doc.has_value());
  const json::Map& days = (*doc)["days"];
  ASSERT_EQ(days.size(), static_cast<size_t>(kMaxKeepDays));
  EXPECT_EQ(days.front()["day"], "2026-01-01");
  EXPECT_EQ(days.back()["day"], "2026-03-31");
  EXPECT_EQ(days.back()["runs"], 2);
}

TEST_F(StatsTest, BudgetWarnsOncePerDay) {
  auto l = OpenLedger();
  l->SetDailyBudget(1000);
  l->RecordRun({{}, {}, 0, 0, 999, 1, "", false});
  EXPECT_FALSE(l->Read(1).budget.exceeded);
  l->RecordRun({{}, {}, 0, 0, 1, 1, "", false});
  l->RecordRun({{}, {}, 0, 0, 5, 1, "", false});
  int warnings = 0;
  for (const auto& line : sink_->Lines()) {
    if (line.find("daily token budget exceeded") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("\"used\":1000,\"limit\":1000"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1);
  auto budget = l->Read(1).budget;
  EXPECT_TRUE(budget.exceeded);
  EXPECT_EQ(budget.used, 1005);
  l->SetDailyBudget(-5);
  EXPECT_EQ(l->Read(1).budget.limit, 0);
}

TEST_F(StatsTest, OldModelCountsReadAsRunsAndAreWrittenBackAsObjects) {
  dir_.Write("stats/usage.json",
             R"({"days":[{"day":"2026-05-10","runs":3,"models":{"old":3},"hours":[]}]})");
  auto l = OpenLedger();
  EXPECT_EQ(l->Read(1).today.models.at("old").runs, 3);
  l->RecordRun({{}, {}, 0, 0, 0, 0, "", false});
  EXPECT_NE(dir_.Read("stats/usage.json").find(R"("models":{"old":{"runs":3}})"),
            std::string::npos);
}

TEST_F(StatsTest, DamagedFileIsSetAsideAndTheLedgerStartsEmpty) {
  dir_.Write("stats/usage.json", "{not json");
  auto l = OpenLedger();
  EXPECT_EQ(dir_.Read("stats/usage.json.broken"), "{not json");
  EXPECT_EQ(l->Read(1).today.runs, 0);
  l->RecordRun({{}, {}, 0, 0, 1, 1, "", false});
  EXPECT_TRUE(json::Parse(dir_.Read("stats/usage.json")).has_value());
}

// A file that is JSON of the wrong shape is set aside too, and the warning
// says which part is wrong: the whole file, or its list of days.
TEST_F(StatsTest, AMistypedFileIsSetAsideNamingWhatIsWrong) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into a usage ledger"},
      {"\"days\"", "json: cannot unmarshal string into a usage ledger"},
      {R"({"days":5})", "json: cannot unmarshal number into field days of type []DayUsage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir_.Write("stats/usage.json", c.text);
    auto l = OpenLedger();
    EXPECT_EQ(dir_.Read("stats/usage.json.broken"), c.text);
    EXPECT_EQ(l->Read(1).today.runs, 0);
    std::vector<json::Map> warned = sink_->With("[STATS] usage ledger damaged, set aside");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.back()["error"], c.error);
  }
}

TEST_F(StatsTest, FailedSavesKeepTalliesAndAreLoggedOncePerStreak) {
  auto l = OpenLedger();
  ASSERT_TRUE(os::MkdirAll(dir_.Join("stats/usage.json/x"), 0755));  // the file cannot be replaced
  l->RecordRun({{}, {}, 0, 0, 1, 1, "", false});
  l->RecordRun({{}, {}, 0, 0, 1, 1, "", false});
  int failures = 0;
  for (const auto& line : sink_->Lines()) failures += line.find("save failed") != std::string::npos;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(l->Read(1).today.runs, 2);
  ASSERT_TRUE(os::RemoveAll(dir_.Join("stats/usage.json")));
  l->RecordRun({{}, {}, 0, 0, 1, 1, "", false});
  EXPECT_NE(dir_.Read("stats/usage.json").find("\"runs\":3"), std::string::npos);
}

// Out of descriptors for a moment, a run's save is tried again rather than
// left to a next run that may never come.
TEST_F(StatsTest, ASaveWaitsOutAShortageOfDescriptors) {
  auto l = OpenLedger();
  os::FailOpensForTest(2, EMFILE);
  l->RecordRun({{}, {}, 0, 0, 7, 1, "m", false});
  os::FailOpensForTest(0, 0);
  EXPECT_EQ(sink_->Count("[STATS] usage ledger save retrying"), 2);
  EXPECT_EQ(sink_->Count("[STATS] usage ledger save failed, keeping tallies in memory"), 0);
  // On disk before any later run or close.
  EXPECT_NE(dir_.Read("stats/usage.json").find("\"total\":7"), std::string::npos);
}

// A save that waits out a shortage holds no lock a read needs: a read made
// while it waits answers (with the run already counted) before the save
// ends.
TEST_F(StatsTest, AReadDoesNotWaitForASaveThatIsRetrying) {
  class OnRetry : public logger::Writer {
   public:
    explicit OnRetry(std::function<void()> hook) : hook_(std::move(hook)) {}
    Result<size_t> Write(std::string_view data) override {
      if (data.find("[STATS] usage ledger save retrying") != std::string_view::npos) hook_();
      return data.size();
    }

   private:
    std::function<void()> hook_;
  };
  Ledger* ledger = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> runs_read;
  std::thread reader;
  opts_.log = std::make_shared<logger::Logger>(
      logger::kInfo, std::make_shared<OnRetry>([&] {
        reader = std::thread([&] {
          int64_t runs = ledger->Read(1).today.runs;
          std::lock_guard g(mu);
          runs_read.push_back(runs);
          cv.notify_all();
        });
        std::unique_lock lk(mu);
        // Bounded only so that a read held by the save fails the test rather
        // than hang it.
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !runs_read.empty(); }))
            << "the read waited for the save";
      }));
  auto l = OpenLedger();
  ledger = l.get();
  os::FailOpensForTest(1, EMFILE);
  l->RecordRun({{}, {}, 0, 0, 7, 1, "m", false});
  os::FailOpensForTest(0, 0);
  ASSERT_TRUE(reader.joinable());
  reader.join();
  EXPECT_EQ(runs_read, std::vector<int64_t>{1});
  EXPECT_NE(dir_.Read("stats/usage.json").find("\"total\":7"), std::string::npos);
}

TEST_F(StatsTest, CSVExportOfOneEmptyDay) {
  auto l = OpenLedger();
  EXPECT_EQ(l->ExportCSV(1),
            "day,prompt,completion,total,calls,runs,failed,duration_ms\n"
            "2026-05-10,0,0,0,0,0,0,0\n");
  EXPECT_EQ(CSVOf(EmptySnapshot()), "day,prompt,completion,total,calls,runs,failed,duration_ms\n");
}

}  // namespace
}  // namespace talven::stats
