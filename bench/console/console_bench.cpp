// Cold start with the console: the time from exec of `talven daemon` to the
// end of the first GET "/" and of the entry script the index names (what a
// browser fetches before it can draw anything), on an empty data folder.
//
// BM_ColdStartConsole/0 runs the executable of this tree; /1 runs the one
// named by TALVEN_BASELINE_EXE (a build with TALVEN_CONSOLE_PLACEHOLDER=ON),
// skipped when it is not set. Counters: "index_bytes", "script_bytes".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "bench/daemon/bench_util.h"
#include "internal/testutil/tempdir.h"

namespace talven {
namespace {

using bench::Dial;
using bench::FreePort;

// One GET with Connection: close; the status line and the body ("" on failure).
std::pair<int, std::string> Get(int port, const std::string& path) {
  int fd = Dial(port);
  if (fd < 0) return {0, ""};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return {0, ""};
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (resp.size() < 12 || !resp.starts_with("HTTP/1.1 ")) return {0, ""};
  int status = std::atoi(resp.c_str() + 9);
  size_t body = resp.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : resp.substr(body + 4)};
}

void BM_ColdStartConsole(benchmark::State& state) {
  std::string exe = TALVEN_EXE;
  if (state.range(0) == 1) {
    const char* base = std::getenv("TALVEN_BASELINE_EXE");
    if (base == nullptr || *base == 0) {
      state.SkipWithError("TALVEN_BASELINE_EXE not set");
      return;
    }
    exe = base;
  }
  size_t index_bytes = 0, script_bytes = 0;
  for (auto _ : state) {
    testutil::TempDir dir;
    int port = FreePort();
    process::Options o;
    o.path = exe;
    o.args = {"daemon",     "-data", dir.path() + "/data", "-port", std::to_string(port),
              "-log-level", "warn"};
    o.dir = dir.path();
    for (const std::string& e : process::Environ()) {
      if (!e.starts_with("XDG_CONFIG_HOME=")) o.env.push_back(e);
    }
    o.env.push_back("XDG_CONFIG_HOME=" + dir.path() + "/xdg");
    o.stderr_io = process::Stdio::Null();
    o.stdout_io = process::Stdio::Null();
    auto t0 = std::chrono::steady_clock::now();
    auto p = process::Process::Start(o);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    std::pair<int, std::string> index;
    while ((index = Get(port, "/")).first != 200) {
      if ((*p)->Exited()) {
        state.SkipWithError("daemon exited before serving");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::smatch m;
    std::string script;
    if (std::regex_search(index.second, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) {
      script = Get(port, m[1].str()).second;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    index_bytes = index.second.size();
    script_bytes = script.size();
    (void)(*p)->Signal(SIGTERM);
    (void)(*p)->Wait();
  }
  state.counters["index_bytes"] = static_cast<double>(index_bytes);
  state.counters["script_bytes"] = static_cast<double>(script_bytes);
}

BENCHMARK(BM_ColdStartConsole)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
