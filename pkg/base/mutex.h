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
#pragma once

#include <mutex>
#include <shared_mutex>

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

// Holds a SharedMutex shared (readers) for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace talven
