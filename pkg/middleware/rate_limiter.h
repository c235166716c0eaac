// RateLimiter: a token bucket per client address. A new client starts with a
// full bucket of `burst` tokens, each request takes one, and `rate` tokens
// come back each second up to the burst; a client with less than one token is
// refused with 429. A sweeper task forgets clients unseen for a while, so the
// table stays bounded by the clients of the last few minutes.
//
// Safe from any thread: one mutex guards the table and every bucket; requests
// and the sweeper hold it for one lookup or one sweep and call nothing under
// it. The sweeper stops when the limiter is destroyed.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/middleware/middleware.h"

namespace talven::middleware {

struct RateLimiterOptions {
  double rate = 10;          // tokens added per second
  int burst = 100;           // bucket capacity
  bool trust_proxy = false;  // key clients by proxy headers (see ExtractIP)
  Duration sweep_every = minutes(5);
  Duration forget_after = minutes(10);  // idle time after which a client is dropped
  std::function<SteadyTime()> clock;    // default: the steady clock
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimiterOptions options);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token of the client's bucket; false when it has none.
  bool Allow(const std::string& client);
  // Calls next for allowed requests; answers 429 with the plain text
  // {"error":"rate limit exceeded"} (no Retry-After) otherwise. A request
  // for which `charged` is given and says false passes without taking a
  // token. The limiter must outlive the handler.
  Handler Middleware(Handler next,
                     std::function<bool(const httpserver::Request&)> charged = nullptr);
  // The key this limiter gives the request's client (its address).
  std::string ClientOf(const httpserver::Request& r) const {
    return ExtractIP(r, opts_.trust_proxy);
  }
  // Forgets clients unseen for longer than forget_after (the sweeper's pass).
  void Sweep();
  size_t Clients() const;

 private:
  struct Bucket {
    double tokens = 0;
    SteadyTime last_seen;
  };
  SteadyTime Now() const { return opts_.clock ? opts_.clock() : SteadyClock::now(); }

  RateLimiterOptions opts_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Bucket> visitors_ GUARDED_BY(mu_);
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

}  // namespace talven::middleware
