// BoundedQueue: a first-in-first-out queue of fixed capacity with close, the
// stand-in for a buffered channel. Safe for any number of producers and
// consumers. After Close, pushes fail and pops drain what is left, then end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/base/context.h"

namespace talven {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds v when there is room; false when full or closed. Never waits.
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room; false when the queue closed or ctx ended first.
  bool Push(const Context& ctx, T v) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!ctx.Wait(lk, cv_, [&] { return closed_ || items_.size() < capacity_; })) return false;
      if (closed_) return false;
      items_.push_back(std::move(v));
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
      std::unique_lock<std::mutex> lk(mu_);
      if (!ctx.Wait(lk, cv_, [&] { return closed_ || !items_.empty(); }, timeout)) {
        return std::nullopt;
      }
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace talven
