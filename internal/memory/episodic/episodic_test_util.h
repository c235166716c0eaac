// Test fixture for episodic memory: a temp data directory, a clock the test
// moves, and a logger whose records the test can read. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/memory/episodic/episodic.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"

namespace talven::memory::testing {

class EpisodicFixture : public ::testing::Test {
 protected:
  std::unique_ptr<EpisodicMemory> Open() {
    EpisodicOptions opts;
    opts.log = std::make_shared<logger::Logger>(logger::kDebug, logs_);
    opts.clock = [this] { return clock_; };
    auto em = NewEpisodicMemory(dir_.path(), opts);
    EXPECT_TRUE(em) << em.error().message();
    return std::move(*em);
  }
  std::string EpisodesDir() const { return dir_.Join("episodes"); }

  static Episode Ep(std::string id, std::string task, std::string status = "success",
                    std::vector<std::string> tags = {}) {
    Episode ep;
    ep.id = std::move(id);
    ep.task_desc = std::move(task);
    ep.status = std::move(status);
    if (!tags.empty()) ep.tags = std::move(tags);
    return ep;
  }

  testutil::TempDir dir_;
  Time clock_ = LocalDate(2024, 5, 1, 12);
  std::shared_ptr<testutil::LogCapture> logs_ = std::make_shared<testutil::LogCapture>();
};

}  // namespace talven::memory::testing
