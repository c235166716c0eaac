// The pace of one request's body: the bytes it brought, the time the server
// waited for them, and when the read pending now falls behind. A body must
// keep a minimum pace: the time its reads wait may not pass the grace plus
// one second for every `min_rate` bytes it brought. Only the time a read
// waits counts, so a streaming handler's own work between reads costs the
// client nothing; a body that came faster than the pace has that much in
// hand for later. Past its bytes' share alone, without the grace, the body
// is behind: the connection may make room for a waiting client.
//
// A plain value made afresh for each request (the pace of one body never
// lends to the next), with the time passed in. The connection's loop thread
// owns it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/base/context.h"
#include "pkg/base/times.h"

namespace talven::httpserver::internal {

class BodyPace {
 public:
  static constexpr SteadyTime kNever = SteadyTime::max();
  // The most a body may have in hand when its owner names no bound: past
  // it, it has shown its pace.
  static constexpr Duration kMostCredit = std::chrono::hours(24);

  // No minimum pace and no limit: reads may wait for ever.
  BodyPace() = default;
  // min_rate bytes a second after the grace; min_rate 0 or less is no
  // minimum. A zero grace is no exemption: the pace counts from the first
  // wait.
  // read_until: the request's whole-read limit (kNever for none), which
  // bounds the body only when there is no minimum pace. most_credit: the
  // most time the body may have in hand, so a burst buys only that much
  // silence later.
  BodyPace(Duration grace, int64_t min_rate, SteadyTime read_until,
           Duration most_credit = kMostCredit)
      : grace_(grace), min_rate_(min_rate), read_until_(read_until), most_credit_(most_credit) {}

  bool has_minimum() const { return min_rate_ > 0; }
  int64_t bytes_received() const { return received_; }
  Duration time_waited() const { return waited_; }
  // When the read pending falls behind; kNever while none is pending, or
  // with no minimum pace.
  SteadyTime behind_at() const { return behind_at_; }

  // A read of the body begins at now. Returns until when it may wait: the
  // grace past the moment it falls behind, or with no minimum pace the
  // request's whole-read limit.
  SteadyTime Arm(SteadyTime now);
  // The read armed last ended at now, having brought got bytes. Returns how
  // long it waited.
  Duration Done(SteadyTime now, size_t got);
  // Bytes that came (or went) without a wait: they are credit all the same.
  void Brought(size_t got) { received_ += static_cast<int64_t>(got); }

 private:
  Duration grace_{};
  int64_t min_rate_ = 0;
  SteadyTime read_until_ = kNever;
  Duration most_credit_ = kMostCredit;
  int64_t received_ = 0;
  Duration waited_{};
  SteadyTime read_since_{};
  SteadyTime behind_at_ = kNever;
};

// The most time a body, or an answer, may have in hand for the bytes it
// moved ahead of its pace: up to the request's own read bound
// (Options::read_timeout), so a burst buys that much silence at most.
inline Duration MostCredit(Duration read_timeout) {
  return read_timeout > Duration::zero() ? read_timeout : BodyPace::kMostCredit;
}

}  // namespace talven::httpserver::internal
