/*
 * Repeats an operation against a deadline fixed before the first try, so time spent inside the
 * operation uses up the budget too.
 */
#include "pkg/base/retry.h"

namespace talven {

Status RetryTransient(const Context& ctx, const Backoff& backoff, const std::function<Status()>& op,
                      const std::function<void(const Error&, Duration wait)>& on_retry) {
  const SteadyTime end = SteadyClock::now() + backoff.budget;
  Duration wait = backoff.first;
  for (;;) {
    Status st = op();
    if (st || !Is(st.error(), ErrTransient)) return st;
    // A wait that would pass the deadline is not begun; on_retry is not called for it.
    if (SteadyClock::now() + wait > end) return st;
    if (on_retry) on_retry(st.error(), wait);
    if (!ctx.Sleep(wait)) return st;
    wait = backoff.Next(wait);
  }
}

}  // namespace talven
