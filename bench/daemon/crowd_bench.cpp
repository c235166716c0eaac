// Short requests while the daemon is crowded, measured from outside: the
// Release `talven daemon` as a child process, GET /api/health probed on
// fresh connections from addresses of its own (127.0.2.x), each probe's time
// from connect to the end of the answer. p50/p99 are counters in
// milliseconds.
//
// - BM_HealthWhile/idle: nothing else going on (the baseline of this run).
// - BM_HealthWhile/slow_bodies_one_address: 300 sockets from 127.0.1.1 each
//   send a login request's header and then its body one byte a second.
// - BM_HealthWhile/slow_bodies_spread: the same 300 from ten addresses
//   (127.0.1.1-10), so that no client cap sends them away.
// - BM_HealthWhile/chat_streams: 1,000 chat streams held open (the model
//   peer, a local HttpPeer, holds every answer), from twenty addresses.
//
// "crowd_open" counts the crowd's connections the daemon still held when the
// probes began, "refused" those it had answered at once (429).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include "bench/daemon/bench_util.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"

namespace talven {
namespace {

using namespace std::chrono_literals;
using bench::Daemon;
using bench::FreePort;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;
using Clock = std::chrono::steady_clock;

constexpr int kSlowSockets = 300;
constexpr int kChatStreams = 1000;
constexpr int kProbes = 400;
// The daemon's cap on one client's requests in progress.
constexpr int kClientCap = 64;
// Probes per probing address: within the rate limiter's burst.
constexpr int kProbesPerAddress = 50;

in_addr_t Addr(int a, int b, int c, int d) { return htonl((a << 24) | (b << 16) | (c << 8) | d); }

// A socket connected to the daemon from `source`, or -1.
int Connect(int port, in_addr_t source) {
  int fd = bench::DialFrom(port, source);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One health probe from `source`: milliseconds to the whole answer, or a
// negative number when it was not a 200.
double Probe(int port, in_addr_t source) {
  Clock::time_point t0 = Clock::now();
  int fd = Connect(port, source);
  if (fd < 0) return -1;
  std::string answer;
  if (WriteAll(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return answer.starts_with("HTTP/1.1 200") ? ms : -1;
}

// The crowd's sockets: open (nothing answered yet), or answered at once.
struct Crowd {
  std::vector<int> fds;
  ~Crowd() {
    for (int fd : fds) close(fd);
  }
  // Counts the sockets with an answer (or an end) waiting, and those without.
  std::pair<int, int> OpenAndAnswered() const {
    int open = 0, answered = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      (poll(&p, 1, 0) == 1 ? answered : open)++;
    }
    return {open, answered};
  }
};

// Sends one body byte a second to every slow socket until stopped.
class Trickle {
 public:
  explicit Trickle(const Crowd& c) : thread_([this, &c] { Run(c); }) {}
  ~Trickle() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void Run(const Crowd& c) {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 1s, [&] { return stop_; })) {
      for (int fd : c.fds) (void)send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

enum class Load { kIdle, kSlowOneAddress, kSlowSpread, kChatStreams };

// Opens the slow senders: each sends its header and the first byte of a
// 100-byte body.
void OpenSlowSenders(int port, int addresses, Crowd* crowd) {
  for (int i = 0; i < kSlowSockets; ++i) {
    int fd = Connect(port, Addr(127, 0, 1, 1 + i % addresses));
    if (fd < 0) continue;
    (void)WriteAll(fd,
                   "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    crowd->fds.push_back(fd);
  }
}

// Opens the chat streams and waits until the model peer holds every one.
std::string OpenChatStreams(int port, HttpPeer& peer, Crowd* crowd) {
  const std::string body = R"({"message":"hold on","use_agent":false})";
  for (int i = 0; i < kChatStreams; ++i) {
    int fd = Connect(port, Addr(127, 0, 1, 1 + i % 20));
    if (fd < 0) return "connect failed";
    (void)WriteAll(fd, fmt::format("POST /api/v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                   body.size(), body));
    crowd->fds.push_back(fd);
  }
  if (!peer.WaitRequests(kChatStreams, 60s)) {
    return fmt::format("only {} of {} streams reached the model", peer.RequestCount(),
                       kChatStreams);
  }
  return "";
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_HealthWhile(benchmark::State& state, Load load) {
  testutil::TempDir tmp;
  HttpPeer peer;
  peer.SetHandler([](const PeerRequest&) {
    PeerResponse r = PeerResponse::JSON(200, "{}");
    r.hold_head = true;  // every answer waits for Release
    return r;
  });
  json::Map model{{"name", "main"},
                  {"endpoint", peer.URL() + "/v1"},
                  {"api_key", "sk-test"},
                  {"model", "m-1"},
                  {"default", true}};
  json::Map cfg{{"models", json::Map::array({model})}, {"auth", json::Map{{"enabled", false}}}};
  (void)os::MkdirAll(tmp.path() + "/data", 0700);
  (void)os::WriteFile(tmp.path() + "/data/config.json", json::Marshal(cfg), 0600);
  Daemon daemon(tmp.path(), FreePort());
  if (!daemon.error().empty()) return state.SkipWithError(daemon.error().c_str());

  Crowd crowd;
  std::optional<Trickle> trickle;
  if (load == Load::kSlowOneAddress || load == Load::kSlowSpread) {
    OpenSlowSenders(daemon.port(), load == Load::kSlowOneAddress ? 1 : 10, &crowd);
    trickle.emplace(crowd);
  } else if (load == Load::kChatStreams) {
    if (std::string e = OpenChatStreams(daemon.port(), peer, &crowd); !e.empty()) {
      peer.Release();
      return state.SkipWithError((e + "\n" + daemon.Log()).c_str());
    }
  }
  // Let the daemon take in the whole crowd first: the one-address crowd past
  // the client cap is answered at once, the rest stays open.
  auto [open, answered] = crowd.OpenAndAnswered();
  const int expect_refused = load == Load::kSlowOneAddress ? kSlowSockets - kClientCap : 0;
  for (auto until = Clock::now() + 10s; answered < expect_refused && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    std::tie(open, answered) = crowd.OpenAndAnswered();
  }

  std::vector<double> ms;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kProbes; ++i) {
      double t = Probe(daemon.port(), Addr(127, 0, 2, 1 + i / kProbesPerAddress));
      if (t < 0) {
        ++failed;
      } else {
        ms.push_back(t);
      }
    }
  }
  peer.Release();
  trickle.reset();
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_ms"] = Percentile(ms, 1.0);
  state.counters["failed"] = failed;
  state.counters["crowd_open"] = open;
  state.counters["refused"] = answered;
}

BENCHMARK_CAPTURE(BM_HealthWhile, idle, Load::kIdle)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HealthWhile, slow_bodies_one_address, Load::kSlowOneAddress)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HealthWhile, slow_bodies_spread, Load::kSlowSpread)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HealthWhile, chat_streams, Load::kChatStreams)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
