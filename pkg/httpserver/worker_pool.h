// Internal to pkg/httpserver: the threads that run handlers. Threads are
// made on demand, up to a maximum; tasks beyond it wait in a queue (the
// server admits no more requests than the maximum, so a task waits only for
// a thread that is finishing). A task goes straight to the worker that went
// idle last (each worker sleeps on a condition of its own), so a busy server
// keeps a few hot threads and wakes exactly one per task; idle threads past
// kMaxIdle end, so a burst of long-lived requests leaves no crowd behind.
// Safe from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace talven::httpserver::internal {

class WorkerPool {
 public:
  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Idle threads kept for the next tasks.
  static constexpr size_t kMaxIdle = 32;

  // Runs task on an idle thread, a new one, or (all threads busy at the
  // maximum) the next that finishes. ErrThreadStart when a new thread was
  // needed and the system refused it: the task is then dropped, not run.
  Status Submit(std::function<void()> task);
  // Runs what is queued, then joins every thread. Later Submits run inline.
  void Stop();

 private:
  // Each worker sleeps on a condition variable of its own. (Not a
  // std::binary_semaphore: libstdc++ spins with sched_yield before it sleeps,
  // which costs more than the hand-over it saves.)
  struct Worker {
    Mutex mu;
    CondVar cv;
    bool woken GUARDED_BY(mu) = false;
    std::function<void()> task;  // empty when woken to stop
    std::thread thread;
    void Wake() {
      MutexLock g(mu);
      woken = true;
      cv.NotifyOne();
    }
    void Sleep() {
      MutexLock lk(mu);
      cv.Wait(mu, [&]() REQUIRES(mu) { return woken; });
      woken = false;
    }
  };
  void Loop(Worker* w);
  static void RunTask(const std::function<void()>& task);
  // Joins the threads that ended for want of work (caller holds no lock).
  void Reap();

  const size_t max_threads_;
  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // most recently idle last
  // Changed under mu_; Stop walks it unlocked once stopping_ is set.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> ended_ GUARDED_BY(mu_);  // ended on their own, not yet joined
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace talven::httpserver::internal
