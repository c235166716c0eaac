// The audit routes at full retention: five 8 MiB archives and the current
// file (about 48 MiB, 200,000 records), served by the gateway in process over
// loopback HTTP (authentication off; fewer requests than the limiter's burst).
// - BM_AuditList/offset: GET /api/v1/audit at offset 0 and 800.
// - BM_AuditVerify: GET /api/v1/audit?verify=1&limit=1 against the store's
//   own Verify over the same files, alternated in one loop; "ratio" is the
//   route's time over the store's.
// - BM_AuditExport: GET /api/v1/audit/export, bytes per second.
// Each reports "rss_kib" (resident before) and "peak_kib" (the process's peak
// since the benchmark began, reset through /proc/self/clear_refs), which must
// stay near rss_kib: no route holds the files in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bench/memory_probe.h"
#include "internal/audit/store.h"
#include "internal/gateway/server.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/httpclient/client.h"
#include "pkg/logger/logger.h"

namespace talven {
namespace {

// The store's files and a gateway serving them, built once.
struct Fixture {
  Fixture() {
    logger::Init(logger::kError, std::make_shared<testutil::Discard>());
    {
      auto s = std::move(*audit::Store::Open({.dir = dir.path(), .queue_size = 1 << 20}));
      for (int i = 0; i < 200000; ++i) {
        s->Append({"exec_spawn", "agent", "/usr/bin/curl-" + std::to_string(i), "high",
                   "not_in_allowlist", "exec:/usr/bin/curl"});
      }
      (void)s->Close();
    }
    store = std::move(*audit::Store::Open({.dir = dir.path()}));
    gateway::Config cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.auth_disabled = true;
    cfg.audit_store = store.get();
    server = std::move(*gateway::New(cfg));
    (void)server->Listen();
    base = "http://" + server->Addr();
    serving = std::thread([this] { (void)server->Start(); });
  }
  ~Fixture() {
    client.reset();
    (void)server->Shutdown(Context::Background());
    serving.join();
  }
  httpclient::Response Get(const std::string& path) {
    httpclient::Request req{.url = base + path};
    req.direct = true;
    auto r = client->Do(Context::Background(), req);
    return r ? *r : httpclient::Response{};
  }

  testutil::TempDir dir;
  std::unique_ptr<audit::Store> store;
  std::unique_ptr<gateway::Server> server;
  std::string base;
  std::thread serving;
  std::unique_ptr<httpclient::Client> client = std::make_unique<httpclient::Client>();
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void Memory(benchmark::State& state, int64_t rss) {
  state.counters["rss_kib"] = static_cast<double>(rss);
  state.counters["peak_kib"] = static_cast<double>(bench::ProcStatus("VmHWM"));
  audit::Stats st = F().store->Stats();
  state.counters["MiB"] = static_cast<double>(st.bytes) / (1 << 20);
  state.counters["files"] = static_cast<double>(st.files);
}

void BM_AuditList(benchmark::State& state) {
  Fixture& f = F();
  std::string path = "/api/v1/audit?offset=" + std::to_string(state.range(0));
  int64_t rss = bench::ProcStatus("VmRSS");
  bench::ResetPeakRss();
  for (auto _ : state) {
    auto r = f.Get(path);
    if (r.status != 200 || r.body.find("\"records\":[{") == std::string::npos) {
      state.SkipWithError("list failed");
    }
  }
  Memory(state, rss);
}
BENCHMARK(BM_AuditList)->Arg(0)->Arg(800)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_AuditVerify(benchmark::State& state) {
  Fixture& f = F();
  int64_t rss = bench::ProcStatus("VmRSS");
  bench::ResetPeakRss();
  std::chrono::duration<double> route{0}, own{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.Get("/api/v1/audit?verify=1&limit=1");
    auto t1 = std::chrono::steady_clock::now();
    auto v = f.store->Verify();
    auto t2 = std::chrono::steady_clock::now();
    if (r.status != 200 || r.body.find("\"chain\":{\"ok\":true") == std::string::npos || !v ||
        !v->ok) {
      state.SkipWithError("verify failed");
    }
    route += t1 - t0;
    own += t2 - t1;
  }
  state.counters["route_ms"] = route.count() * 1e3 / static_cast<double>(state.iterations());
  state.counters["store_ms"] = own.count() * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = route.count() / own.count();
  Memory(state, rss);
}
BENCHMARK(BM_AuditVerify)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuditExport(benchmark::State& state) {
  Fixture& f = F();
  int64_t rss = bench::ProcStatus("VmRSS");
  bench::ResetPeakRss();
  int64_t bytes = 0;
  for (auto _ : state) {
    // Counted as it arrives, so the client holds none of it either.
    int64_t got = 0;
    httpclient::Request req{.url = f.base + "/api/v1/audit/export"};
    req.direct = true;
    auto r = f.client->Stream(Context::Background(), req, {.on_data = [&](std::string_view d) {
                                got += static_cast<int64_t>(d.size());
                                return OK();
                              }});
    if (!r || r->status != 200 || got != f.store->Stats().bytes) {
      state.SkipWithError("export incomplete");
    }
    bytes += got;
  }
  state.SetBytesProcessed(bytes);
  Memory(state, rss);
}
BENCHMARK(BM_AuditExport)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
