/*
 * Checks option parsing, error texts and usage output against a small set with one option of each
 * kind. Each test, and each case of the table, starts from a fresh set, because parsing changes
 * the values in place.
 */
#include "pkg/flags/flags.h"

#include <gtest/gtest.h>

namespace talven::flags {
namespace {

FlagSet DaemonFlags() {
  FlagSet fs("daemon");
  fs.String("data", "./data", "data directory");
  fs.Int("port", 0, "override listen port");
  fs.DurationFlag("drain-timeout", std::chrono::seconds(60), "grace period");
  fs.Bool("verbose", false, "talk more");
  return fs;
}

TEST(FlagSetTest, ParsesBothFormsAndStopsAtTheFirstNonOption) {
  FlagSet fs = DaemonFlags();
  std::string msg;
  // -verbose takes no value, so "rest" is the first plain argument; the "-port 1" after it stays
  // in Args and the port remains 8080.
  ASSERT_EQ(fs.Parse({"--data=/tmp/d", "-port", "8080", "-drain-timeout", "90s", "-verbose", "rest",
                      "-port", "1"},
                     &msg),
            FlagSet::Outcome::kOK);
  EXPECT_EQ(fs.GetString("data"), "/tmp/d");
  EXPECT_EQ(fs.GetInt("port"), 8080);
  EXPECT_EQ(fs.GetDuration("drain-timeout"), std::chrono::seconds(90));
  EXPECT_TRUE(fs.GetBool("verbose"));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-port", "1"}));
}

TEST(FlagSetTest, HelpAndMistakesAreReported) {
  // msg is empty for help, since Parse writes the message only on an error. As a duration "90" is
  // refused, while "90s" in the test above is accepted.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string msg;
  } cases[] = {
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-port", "x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -port: parse error"},
      {{"-drain-timeout", "90"},
       FlagSet::Outcome::kError,
       "invalid value \"90\" for flag -drain-timeout: time: invalid duration \"90\""},
      {{"-port"}, FlagSet::Outcome::kError, "flag needs an argument: -port"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    FlagSet fs = DaemonFlags();
    std::string msg;
    EXPECT_EQ(fs.Parse(c.args, &msg), c.want) << c.args[0];
    EXPECT_EQ(msg, c.msg);
  }
}

TEST(FlagSetTest, UsageListsOptionsWithDefaults) {
  // Entries come out in name order, not in the order registered. The 60 seconds print as 1m0s,
  // while the zero port and the false boolean show no default.
  EXPECT_EQ(DaemonFlags().Usage(),
            "Usage of daemon:\n"
            "  -data string\n    \tdata directory (default \"./data\")\n"
            "  -drain-timeout duration\n    \tgrace period (default 1m0s)\n"
            "  -port int\n    \toverride listen port\n"
            "  -verbose\n    \ttalk more\n");
}

}  // namespace
}  // namespace talven::flags
