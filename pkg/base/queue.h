// BoundedQueue: a first-in-first-out queue of fixed capacity with close, the
// stand-in for a buffered channel. Safe for any number of producers and
// consumers. After Close, pushes fail and pops drain what is left, then end.
// The slots are allocated once, so pushing never allocates for the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <optional>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"

namespace talven {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity), slots_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds v when there is room; false when full or closed. Never waits.
  bool TryPush(T v) {
    {
      MutexLock g(mu_);
      if (closed_ || count_ >= capacity_) return false;
      PutLocked(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room; false when the queue closed or ctx ended first.
  bool Push(const Context& ctx, T v) {
    {
      MutexLock lk(mu_);
      if (!ctx.Wait(mu_, cv_,
                    [&]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || count_ < capacity_; })) {
        return false;
      }
      if (closed_) return false;
      PutLocked(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for an item; nothing when the queue is closed and empty, when ctx
  // ended, or when the optional timeout passed.
  std::optional<T> Pop(const Context& ctx = Context(),
                       std::optional<Duration> timeout = std::nullopt) {
    std::optional<T> out;
    {
      MutexLock lk(mu_);
      if (!ctx.Wait(
              mu_, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || count_ > 0; },
              timeout)) {
        return std::nullopt;
      }
      if (count_ == 0) return std::nullopt;
      out = TakeLocked();
    }
    cv_.notify_all();
    return out;
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      MutexLock g(mu_);
      if (count_ == 0) return std::nullopt;
      out = TakeLocked();
    }
    cv_.notify_all();
    return out;
  }

  void Close() {
    {
      MutexLock g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    MutexLock g(mu_);
    return closed_;
  }
  size_t size() const {
    MutexLock g(mu_);
    return count_;
  }
  size_t capacity() const { return capacity_; }

 private:
  void PutLocked(T v) REQUIRES(mu_) {
    slots_[(head_ + count_) % capacity_].emplace(std::move(v));
    ++count_;
  }
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    std::optional<T> out(std::move(*slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    return out;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;  // waits that a context may end (Context::Wait)
  std::vector<std::optional<T>> slots_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace talven
