// Benchmarks of the MCP manager over the stdio test server: the round trip of
// "tools/call" (p50/p99, one caller and 8 at once on one server), a start
// in a containment domain up to the first "tools/list", the threads and
// memory each running server costs, the peak memory of reading a 10 MiB reply
// line, and one bridge pass over 10 servers of 20 tools each. And over a
// streamable-HTTP server on 127.0.0.1: the handshake, "tools/call" answered
// as JSON and as an event stream (to compare with the stdio round trip of the
// same run), 8 callers on one client, a reply after 50 notifications, and a
// 4 MiB JSON reply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bench/memory_probe.h"
#include "internal/agent/runtime.h"
#include "internal/mcp/http.h"
#include "internal/mcp/manager.h"
#include "internal/mcpbridge/bridge.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/process_init.h"
#include "pkg/base/text.h"

namespace talven::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// A manager over a registry of `n` test servers in one mode (or of one
// remote server at `url`), started by Start.
struct Rig {
  explicit Rig(int n, const std::string& sandbox = "off", std::vector<std::string> extra = {},
               const std::string& url = "") {
    auto cfg =
        policy::ParseConfig(R"({"version":1,"exec":{"sandbox":{"mode":")" + sandbox + R"("}}})");
    engine = std::make_unique<policy::Engine>(*cfg);
    auto log =
        std::make_shared<logger::Logger>(logger::kInfo, std::make_shared<testutil::Discard>());
    mgr = std::make_unique<Manager>(log, EnginePolicy(engine.get()));
    std::vector<ServerConfig> list;
    for (int i = 0; i < n; ++i) {
      ServerConfig c{.name = "s" + std::to_string(i), .command = TALVEN_MCP_FAKE, .args = extra};
      if (!url.empty()) c = ServerConfig{.name = "s0", .transport = "http", .url = url};
      list.push_back(c);
    }
    tmp.Write("data/mcp_registry.json", MarshalRegistry(list));
    (void)mgr->LoadRegistry(tmp.Join("data"));
  }
  void Start() { mgr->StartAll(Context::Background()); }

  testutil::TempDir tmp;
  std::unique_ptr<policy::Engine> engine;
  std::unique_ptr<Manager> mgr;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Resident kB of our children (the servers).
int64_t ChildrenRSS() {
  int64_t total = 0;
  auto entries = os::ReadDir("/proc");
  if (!entries) return 0;
  for (const os::DirEntry& e : *entries) {
    if (std::atoi(e.name.c_str()) <= 0) continue;
    auto stat = os::ReadFile("/proc/" + e.name + "/stat");
    if (!stat) continue;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f = text::Fields(std::string_view(*stat).substr(close + 2));
    // A server that ended meanwhile counts nothing.
    if (f.size() > 1 && std::atoi(f[1].c_str()) == getpid()) {
      total += std::max<int64_t>(0, bench::ProcStatus("VmRSS", e.name));
    }
  }
  return total;
}

// `calls` "tools/call" round trips spread over `callers` threads on one
// server; p50/p99 of each call and calls per second.
void MeasureCalls(benchmark::State& state, Manager& mgr, int callers, int calls) {
  const int per_caller = calls / callers;
  json::Map args = {{"text", "hello"}};
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(callers);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < per_caller; ++i) {
          auto s = Clock::now();
          auto r = mgr.CallTool(Context::Background(), "s0", "echo", args);
          if (!r) state.SkipWithError(r.error().message().c_str());
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    state.counters["p50_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / secs;
  }
}

// "tools/call" round trips with `callers` threads calling one server at once.
void BM_CallRoundTrip(benchmark::State& state) {
  Rig rig(1);
  rig.Start();
  MeasureCalls(state, *rig.mgr, static_cast<int>(state.range(0)), 4000);
}
BENCHMARK(BM_CallRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A start in a containment domain (the default "required" mode) up to the
// answer of the first "tools/list"; the stop is not timed.
void BM_StartToFirstList(benchmark::State& state) {
  Rig rig(1, "required");
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (auto st = rig.mgr->StartServer(Context::Background(), "s0"); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    auto tools = rig.mgr->ListTools(Context::Background(), "s0");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(tools);
    state.PauseTiming();
    (void)rig.mgr->StopServer("s0");
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(BM_StartToFirstList)->Iterations(30)->Unit(benchmark::kMillisecond);

// What 10 running servers add: threads of ours, our resident memory, and
// each server process's own.
void BM_ThreadsAndMemoryPerServer(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig(10);
    int64_t threads0 = bench::ProcStatus("Threads");
    int64_t rss0 = bench::ProcStatus("VmRSS");
    rig.Start();
    for (int i = 0; i < 10; ++i)
      (void)rig.mgr->ListTools(Context::Background(), "s" + std::to_string(i));
    state.counters["threads_per_server"] =
        static_cast<double>(bench::ProcStatus("Threads") - threads0) / 10;
    state.counters["our_kB_per_server"] =
        static_cast<double>(bench::ProcStatus("VmRSS") - rss0) / 10;
    state.counters["server_process_kB"] = static_cast<double>(ChildrenRSS()) / 10;
  }
}
BENCHMARK(BM_ThreadsAndMemoryPerServer)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak resident memory of the whole process while one reply line of the
// given size is read, decoded and returned (peak reset just before).
void BM_PeakMemoryOfOneReplyLine(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  Rig rig(1, "off", {"--mode", "bigline", "--size", std::to_string(size)});
  rig.Start();
  for (auto _ : state) {
    int64_t before = bench::ProcStatus("VmRSS");
    bench::ResetPeakRss();
    auto r = rig.mgr->CallTool(Context::Background(), "s0", "echo", {});
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.counters["peak_over_rss_kB"] = static_cast<double>(bench::ProcStatus("VmHWM") - before);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PeakMemoryOfOneReplyLine)
    ->Arg(1024)
    ->Arg(10 * 1024 * 1024 - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One bridge pass: 10 servers listed, 200 tools registered with the agent.
void BM_BridgePass(benchmark::State& state) {
  Rig rig(10, "off", {"--tools", "20"});
  rig.Start();
  agent::Runtime rt(agent::RuntimeDeps{});
  auto registrar = mcpbridge::RegistrarOf(&rt);
  auto provider = mcpbridge::ProviderOf(rig.mgr.get());
  int tools = 0;
  for (auto _ : state) {
    auto [n, st] = mcpbridge::Bridge(Context::Background(), registrar.get(), provider.get());
    if (!st) state.SkipWithError(st.error().message().c_str());
    tools = n;
  }
  state.counters["tools"] = tools;
}
BENCHMARK(BM_BridgePass)->Unit(benchmark::kMillisecond);

// ---- remote servers ----

// A streamable-HTTP MCP server: JSON replies, or an event stream of
// `notifications` progress events and then the reply; "tools/call" answers
// with a body of `size` bytes when set.
struct RemotePeer {
  RemotePeer(bool sse, int notifications = 0, size_t size = 0) {
    peer.SetHandler([=](const testutil::PeerRequest& r) {
      auto msg = json::Parse(r.body);
      if (!msg || !msg->contains("id")) return testutil::PeerResponse{.status = 202};
      std::string id = (*msg)["id"].dump();
      std::string method = msg->value("method", "");
      std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)";
      std::string result = method == "initialize"
                               ? R"({"protocolVersion":"2025-03-26"})"
                               : R"({"content":[{"type":"text","text":"hello"}]})";
      if (method == "tools/call" && size > 0) {
        std::string pre = R"({"content":[{"type":"text","text":")", post = R"("}]})";
        result = pre + std::string(size - head.size() - pre.size() - post.size() - 1, 'x') + post;
      }
      if (!sse || method != "tools/call") {
        return testutil::PeerResponse::JSON(200, head + result + "}");
      }
      std::vector<std::string> events(notifications,
                                      R"({"jsonrpc":"2.0","method":"notifications/progress"})");
      events.push_back(head + result + "}");
      return testutil::PeerResponse::SSE(events);
    });
  }
  ~RemotePeer() { peer.Release(); }
  std::string URL() const { return peer.URL() + "/mcp"; }
  testutil::HttpPeer peer;
};

// A new client's handshake: "initialize" and "notifications/initialized".
void BM_RemoteHandshake(benchmark::State& state) {
  RemotePeer remote(false);
  for (auto _ : state) {
    auto c = HTTPRPC::New({.url = remote.URL()});
    if (auto st = (*c)->Initialize(Context::Background()); !st) {
      state.SkipWithError(st.error().message().c_str());
    }
  }
}
BENCHMARK(BM_RemoteHandshake)->Unit(benchmark::kMicrosecond);

// "tools/call" through the manager answered as JSON (0) or as an event
// stream (1), by `callers` threads on one client.
void BM_RemoteCall(benchmark::State& state) {
  RemotePeer remote(state.range(0) == 1);
  Rig rig(1, "off", {}, remote.URL());
  rig.Start();
  state.SetLabel(state.range(0) == 1 ? "event stream" : "json");
  MeasureCalls(state, *rig.mgr, static_cast<int>(state.range(1)), 2000);
}
BENCHMARK(BM_RemoteCall)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A reply that comes after 50 notification events of one stream.
void BM_RemoteReplyAfterNotifications(benchmark::State& state) {
  RemotePeer remote(true, 50);
  Rig rig(1, "off", {}, remote.URL());
  rig.Start();
  MeasureCalls(state, *rig.mgr, 1, 1000);
}
BENCHMARK(BM_RemoteReplyAfterNotifications)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A JSON reply of exactly 4 MiB (the cap): time and the peak memory over it.
void BM_RemoteFourMebibyteReply(benchmark::State& state) {
  RemotePeer remote(false, 0, 4 * 1024 * 1024);
  Rig rig(1, "off", {}, remote.URL());
  rig.Start();
  for (auto _ : state) {
    int64_t before = bench::ProcStatus("VmRSS");
    bench::ResetPeakRss();
    auto r = rig.mgr->CallTool(Context::Background(), "s0", "echo", {});
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.counters["peak_over_rss_kB"] = static_cast<double>(bench::ProcStatus("VmHWM") - before);
  }
}
BENCHMARK(BM_RemoteFourMebibyteReply)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven::mcp

int main(int argc, char** argv) {
  talven::InitProcess();  // a server that dies mid-write must not end us
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
