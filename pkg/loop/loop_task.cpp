#include "pkg/loop/loop_task.h"

#include <optional>
#include <utility>

#include "pkg/base/exception.h"
#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::loop {

LoopTask::LoopTask(const Context& parent, LoopTiming timing, Pass pass,
                   std::function<void()> after_stop)
    : pass_(std::move(pass)), after_stop_(std::move(after_stop)) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  cancel_ = std::move(cancel);
  auto t = StartThread("background task", [this, ctx = ctx, timing] { Run(ctx, timing); });
  if (!t) {
    // The daemon goes on without this task; its passes simply do not run.
    logger::Error("[KERNEL] background task not started", "error", t.error());
    return;
  }
  thread_ = std::move(*t);
}

LoopTask::~LoopTask() { Stop(); }

void LoopTask::Stop() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  if (auto f = std::exchange(after_stop_, nullptr)) f();
}

// The one-shot pass and the ticks both count from the start; a tick that
// falls on the one-shot pass is that pass. A pass that outlasts a period is
// followed at once by one catch-up pass; further ticks missed meanwhile are
// dropped.
void LoopTask::Run(Context ctx, LoopTiming timing) {
  const SteadyTime start = SteadyClock::now();
  std::optional<SteadyTime> first = start + timing.first;
  std::optional<SteadyTime> tick;
  if (timing.period > Duration(0)) tick = start + timing.period;
  while (first || tick) {
    SteadyTime due = first && (!tick || *first <= *tick) ? *first : *tick;
    SteadyTime now = SteadyClock::now();
    if (due > now && !ctx.Sleep(std::chrono::duration_cast<Duration>(due - now))) return;
    if (ctx.Done()) return;
    if (first && *first == due) {
      first.reset();
      // A tick due at the same moment is this pass, not a second one.
      if (tick && *tick == due) *tick += timing.period;
    } else {
      *tick += timing.period;
      now = SteadyClock::now();
      // Skip the missed ticks arithmetically: a short period after a long
      // pass would otherwise spin once per missed tick.
      if (*tick + timing.period <= now) *tick += ((now - *tick) / timing.period) * timing.period;
    }
    RunPass(ctx);
  }
}

// Passes read what the world brings (model answers, files, peers' replies)
// through libraries that may throw: a pass that throws is reported and the
// loop keeps its schedule, as after any failed pass.
void LoopTask::RunPass(const Context& ctx) {
  try {
    pass_(ctx);
  } catch (...) {
    logger::Error("[KERNEL] background pass failed", "error", CurrentExceptionText());
  }
}

}  // namespace talven::loop
