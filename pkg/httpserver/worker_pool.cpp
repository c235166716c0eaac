/*
 * Hands each submitted task to the worker that went idle last, to a new thread while the maximum
 * allows, or to a queue that workers check before they go idle. The task travels in the worker's
 * own slot, and an empty slot on waking tells the worker to end. Threads that end on their own
 * stay counted until a later Submit joins them, and Stop lets the busy ones drain the queue before
 * it joins them all.
 */
#include "pkg/httpserver/worker_pool.h"

#include <algorithm>

#include "pkg/base/exception.h"
#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver::internal {

WorkerPool::WorkerPool(int max_threads)
    : max_threads_(max_threads > 0 ? static_cast<size_t>(max_threads) : 1) {}

WorkerPool::~WorkerPool() { Stop(); }

Status WorkerPool::Submit(std::function<void()> task) {
  Reap();
  Worker* wake = nullptr;
  {
    MutexLock g(mu_);
    if (!stopping_) {
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
        wake->task = std::move(task);
      } else if (workers_.size() < max_threads_) {
        auto w = std::make_unique<Worker>();
        w->task = std::move(task);
        Worker* raw = w.get();
        // mu_ stays held until the worker is stored, so even a very short task cannot bring it to
        // ended_ before workers_ has it and its thread is set.
        auto t = StartThread("http worker", [this, raw] { Loop(raw); });
        if (!t) return Fail(t.error());
        w->thread = std::move(*t);
        workers_.push_back(std::move(w));
        return OK();
      } else {
        queue_.push_back(std::move(task));
        return OK();
      }
    }
  }
  if (wake) {
    wake->Wake();
    return OK();
  }
  RunTask(task);  // stopping: run on the caller
  return OK();
}

// A task that throws (its handler's own exceptions are answered 500 before
// this) ends itself, never the worker: the pool's count of busy threads
// stays true.
void WorkerPool::RunTask(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    logger::Default()->Error("http: worker task failed", "error", CurrentExceptionText());
  }
}

void WorkerPool::Loop(Worker* w) {
  for (;;) {
    if (!w->task) return;  // woken to stop
    RunTask(w->task);
    // Left in place, the old task would run again when Stop wakes this worker.
    w->task = nullptr;
    {
      MutexLock g(mu_);
      // Checked before stopping_, so queued tasks still run once Stop has begun.
      if (!queue_.empty()) {
        w->task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stopping_) return;
      // With 32 workers idle already, this one would be the 33rd and ends instead.
      if (idle_.size() >= kMaxIdle) {
        ended_.push_back(w);
        return;
      }
      idle_.push_back(w);
    }
    w->Sleep();
  }
}

void WorkerPool::Reap() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    MutexLock g(mu_);
    if (ended_.empty() || stopping_) return;
    for (Worker* w : ended_) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [w](const std::unique_ptr<Worker>& p) { return p.get() == w; });
      done.push_back(std::move(*it));
      workers_.erase(it);
    }
    ended_.clear();
  }
  // Joined without mu_, so other threads need not wait for these to exit.
  for (auto& w : done) w->thread.join();
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  {
    MutexLock g(mu_);
    if (stopping_) return;
    stopping_ = true;
    idle.swap(idle_);
  }
  for (Worker* w : idle) w->Wake();  // task is empty: the worker ends
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace talven::httpserver::internal
