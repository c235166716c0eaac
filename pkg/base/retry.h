// Trying an operation again while it fails for a passing cause (ErrTransient:
// out of descriptors, tasks or memory for the moment, a busy database), with
// a back-off that doubles from `first` up to `max` a wait, for at most
// `budget` in all. Any other failure ends it at once. Stateless; safe from
// any thread.
#pragma once

#include <functional>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven {

// A shortage that passes: out of descriptors, tasks or memory for the moment
// (EMFILE, ENFILE, EAGAIN, ENOMEM, ENOBUFS, which ErrnoError wraps it for),
// or a database busy with another writer. The same operation may succeed
// when tried again a little later.
extern const Error ErrTransient;  // "resource temporarily unavailable"

struct Backoff {
  Duration first = std::chrono::milliseconds(5);
  Duration max = seconds(1);
  Duration budget = seconds(10);

  // The wait after `wait`: doubled, at most max.
  Duration Next(Duration wait) const { return wait * 2 < max ? wait * 2 : max; }
};

// Runs op until it succeeds, fails for a cause other than ErrTransient, the
// budget is spent or ctx ends (the last failure is returned then). on_retry,
// when given, is told each transient failure and the wait before the next try.
Status RetryTransient(const Context& ctx, const Backoff& backoff, const std::function<Status()>& op,
                      const std::function<void(const Error&, Duration wait)>& on_retry = nullptr);

}  // namespace talven
