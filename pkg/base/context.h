// Context carries cancellation, a deadline and request-scoped values across
// API boundaries and threads. A Context is a cheap handle (two shared
// pointers); copies observe the same cancellation. Safe from any thread.
//
// Cancelling a context cancels every context derived from it. Deadlines fire on
// a process-wide timer thread, so OnCancel callbacks also run when a deadline
// passes (e.g. to abort a transfer or kill a child process). Cancellation is a
// std::stop_token underneath, so waits on a std::condition_variable_any are
// woken without races (see Wait).
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven {

using CancelFunc = std::function<void()>;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// A typed key for context values; its address is its identity, so declare keys
// as namespace-scope constants.
template <class T>
struct ContextKey {
  const char* name;
};

namespace internal {
struct CancelState;
struct ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};
}  // namespace internal

// An OnCancel callback; unregisters it when destroyed. When the callback is
// running on another thread at that moment, the destructor waits for it.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : cb_(std::move(cb)) {}
  void Reset() { cb_.reset(); }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  // Keeps the parent's values but none of its cancellation or deadline.
  static Context WithoutCancel(const Context& parent);

  template <class T>
  Context With(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const internal::ValueNode>(
        internal::ValueNode{&key, std::any(std::move(value)), values_});
    return c;
  }
  template <class T>
  std::optional<T> Get(const ContextKey<T>& key) const {
    for (const internal::ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
      if (n->key == &key) return std::any_cast<T>(n->value);
    }
    return std::nullopt;
  }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(); an empty error before.
  Error Err() const;
  // OK while live, else Err().
  Status Check() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (never negative), or nothing without one.
  std::optional<Duration> Remaining() const;
  // The stop token that is signalled when this context ends.
  std::stop_token Token() const;

  // Sleeps for d; returns false when the context ended first.
  bool Sleep(Duration d) const;

  // Waits on cv until pred() holds (true) or the context ends (false), or the
  // optional timeout passes (then returns pred()). `lk` holds the mutex that
  // guards pred.
  template <class Lock, class Pred>
  bool Wait(Lock& lk, std::condition_variable_any& cv, Pred pred,
            std::optional<Duration> timeout = std::nullopt) const {
    std::optional<SteadyTime> until;
    if (timeout) until = SteadyClock::now() + *timeout;
    auto dl = Deadline();
    if (dl && (!until || *dl < *until)) until = *dl;
    std::stop_token tok = Token();
    if (until) {
      bool ok = cv.wait_until(lk, tok, *until, pred);
      if (ok) return true;
      if (Done()) return false;
      return pred();
    }
    return cv.wait(lk, tok, pred);
  }

  // Runs fn once when the context ends (at once, on this thread, when it
  // already has). fn must not block on locks the canceller may hold.
  Registration OnCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<internal::CancelState> cancel_;
  std::shared_ptr<const internal::ValueNode> values_;
};

}  // namespace talven
