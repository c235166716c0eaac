/*
 * Checks the command dispatch in Main through its exit status and captured output: accepted words
 * give 0, unknown ones give 1 with the error on stderr and the usage on stdout.
 */
#include "cmd/talven/entry.h"

#include <gtest/gtest.h>

#include "cmd/talven/build_info.h"

namespace talven::cmd {
namespace {

TEST(EntryTest, UsageIsTheFixedText) { EXPECT_EQ(std::string(kUsage).size(), 596u); }

TEST(EntryTest, DispatchStatuses) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Main({}), 0);
  EXPECT_EQ(Main({"help"}), 0);
  EXPECT_EQ(Main({"-v", "daemon"}), 0);
  // Ends this capture before the loop starts its own; gtest allows one stdout capture at a time.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(std::string("Talven 0.4.0 (built ") + kBuildTime + ")\n"), std::string::npos);
  for (const char* bad : {"version", "-version", "-help", "Daemon", "--daemon"}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Main({bad}), 1) << bad;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("unknown command: ") + bad + "\n\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kUsage) + "\n");
  }
}

}  // namespace
}  // namespace talven::cmd
