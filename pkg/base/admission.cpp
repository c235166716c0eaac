/*
 * Caps how many places are held at once: taking one raises a count under mu_ and yields a Place
 * pointing back here, and its Release lowers the count and wakes one waiter.
 */
#include "pkg/base/admission.h"

#include <algorithm>

namespace talven {

void Admission::Place::Release() {
  if (owner_ == nullptr) return;
  Admission* owner = owner_;
  // Cleared first, so a second Release does nothing and the count drops once per place.
  owner_ = nullptr;
  owner->GiveBack();
}

// Zero or a negative number becomes 1.
Admission::Admission(int64_t places) : places_(std::max<int64_t>(places, 1)) {}

Admission::Place Admission::TryTake() {
  MutexLock g(mu_);
  if (taken_ >= places_) return Place();
  ++taken_;
  return Place(this);
}

Admission::Place Admission::Take(const Context& ctx) {
  MutexLock g(mu_);
  if (!ctx.Wait(mu_, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return taken_ < places_; })) {
    return Place();
  }
  ++taken_;
  return Place(this);
}

// Without a limit the optional holds an empty Place; only nullopt means refused, so callers must
// test the optional.
std::optional<Admission::Place> Admission::TryTakeFrom(Admission* limit) {
  if (limit == nullptr) return Place();
  Place place = limit->TryTake();
  if (!place) return std::nullopt;
  return place;
}

std::optional<Admission::Place> Admission::TakeFrom(Admission* limit, const Context& ctx) {
  if (limit == nullptr) return Place();
  Place place = limit->Take(ctx);
  if (!place) return std::nullopt;
  return place;
}

int64_t Admission::taken_count() const {
  MutexLock g(mu_);
  return taken_;
}

void Admission::GiveBack() {
  {
    MutexLock g(mu_);
    --taken_;
  }
  cv_.notify_one();
}

}  // namespace talven
