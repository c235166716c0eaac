// Signed chat-channel callbacks against the Release `talven daemon`: about
// 2,000 inbound requests over 10 s to one channel (queue_size 100) whose agent
// runs against a local model peer and whose replies go to a local receiver.
// 40 clients, each on its own loopback source address 127.0.1.x (the rate
// limiter counts per address: 10 a second, burst 100), send 50 requests each,
// one every 200 ms, on a kept-alive connection.
//
// Counters: p50/p99 latency (ms); "accepted" (202), "queue_full" (429 with
// code "rate_limited"), "limiter" (the limiter's plain 429), "s5xx", "other";
// the daemon's resident memory before and after the rounds ("rss_before_kib",
// "rss_round1_kib", "rss_last_kib"); "replies" posted to the receiver by the
// end. Counts are totals over the rounds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "bench/daemon/bench_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"

namespace talven {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

const std::string kSecret = "0123456789abcdef0123456789abcdef";
constexpr int kClients = 40;
constexpr int kPerClient = 50;
constexpr auto kPace = 200ms;

// A loopback connection from 127.0.1.<host>; -1 when it fails.
int DialFrom(int host, int port) {
  return bench::DialFrom(port, htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(host)));
}

struct Answer {
  int status = 0;
  std::string body;
};

// One request on fd and its answer (Content-Length bodies only, as the
// gateway sends for JSON); status 0 when the connection failed.
Answer RoundTrip(int fd, const std::string& request) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string buf;
  char chunk[4096];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buf.append(chunk, static_cast<size_t>(n));
  }
  Answer a;
  a.status = std::atoi(buf.c_str() + 9);
  size_t length = 0;
  std::string head = buf.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), ::tolower);
  if (size_t p = head.find("content-length:"); p != std::string::npos) {
    length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
  }
  a.body = buf.substr(head_end + 4);
  while (a.body.size() < length) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    a.body.append(chunk, static_cast<size_t>(n));
  }
  return a;
}

std::string InboundRequest(int port, int client, int i) {
  std::string body = R"({"sender":"user)" + std::to_string(client) + R"(","text":"message )" +
                     std::to_string(i) + R"("})";
  std::string ts = std::to_string(UnixSeconds(Now()));
  std::string msg = ts + "." + body;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(kSecret.data()));
  std::string sig = hex::Encode(mac, sizeof mac);
  return "POST /api/v1/channels/ops/inbound HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nX-Talven-Timestamp: " + ts +
         "\r\nX-Talven-Signature: " + sig + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct Tally {
  std::mutex mu;
  std::vector<double> ms;
  int64_t accepted = 0, queue_full = 0, limiter = 0, s5xx = 0, other = 0;

  void Add(const Answer& a, double latency_ms) {
    std::lock_guard g(mu);
    ms.push_back(latency_ms);
    if (a.status == 202) {
      ++accepted;
    } else if (a.status == 429 && a.body.find("\"rate_limited\"") != std::string::npos) {
      ++queue_full;
    } else if (a.status == 429) {
      ++limiter;
    } else if (a.status >= 500) {
      ++s5xx;
    } else {
      ++other;
    }
  }
};

void Client(int port, int client, Tally* tally) {
  int fd = -1;
  Clock::time_point next = Clock::now() + kPace * client / kClients;
  for (int i = 0; i < kPerClient; ++i, next += kPace) {
    std::this_thread::sleep_until(next);
    if (fd < 0) fd = DialFrom(client + 1, port);
    std::string req = InboundRequest(port, client, i);
    auto t = Clock::now();
    Answer a = fd < 0 ? Answer{} : RoundTrip(fd, req);
    if (a.status == 0 && fd >= 0) {  // the server closed a kept-alive connection: once more
      close(fd);
      fd = DialFrom(client + 1, port);
      t = Clock::now();
      a = fd < 0 ? Answer{} : RoundTrip(fd, req);
    }
    tally->Add(a, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (a.status == 0 && fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

void BM_ChannelInboundLoad(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init failed");
  HttpPeer model;
  model.SetHandler([](const PeerRequest& r) {
    return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), {.llm = "reply"});
  });
  HttpPeer receiver;
  receiver.SetHandler([](const PeerRequest&) { return PeerResponse::Text(204, ""); });
  testutil::TempDir dir;
  json::Object provider{{"name", "local"},
                        {"endpoint", model.URL()},
                        {"api_key", "k"},
                        {"model", "m"},
                        {"default", true}};
  json::Object ops{
      {"name", "ops"}, {"url", receiver.URL()}, {"secret", kSecret}, {"queue_size", 100}};
  json::Object cfg{{"models", json::Object::array({provider})},
                   {"channels", json::Object{{"webhooks", json::Object::array({ops})}}}};
  dir.Write("data/config.json", json::Marshal(cfg));
  bench::Daemon d(dir.path(), bench::FreePort());
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());

  Tally tally;
  int64_t rss_before = d.RSSKiB();
  std::vector<int64_t> rss;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(Client, d.port(), c, &tally);
    for (auto& t : clients) t.join();
    rss.push_back(d.RSSKiB());
  }
  std::sort(tally.ms.begin(), tally.ms.end());
  auto pct = [&](double p) {
    return tally.ms.empty() ? 0 : tally.ms[static_cast<size_t>(p * (tally.ms.size() - 1))];
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["requests"] = static_cast<double>(tally.ms.size());
  state.counters["accepted"] = static_cast<double>(tally.accepted);
  state.counters["queue_full"] = static_cast<double>(tally.queue_full);
  state.counters["limiter"] = static_cast<double>(tally.limiter);
  state.counters["s5xx"] = static_cast<double>(tally.s5xx);
  state.counters["other"] = static_cast<double>(tally.other);
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  state.counters["rss_round1_kib"] = static_cast<double>(rss.front());
  state.counters["rss_last_kib"] = static_cast<double>(rss.back());
  state.counters["replies"] = static_cast<double>(receiver.RequestCount());
}
// Three rounds of 10 s: the replay memory keeps every signature of all three
// (300 s window), so the resident memory after round 1 and after round 3 shows
// whether it stays flat.
BENCHMARK(BM_ChannelInboundLoad)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
