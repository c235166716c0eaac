// The live event socket and the settings save, against a gateway in this
// process on 127.0.0.1 (rate limit raised; authentication off), read by raw
// WebSocket clients on loopback sockets.
//
// - BM_BroadcastLatency/N: one event broadcast on the bus until each of N
//   sockets has read its frame; the next event only then, so no sample waits
//   behind another. p50/p99 of broadcast-to-read in microseconds.
// - BM_SlowClient: 20,000 events broadcast while one socket never reads and
//   another does; the longest Broadcast call, what each socket received and
//   the slow socket's drops (what it never got once it finally read).
// - BM_IdleSockets: threads and resident memory per idle socket with 250
//   sockets open, and the time of GET /api/health meanwhile.
// - BM_SettingsSave: POST /api/v1/config/system (an atomic, fsynced write of
//   config.json) while 8 threads read the configuration; saves per second,
//   the reads done meanwhile and the longest single read; /0 is the
//   baseline, the readers alone (no save).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/memory_probe.h"
#include "internal/config/manager.h"
#include "internal/gateway/server.h"
#include "internal/kernel/event_bus.h"
#include "internal/testutil/tempdir.h"
#include "pkg/httpclient/client.h"
#include "pkg/logger/logger.h"

namespace talven {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ws_bench: %s (errno %d)\n", what, errno);
  std::abort();
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A gateway with an event bus and a configuration manager, serving on a
// thread until the object ends.
struct Gateway {
  Gateway() {
    static auto sink = std::make_shared<logger::FdWriter>(open("/dev/null", O_WRONLY));
    // WS_BENCH_LOG=1 keeps the server's log on standard error.
    if (std::getenv("WS_BENCH_LOG") == nullptr) logger::Init(logger::kInfo, sink);
    mgr = std::move(*config::Manager::New(tmp.path()));
    gateway::Config cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.auth_disabled = true;
    cfg.event_bus = &bus;
    cfg.config_mgr = mgr.get();
    cfg.rate_limit_per_second = 1e12;
    cfg.rate_limit_burst = 1 << 30;
    server = std::move(*gateway::New(cfg));
    if (!server->Listen()) Die("listen");
    std::string addr = server->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    serve = std::thread([this] { (void)server->Start(); });
  }
  ~Gateway() {
    (void)server->Shutdown(Context::Background());
    serve.join();
  }
  testutil::TempDir tmp;
  std::unique_ptr<config::Manager> mgr;
  kernel::EventBus bus{1000};
  std::unique_ptr<gateway::Server> server;
  std::thread serve;
  int port = 0;
};

// A raw WebSocket client: the handshake, then whole server frames.
class Socket {
 public:
  // The server gives one client address at most 64 handler threads, and a
  // socket holds one for its life: socket i comes from 127.0.1.<1 + i/50>.
  explicit Socket(int port, int index = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + index / 50));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Die("bind");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
      Die("write handshake");
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) Die("read handshake");
    }
    if (!buf_.starts_with("HTTP/1.1 101")) Die("no 101");
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The payload of the next data frame; nothing when the connection ended.
  std::optional<std::string> Next() {
    for (;;) {
      while (buf_.size() < 2) {
        if (!Fill()) return std::nullopt;
      }
      int opcode = buf_[0] & 0x0F;
      uint64_t n = static_cast<unsigned char>(buf_[1]) & 0x7F;
      size_t head = 2;
      if (n >= 126) {
        head += n == 126 ? 2 : 8;
        while (buf_.size() < head) {
          if (!Fill()) return std::nullopt;
        }
        n = 0;
        for (size_t i = 2; i < head; ++i) n = (n << 8) | static_cast<unsigned char>(buf_[i]);
      }
      while (buf_.size() < head + n) {
        if (!Fill()) return std::nullopt;
      }
      std::string payload = buf_.substr(head, n);
      buf_.erase(0, head + n);
      if (opcode == 8) return std::nullopt;
      if (opcode == 1 || opcode == 2) return payload;
    }
  }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  // True when a frame has begun to arrive within ms.
  bool Readable(int ms) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  bool Fill() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// The stamp an event frame carries ("t":<nanos>), or -1.
int64_t StampOf(const std::string& frame) {
  size_t at = frame.find("\"t\":");
  return at == std::string::npos ? -1 : std::stoll(frame.substr(at + 4));
}

// Waits until every socket is subscribed (the bus has a queue for each).
void Subscribed(Gateway& g, std::vector<std::unique_ptr<Socket>>& socks) {
  // A probe event reaches a socket only once its push task runs.
  for (auto& s : socks) {
    for (;;) {
      g.bus.Broadcast(kernel::MakeEvent("probe", "b", json::Map{{"t", -1}}));
      // A probe sent before the socket subscribed went nowhere: send another.
      if (!s->Readable(20)) continue;
      auto f = s->Next();
      if (!f) Die("closed before subscribing");
      if (f->find("probe") != std::string::npos) break;
    }
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_BroadcastLatency(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Gateway g;
  std::vector<std::unique_ptr<Socket>> socks;
  for (int i = 0; i < n; ++i) socks.push_back(std::make_unique<Socket>(g.port, i));
  Subscribed(g, socks);
  // Probe events left in a socket's queue are skipped by stamp.
  std::mutex mu;
  std::condition_variable cv;
  int64_t want = 0;
  int got = 0;
  std::vector<double> samples;
  std::vector<std::thread> readers;
  for (auto& s : socks) {
    readers.emplace_back([&, sock = s.get()] {
      while (auto f = sock->Next()) {
        int64_t t = StampOf(*f);
        int64_t now = NowNanos();
        std::lock_guard lock(mu);
        if (t != want) continue;
        samples.push_back(static_cast<double>(now - t) / 1000.0);
        if (++got == n) cv.notify_all();
      }
    });
  }
  for (auto _ : state) {
    int64_t t = NowNanos();
    {
      std::lock_guard lock(mu);
      want = t;
      got = 0;
    }
    g.bus.Broadcast(kernel::MakeEvent("bench", "b", json::Map{{"t", t}}));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got == n; });
  }
  for (auto& s : socks) s->Shutdown();
  for (auto& t : readers) t.join();
  state.counters["p50_us"] = Percentile(samples, 0.50);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}
BENCHMARK(BM_BroadcastLatency)->Arg(1)->Arg(100)->UseRealTime()->Iterations(2000);

void BM_SlowClient(benchmark::State& state) {
  constexpr int kEvents = 20000;
  for (auto _ : state) {
    Gateway g;
    std::vector<std::unique_ptr<Socket>> socks;
    socks.push_back(std::make_unique<Socket>(g.port));  // fast
    socks.push_back(std::make_unique<Socket>(g.port));  // slow
    Subscribed(g, socks);
    std::atomic<int> fast{0};
    std::atomic<bool> fast_done{false};
    std::thread reader([&] {
      while (auto f = socks[0]->Next()) {
        if (f->find("\"bench\"") != std::string::npos) ++fast;
        if (f->find("\"end\"") != std::string::npos) break;
      }
      fast_done = true;
    });
    double longest_us = 0;
    auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      auto t0 = Clock::now();
      g.bus.Broadcast(kernel::MakeEvent("bench", "b", json::Map{{"t", i}}));
      longest_us = std::max(longest_us,
                            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The slow socket reads now; its queue and the socket buffers hold what
    // it did not lose. "end" is sent until it arrives (a full queue drops it).
    std::atomic<int> slow{0};
    std::atomic<bool> slow_done{false};
    std::thread slow_reader([&] {
      while (auto f = socks[1]->Next()) {
        if (f->find("\"bench\"") != std::string::npos) ++slow;
        if (f->find("\"end\"") != std::string::npos) break;
      }
      slow_done = true;
    });
    while (!slow_done.load() || !fast_done.load()) {
      g.bus.Broadcast(kernel::MakeEvent("end", "b"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    slow_reader.join();
    state.counters["broadcast_total_ms"] = total_ms;
    state.counters["broadcast_max_us"] = longest_us;
    state.counters["fast_received"] = fast.load();
    state.counters["slow_received"] = slow.load();
    state.counters["slow_dropped"] = kEvents - slow.load();
  }
}
BENCHMARK(BM_SlowClient)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleSockets(benchmark::State& state) {
  constexpr int kSockets = 250;
  for (auto _ : state) {
    Gateway g;
    {
      Socket warm(g.port);  // the worker pool and first-use allocations
    }
    int64_t threads0 = bench::ProcStatus("Threads");
    int64_t rss0 = bench::ProcStatus("VmRSS");
    std::vector<std::unique_ptr<Socket>> socks;
    for (int i = 0; i < kSockets; ++i) socks.push_back(std::make_unique<Socket>(g.port, i));
    Subscribed(g, socks);
    int64_t threads1 = bench::ProcStatus("Threads");
    int64_t rss1 = bench::ProcStatus("VmRSS");
    httpclient::Client client;
    httpclient::Request req{.method = "GET",
                            .url = "http://127.0.0.1:" + std::to_string(g.port) + "/api/health"};
    req.direct = true;
    auto t0 = Clock::now();
    auto resp = client.Do(Context::Background(), req);
    double health_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.counters["threads_per_socket"] = static_cast<double>(threads1 - threads0) / kSockets;
    state.counters["rss_kib_per_socket"] = static_cast<double>(rss1 - rss0) / kSockets;
    state.counters["health_status"] = resp ? resp->status : 0;
    state.counters["health_ms"] = health_ms;
    for (auto& s : socks) s->Shutdown();
  }
}
BENCHMARK(BM_IdleSockets)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SettingsSave(benchmark::State& state) {
  Gateway g;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> longest_read_ns{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      int64_t longest = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(g.mgr->Get().LongTermMemoryEnabled());
        longest = std::max<int64_t>(longest, (Clock::now() - t0).count());
        reads.fetch_add(1, std::memory_order_relaxed);
      }
      int64_t seen = longest_read_ns.load();
      while (longest > seen && !longest_read_ns.compare_exchange_weak(seen, longest)) {
      }
    });
  }
  httpclient::Client client;
  bool on = false;
  int64_t reads0 = reads.load();
  const bool save = state.range(0) == 1;
  for (auto _ : state) {
    if (!save) {  // the baseline: the readers alone for as long as a save takes
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      continue;
    }
    on = !on;
    httpclient::Request req{
        .method = "POST",
        .url = "http://127.0.0.1:" + std::to_string(g.port) + "/api/v1/config/system",
        .body = std::string(R"({"memory":{"long_term_enabled":)") + (on ? "true" : "false") + "}}"};
    req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    if (!resp || resp->status != 200) {
      state.SkipWithError("save failed");
      break;
    }
  }
  int64_t reads1 = reads.load();
  stop = true;
  for (auto& t : readers) t.join();
  state.counters["saves_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["longest_read_us"] = static_cast<double>(longest_read_ns.load()) / 1000.0;
  state.counters["reads_per_s"] =
      benchmark::Counter(static_cast<double>(reads1 - reads0), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SettingsSave)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
