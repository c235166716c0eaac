// Scheduled prompts and chat channels in process:
// - BM_HandleInbound/N/F: one signed inbound call, accepted and queued, with
//   N signatures remembered by the replay guard (scanned on every call). The
//   clock moves on by 300 s / N per call, so one remembered signature expires
//   as one is added and the table stays at N. The calls go to nine channels
//   in turn (a signature is only kept once its message is queued, and one
//   queue holds 1024), whose workers are held. With F = 1 the guard keeps
//   its file: every call rewrites the N entries atomically (written, synced,
//   renamed) before it returns; F = 0 is the baseline in memory.
// - BM_CronClaimPass: one pass with 100 due jobs; every claim rewrites the
//   whole state file atomically (written, synced, renamed). The runs the pass
//   fires are waited for outside the timing; "per_claim_us" divides the pass
//   by the 100 claims.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/channel/manager.h"
#include "internal/cron/scheduler.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"

namespace talven {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Holds every run until released.
class HeldRunner : public channel::Runner {
 public:
  Result<std::string> Run(const Context& ctx, std::string_view) override {
    std::unique_lock lk(mu_);
    ctx.Wait(lk, cv_, [&] { return released_; });
    return std::string("ok");
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
};

struct Signed {
  std::string body;
  httpserver::Headers headers;
};

Signed SignedCall(int64_t ts, int i) {
  Signed s;
  s.body = R"({"sender":"user)" + std::to_string(i % 50) + R"(","text":"message )" +
           std::to_string(i) + R"("})";
  std::string msg = std::to_string(ts) + "." + s.body;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(kSecret.data()));
  s.headers.Set("X-Talven-Timestamp", std::to_string(ts));
  s.headers.Set("X-Talven-Signature", hex::Encode(mac, sizeof mac));
  return s;
}

void BM_HandleInbound(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init failed");
  logger::Init(logger::kError, std::make_shared<testutil::Discard>());
  const int remembered = static_cast<int>(state.range(0));
  const int measured = 5000;
  const int64_t step = 300'000'000'000LL / remembered;  // nanoseconds per call
  std::atomic<int64_t> clock{UnixNanos(Now())};
  const int64_t t0 = clock.load();
  auto at = [&](int i) { return (t0 + step * i) / 1'000'000'000LL; };
  std::vector<Signed> calls;
  calls.reserve(static_cast<size_t>(remembered + measured));
  for (int i = 0; i < remembered + measured; ++i) calls.push_back(SignedCall(at(i), i));

  HeldRunner runner;
  testutil::TempDir dir;
  std::string file = state.range(1) != 0 ? dir.Join("channel_signatures.json") : "";
  constexpr int kChannels = 9, kPlaces = 1024;  // each worker holds one more
  channel::Config cfg;
  for (int c = 0; c < kChannels; ++c) {
    // Notices to senders at the close go nowhere and end within 1 s.
    cfg.webhooks.push_back({.name = "ch" + std::to_string(c),
                            .url = "http://127.0.0.1:1/",
                            .secret = kSecret,
                            .timeout_seconds = 1,
                            .queue_size = kPlaces});
  }
  auto mgr = channel::Manager::New(
      cfg, &runner, {.now = [&] { return FromUnix(0, clock.load()); }, .signature_file = file});
  auto call = [&](int i) {
    const Signed& c = calls[static_cast<size_t>(i)];
    return mgr->HandleInbound("ch" + std::to_string(i / (kPlaces + 1)), c.body, c.headers);
  };
  int i = 0;
  int64_t refused = 0;
  for (; i < remembered; ++i, clock += step) refused += call(i) ? 0 : 1;
  for (auto _ : state) {
    refused += call(i) ? 0 : 1;
    clock += step;
    ++i;
  }
  if (refused > 0) state.SkipWithError("calls refused");
  mgr->Close();  // cuts the held runs
}
BENCHMARK(BM_HandleInbound)
    ->Args({300, 0})
    ->Args({3000, 0})
    ->Args({4000, 0})
    ->Args({300, 1})
    ->Args({3000, 1})
    ->Args({4000, 1})
    ->Iterations(4999)
    ->Unit(benchmark::kMicrosecond);

class NoopRunner : public cron::Runner {
 public:
  Status RunJob(const Context&, const cron::Job&, Time) override { return OK(); }
};

void BM_CronClaimPass(benchmark::State& state) {
  logger::Init(logger::kError, std::make_shared<testutil::Discard>());
  testutil::TempDir dir;
  auto store = std::move(*cron::OpenStore(dir.path()));
  std::vector<cron::Job> jobs;
  for (int i = 0; i < 100; ++i) {
    jobs.push_back({.id = "job-" + std::to_string(i), .prompt = "p", .every = "1m"});
  }
  std::atomic<Time> now{Now()};
  NoopRunner runner;
  cron::Scheduler s(*cron::Prepare(jobs),
                    {.store = store.get(), .runner = &runner, .max_concurrent = 100, .now = [&] {
                       return now.load();
                     }});
  s.RunOnce(Context::Background());  // anchors every job
  std::chrono::nanoseconds passes{0};
  for (auto _ : state) {
    state.PauseTiming();
    now = now.load() + std::chrono::minutes(1);
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    cron::Outcome o = s.RunOnce(Context::Background());
    passes += std::chrono::steady_clock::now() - t;
    state.PauseTiming();
    s.Wait();
    if (o.fired.size() != 100) state.SkipWithError("not every job fired");
    state.ResumeTiming();
  }
  state.counters["per_claim_us"] =
      std::chrono::duration<double, std::micro>(passes).count() / (state.iterations() * 100.0);
}
BENCHMARK(BM_CronClaimPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
