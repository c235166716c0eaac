// GET /api/health through the Release `talven daemon` against Go's net/http
// answering the same bytes (bench/daemon/go_health, built with `go build` at
// start; its runs are skipped when no Go tool chain is installed), in the
// same run and with the same load generator: requests per second, round
// trip p50/p99 and the server's CPU time a request (user and system, from
// /proc/<pid>/stat over the measured window) at 1, 32 and 128 keep-alive
// connections. With TALVEN_BENCH_BASELINE naming an older executable its
// daemon runs too ("build:old"), each of its runs right after the same run of
// the daemon measured ("build:new"); for several interleaved rounds add
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
//
// The daemon's rate limiter holds for loopback clients too (a burst of 100,
// then 10 a second per address), so every connection comes from a loopback
// address of its own (127.1.0.1, 127.1.0.2, ...) and moves to a fresh one
// after 90 requests; the Go server gets the very same traffic. Connecting is
// outside the timed round trips but inside the throughput. A reply other than
// 200 counts as an error (reported; a non-zero count means the figures are
// not comparable).
//
// The load generator runs 4 threads (1 for one connection), each driving its
// connections with epoll: one request, the whole answer, the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/daemon/bench_util.h"
#include "internal/testutil/tempdir.h"
#include "pkg/process/process.h"

namespace talven::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPerAddress = 90;  // below the limiter's burst of 100
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kMeasure = std::chrono::seconds(3);

std::atomic<uint32_t> next_address{0};

// A fresh loopback source address: 127.1.0.1, 127.1.0.2, ... (never .0 or
// .255 in the last place).
in_addr_t FreshSource() {
  for (;;) {
    uint32_t n = next_address.fetch_add(1);
    if ((n & 0xff) == 0 || (n & 0xff) == 0xff) continue;
    return htonl((127u << 24) | ((1u + ((n >> 16) & 0xfe)) << 16) | (n & 0xffff));
  }
}

int ConnectFrom(int port) { return DialFrom(port, FreshSource()); }

struct Conn {
  int fd = -1;
  int sent_here = 0;  // requests on this address so far
  Clock::time_point sent;
  std::string in;
};

const std::string kRequest = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The status of the whole answer at the front of `in` (consumed), 0 while
// it is incomplete.
int TakeAnswer(std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t cl = in.find("Content-Length: ");
  size_t len =
      cl == std::string::npos || cl > end ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
  if (in.size() < end + 4 + len) return 0;
  int status = in.size() > 12 ? std::atoi(in.c_str() + 9) : -1;
  in.erase(0, end + 4 + len);
  return status;
}

struct ThreadResult {
  std::vector<float> micros;  // round trips inside the measured window
  int64_t done = 0;           // answers inside the window
  int64_t errors = 0;         // answers other than 200, broken connections
};

bool Send(Conn& c) {
  c.sent = Clock::now();
  return write(c.fd, kRequest.data(), kRequest.size()) == static_cast<ssize_t>(kRequest.size());
}

bool Reconnect(int ep, int port, Conn& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = ConnectFrom(port);
  c.sent_here = 0;
  c.in.clear();
  if (c.fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &c;
  epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  return true;
}

void LoadThread(int port, int conns, Clock::time_point from, Clock::time_point until,
                ThreadResult* out) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> cs(conns);
  for (Conn& c : cs) {
    if (!Reconnect(ep, port, c) || !Send(c)) ++out->errors;
  }
  epoll_event evs[64];
  char buf[16 << 10];
  while (Clock::now() < until) {
    int n = epoll_wait(ep, evs, 64, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
      ssize_t k = read(c.fd, buf, sizeof buf);
      if (k <= 0) {
        ++out->errors;
        if (!Reconnect(ep, port, c) || !Send(c)) ++out->errors;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(k));
      int status = TakeAnswer(c.in);
      if (status == 0) continue;
      Clock::time_point now = Clock::now();
      if (now >= from && now < until) {
        ++out->done;
        if (status != 200) ++out->errors;
        out->micros.push_back(std::chrono::duration<float, std::micro>(now - c.sent).count());
      }
      if (++c.sent_here >= kPerAddress && !Reconnect(ep, port, c)) {
        ++out->errors;
        continue;
      }
      if (!Send(c)) ++out->errors;
    }
  }
  for (Conn& c : cs) {
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
}

// Drives the server at `port` (process `pid`) with state.range(0)
// connections for kMeasure after kWarmUp.
void Drive(benchmark::State& state, int port, pid_t pid) {
  const int conns = static_cast<int>(state.range(0));
  const int threads = std::min(conns, 4);
  for (auto _ : state) {
    std::vector<ThreadResult> results(threads);
    std::vector<std::thread> ts;
    Clock::time_point from = Clock::now() + kWarmUp;
    Clock::time_point until = from + kMeasure;
    for (int t = 0; t < threads; ++t) {
      int mine = conns / threads + (t < conns % threads ? 1 : 0);
      ts.emplace_back(LoadThread, port, mine, from, until, &results[t]);
    }
    std::this_thread::sleep_until(from);
    const double cpu_from = CPUSeconds(pid);
    std::this_thread::sleep_until(until);
    const double cpu = CPUSeconds(pid) - cpu_from;
    for (auto& t : ts) t.join();
    std::vector<float> all;
    int64_t done = 0, errors = 0;
    for (auto& r : results) {
      all.insert(all.end(), r.micros.begin(), r.micros.end());
      done += r.done;
      errors += r.errors;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    state.SetIterationTime(std::chrono::duration<double>(kMeasure).count());
    state.counters["req_per_s"] =
        static_cast<double>(done) / std::chrono::duration<double>(kMeasure).count();
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["cpu_us_per_req"] = done > 0 ? cpu * 1e6 / static_cast<double>(done) : 0;
    state.counters["loadavg"] = MachineLoad();
  }
}

// The daemon of each build on an empty folder at log level warn, as the
// other daemon benchmarks run it, and a second one of the measured build at
// the default level info, which writes a request log record per answer (to
// a file here).
struct Servers {
  testutil::TempDir dir;
  testutil::TempDir dir_info;
  std::vector<std::unique_ptr<testutil::TempDir>> build_dirs;
  std::map<std::string, std::unique_ptr<Daemon>> builds;
  Daemon* daemon = nullptr;
  std::unique_ptr<Daemon> daemon_info;
  std::unique_ptr<process::Process> go;
  int go_port = 0;
  std::string go_error;
  std::string daemon_version;

  Servers() {
    for (const Build& build : Builds()) {
      build_dirs.push_back(std::make_unique<testutil::TempDir>());
      builds[build.name] = std::make_unique<Daemon>(build_dirs.back()->path(), FreePort(),
                                                    DaemonOptions{.exe = build.exe});
    }
    daemon = builds.at("new").get();
    daemon_info = std::make_unique<Daemon>(dir_info.path(), FreePort(), "info");
    if (!daemon->error().empty()) return;
    daemon_version = Version(daemon->port());
    StartGo();
  }

  // The version the daemon's health answer names, for the Go server to repeat.
  static std::string Version(int port) {
    int fd = Dial(port);
    std::string answer;
    const std::string req =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = answer.find("\"version\":\"");
    if (at == std::string::npos) return "?";
    at += 11;
    return answer.substr(at, answer.find('"', at) - at);
  }

  void StartGo() {
    std::string exe = dir.path() + "/go_health";
    auto go_tool = process::LookPath("go");
    if (!go_tool) {
      go_error = "no Go tool chain: " + go_tool.error().message();
      return;
    }
    process::Options b;
    b.path = *go_tool;
    b.args = {"build", "-o", exe, GO_HEALTH_SRC};
    b.dir = dir.path();
    for (const std::string& e : process::Environ()) b.env.push_back(e);
    b.env.push_back("GOCACHE=" + dir.path() + "/gocache");
    b.env.push_back("GOPATH=" + dir.path() + "/gopath");
    auto p = process::Process::Start(b);
    if (!p) {
      go_error = p.error().message();
      return;
    }
    auto st = (*p)->Wait();
    if (!st || !st->Success()) {
      go_error = "go build failed";
      return;
    }
    go_port = FreePort();
    process::Options o;
    o.path = exe;
    o.args = {"127.0.0.1:" + std::to_string(go_port), daemon_version};
    auto g = process::Process::Start(o);
    if (!g) {
      go_error = g.error().message();
      return;
    }
    go = std::move(*g);
    while (!HealthOK(go_port)) {
      if (go->Exited()) {
        go_error = "go_health exited";
        go.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~Servers() {
    if (go) {
      (void)go->Signal(SIGTERM);
      (void)go->Wait();
    }
  }
};

Servers& TheServers() {
  static Servers* s = new Servers;
  return *s;
}

void BM_HealthTalven(benchmark::State& state, const Build& build) {
  Daemon& d = *TheServers().builds.at(build.name);
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  Drive(state, d.port(), d.pid());
  state.counters["rss_kib"] = static_cast<double>(d.RSSKiB());
}

void BM_HealthTalvenRequestLog(benchmark::State& state) {
  Servers& s = TheServers();
  if (!s.daemon_info->error().empty()) return state.SkipWithError(s.daemon_info->error().c_str());
  Drive(state, s.daemon_info->port(), s.daemon_info->pid());
}

void BM_HealthGoNetHttp(benchmark::State& state) {
  Servers& s = TheServers();
  if (!s.go) return state.SkipWithError(s.go_error.c_str());
  Drive(state, s.go_port, s.go->pid());
  state.counters["rss_kib"] = static_cast<double>(RSSKiB(s.go->pid()));
}

// Interleaved, so the servers see the same machine load: at each number of
// connections the daemon of each build, Go's server, the daemon with its
// request log.
void RegisterRuns() {
  for (int conns : {1, 32, 128}) {
    auto at = [conns](benchmark::internal::Benchmark* b) {
      b->Arg(conns)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    RegisterEachBuild("BM_HealthTalven", BM_HealthTalven, at);
    at(benchmark::RegisterBenchmark("BM_HealthGoNetHttp", BM_HealthGoNetHttp));
    at(benchmark::RegisterBenchmark("BM_HealthTalvenRequestLog", BM_HealthTalvenRequestLog));
  }
}

}  // namespace
}  // namespace talven::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talven::bench::RegisterRuns();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
