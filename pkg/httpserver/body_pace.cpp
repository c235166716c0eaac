#include "pkg/httpserver/body_pace.h"

#include <algorithm>

namespace talven::httpserver::internal {

SteadyTime BodyPace::Arm(SteadyTime now) {
  read_since_ = now;
  behind_at_ = kNever;
  if (!has_minimum()) return read_until_;
  using Secs = std::chrono::duration<double>;
  Secs paid = Secs(static_cast<double>(received_) / static_cast<double>(min_rate_));
  paid = std::min(paid - Secs(waited_), Secs(most_credit_));
  behind_at_ = now + std::chrono::duration_cast<SteadyClock::duration>(paid);
  // A body that keeps its pace is bound by it alone, however long it takes.
  return behind_at_ + grace_;
}

Duration BodyPace::Done(SteadyTime now, size_t got) {
  const Duration waited = now - read_since_;
  waited_ += waited;
  received_ += static_cast<int64_t>(got);
  behind_at_ = kNever;
  return waited;
}

}  // namespace talven::httpserver::internal
