// The I/O loops and the count of open sockets. See io_internal.h.
#include <fmt/format.h>

#include "pkg/base/exception.h"
#include "pkg/base/thread.h"
#include "pkg/httpserver/io_internal.h"
#include "pkg/logger/logger.h"

namespace talven::httpserver {

using error_code = boost::system::error_code;

namespace internal {

IoLoop::IoLoop(size_t blocks_kept) : blocks_(blocks_kept) {}

IoLoop::~IoLoop() { Stop(std::chrono::milliseconds(0)); }

Status IoLoop::Start() {
  guard_.emplace(ctx_.get_executor());
  auto t = StartThread("http i/o", [this] {
    RunUntilStopped();
    MutexLock g(done_mu_);
    done_ = true;
    done_cv_.NotifyAll();
  });
  if (!t) {
    guard_.reset();
    stopped_.store(true);  // nothing will run here: waits on this loop give up
    return Fail(t.error());
  }
  thread_ = std::move(*t);
  return OK();
}

// Connections turn what their reads throw into an answer and a close; this
// is the last guard, for anything else: the loop logs it and runs on, so one
// request never ends the server.
void IoLoop::RunUntilStopped() {
  for (;;) {
    try {
      ctx_.run();
      return;
    } catch (...) {
      logger::Default()->Error("http: i/o thread caught an exception", "error",
                               CurrentExceptionText());
    }
  }
}

void IoLoop::Watch(std::weak_ptr<Sweepable> s) {
  watched_.push_back(std::move(s));
  if (!sweep_armed_ && sweeping_.load()) ArmSweep();
}

void IoLoop::ArmSweep() {
  sweep_armed_ = true;
  sweep_timer_.expires_after(kSweepTick);
  sweep_timer_.async_wait([this](error_code ec) {
    if (ec || !sweeping_.load()) {
      sweep_armed_ = false;
      return;
    }
    SteadyTime now = SteadyClock::now();
    std::erase_if(watched_, [now](std::weak_ptr<Sweepable>& w) {
      auto s = w.lock();
      if (!s) return true;
      s->Sweep(now);
      return false;
    });
    if (watched_.empty()) {
      sweep_armed_ = false;
      return;
    }
    ArmSweep();
  });
}

void IoLoop::Stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) {
    stopped_.store(true);
    return;
  }
  sweeping_.store(false);
  asio::post(ctx_, [this] {
    error_code ec;
    sweep_timer_.cancel(ec);
    watched_.clear();
  });
  guard_.reset();
  {
    MutexLock lk(done_mu_);
    done_cv_.WaitFor(done_mu_, grace, [&]() REQUIRES(done_mu_) { return done_; });
  }
  stopped_.store(true);
  ctx_.stop();
  thread_.join();
}

void SocketCount::Leave() {
  open_.fetch_sub(1);
  WakeIfWaiting();
}

void SocketCount::WakeIfWaiting() {
  if (!waiting_.load()) return;
  MutexLock g(mu_);
  if (wake_) wake_();
}

void SocketCount::SetWake(std::function<void()> wake) {
  MutexLock g(mu_);
  wake_ = std::move(wake);
}

std::string EndpointString(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace internal

}  // namespace talven::httpserver
