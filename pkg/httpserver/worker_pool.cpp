#include "pkg/httpserver/worker_pool.h"

namespace talven::httpserver::internal {

WorkerPool::WorkerPool(int max_threads)
    : max_threads_(max_threads > 0 ? static_cast<size_t>(max_threads) : 1) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { Loop(); });
      }
      cv_.notify_one();
      return;
    }
  }
  task();
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
    }
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace talven::httpserver::internal
