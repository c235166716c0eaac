// Per-request cost of the gateway in process (no sockets): GET /api/health
// through the whole chain (recovery, request log, Host check, CORS, rate
// limiter, router), the same handler through the router alone, the 429 path,
// and a session-checked route. Requests are served by Server::ServeHTTP with
// a recording writer; the request log is formatted and written to /dev/null,
// or (FileLog) to the rotating log file the daemon writes.
#include <fcntl.h>
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "internal/auth/auth.h"
#include "internal/gateway/server.h"
#include "pkg/base/hex.h"
#include "pkg/base/rand.h"
#include "pkg/httpserver/mux.h"
#include "pkg/httpserver/recorder.h"
#include "pkg/logger/batching_writer.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/rotating_writer.h"

namespace talven {
namespace {

// The request log goes to /dev/null: formatted and written at info level,
// skipped at error level (to see the cost of the rest of the chain).
void QuietLog(int level = logger::kInfo) {
  static auto sink = std::make_shared<logger::FdWriter>(open("/dev/null", O_WRONLY));
  logger::Init(level, sink);
}

std::unique_ptr<gateway::Server> NewGateway(double rate, int burst, auth::Authenticator* a) {
  gateway::Config cfg;
  cfg.addr = "127.0.0.1:0";
  cfg.rate_limit_per_second = rate;
  cfg.rate_limit_burst = burst;
  cfg.authenticator = a;
  auto s = gateway::New(cfg);
  if (!s) std::abort();
  return std::move(*s);
}

void Serve(benchmark::State& state, gateway::Server& s, const char* target, int want,
           const std::string& token = "") {
  for (auto _ : state) {
    httpserver::Request r("GET", target);
    r.set_remote_addr("127.0.0.1:40000");
    r.headers().Set("Host", "127.0.0.1:5000");
    if (!token.empty()) r.headers().Set("Authorization", "Bearer " + token);
    httpserver::ResponseRecorder w;
    s.ServeHTTP(w, r);
    if (w.code() != want) {
      state.SkipWithError(
          ("unexpected status " + std::to_string(w.code()) + " " + w.body()).c_str());
      break;
    }
    benchmark::DoNotOptimize(w.body().data());
  }
}

void BM_HealthThroughChain(benchmark::State& state) {
  QuietLog();
  static auto s = NewGateway(1e12, 1 << 30, nullptr);
  Serve(state, *s, "/api/health", 200);
}
BENCHMARK(BM_HealthThroughChain)->ThreadRange(1, 4)->UseRealTime();

// The request log to a rotating file: each record appended by its request's
// thread (the baseline), or handed to a writer thread that appends batches,
// as the daemon does.
void BM_HealthThroughChainFileLog(benchmark::State& state, bool batched) {
  static const std::string kDir = [] {
    char tmpl[] = "/tmp/talven-gwbench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(kDir); });
    return d;
  }();
  static auto file = *logger::NewRotatingWriter({.dir = kDir, .max_bytes = 32 << 20, .keep = 1});
  static auto queue = std::make_shared<logger::BatchingWriter>(file);
  if (state.thread_index() == 0) {
    logger::Init(logger::kInfo, batched ? std::shared_ptr<logger::Writer>(queue)
                                        : std::shared_ptr<logger::Writer>(file));
  }
  static auto s = NewGateway(1e12, 1 << 30, nullptr);
  Serve(state, *s, "/api/health", 200);
}
BENCHMARK_CAPTURE(BM_HealthThroughChainFileLog, direct, false)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_CAPTURE(BM_HealthThroughChainFileLog, batched, true)->ThreadRange(1, 4)->UseRealTime();

void BM_HealthThroughChainNoLog(benchmark::State& state) {
  QuietLog(logger::kError);
  static auto s = NewGateway(1e12, 1 << 30, nullptr);
  Serve(state, *s, "/api/health", 200);
}
BENCHMARK(BM_HealthThroughChainNoLog)->ThreadRange(1, 4)->UseRealTime();

void BM_HealthRouterOnly(benchmark::State& state) {
  static auto* mux = [] {
    auto* m = new httpserver::Mux();
    (void)m->Handle("GET /api/health", [](httpserver::ResponseWriter& w, httpserver::Request&) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{\"status\":\"ok\",\"timestamp\":1,\"version\":\"0.4.0\"}\n");
    });
    (void)m->Handle("GET /", [](httpserver::ResponseWriter&, httpserver::Request&) {});
    return m;
  }();
  for (auto _ : state) {
    httpserver::Request r("GET", "/api/health");
    r.set_remote_addr("127.0.0.1:40000");
    httpserver::ResponseRecorder w;
    mux->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_HealthRouterOnly)->ThreadRange(1, 4)->UseRealTime();

void BM_RateLimited429(benchmark::State& state) {
  QuietLog();
  static auto s = [] {
    auto g = NewGateway(1e-9, 1, nullptr);
    httpserver::Request r("GET", "/api/health");  // takes the one token
    r.set_remote_addr("127.0.0.1:40000");
    r.headers().Set("Host", "127.0.0.1:5000");
    httpserver::ResponseRecorder w;
    g->ServeHTTP(w, r);
    return g;
  }();
  Serve(state, *s, "/api/health", 429);
}
BENCHMARK(BM_RateLimited429)->ThreadRange(1, 4)->UseRealTime();

void BM_StatusWithSession(benchmark::State& state) {
  QuietLog();
  static std::unique_ptr<auth::Authenticator> a = [] {
    auto r = auth::Authenticator::New(
        {.server_sign_key_hex = rand::Hex(64), .server_verify_key_hex = rand::Hex(32)});
    return std::move(*r);
  }();
  static auto s = NewGateway(1e12, 1 << 30, a.get());
  // A session made the way a login makes it, through the authenticator.
  static std::string token = [] {
    unsigned char pk[32], sk[64], sig[64];
    crypto_sign_keypair(pk, sk);
    auto ch = a->GenerateChallenge("");
    std::string msg = ch->nonce + ch->TimestampText();
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    auto session = a->VerifyResponse({ch->nonce, hex::Encode({reinterpret_cast<char*>(sig), 64}),
                                      "", hex::Encode({reinterpret_cast<char*>(pk), 32})});
    return session->token;
  }();
  Serve(state, *s, "/api/v1/status", 200, token);
}
BENCHMARK(BM_StatusWithSession)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
