// WaitersFirst: a turn at a Mutex for one party that works in many short
// steps under it (a background walker, say) beside callers that must not
// wait for more than the step in hand. The callers take the mutex through
// WaitersFirst::Lock, which counts them as waiting from before they ask for
// it until they hold it; the stepper begins each step with Await, which lets
// go of the mutex until no caller waits any more. A caller that arrives
// during a step so waits for that step at most, never for the ones after it.
//
// The mutex is the caller's; this type holds none of its own. Safe from any
// thread.
#pragma once

#include <atomic>

#include "pkg/base/mutex.h"

namespace talven {

class WaitersFirst {
 public:
  WaitersFirst() = default;
  WaitersFirst(const WaitersFirst&) = delete;
  WaitersFirst& operator=(const WaitersFirst&) = delete;

  // Holds mu for its scope, ahead of the stepper's next step.
  class SCOPED_CAPABILITY Lock {
   public:
    Lock(Mutex& mu, WaitersFirst& turn) ACQUIRE(mu);
    ~Lock() RELEASE();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Mutex& mu_;
  };

  // The stepper's turn, with mu held: returns true once no Lock waits for
  // mu (letting go of it meanwhile), false once Close was called.
  bool Await(Mutex& mu) REQUIRES(mu);
  // Every Await returns false from now on, a waiting one at once.
  void Close(Mutex& mu) REQUIRES(mu);
  // Callers that wait for the mutex now: a stepper may end its step early
  // when one does.
  int waiting_count() const { return waiting_.load(); }

 private:
  std::atomic<int> waiting_{0};
  // Written under the caller's mutex, which Await holds when it reads it.
  std::atomic<bool> closed_{false};
  CondVar turn_;
};

}  // namespace talven
