#include "internal/cron/job.h"

#include <gtest/gtest.h>

namespace talven::cron {
namespace {

Job Prepared(Job j) {
  if (j.id.empty()) j.id = "j";
  if (j.prompt.empty()) j.prompt = "p";
  auto p = PrepareOne(j);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? *p : Job{};
}

Job Every(const std::string& every) { return Prepared({.every = every}); }
Job Daily(const std::string& at) { return Prepared({.daily_at = at}); }

// A day without a clock change in any zone that has one.
Time At(int day, int hour, int minute = 0) { return LocalDate(2026, 1, day, hour, minute); }

TEST(PrepareOneTest, ValidationMessagesInOrder) {
  struct Case {
    Job job;
    std::string error;  // "" when valid
  } cases[] = {
      {{.id = " ", .prompt = "p", .every = "1m"}, "id 必填（claim 状态按它存，不能空）"},
      {{.id = "a b", .prompt = "p", .every = "1m"}, "id \"a b\" 不能含空白"},
      {{.id = "a\tb", .prompt = "p", .every = "1m"}, "id \"a\\tb\" 不能含空白"},
      {{.id = "a", .prompt = " \n", .every = "1m"}, "prompt 必填（没有它这个作业无事可做）"},
      {{.id = "a", .prompt = "p"}, "必须填 every（如 30m）或 daily_at（如 09:00）之一"},
      {{.id = "a", .prompt = "p", .every = "1m", .daily_at = "09:00"},
       "every 与 daily_at 只能填一个（都填了不猜你的意图）"},
      {{.id = "a", .prompt = "p", .every = "1 hour"},
       "every \"1 hour\" 不是合法时长：time: invalid duration \"1 hour\""},
      {{.id = "a", .prompt = "p", .every = "59s"},
       "every 59s 太短：最小 1m（更密的轮询该用事件，不是定时任务）"},
      {{.id = "a", .prompt = "p", .every = "0"},
       "every 0s 太短：最小 1m（更密的轮询该用事件，不是定时任务）"},
      {{.id = "a", .prompt = "p", .every = "-5m"},
       "every -5m0s 太短：最小 1m（更密的轮询该用事件，不是定时任务）"},
      {{.id = "a", .prompt = "p", .every = "1m"}, ""},
      {{.id = "a", .prompt = "p", .daily_at = " 9:30 "}, ""},
      {{.id = "a", .prompt = "p", .daily_at = "24:00"},
       "daily_at \"24:00\" 应形如 09:00（24 小时制）：hour 24 out of range 0-23"},
      {{.id = "a", .prompt = "p", .daily_at = "9:5"},
       "daily_at \"9:5\" 应形如 09:00（24 小时制）：minute \"5\" is not two digits"},
      {{.id = "a", .prompt = "p", .daily_at = "09:00:00"},
       "daily_at \"09:00:00\" 应形如 09:00（24 小时制）：minute \"00:00\" is not two digits"},
  };
  for (const auto& tc : cases) {
    auto p = PrepareOne(tc.job);
    if (tc.error.empty()) {
      EXPECT_TRUE(p.has_value()) << tc.job.every << tc.job.daily_at << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p.has_value()) << tc.error;
      EXPECT_EQ(p.error().message(), tc.error);
    }
  }
  Job d = Daily(" 9:30 ");
  EXPECT_EQ(d.kind, kKindDaily);
  EXPECT_EQ(d.at, std::chrono::hours(9) + std::chrono::minutes(30));
  EXPECT_EQ(Every("1m").kind, kKindInterval);
}

TEST(PrepareTest, FirstBadJobOrRepeatedIDFailsTheList) {
  std::vector<Job> jobs = {{.id = "a", .prompt = "p", .every = "1m"},
                           {.id = "b", .prompt = "p", .daily_at = "8:00", .enabled = false},
                           {.id = "a", .prompt = "p", .every = "2m"}};
  auto p = Prepare(jobs);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "cron.jobs[2]：id \"a\" 重复——claim 状态按 id 存，重复 id 会让两条作业互相顶掉");
  jobs[2] = {.id = "c", .prompt = "p"};
  p = Prepare(jobs);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "cron.jobs[2]（id=\"c\"）：必须填 every（如 30m）或 daily_at（如 09:00）之一");
  jobs[1].daily_at = "25:00";  // a disabled job is validated too
  EXPECT_NE(Prepare(jobs).error().message().find("cron.jobs[1]（id=\"b\"）"), std::string::npos);
}

TEST(SlotsTest, TheScheduleTable) {
  const Job hourly = Every("1h");
  const Job nine = Daily("09:00");
  struct Case {
    std::string name;
    const Job& job;
    Time after, until, anchor;
    std::vector<Time> want;
  } cases[] = {
      {"interval, no claim",
       hourly,
       kZeroTime,
       At(5, 13, 30),
       At(5, 10),
       {At(5, 11), At(5, 12), At(5, 13)}},
      {"interval, claimed, before the next", hourly, At(5, 12), At(5, 12, 59), At(5, 10), {}},
      {"interval, claimed, at the next", hourly, At(5, 12), At(5, 13), At(5, 10), {At(5, 13)}},
      {"interval, anchor after until", hourly, kZeroTime, At(5, 9), At(5, 10), {}},
      {"interval, until not after after", hourly, At(5, 12), At(5, 12), At(5, 10), {}},
      {"daily, start before the time",
       nine,
       kZeroTime,
       At(7, 10),
       At(5, 8),
       {At(5, 9), At(6, 9), At(7, 9)}},
      {"daily, start at the time", nine, kZeroTime, At(6, 10), At(5, 9), {At(6, 9)}},
      {"daily, three days",
       nine,
       kZeroTime,
       At(8, 7, 40),
       At(5, 7, 40),
       {At(5, 9), At(6, 9), At(7, 9)}},
      {"daily, claim later than the anchor", nine, At(6, 9), At(7, 9), At(5, 7), {At(7, 9)}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.job.SlotsAfter(tc.after, tc.until, tc.anchor, 500), tc.want) << tc.name;
  }
  DueSlot due = hourly.LatestDue(kZeroTime, At(5, 13, 30), At(5, 10), 500);
  EXPECT_TRUE(due.due);
  EXPECT_EQ(due.slot, At(5, 13));
  EXPECT_EQ(due.missed, 2);
  EXPECT_FALSE(due.truncated);
  EXPECT_FALSE(hourly.LatestDue(At(5, 12), At(5, 12, 59), At(5, 10), 500).due);
  due = nine.LatestDue(kZeroTime, At(8, 7, 40), At(5, 7, 40), 500);
  EXPECT_EQ(due.slot, At(7, 9));
  EXPECT_EQ(due.missed, 2);
}

TEST(SlotsTest, TheCapStopsTheScanAtTheCapthSlot) {
  const Job minutely = Every("1m");
  Time anchor = At(5, 0);
  Time until = anchor + std::chrono::minutes(600);
  DueSlot due = minutely.LatestDue(kZeroTime, until, anchor, 500);
  EXPECT_EQ(due.slot, anchor + std::chrono::minutes(500));
  EXPECT_EQ(due.missed, 499);
  EXPECT_TRUE(due.truncated);
  EXPECT_TRUE(minutely.SlotsAfter(kZeroTime, until, anchor, 0).empty());
  // The next pass goes on from that claim.
  due = minutely.LatestDue(due.slot, until, anchor, 500);
  EXPECT_EQ(due.slot, until);
  EXPECT_EQ(due.missed, 99);
  EXPECT_FALSE(due.truncated);
}

TEST(SlotsTest, ASlotPastTheLargestTimePointIsNeverDue) {
  const Job far = Every("2300000h");
  EXPECT_EQ(far.interval, std::chrono::hours(2300000));
  Time anchor = Now();
  Time until = Time::max();
  EXPECT_TRUE(far.SlotsAfter(kZeroTime, until, anchor, 500).empty());
  EXPECT_FALSE(far.LatestDue(anchor, until, anchor, 500).due);
}

TEST(JobTest, DescribeAndJSON) {
  EXPECT_EQ(Daily("7:05").Describe(), "每天 07:05（本地）");
  EXPECT_EQ(Every("90m").Describe(), "每 1h30m0s");
  EXPECT_EQ(Job{}.Describe(), "（未解析）");
  Job j{.id = "a", .prompt = "p", .every = "1m", .enabled = false};
  EXPECT_EQ(json::Marshal(j.ToJSON()), R"({"id":"a","prompt":"p","every":"1m","enabled":false})");
  Job back = Job::FromJSON(*json::ParseOrdered(
      R"({"ID":"a","Prompt":"p","every":"1m","daily_at":5,"Enabled":false,"x":1})"));
  EXPECT_EQ(back.id, "a");
  EXPECT_EQ(back.prompt, "p");
  EXPECT_EQ(back.daily_at, "");
  EXPECT_EQ(back.enabled, std::optional<bool>(false));
  EXPECT_FALSE(back.IsEnabled());
  EXPECT_TRUE(Job{}.IsEnabled());
}

}  // namespace
}  // namespace talven::cron
