// Resident memory of `talven daemon` once an MCP server is removed: a server
// listing 100,000 tools (by name alone, so the listing fits one reply line)
// and one listing 60,000 described tools, against one listing ten, in the
// same run. Each iteration starts the Release
// executable with the server in its registry (its tools bridged at the
// start), reads the resident set size, removes the server through
// DELETE /api/v1/mcp/servers/big, runs a bridge pass through
// POST /api/v1/mcp/bridge (it follows the one the removal queued), waits a
// second and reads it again. Five starts of each; read the medians.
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

// One request without a body on a connection of its own; the status code, or
// -1 when there is no answer.
int Send(int port, const std::string& method, const std::string& path) {
  int fd = Dial(port);
  if (fd < 0) return -1;
  std::string req =
      method + " " + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string got;
  if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  }
  close(fd);
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return -1;
  return std::atoi(got.substr(9, 3).c_str());
}

void Run(benchmark::State& state, int tools, const std::string& mode) {
  double listed_mib = 0;
  double removed_mib = 0;
  for (auto _ : state) {
    testutil::TempDir tmp;
    tmp.Write("data/config.json", R"({"auth":{"enabled":false}})");
    json::Object server{{"name", "big"},
                        {"command", TALVEN_MCP_FAKE},
                        {"args", {"--mode", mode, "--tools", std::to_string(tools)}}};
    tmp.Write("data/mcp_registry.json", json::Marshal(json::Object::array({server})));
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

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
