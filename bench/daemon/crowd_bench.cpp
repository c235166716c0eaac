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
//
// BM_SignedInWhileStrangersKeepPace: the daemon at 1,024 open files (184
// connection places), auth on, and as many strangers as places, each from an
// address of its own, each sending 8 KiB at once and then 1 KiB every 0.9 s
// (ahead of the minimum pace): half to the chat stream declaring 4 MiB, half to a path with no
// route declaring 64 KiB; one that ends comes back. A signed-in client asks
// GET /api/v1/status on fresh connections: "within_3s" of 20, p50 and max.
// Then 184 strangers each send a chat stream's header and 4 MiB at once:
// "rss_before_MiB" and "rss_burst_MiB" (the daemon's resident memory before
// and once they are all sent).
//
// BM_SignedInWhileCrowded/<crowd>/files:<n>[/cores:2]/build:<b>: the daemon
// at 1,024 or 4,096 open files (pinned to CPUs 0-1 with cores:2), a crowd of
// strangers with a socket for each connection place, reopened when the
// daemon ends it, and a signed-in user's 20 fresh GET /api/v1/status after
// 3 s: "within_3s", p50/p99/max; the daemon's peak resident memory while the
// crowd runs, and "cpu_s", the daemon's CPU seconds over the "window_s" the
// crowd ran. The crowds: slow readers, endless chunk-size lines, headers and
// trailers of 17 fields of 60,000 bytes parked a field every 250 ms;
// resending_headers, the same header sent a field every 50 ms, and
// resending_headers_at_once, as much of it as the socket takes every 20 ms;
// bodies of strangers on routes open without a session, each declaring
// 65,536 bytes and sending all but the last, at once (webhook_bodies: a
// channel's inbound callback; open_route_bodies: GET /, /api/health,
// /metrics and a path with no route, a quarter each) or 8 KiB and then 1 KiB
// every 0.9 s (webhook_bodies_paced).
//
// BM_UnfinishedHeaderCPU/piece:<p>/build:<b>: the daemon's CPU time for 32
// unfinished headers of 17 fields of 60,000 bytes, one connection at a time,
// sent in writes of p bytes, each read by the daemon before the next:
// "cpu_ms_per_MB".
//
// Two builds side by side: TALVEN_BENCH_BASELINE=<an older talven> runs each
// of the build:<b> cases for it too ("old"), right after the same case of
// the measured build ("new"), e.g.
//   TALVEN_BENCH_BASELINE=/path/to/old/talven crowd_bench
//     --benchmark_filter='UnfinishedHeader|resending|bodies'
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include "bench/daemon/bench_util.h"
#include "internal/testutil/crowd.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/client.h"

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

constexpr std::string_view kHealthRequest =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// One probe from `source` on a fresh connection (a health request unless
// another is given): milliseconds to the whole answer, or a negative number
// when it was not a 200 (or none came within the socket's 10 s).
double Probe(int port, in_addr_t source, std::string_view request = kHealthRequest) {
  Clock::time_point t0 = Clock::now();
  int fd = Connect(port, source);
  if (fd < 0) return -1;
  std::string answer;
  if (WriteAll(fd, request)) {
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

// ---- strangers at the pace ----

constexpr int kPlaces = 184;  // the daemon's connection places at 1,024 open files

// Sockets that each send `head`, then `piece` bytes every 0.9 s; one that
// ends is opened again.
class PacedStrangers {
 public:
  PacedStrangers(int port, int count, int subnet, std::string head)
      : port_(port), subnet_(subnet), head_(std::move(head)), fds_(static_cast<size_t>(count), -1) {
    for (size_t i = 0; i < fds_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedStrangers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  void Open(size_t i) {
    int fd = Connect(
        port_, Addr(127, subnet_, static_cast<int>(1 + i / 250), static_cast<int>(1 + i % 250)));
    if (fd >= 0 && !WriteAll(fd, head_)) {
      close(fd);
      fd = -1;
    }
    fds_[i] = fd;
  }
  void Run() {
    const std::string piece(1024, 'x');
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 900ms, [&] { return stop_; })) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        char buf[512];
        ssize_t got = fds_[i] < 0 ? 0 : recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        bool ended = fds_[i] < 0 || got == 0 || (got >= 4 && std::string_view(buf, 4) == "HTTP");
        if (!ended)
          ended = send(fds_[i], piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                  errno != EAGAIN;
        if (!ended) continue;
        if (fds_[i] >= 0) close(fds_[i]);
        Open(i);
      }
    }
  }

  const int port_;
  const int subnet_;
  const std::string head_;
  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

std::string SignIn(int port) {
  httpclient::Client client;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto post = [&](const std::string& path, const std::string& body) -> json::Map {
    httpclient::Request req{.method = "POST", .url = base + path, .body = body};
    req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    if (!resp || resp->status != 200) return json::Map::object();
    auto doc = json::Parse(resp->body);
    return doc ? *doc : json::Map::object();
  };
  bench::DeviceKey key;
  json::Map ch = post("/api/v1/auth/challenge", "{}");
  std::string nonce = ch.value("nonce", "");
  json::Map verify{{"nonce", nonce},
                   {"signature", key.Sign(nonce, ch.value("timestamp", ""))},
                   {"public_key", key.PublicKeyHex()}};
  return post("/api/v1/auth/verify", json::Marshal(verify)).value("token", "");
}

// kPlaces strangers send a chat stream's header and 4 MiB at once; the
// daemon's resident KiB once every one is sent (or refused).
int64_t RSSAfterBurst(const Daemon& daemon) {
  const std::string head =
      "POST /api/v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: 4194304\r\n\r\n";
  const std::string body(4 << 20, ' ');
  Crowd burst;
  std::vector<std::thread> senders;
  std::mutex mu;
  for (int i = 0; i < kPlaces; ++i) {
    int fd = Connect(daemon.port(), Addr(127, 0, 7, 1 + i));
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu);
      burst.fds.push_back(fd);
    }
    senders.emplace_back([fd, &head, &body] {
      timeval tv{.tv_sec = 10, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      (void)WriteAll(fd, head + body);
    });
  }
  for (std::thread& t : senders) t.join();
  return daemon.RSSKiB();
}

void BM_SignedInWhileStrangersKeepPace(benchmark::State& state) {
  testutil::TempDir tmp;
  (void)os::MkdirAll(tmp.path() + "/data", 0700);
  Daemon daemon(tmp.path(), FreePort(), "warn", 1024);
  if (!daemon.error().empty()) return state.SkipWithError(daemon.error().c_str());
  const std::string token = SignIn(daemon.port());
  if (token.empty()) return state.SkipWithError("sign-in failed");
  std::vector<double> ms;
  int64_t before = daemon.RSSKiB(), burst = 0;
  for (auto _ : state) {
    {
      // Each starts with 8 KiB at once: ahead of the pace from then on.
      const std::string ahead(8192, 'x');
      PacedStrangers chat(daemon.port(), kPlaces / 2, 5,
                          "POST /api/v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/json\r\nContent-Length: 4194304\r\n\r\n" +
                              ahead);
      PacedStrangers unrouted(daemon.port(), kPlaces - kPlaces / 2, 6,
                              "POST /api/v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 65536\r\n\r\n" +
                                  ahead);
      std::this_thread::sleep_for(3s);  // the crowd settles in every place
      const std::string status =
          "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Authorization: Bearer " +
          token + "\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < 20; ++i) ms.push_back(Probe(daemon.port(), Addr(127, 0, 2, 1), status));
    }
    burst = RSSAfterBurst(daemon);
  }
  int within = 0;
  for (double t : ms) within += t >= 0 && t <= 3000 ? 1 : 0;
  std::erase_if(ms, [](double t) { return t < 0; });
  state.counters["within_3s"] = within;
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["max_ms"] = Percentile(ms, 1.0);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_burst_MiB"] = static_cast<double>(burst) / 1024.0;
}

BENCHMARK(BM_SignedInWhileStrangersKeepPace)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- crowds beside a signed-in user, at 1,024 and 4,096 open files ----

enum class CrowdKind {
  kSlowReaders,
  kLongChunkLines,
  kParkedHeaders,
  kParkedTrailers,
  kResendingHeaders,
  kResendingHeadersAtOnce,
  kWebhookBodies,
  kWebhookBodiesPaced,
  kOpenRouteBodies,
};

// The connection places the daemon planned for its open files (its log's
// "gateway descriptor budget" record); 0 when not found.
int ConnectionPlaces(const Daemon& daemon) {
  for (const std::string& line : text::Split(daemon.Log(), "\n")) {
    if (!line.starts_with("{")) continue;
    auto record = json::Parse(line);
    if (record && record->value("msg", "") == "gateway descriptor budget")
      return record->value("connections", 0);
  }
  return 0;
}

// 17 header fields of 60,000 bytes, the last one ended but never the header.
std::string ParkedFields() {
  std::string fields;
  for (int i = 0; i < 17; ++i)
    fields += fmt::format("X-Pad-{}: {}\r\n", i, std::string(60000, 'p'));
  return fields;
}

// A stranger's request to an open route declaring a body of 65,536 bytes,
// of which it sends all but the last: the whole of it at once, or 8 KiB at
// once and 1 KiB every 0.9 s (ahead of the minimum pace of 1 KiB/s).
testutil::CrowdPlan OpenRouteBody(std::string_view request_line, uint32_t subnet, bool paced) {
  constexpr size_t kDeclared = 65536;
  const std::string head = fmt::format(
      "{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      request_line, kDeclared);
  if (paced) {
    return {.head = head + std::string(8192, 'x'),
            .feed = std::string(kDeclared - 8192 - 1, 'x'),
            .piece = 1024,
            .beat = 900ms,
            .subnet = subnet};
  }
  return {.head = head,
          .feed = std::string(kDeclared - 1, 'x'),
          .piece = kDeclared,
          .beat = 100ms,
          .subnet = subnet};
}

// The crowds of a kind: each plan takes an equal share of the places.
std::vector<testutil::CrowdPlan> PlansOf(CrowdKind kind, const std::string& script) {
  const std::string chunked =
      "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  switch (kind) {
    case CrowdKind::kSlowReaders: {
      std::string gets;
      for (int i = 0; i < 20; ++i) gets += "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      return {{.head = gets, .piece = 0, .subnet = 8, .reads = false, .receive_buffer = 2048}};
    }
    case CrowdKind::kLongChunkLines:  // 1 MiB of the first chunk's extension, never ended
      return {{.head = chunked + "2;note=",
               .feed = std::string(1 << 20, 'x'),
               .piece = 64 << 10,
               .beat = 100ms,
               .subnet = 9}};
    case CrowdKind::kParkedHeaders:
      return {{.head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
               .feed = ParkedFields(),
               .piece = 60000,
               .beat = 250ms,
               .subnet = 10}};
    case CrowdKind::kParkedTrailers:
      return {{.head = chunked + "2\r\n{}\r\n0\r\n",
               .feed = ParkedFields(),
               .piece = 60000,
               .beat = 250ms,
               .subnet = 11}};
    case CrowdKind::kResendingHeaders:  // a field each beat, and a fresh header once closed
      return {{.head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n",
               .feed = ParkedFields(),
               .piece = 60000,
               .beat = 50ms,
               .subnet = 12}};
    case CrowdKind::kResendingHeadersAtOnce:  // as much of it as the socket takes, each beat
      return {{.head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n",
               .feed = ParkedFields(),
               .piece = 1 << 20,
               .beat = 20ms,
               .subnet = 19}};
    case CrowdKind::kWebhookBodies:
    case CrowdKind::kWebhookBodiesPaced:
      return {OpenRouteBody("POST /api/v1/channels/bench/inbound", 13,
                            kind == CrowdKind::kWebhookBodiesPaced)};
    case CrowdKind::kOpenRouteBodies:
      return {OpenRouteBody("GET /", 14, false), OpenRouteBody("GET /api/health", 15, false),
              OpenRouteBody("GET /metrics", 16, false),
              OpenRouteBody("POST /api/v1/nowhere", 17, false)};
  }
  return {};
}

// How a crowded run is set up: the crowd, the daemon's open files, the CPUs
// it is pinned to (empty: any) and the build.
struct CrowdedRun {
  CrowdKind kind;
  int files;
  std::string cpus;
};

// The user's fresh requests while the crowd runs: each one's milliseconds
// to the whole answer, negative when none came.
struct UserTimes {
  std::vector<double> ms;
  void Count(benchmark::State& state) const {
    std::vector<double> answered = ms;
    int within = 0;
    for (double t : ms) within += t >= 0 && t <= 3000 ? 1 : 0;
    std::erase_if(answered, [](double t) { return t < 0; });
    state.counters["within_3s"] = within;
    state.counters["failed"] = static_cast<double>(ms.size() - answered.size());
    state.counters["p50_ms"] = Percentile(answered, 0.50);
    state.counters["p99_ms"] = Percentile(answered, 0.99);
    state.counters["max_ms"] = Percentile(answered, 1.0);
  }
};

// The daemon at `files` open files with auth on, as many crowd sockets as it
// has connection places (shared among the kind's plans), and a signed-in
// user asking GET /api/v1/status on fresh connections once the crowd has had
// 3 s: "within_3s" of 20, p50, p99 and max; the daemon's resident memory
// before the crowd, its peak while the crowd runs (10 s, or until the user's
// last answer) and the CPU seconds it spent over that stretch.
void BM_SignedInWhileCrowded(benchmark::State& state, const CrowdedRun& run,
                             const bench::Build& build) {
  testutil::TempDir tmp;
  (void)os::MkdirAll(tmp.path() + "/data", 0700);
  Daemon daemon(
      tmp.path(), FreePort(),
      bench::DaemonOptions{
          .exe = build.exe, .log_level = "info", .max_files = run.files, .cpus = run.cpus});
  if (!daemon.error().empty()) return state.SkipWithError(daemon.error().c_str());
  const int places = ConnectionPlaces(daemon);
  const std::string token = SignIn(daemon.port());
  if (places <= 0 || token.empty()) return state.SkipWithError("no places planned, or no sign-in");
  const std::vector<testutil::CrowdPlan> plans =
      PlansOf(run.kind, testutil::PageScriptPath(daemon.port()));
  const std::string status =
      "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
      "\r\nConnection: close\r\n\r\n";
  const int64_t before = daemon.RSSKiB();
  UserTimes user;
  int64_t peak = 0;
  double cpu = 0, window = 0;
  std::pair<int, int> ended;
  for (auto _ : state) {
    if (!daemon.ResetPeakRSS()) return state.SkipWithError("the daemon's peak cannot be reset");
    const double cpu_before = bench::CPUSeconds(daemon.pid());
    const Clock::time_point began = Clock::now();
    std::vector<std::unique_ptr<testutil::Crowd>> crowds;
    for (size_t i = 0; i < plans.size(); ++i) {
      const int share = places / static_cast<int>(plans.size()) +
                        (static_cast<int>(i) < places % static_cast<int>(plans.size()) ? 1 : 0);
      crowds.push_back(std::make_unique<testutil::Crowd>(daemon.port(), share, plans[i]));
    }
    std::this_thread::sleep_until(began + 3s);
    for (int i = 0; i < 20; ++i)
      user.ms.push_back(Probe(daemon.port(), Addr(127, 0, 2, 1), status));
    std::this_thread::sleep_until(began + 10s);
    peak = daemon.PeakRSSKiB();
    cpu = bench::CPUSeconds(daemon.pid()) - cpu_before;
    window = std::chrono::duration<double>(Clock::now() - began).count();
    ended = {0, 0};
    for (auto& crowd : crowds) {
      ended.first += crowd->EndedInAll();
      ended.second += crowd->Ended(400);
    }
  }
  user.Count(state);
  state.counters["places"] = places;
  state.counters["crowd_ended"] = ended.first;
  state.counters["answered_400"] = ended.second;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["cpu_s"] = cpu;
  state.counters["window_s"] = window;
  state.counters["loadavg"] = bench::MachineLoad();
}

// ---- the daemon's work for one unfinished header ----

// The daemon's CPU time (user and system, from /proc/<pid>/stat) for
// strangers' unfinished headers: one connection at a time, each sending
// `GET /api/v1/status` and 17 fields of 60,000 bytes in writes of `piece`
// bytes, each read by the daemon before the next is sent, never the blank
// line, then ending its side; the daemon reads all of it before it ends the
// connection. "cpu_ms_per_MB" is the CPU over the bytes sent (MB =
// 1,000,000 bytes); "MB" what was sent.
void BM_UnfinishedHeaderCPU(benchmark::State& state, size_t piece, const bench::Build& build) {
  constexpr int kHeaders = 32;
  testutil::TempDir tmp;
  (void)os::MkdirAll(tmp.path() + "/data", 0700);
  Daemon daemon(tmp.path(), FreePort(), bench::DaemonOptions{.exe = build.exe});
  if (!daemon.error().empty()) return state.SkipWithError(daemon.error().c_str());
  const std::string fields = ParkedFields();
  const std::string head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  size_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = bench::CPUSeconds(daemon.pid());
    for (int i = 0; i < kHeaders; ++i) {
      bytes += testutil::SendAsReadThenEnd(daemon.port(), (127u << 24) | (18u << 16) | (1u + i),
                                           head, fields, piece);
    }
    cpu = bench::CPUSeconds(daemon.pid()) - cpu_before;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["cpu_ms_per_MB"] = mb > 0 ? cpu * 1000.0 / mb : 0;
  state.counters["MB"] = mb;
  state.counters["loadavg"] = bench::MachineLoad();
}

constexpr std::pair<CrowdKind, std::string_view> kCrowdKinds[] = {
    {CrowdKind::kSlowReaders, "slow_readers"},
    {CrowdKind::kLongChunkLines, "long_chunk_lines"},
    {CrowdKind::kParkedHeaders, "parked_headers"},
    {CrowdKind::kParkedTrailers, "parked_trailers"},
    {CrowdKind::kResendingHeaders, "resending_headers"},
    {CrowdKind::kResendingHeadersAtOnce, "resending_headers_at_once"},
    {CrowdKind::kWebhookBodies, "webhook_bodies"},
    {CrowdKind::kWebhookBodiesPaced, "webhook_bodies_paced"},
    {CrowdKind::kOpenRouteBodies, "open_route_bodies"},
};

void OnceInRealTime(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The runs that compare builds, each case once for each build in turn: the
// unfinished header's CPU, then each crowd at 1,024 and 4,096 open files,
// and the resending headers with the daemon pinned to two cores.
void RegisterBuildRuns() {
  for (int piece : {60000, 4096}) {
    bench::RegisterEachBuild(
        fmt::format("BM_UnfinishedHeaderCPU/piece:{}", piece),
        [piece](benchmark::State& state, const bench::Build& build) {
          BM_UnfinishedHeaderCPU(state, static_cast<size_t>(piece), build);
        },
        OnceInRealTime);
  }
  std::vector<std::pair<std::string, CrowdedRun>> runs;
  for (const auto& [kind, name] : kCrowdKinds) {
    for (int files : {1024, 4096})
      runs.push_back({fmt::format("{}/files:{}", name, files), {kind, files, ""}});
  }
  runs.push_back(
      {"resending_headers/files:4096/cores:2", {CrowdKind::kResendingHeaders, 4096, "0-1"}});
  runs.push_back({"resending_headers_at_once/files:4096/cores:2",
                  {CrowdKind::kResendingHeadersAtOnce, 4096, "0-1"}});
  for (const auto& [name, run] : runs) {
    bench::RegisterEachBuild(
        "BM_SignedInWhileCrowded/" + name,
        [run](benchmark::State& state, const bench::Build& build) {
          BM_SignedInWhileCrowded(state, run, build);
        },
        OnceInRealTime);
  }
}

}  // namespace
}  // namespace talven

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talven::RegisterBuildRuns();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
