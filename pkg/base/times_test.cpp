/*
 * Checks instants against fixed RFC 3339 texts in a pinned time zone, and durations against
 * Go-style texts. The fixture sets the zone for the time tests; the duration tests depend on no
 * zone and go without it.
 */
#include "pkg/base/times.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace talven {
namespace {

class TimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library reread TZ, so that local times here are at +08:00 whatever the machine's
    // own zone.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    // Rereads the now absent TZ, so the pinned zone does not carry over into later tests.
    tzset();
  }
};

TEST_F(TimesTest, FormatsLocalOffsetAndTrimsFraction) {
  Time t = FromUnix(1777599000, 120000000);  // 2026-05-01T01:30:00.12Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-05-01T09:30:00.12+08:00");
  EXPECT_EQ(FormatRFC3339(t), "2026-05-01T09:30:00+08:00");
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2026-05-01T01:30:00.12Z");
  // A single nanosecond needs all nine digits: the leading zeros must survive the trimming.
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1777599000, 1)), "2026-05-01T09:30:00.000000001+08:00");
  EXPECT_EQ(FormatDate(t), "2026-05-01");
}

TEST_F(TimesTest, ParseRoundTripsAndZeroTimeKeepsItsForm) {
  Time t = FromUnix(1777599000, 120000000);
  auto back = ParseRFC3339(FormatRFC3339Nano(t));
  ASSERT_TRUE(back.has_value());
  // The text carries +08:00 and the parser subtracts it, so the same instant returns.
  EXPECT_EQ(*back, t);
  EXPECT_EQ(*ParseRFC3339("2026-05-01T01:30:00Z"), FromUnix(1777599000));
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(IsZero(*ParseRFC3339("0001-01-01T00:00:00Z")));
  // In order: empty, no time, no offset, month 13, a point without digits, and an offset without
  // its colon.
  for (const char* bad : {"", "2026-05-01", "2026-05-01T01:30:00", "2026-13-01T00:00:00Z",
                          "2026-05-01T01:30:00.Z", "2026-05-01T01:30:00+0800"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::hours(1), "1h0m0s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {std::chrono::nanoseconds(1500), "1.5\xC2\xB5s"},
      {std::chrono::nanoseconds(12), "12ns"},
      {-std::chrono::seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, ParsesLikeGo) {
  EXPECT_EQ(*ParseDuration("90s"), std::chrono::seconds(90));
  EXPECT_EQ(*ParseDuration("1m30s"), std::chrono::seconds(90));
  EXPECT_EQ(*ParseDuration("1.5h"), std::chrono::minutes(90));
  EXPECT_EQ(*ParseDuration("300ms"), std::chrono::milliseconds(300));
  EXPECT_EQ(*ParseDuration("-2us"), -std::chrono::microseconds(2));
  EXPECT_EQ(*ParseDuration("0"), Duration(0));
  // A number without a unit, an unknown unit and a unit without a number are each refused; only
  // zero may stand bare.
  for (const char* bad : {"", "5", "1x", "s", "1.5"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talven
