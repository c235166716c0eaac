#include "pkg/base/context.h"
#include "pkg/base/context_timer.h"

#include "pkg/base/mutex.h"
#include "pkg/base/thread.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace talven {
namespace internal {

// 0 live, 1 cancelled, 2 deadline exceeded.
struct CancelState {
  std::atomic<int> code{0};
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  // Cancels this state when the parent ends; dropped with the state.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;

  void Cancel(int why) {
    int expected = 0;
    if (code.compare_exchange_strong(expected, why)) source.request_stop();
  }
  bool Done() {
    if (code.load(std::memory_order_acquire) != 0) return true;
    if (deadline && SteadyClock::now() >= *deadline) {
      Cancel(2);
      return true;
    }
    return false;
  }
};

}  // namespace internal

namespace {

using internal::CancelState;

// One thread fires every deadline. Leaked on purpose: it must outlive every
// static destructor that could still hold a context.
//
// A context that ends before its deadline (cancelled, or dropped) leaves its
// entry behind until the deadline passes, and the entry keeps the state's
// memory: a run's ten-minute budget timer would hold it ten minutes after the
// run. So whenever the heap has doubled since the last sweep, entries of
// ended contexts are dropped: the heap holds at most about twice the live
// deadlines, at a constant cost per Add on average.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(SteadyTime when, std::weak_ptr<CancelState> state) {
    // States the sweep looked at; released after the lock, as the last
    // owner's release runs the state's destructor.
    std::vector<std::shared_ptr<CancelState>> seen;
    MutexLock g(mu_);
    if (heap_.size() >= sweep_at_) SweepLocked(&seen);
    // Only a new earliest deadline changes when the timer thread must wake.
    bool earliest = heap_.empty() || when < heap_.front().when;
    heap_.push_back(Entry{when, std::move(state)});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    if (!started_) {
      // Refused (a task limit): tried again at the next deadline. Meanwhile
      // Done() and the waits still see deadlines pass, as they check the
      // clock themselves.
      if (auto t = StartThread("deadline timer", [this] { Loop(); })) {
        started_ = true;
        t->detach();
      }
    }
    if (earliest) cv_.NotifyOne();
  }

  size_t Pending() {
    MutexLock g(mu_);
    return heap_.size();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<CancelState> state;
  };
  // The heap's order: the earliest deadline at the front.
  static bool Later(const Entry& a, const Entry& b) { return a.when > b.when; }
  static constexpr size_t kFirstSweep = 64;

  void SweepLocked(std::vector<std::shared_ptr<CancelState>>* seen) REQUIRES(mu_) {
    seen->reserve(heap_.size());
    std::erase_if(heap_, [seen](const Entry& e) {
      std::shared_ptr<CancelState> s = e.state.lock();
      if (!s) return true;
      const bool ended = s->code.load(std::memory_order_acquire) != 0;
      seen->push_back(std::move(s));
      return ended;
    });
    std::make_heap(heap_.begin(), heap_.end(), Later);
    sweep_at_ = std::max(kFirstSweep, 2 * heap_.size());
  }

  void Loop() {
    MutexLock lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      SteadyTime when = heap_.front().when;
      if (SteadyClock::now() < when) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      std::weak_ptr<CancelState> weak = std::move(heap_.back().state);
      heap_.pop_back();
      lk.Unlock();
      if (auto s = weak.lock()) s->Cancel(2);
      lk.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::vector<Entry> heap_ GUARDED_BY(mu_);  // a heap by Later
  size_t sweep_at_ GUARDED_BY(mu_) = kFirstSweep;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

namespace internal {
size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }
}  // namespace internal

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  auto state = std::make_shared<CancelState>();
  std::optional<SteadyTime> pd = parent.Deadline();
  state->deadline = (pd && *pd < deadline) ? *pd : deadline;
  if (parent.cancel_) {
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> pweak = parent.cancel_;
    state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.cancel_->source.get_token(), std::function<void()>([weak, pweak] {
          auto child = weak.lock();
          auto p = pweak.lock();
          if (child) child->Cancel(p ? p->code.load() : 1);
        }));
  }
  if (state->deadline != SteadyTime::max()) {
    if (SteadyClock::now() >= *state->deadline) {
      state->Cancel(2);
    } else {
      DeadlineTimer::Get().Add(*state->deadline, state);
    }
  }
  Context c;
  c.cancel_ = state;
  c.values_ = parent.values_;
  std::weak_ptr<CancelState> weak = state;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Cancel(1);
          }};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto [c, cancel] = WithDeadline(parent, SteadyTime::max());
  if (!parent.Deadline()) c.cancel_->deadline.reset();
  return {c, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent,
                      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

Context Context::WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

bool Context::Done() const { return cancel_ && cancel_->Done(); }

Error Context::Err() const {
  if (!Done()) return Error();
  return cancel_->code.load() == 2 ? ErrDeadlineExceeded : ErrCanceled;
}

Status Context::Check() const {
  if (!Done()) return OK();
  return Fail(Err());
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto dl = Deadline();
  if (!dl) return std::nullopt;
  auto left = *dl - SteadyClock::now();
  if (left < SteadyClock::duration::zero()) return Duration(0);
  return std::chrono::duration_cast<Duration>(left);
}

std::stop_token Context::Token() const {
  if (!cancel_) return std::stop_token();
  cancel_->Done();  // a passed deadline signals the token now
  return cancel_->source.get_token();
}

bool Context::Sleep(Duration d) const {
  if (Done()) return false;
  // Guards nothing: the wait needs a mutex to let go of while it sleeps.
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lk(mu);
  Wait(
      mu, cv, [] { return false; }, d);
  return !Done();
}

Registration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return Registration();
  Token();
  return Registration(std::make_unique<std::stop_callback<std::function<void()>>>(
      cancel_->source.get_token(), std::move(fn)));
}

}  // namespace talven
