// Throughput and latency of the HTTP server for a trivial GET handler over
// keep-alive connections on 127.0.0.1, the rate of a large body's reads,
// and the server's CPU time for a header that grows a piece at a time.
//
//   httpserver_bench                      Google Benchmark runs (in-process load)
//   httpserver_bench serve <port> [io]    serve the trivial handler for an
//                                         outside load tool such as wrk
//
// The in-process load generator drives C connections from 4 client threads
// with epoll; each connection sends one request, waits for the whole answer,
// records the round-trip time and sends the next.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/testutil/crowd.h"
#include "pkg/httpserver/server.h"

namespace {

using talven::httpserver::Options;
using talven::httpserver::Request;
using talven::httpserver::ResponseWriter;
using talven::httpserver::Server;
using Clock = std::chrono::steady_clock;

void Trivial(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("ok");
}

struct ClientConn {
  int fd = -1;
  Clock::time_point sent;
  std::string in;
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// True once `in` holds a whole response (a Content-Length answer); consumes it.
bool TakeResponse(std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t cl = in.find("Content-Length: ");
  size_t len = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
  if (in.size() < end + 4 + len) return false;
  in.erase(0, end + 4 + len);
  return true;
}

// Runs `per_thread` connections until `budget` requests in total completed;
// appends round-trip times in microseconds.
void LoadThread(int port, int conns, std::atomic<int64_t>& budget, std::vector<double>* lat) {
  static const std::string kReq = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<ClientConn> cs(conns);
  for (int i = 0; i < conns; ++i) {
    cs[i].fd = Connect(port);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
  }
  int open = conns;
  epoll_event events[64];
  char buf[4096];
  while (open > 0) {
    int n = ::epoll_wait(ep, events, 64, 1000);
    for (int k = 0; k < n; ++k) {
      ClientConn& c = cs[events[k].data.u32];
      epoll_event ev{};
      ev.data.u32 = events[k].data.u32;
      if (events[k].events & EPOLLOUT) {  // connected: first request
        c.sent = Clock::now();
        (void)!::send(c.fd, kReq.data(), kReq.size(), MSG_NOSIGNAL);
        ev.events = EPOLLIN;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ::close(c.fd);
        --open;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(got));
      while (TakeResponse(c.in)) {
        lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
        if (budget.fetch_sub(1) <= 1) {
          ::close(c.fd);
          --open;
          c.fd = -1;
          break;
        }
        c.sent = Clock::now();
        (void)!::send(c.fd, kReq.data(), kReq.size(), MSG_NOSIGNAL);
      }
    }
  }
  ::close(ep);
}

void BM_GetKeepAlive(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const int64_t requests = 200000;
  Options o;
  o.addr = "127.0.0.1:0";
  o.handler = Trivial;
  o.io_threads = 4;
  Server server(o);
  if (!server.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serve([&] { (void)server.Serve(); });
  std::vector<double> all;
  for (auto _ : state) {
    std::atomic<int64_t> budget{requests};
    const int threads = std::min(4, conns);
    std::vector<std::vector<double>> lat(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      int share = conns / threads + (t < conns % threads ? 1 : 0);
      ts.emplace_back(LoadThread, server.port(), share, std::ref(budget), &lat[t]);
    }
    for (auto& t : ts) t.join();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  server.Close();
  serve.join();
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0 : all[static_cast<size_t>(p * (all.size() - 1))];
  };
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetKeepAlive)
    ->Arg(1)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A 64 MiB upload read by the handler through Request::Read with a 256 KiB
// buffer (as the workspace upload reads): MB/s from the first byte sent to
// the answer, and the mean bytes one Read returned (each Read is one hand-off
// between the connection's loop and the worker).
void BM_BodyRead(benchmark::State& state) {
  constexpr size_t kBody = 64 << 20;
  std::atomic<int64_t> reads{0}, bytes{0};
  Options o;
  o.addr = "127.0.0.1:0";
  o.max_body_bytes = -1;
  o.screen = [](const Request&) { return talven::httpserver::Screening{.stream_body = true}; };
  o.handler = [&](ResponseWriter& w, Request& r) {
    std::string buf(256 << 10, '\0');
    for (;;) {
      auto got = r.Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      reads.fetch_add(1);
      bytes.fetch_add(static_cast<int64_t>(*got));
    }
    (void)w.Write("ok");
  };
  Server server(o);
  if (!server.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serve([&] { (void)server.Serve(); });
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string chunk(1 << 20, 'x');
  for (auto _ : state) {
    int fd = Connect(server.port());
    int flags = 0;  // blocking from here on
    ::fcntl(fd, F_SETFL, flags);
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 5000);
    auto send_all = [&](std::string_view d) {
      while (!d.empty()) {
        ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        d.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    bool ok = send_all(head);
    for (size_t sent = 0; ok && sent < kBody; sent += chunk.size()) ok = send_all(chunk);
    char answer[512];
    ssize_t n = ok ? ::recv(fd, answer, sizeof answer, 0) : -1;
    ::close(fd);
    if (n <= 0) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  server.Close();
  serve.join();
  state.SetBytesProcessed(bytes.load());
  state.counters["reads"] = static_cast<double>(reads.load());
  state.counters["bytes_per_read"] =
      reads.load() ? static_cast<double>(bytes.load()) / static_cast<double>(reads.load()) : 0;
}
BENCHMARK(BM_BodyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The CPU time of this process, and of the calling thread alone, in seconds.
double CPUSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The server's CPU time for unfinished headers: one connection at a time
// sends a request line and 17 fields of 60,000 bytes in writes of
// state.range(0) bytes, each once the server has read the one before (so it
// reads the header as it grows, a piece at a time), never the blank line,
// then ends its side; the server reads it all and closes. The server's CPU
// is the process's less this (the client's) thread's; "server_ms_per_MB" is
// it over the bytes sent (MB = 1,000,000 bytes).
void BM_UnfinishedHeader(benchmark::State& state) {
  const auto piece = static_cast<size_t>(state.range(0));
  Options o;
  o.addr = "127.0.0.1:0";
  o.handler = Trivial;
  Server server(o);
  if (!server.Listen()) return state.SkipWithError("listen failed");
  std::thread serve([&] { (void)server.Serve(); });
  std::string fields = "GET /bench HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 17; ++i)
    fields += "X-Pad-" + std::to_string(i) + ": " + std::string(60000, 'p') + "\r\n";
  size_t bytes = 0;
  double server_cpu = 0;
  for (auto _ : state) {
    const double process0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double client0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    int fd = Connect(server.port());
    ::fcntl(fd, F_SETFL, 0);  // blocking from here on
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 5000);
    bytes += talven::testutil::SendAsRead(fd, server.port(), fields, piece);
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    server_cpu += (CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                  (CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - client0);
  }
  server.Close();
  serve.join();
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["server_ms_per_MB"] = mb > 0 ? server_cpu * 1000.0 / mb : 0;
}
BENCHMARK(BM_UnfinishedHeader)
    ->Arg(60000)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(16);

int ServeForever(int port, int io_threads) {
  Options o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  o.handler = Trivial;
  o.io_threads = io_threads;
  Server server(o);
  auto s = server.Serve();
  fprintf(stderr, "%s\n", s ? "" : s.error().message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::string(argv[1]) == "serve") {
    return ServeForever(std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 4);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
