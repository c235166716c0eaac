/*
 * Logs through a capture's own logger and reads the records back, once with the capture on the
 * stack and once held by a shared_ptr.
 */
#include "internal/testutil/log_capture.h"

#include <gtest/gtest.h>

namespace talven::testutil {
namespace {

TEST(LogCaptureTest, CountsOnlyRecordsWhoseMessageIsExact) {
  LogCapture cap;
  auto log = cap.Logger();
  log->Info("saved", "n", 1);
  log->Warn("saved twice");
  // Here "saved" is a field's value and not the msg, so the count below stays at 2.
  log->Debug("other", "note", "saved");
  log->Info("saved", "n", 2);
  EXPECT_EQ(cap.Count("saved"), 2);
  EXPECT_EQ(cap.With("saved").at(1)["n"], 2);
  EXPECT_EQ(cap.Count("save"), 0);
  ASSERT_EQ(cap.Lines().size(), 4u);
  EXPECT_FALSE(cap.Lines()[0].ends_with("\n"));
  EXPECT_EQ(cap.Records().size(), 4u);
}

TEST(LogCaptureTest, LoggerKeepsASharedCaptureAlive) {
  auto cap = std::make_shared<LogCapture>();
  std::weak_ptr<LogCapture> weak = cap;
  auto log = cap->Logger(logger::kWarn);
  // From here on only the logger's sink owns the capture.
  cap.reset();
  log->Info("dropped");
  log->Error("kept");
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(weak.lock()->Lines().size(), 1u);
  EXPECT_EQ(weak.lock()->Count("kept"), 1);
}

}  // namespace
}  // namespace talven::testutil
