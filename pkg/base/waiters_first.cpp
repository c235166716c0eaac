#include "pkg/base/waiters_first.h"

namespace talven {

WaitersFirst::Lock::Lock(Mutex& mu, WaitersFirst& turn) : mu_(mu) {
  turn.waiting_.fetch_add(1);
  mu.lock();
  // The last of the waiters to get in hands the turn back to the stepper,
  // which checks the count under the same mutex: no wake-up is lost.
  if (turn.waiting_.fetch_sub(1) == 1) turn.turn_.NotifyAll();
}

WaitersFirst::Lock::~Lock() { mu_.unlock(); }

bool WaitersFirst::Await(Mutex& mu) {
  turn_.Wait(mu, [&] { return closed_.load() || waiting_.load() == 0; });
  return !closed_.load();
}

void WaitersFirst::Close(Mutex& /*mu*/) {
  closed_.store(true);
  turn_.NotifyAll();
}

}  // namespace talven
