// A loop task: one pass after a first delay, then one every period counted
// from its start, on a thread of its own.
//
// A LoopTask owns its thread. Stop (or the destructor) cancels the loop's
// context, which also cancels a pass under way, and joins the thread, so the
// owner can close the stores a pass touches right after. Passes of one loop
// never overlap; different loops run side by side. A pass that throws is
// logged and the next one comes on time. Stop is safe from any thread other
// than the loop's own.
#pragma once

#include <functional>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/times.h"

namespace talven::loop {

inline constexpr Duration kFirstPassDelay = std::chrono::seconds(60);

struct LoopTiming {
  Duration first = kFirstPassDelay;  // the one-shot pass
  Duration period{0};                // then every period from the start
};

class LoopTask {
 public:
  using Pass = std::function<void(const Context&)>;
  // Starts the thread at once; the loop ends with parent or with Stop.
  // after_stop, when given, runs once in Stop after the loop's thread has
  // ended (to join work the passes started).
  LoopTask(const Context& parent, LoopTiming timing, Pass pass,
           std::function<void()> after_stop = nullptr);
  ~LoopTask();
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  // Cancels the loop (and a pass under way) and waits for its thread. Safe
  // twice.
  void Stop();

 private:
  void Run(Context ctx, LoopTiming timing);
  void RunPass(const Context& ctx);

  Pass pass_;
  std::function<void()> after_stop_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace talven::loop
