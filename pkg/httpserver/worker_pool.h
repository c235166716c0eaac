// Internal to pkg/httpserver: the threads that run handlers. Threads are
// made on demand, up to a maximum, and kept until Stop; tasks beyond the
// maximum wait in a queue. A task goes straight to the worker that went idle
// last (each worker sleeps on a semaphore of its own), so a busy server keeps
// a few hot threads and wakes exactly one per task. Safe from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace talven::httpserver::internal {

class WorkerPool {
 public:
  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Runs what is queued, then joins every thread. Later Submits run inline.
  void Stop();

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    std::function<void()> task;  // empty when woken to stop
    std::thread thread;
  };
  void Loop(Worker* w);

  const size_t max_threads_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<Worker*> idle_;  // most recently idle last
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
};

}  // namespace talven::httpserver::internal
