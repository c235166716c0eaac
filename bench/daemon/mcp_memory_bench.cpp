// Resident memory of `talven daemon` once an MCP server is removed: a server
// listing 100,000 tools (by name alone, so the listing fits one reply line)
// and one listing 60,000 described tools, against one listing ten, in the
// same run. Each iteration starts the Release
// executable with the server in its registry (its tools bridged at the
// start), reads the resident set size, removes the server through
// DELETE /api/v1/mcp/servers/big, runs a bridge pass through
// POST /api/v1/mcp/bridge (it follows the one the removal queued), waits a
// second and reads it again. Five starts of each; read the medians.
//
// The cycles: one daemon through which a server is added, started (its
// tools bridged), removed and bridged away ten times over, read once idle
// before the first cycle (after one with a server of ten tools, so what the
// first use sets up is counted before) and once after the tenth; the growth
// is what the cycles left behind. Servers of 100,000 bare tools, of 60,000
// described ones, and of 80,000 described ones, a listing too long to read
// (its reply line is dropped). TALVEN_BENCH_EXE names an older executable,
// to measure it with the same harness in the same run.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/daemon/bench_util.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/json.h"

namespace talven {
namespace {

using bench::Daemon;
using bench::Dial;
using bench::FreePort;

// One request on a connection of its own; the status code, or -1 when there
// is no answer.
int Send(int port, const std::string& method, const std::string& path,
         const std::string& body = "") {
  int fd = Dial(port);
  if (fd < 0) return -1;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
  std::string got;
  if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  }
  close(fd);
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return -1;
  return std::atoi(got.substr(9, 3).c_str());
}

// The registry entry "big" of the test server.
json::Object ServerEntry(int tools, const std::string& mode) {
  return json::Object{{"name", "big"},
                      {"command", TALVEN_MCP_FAKE},
                      {"args", {"--mode", mode, "--tools", std::to_string(tools)}}};
}

void Run(benchmark::State& state, int tools, const std::string& mode) {
  double listed_mib = 0;
  double removed_mib = 0;
  for (auto _ : state) {
    testutil::TempDir tmp;
    tmp.Write("data/config.json", R"({"auth":{"enabled":false}})");
    tmp.Write("data/mcp_registry.json",
              json::Marshal(json::Object::array({ServerEntry(tools, mode)})));
    Daemon d(tmp.path(), FreePort());
    if (!d.error().empty()) {
      state.SkipWithError(d.error().c_str());
      break;
    }
    listed_mib = static_cast<double>(d.RSSKiB()) / 1024.0;
    if (Send(d.port(), "DELETE", "/api/v1/mcp/servers/big") != 200 ||
        Send(d.port(), "POST", "/api/v1/mcp/bridge") != 200) {
      state.SkipWithError(("removal failed:\n" + d.Log()).c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    removed_mib = static_cast<double>(d.RSSKiB()) / 1024.0;
    d.Stop();
  }
  state.counters["rss_listed_MiB"] = listed_mib;
  state.counters["rss_after_removal_MiB"] = removed_mib;
}

// One cycle: add, start (bridged), remove, bridge. Empty when all answered 200.
std::string Cycle(int port, int tools, const std::string& mode) {
  if (Send(port, "POST", "/api/v1/mcp/servers", json::Marshal(ServerEntry(tools, mode))) != 200) {
    return "add failed";
  }
  if (Send(port, "POST", "/api/v1/mcp/servers/big/start") != 200) return "start failed";
  if (Send(port, "DELETE", "/api/v1/mcp/servers/big") != 200) return "removal failed";
  if (Send(port, "POST", "/api/v1/mcp/bridge") != 200) return "bridge failed";
  return "";
}

void Cycles(benchmark::State& state, int tools, const std::string& mode) {
  constexpr int kCycles = 10;
  double before_mib = 0;
  double after_mib = 0;
  for (auto _ : state) {
    testutil::TempDir tmp;
    tmp.Write("data/config.json", R"({"auth":{"enabled":false}})");
    Daemon d(tmp.path(), FreePort());
    if (!d.error().empty()) {
      state.SkipWithError(d.error().c_str());
      break;
    }
    std::string failed = Cycle(d.port(), 10, "echo");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    before_mib = static_cast<double>(d.RSSKiB()) / 1024.0;
    for (int i = 0; i < kCycles && failed.empty(); ++i) failed = Cycle(d.port(), tools, mode);
    if (!failed.empty()) {
      state.SkipWithError((failed + ":\n" + d.Log()).c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after_mib = static_cast<double>(d.RSSKiB()) / 1024.0;
    d.Stop();
  }
  state.counters["rss_before_MiB"] = before_mib;
  state.counters["rss_after_10_cycles_MiB"] = after_mib;
  state.counters["growth_MiB"] = after_mib - before_mib;
}

void BM_TenCyclesOf100000BareTools(benchmark::State& state) { Cycles(state, 100000, "bare"); }
void BM_TenCyclesOf60000DescribedTools(benchmark::State& state) { Cycles(state, 60000, "echo"); }
// A listing past the 10 MiB reply line: dropped as it is read.
void BM_TenCyclesOf80000DescribedTools(benchmark::State& state) { Cycles(state, 80000, "echo"); }

void BM_RemovedServerOf100000Tools(benchmark::State& state) { Run(state, 100000, "bare"); }
void BM_RemovedServerOf10Tools(benchmark::State& state) { Run(state, 10, "bare"); }
// With a description and an input schema each, as real servers list them:
// 60,000 is about as many as fit the 10 MiB reply line.
void BM_RemovedServerOf60000DescribedTools(benchmark::State& state) { Run(state, 60000, "echo"); }

BENCHMARK(BM_RemovedServerOf10Tools)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_RemovedServerOf100000Tools)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_RemovedServerOf60000DescribedTools)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_TenCyclesOf100000BareTools)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_TenCyclesOf60000DescribedTools)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_TenCyclesOf80000DescribedTools)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
