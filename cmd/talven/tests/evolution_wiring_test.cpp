/*
 * Checks when StartEvolutionAutoCycle makes a loop and that the loop really runs cycles on the
 * engine. The switch and a positive interval are both needed; otherwise the result is null and
 * nothing is logged. The log capture is the meeting point between the test and the loop's thread.
 */
#include "cmd/talven/daemon/evolution_wiring.h"

#include <gtest/gtest.h>

#include "internal/evolution/engine.h"
#include "internal/kernel/kernel.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::cmd {
namespace {

TEST(EvolutionAutoCycleTest, StartsOnlyWhenSwitchedOnAndRunsCycles) {
  testutil::ScopedLogCapture cap;
  testutil::TempDir tmp;
  kernel::Kernel kernel;
  auto engine = evolution::NewEngine(nullptr, nullptr, &kernel, nullptr,
                                     evolution::EngineOptions{.base_dir = tmp.path()});
  Context ctx;
  EXPECT_EQ(
      StartEvolutionAutoCycle(ctx, {.auto_evolve = false, .cycle_interval_h = 1}, engine.get()),
      nullptr);
  EXPECT_EQ(
      StartEvolutionAutoCycle(ctx, {.auto_evolve = true, .cycle_interval_h = 0}, engine.get()),
      nullptr);
  EXPECT_EQ(cap.log->Count("[KERNEL] evolution auto-cycle enabled"), 0);

  // Periods past the cap still make a loop (that never comes round).
  auto idle = StartEvolutionAutoCycle(
      ctx, {.auto_evolve = true, .cycle_interval_h = int64_t{1} << 40}, engine.get());
  ASSERT_NE(idle, nullptr);
  idle->Stop();

  auto task =
      StartEvolutionAutoCycle(ctx, {.auto_evolve = true, .cycle_interval_h = 24}, engine.get(),
                              loop::LoopTiming{.first = std::chrono::milliseconds(1)});
  ASSERT_NE(task, nullptr);
  // Takes the newest record, since the idle loop above may have logged one with its own interval.
  EXPECT_EQ(cap.log->With("[KERNEL] evolution auto-cycle enabled").back()["interval_hours"], 24);
  // Written by the loop's thread: waited for (woken by each record, bounded).
  ASSERT_TRUE(cap.log->WaitCount("evolution cycle: no improvements needed", 1));
  // Stopped before the history is read; the next cycle would be 24 hours away, so exactly one
  // entry is expected.
  task->Stop();
  EXPECT_EQ(engine->GetHistory().size(), 1u);
}

}  // namespace
}  // namespace talven::cmd
