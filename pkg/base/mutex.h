// Mutexes the thread-safety analysis can follow (thread_annotations.h):
// Mutex and SharedMutex wrap the standard ones, and the scoped locks below
// tell the analysis what they hold. A member marked GUARDED_BY(mu_) is then
// checked at every read and write in the clang build.
//
// Both mutexes keep the standard lock()/unlock() names so that
// std::condition_variable_any can wait on them directly:
//
//   MutexLock lock(mu_);
//   cv_.wait(mu_, [&]() REQUIRES(mu_) { return done_; });
//
// Where the waits are hot, CondVar waits on a Mutex with the cheaper
// std::condition_variable (on the std::mutex inside):
//
//   MutexLock lock(mu_);
//   cv_.Wait(mu_, [&]() REQUIRES(mu_) { return done_; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/base/thread_annotations.h"

namespace talven {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex, or a SharedMutex exclusively, for its scope; Unlock and
// Lock let a scope step out of the lock and back in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  explicit MutexLock(SharedMutex& mu) ACQUIRE(mu) : shared_(&mu) { mu.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    if (mu_ != nullptr) {
      mu_->unlock();
    } else {
      shared_->unlock();
    }
  }
  void Lock() ACQUIRE() {
    if (mu_ != nullptr) {
      mu_->lock();
    } else {
      shared_->lock();
    }
    held_ = true;
  }

 private:
  Mutex* mu_ = nullptr;
  SharedMutex* shared_ = nullptr;
  bool held_ = true;
};

// Holds a SharedMutex shared (readers) for its scope; Unlock lets go early.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock_shared();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// A condition variable for a Mutex the caller holds (a MutexLock, say). Each
// wait lets go of mu while it sleeps and holds it again when it checks pred
// and when it returns; to the analysis mu stays held throughout.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Sleeps until notified (or woken spuriously).
  void Wait(Mutex& mu) REQUIRES(mu) {
    Lent lent(mu.mu_);
    cv_.wait(lent.lock);
  }
  // Sleeps until pred() holds.
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    Lent lent(mu.mu_);
    cv_.wait(lent.lock, std::move(pred));
  }
  // Sleeps until pred() holds or timeout passes; returns pred().
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      REQUIRES(mu) {
    Lent lent(mu.mu_);
    return cv_.wait_for(lent.lock, timeout, std::move(pred));
  }
  // Sleeps until notified or deadline.
  template <class Clock, class Dur>
  std::cv_status WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& deadline)
      REQUIRES(mu) {
    Lent lent(mu.mu_);
    return cv_.wait_until(lent.lock, deadline);
  }
  // Sleeps until pred() holds or deadline; returns pred().
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& deadline, Pred pred)
      REQUIRES(mu) {
    Lent lent(mu.mu_);
    return cv_.wait_until(lent.lock, deadline, std::move(pred));
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  // The caller's hold on the mutex, lent to one wait: the wait releases and
  // retakes it, and it goes back still held (even when pred throws).
  struct Lent {
    explicit Lent(std::mutex& mu) : lock(mu, std::adopt_lock) {}
    ~Lent() { lock.release(); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace talven
