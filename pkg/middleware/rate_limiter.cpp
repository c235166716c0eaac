/*
 * Charges each request to a bucket created on first sight of its client, and refills that bucket
 * from the elapsed time when the client returns, so no timer adds tokens. A background thread only
 * removes idle entries.
 */
#include "pkg/middleware/rate_limiter.h"

#include <algorithm>

#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"

namespace talven::middleware {

RateLimiter::RateLimiter(RateLimiterOptions options) : opts_(std::move(options)) {
  auto t = StartJThread("rate limiter sweep", [this](std::stop_token stop) {
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      // Waits one period; a stop request wakes it at once.
      wake_.wait_for(mu_, stop, opts_.sweep_every, [] { return false; });
      if (stop.stop_requested()) return;
      // Sweep takes the same mutex itself, so it must be free during the call.
      lock.Unlock();
      Sweep();
      lock.Lock();
    }
  });
  if (t) {
    sweeper_ = std::move(*t);
  } else {
    // Idle clients then stay in the map until the process ends.
    logger::Error("rate limiter sweeper not started", "error", t.error());
  }
}

RateLimiter::~RateLimiter() {
  // The thread uses this object, so it is joined before any member is destroyed.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

bool RateLimiter::Allow(const std::string& client) {
  MutexLock lock(mu_);
  // Read under the lock, so a bucket's time never runs backwards.
  SteadyTime now = Now();
  auto [it, fresh] = visitors_.try_emplace(client);
  Bucket& b = it->second;
  if (fresh) {
    // The creating request pays at once: a burst of 100 leaves 99.
    b.tokens = opts_.burst - 1;
    b.last_seen = now;
    return true;
  }
  b.tokens = std::min<double>(b.tokens + Seconds(now - b.last_seen) * opts_.rate, opts_.burst);
  // Updated on refusals too, so the same elapsed time is never credited twice.
  b.last_seen = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Handler RateLimiter::Middleware(Handler next,
                                std::function<bool(const httpserver::Request&)> charged) {
  return [this, next = std::move(next), charged = std::move(charged)](httpserver::ResponseWriter& w,
                                                                      httpserver::Request& r) {
    // An uncharged request skips Allow altogether, so it does not create a bucket or refresh its
    // last_seen.
    if ((!charged || charged(r)) && !Allow(ExtractIP(r, opts_.trust_proxy))) {
      httpserver::PlainError(w, R"({"error":"rate limit exceeded"})", 429);
      return;
    }
    next(w, r);
  };
}

void RateLimiter::Sweep() {
  SteadyTime now = Now();
  MutexLock lock(mu_);
  // Strictly greater, so a client idle for exactly forget_after stays.
  std::erase_if(visitors_,
                [&](const auto& kv) { return now - kv.second.last_seen > opts_.forget_after; });
}

size_t RateLimiter::Clients() const {
  MutexLock lock(mu_);
  return visitors_.size();
}

}  // namespace talven::middleware
