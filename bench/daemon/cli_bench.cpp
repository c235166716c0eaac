// The terminal client as a user runs it: the Release `talven cli` as a child
// process with its standard input and output on pipes.
//
// - BM_StreamFrames: a fake gateway on 127.0.0.1 answers one turn with 10,000
//   "content" frames; the time from the typed line to the first printed
//   delta, and the client's CPU time for the whole turn (user + system, from
//   /proc, counted from the prompt to the status line).
// - BM_DeltaLatency: the fake gateway stamps each frame just before writing
//   it (one every millisecond); the time until the client has printed it.
//   p50/p99 in microseconds.
// - BM_LocalStart: `talven cli -local` from exec to the first prompt on an
//   empty and on a populated data folder; the daemon's cold start (exec to
//   the first 200 of /api/health) on the same folder is measured in the same
//   iteration and reported as a ratio.
// - BM_RemoteDial: exec to the label line against a running daemon (health
//   probe, key file and device login).
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <fstream>

#include "bench/daemon/bench_util.h"
#include "bench/daemon/populate.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"

namespace talven {
namespace {

using bench::FreePort;
using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;
using Clock = std::chrono::steady_clock;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// utime + stime of a process in milliseconds.
double CPUMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> f = text::Fields(stat.substr(stat.rfind(')') + 2));
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `talven <args>` with piped standard streams; stdout is read on demand.
class Client {
 public:
  Client(const std::vector<std::string>& args, const std::string& dir) {
    process::Options o;
    o.path = TALVEN_EXE;
    o.args = args;
    o.dir = dir;
    o.env = process::Environ();
    o.stdin_io = process::Stdio::Pipe();
    o.stdout_io = process::Stdio::Pipe();
    auto p = process::Process::Start(o);
    if (p) proc_ = std::move(*p);
  }
  ~Client() {
    if (!proc_) return;
    (void)proc_->Stdin().Close();
    proc_->KillTree();
    (void)proc_->Wait();
  }
  bool ok() const { return proc_ != nullptr; }
  pid_t pid() const { return proc_->pid(); }
  void Type(std::string_view line) { (void)proc_->Stdin().Write(line); }

  // Reads until needle appears at or after from; false on end or 60 s.
  // on_chunk sees every piece read, with its arrival time.
  bool ReadUntil(std::string_view needle, size_t from,
                 const std::function<void(std::string_view, int64_t)>& on_chunk = nullptr) {
    while (out_.find(needle, from) == std::string::npos) {
      pollfd p{proc_->Stdout().fd(), POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return false;
      auto chunk = proc_->Stdout().Read(64 * 1024);
      if (!chunk || chunk->empty()) return false;
      if (on_chunk) on_chunk(*chunk, NowNanos());
      out_ += *chunk;
    }
    return true;
  }
  const std::string& Out() const { return out_; }

 private:
  std::unique_ptr<process::Process> proc_;
  std::string out_;
};

// A gateway that lets anyone log in and answers the chat stream with `stream`.
struct FakeGateway {
  explicit FakeGateway(std::function<PeerResponse()> stream) {
    peer.SetHandler([stream](const PeerRequest& r) {
      if (r.path == "/api/v1/auth/challenge") {
        return PeerResponse::JSON(200, R"({"nonce":"n","timestamp":"t"})");
      }
      if (r.path == "/api/v1/auth/verify") return PeerResponse::JSON(200, R"({"token":"tok"})");
      if (r.path == "/api/v1/chat/stream") return stream();
      return PeerResponse::JSON(200, "{}");
    });
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(peer.port()); }
  HttpPeer peer;
};

PeerResponse SSEHead() {
  PeerResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"X-Talven-Run-Id", "run-1"}};
  return r;
}

std::string Frame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

void BM_StreamFrames(benchmark::State& state) {
  FakeGateway gw([] {
    PeerResponse r = SSEHead();
    std::string piece;
    for (int i = 0; i < 10000; ++i) {
      piece += Frame(R"({"type":"content","content":"x"})");
      if (i % 100 == 99) {
        r.pieces.push_back(PeerPiece{.data = piece});
        piece.clear();
      }
    }
    r.pieces.push_back(PeerPiece{.data = Frame(R"({"type":"done"})")});
    return r;
  });
  testutil::TempDir tmp;
  double first_ms = 0, cpu_ms = 0;
  for (auto _ : state) {
    Client c({"cli", "-addr", gw.Addr()}, tmp.path());
    if (!c.ok() || !c.ReadUntil("talven> ", 0)) {
      state.SkipWithError("client did not start");
      break;
    }
    size_t from = c.Out().size();
    double cpu0 = CPUMillis(c.pid());
    auto t0 = Clock::now();
    c.Type("go\n");
    bool got = c.ReadUntil("x", from);
    auto t1 = Clock::now();
    got = got && c.ReadUntil(" ]\n", from);
    if (!got) {
      state.SkipWithError("the turn did not end");
      break;
    }
    cpu_ms += CPUMillis(c.pid()) - cpu0;
    double first = std::chrono::duration<double>(t1 - t0).count();
    first_ms += first * 1000;
    state.SetIterationTime(first);
  }
  state.counters["first_delta_ms"] =
      benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
  state.counters["turn_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}

void BM_DeltaLatency(benchmark::State& state) {
  constexpr int kFrames = 300;
  FakeGateway gw([] {
    PeerResponse r = SSEHead();
    for (int i = 0; i < kFrames; ++i) {
      r.pieces.push_back(PeerPiece{.delay = std::chrono::milliseconds(1), .make = [] {
                                     return Frame(R"({"type":"content","content":")" +
                                                  std::to_string(NowNanos()) + ";\"}");
                                   }});
    }
    r.pieces.push_back(PeerPiece{.data = Frame(R"({"type":"done"})")});
    return r;
  });
  testutil::TempDir tmp;
  std::vector<double> us;
  for (auto _ : state) {
    Client c({"cli", "-addr", gw.Addr()}, tmp.path());
    if (!c.ok() || !c.ReadUntil("talven> ", 0)) {
      state.SkipWithError("client did not start");
      break;
    }
    size_t from = c.Out().size();
    std::string partial;
    c.Type("go\n");
    bool ok = c.ReadUntil(" ]\n", from, [&](std::string_view chunk, int64_t at) {
      partial += chunk;
      size_t semi;
      while ((semi = partial.find(';')) != std::string::npos) {
        std::string tok = partial.substr(0, semi);
        partial.erase(0, semi + 1);
        size_t digits = tok.find_last_not_of("0123456789");
        tok = digits == std::string::npos ? tok : tok.substr(digits + 1);
        if (!tok.empty()) us.push_back(static_cast<double>(at - std::stoll(tok)) / 1000.0);
      }
    });
    if (!ok) {
      state.SkipWithError("the turn did not end");
      break;
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["samples"] = static_cast<double>(us.size());
  }
}

void RunLocalStart(benchmark::State& state, bool populated) {
  testutil::TempDir tmp;
  if (populated) bench::Populate(tmp.path());
  double local_total = 0, daemon_total = 0;
  for (auto _ : state) {
    std::unique_ptr<testutil::TempDir> fresh;
    if (!populated) fresh = std::make_unique<testutil::TempDir>();
    const std::string dir = populated ? tmp.path() : fresh->path();
    double local = 0;
    {
      auto t0 = Clock::now();
      Client c({"cli", "-local", "-data", dir + "/data", "-skills", dir + "/skills"}, dir);
      if (!c.ok() || !c.ReadUntil("talven> ", 0)) {
        state.SkipWithError("local client did not start");
        break;
      }
      local = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.PauseTiming();
    bench::Daemon d(dir, FreePort());
    if (!d.error().empty()) {
      state.SkipWithError(d.error().c_str());
      break;
    }
    daemon_total += d.start_seconds();
    d.Stop();
    state.ResumeTiming();
    local_total += local;
    state.SetIterationTime(local);
  }
  state.counters["local_ms"] =
      benchmark::Counter(local_total * 1000, benchmark::Counter::kAvgIterations);
  state.counters["daemon_ms"] =
      benchmark::Counter(daemon_total * 1000, benchmark::Counter::kAvgIterations);
  if (daemon_total > 0) state.counters["local_to_daemon"] = local_total / daemon_total;
}

void BM_LocalStartEmpty(benchmark::State& state) { RunLocalStart(state, false); }
void BM_LocalStartPopulated(benchmark::State& state) { RunLocalStart(state, true); }

void BM_RemoteDial(benchmark::State& state) {
  testutil::TempDir tmp;
  bench::Daemon d(tmp.path(), FreePort());
  if (!d.error().empty()) {
    state.SkipWithError(d.error().c_str());
    return;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(d.port());
  for (auto _ : state) {
    auto t0 = Clock::now();
    Client c({"cli", "-addr", addr}, tmp.path());
    if (!c.ok() || !c.ReadUntil("已连接 ", 0) || !c.ReadUntil("\n", c.Out().find("已连接 "))) {
      state.SkipWithError("the client did not connect");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_StreamFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeltaLatency)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LocalStartEmpty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LocalStartPopulated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RemoteDial)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
