// Crowds of clients that trickle request bodies, read answers slowly or park
// what they never finish, through the running daemon under a low open-file
// limit: the daemon refuses them, cuts them or closes them for the clients
// that wait, and a real client's fresh connections are answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpserver/testclient.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;

// What each client of a crowd sends: a request's header (and the first
// bytes of its body), then `piece` more bytes every `beat`, from a loopback
// address of its own in 127.<subnet>.x.x, so no per-client cap or rate limit
// sends them away.
struct CrowdPlan {
  std::string head;
  // The pieces are the feed's bytes in turn, and nothing once it is all
  // sent; with no feed, 'x' without end. A piece of 0 sends nothing more.
  std::string feed;
  size_t piece = 1;
  std::chrono::milliseconds beat{500};
  uint32_t subnet = 3;
  bool reopen = true;  // a socket the daemon ends is opened again
  // A client that reads nothing sees only the end of its connection; the
  // status of the first answer is peeked.
  bool reads = true;
  int receive_buffer = 0;  // above 0: set before connecting, so its window is that small
};

// Clients that send as their plan says. A socket the daemon ends is opened
// again on the next beat while reopening is on (if the plan reopens). Counts how the daemon ended
// them: by the status of its answer, or with no answer at all (0).
class Crowd {
 public:
  Crowd(int port, int size, CrowdPlan plan)
      : port_(port),
        plan_(std::move(plan)),
        socks_(static_cast<size_t>(size)),
        reopen_(plan_.reopen) {
    for (size_t i = 0; i < socks_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~Crowd() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (Sock& s : socks_) {
      if (s.fd >= 0) close(s.fd);
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // No socket is opened again; waits until every one has ended.
  bool StopReopeningAndWaitAllEnded() {
    std::unique_lock lk(mu_);
    reopen_ = false;
    return cv_.wait_for(lk, DaemonProcess::kWaitBound, [&] { return open_ == 0; });
  }
  // Waits until n sockets have ended with an answer of this status.
  bool WaitEnded(int status, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, DaemonProcess::kWaitBound, [&] { return ended_[status] >= n; });
  }
  // Waits until the daemon took n of the crowd's connections in: it sent
  // them something or ended them.
  bool WaitLetIn(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, DaemonProcess::kWaitBound, [&] { return let_in_ >= n; });
  }
  // The sockets ended with an answer of this status (0: none).
  int Ended(int status) {
    std::lock_guard g(mu_);
    return ended_[status];
  }
  int EndedOtherwise(std::initializer_list<int> expected) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& [status, count] : ended_) {
      if (std::find(expected.begin(), expected.end(), status) == expected.end()) n += count;
    }
    return n;
  }
  // How the sockets ended so far ("<status>x<count> ..."), for a failure's message.
  std::string Endings() {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& [status, count] : ended_) {
      out += std::to_string(status) + "x" + std::to_string(count) + " ";
    }
    return out;
  }

 private:
  struct Sock {
    int fd = -1;
    std::string got;
    size_t fed = 0;  // bytes of the feed sent
    bool let_in = false;
  };

  void Open(size_t i) {
    Sock& s = socks_[i];
    s = Sock{};
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (plan_.receive_buffer > 0) {
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &plan_.receive_buffer, sizeof plan_.receive_buffer);
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr =
        htonl((127u << 24) | (plan_.subnet << 16) | static_cast<uint32_t>(256 + i));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        send(s.fd, plan_.head.data(), plan_.head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(plan_.head.size())) {
      close(s.fd);
      s.fd = -1;
      return;
    }
    ++open_;
  }

  // Reads what the daemon sent; true at the end of the stream (or a reset).
  static bool Read(Sock& s) {
    char buf[512];
    for (;;) {
      ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        s.got.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // Reads nothing, so that the daemon's answer waits for room in the
  // socket: peeks at its status line, and is true once the daemon ended
  // the connection.
  static bool Watch(Sock& s) {
    if (s.got.size() < 12) {
      char head[12];
      ssize_t n = recv(s.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) s.got.assign(head, static_cast<size_t>(n));
    }
    pollfd p{.fd = s.fd, .events = POLLRDHUP, .revents = 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void Feed(Sock& s) {
    if (plan_.piece == 0) return;
    const std::string filler = plan_.feed.empty() ? std::string(plan_.piece, 'x') : "";
    std::string_view piece =
        plan_.feed.empty() ? filler : std::string_view(plan_.feed).substr(s.fed, plan_.piece);
    if (piece.empty()) return;
    ssize_t n = send(s.fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) s.fed += static_cast<size_t>(n);
  }

  // Takes in what the daemon sent and sends the next piece; at the end of
  // the stream, notes how it ended.
  void Poll(Sock& s) {  // under mu_
    const bool ended = plan_.reads ? Read(s) : Watch(s);
    if (!s.let_in && (ended || !s.got.empty())) {
      s.let_in = true;
      ++let_in_;
    }
    if (!ended) return Feed(s);
    int status = 0;
    if (s.got.starts_with("HTTP/1.1 ") && s.got.size() >= 12)
      status = std::stoi(s.got.substr(9, 3));
    ++ended_[status];
    close(s.fd);
    s.fd = -1;
    --open_;
  }

  void Run() {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, plan_.beat, [&] { return stop_; })) {
      for (size_t i = 0; i < socks_.size(); ++i) {
        if (socks_[i].fd >= 0) {
          Poll(socks_[i]);
        } else if (reopen_) {
          Open(i);
        }
      }
      cv_.notify_all();
    }
  }

  const int port_;
  const CrowdPlan plan_;
  std::mutex mu_;  // guards what follows, but thread_
  std::condition_variable cv_;
  std::vector<Sock> socks_;
  int open_ = 0;
  int let_in_ = 0;
  std::map<int, int> ended_;
  bool reopen_ = true;
  bool stop_ = false;
  std::thread thread_;
};

// Asks for the daemon's status on a fresh connection, signed in: the answer's
// status, 0 for none.
int FreshStatus(int port, const std::string& token) {
  httpserver::testing::Client real(port);
  const std::string status =
      "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
      "\r\nConnection: close\r\n\r\n";
  if (!real.Send(status)) return 0;
  auto r = real.ReadResponse();
  return r ? r->status : 0;
}

// The path of the script the console's page loads (the largest of its
// files), or the page itself on a build that embeds the placeholder page.
std::string ConsoleScript(int port) {
  auto page = httpserver::testing::Do(port, "GET", "/");
  std::smatch m;
  if (page && std::regex_search(page->body, m, std::regex(R"re(<script[^>]*\ssrc="(/[^"]+)")re")))
    return m[1];
  return "/";
}

class DaemonCrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("data/config.json",
               json::Marshal(testing::LocalModelConfig("http://127.0.0.1:1/v1")));
  }

  std::unique_ptr<DaemonProcess> Start(const std::string& preamble) {
    std::vector<std::string> args = {"daemon", "-data", tmp_.Join("data"), "-port",
                                     std::to_string(port_)};
    return std::make_unique<DaemonProcess>(args, tmp_.path(), tmp_.Join("xdg"), preamble);
  }

  // Starts the daemon under the shell preamble (an open-file limit), waits
  // until it is ready, reads how many connection places it planned and
  // signs in.
  void StartSignedIn(const std::string& preamble) {
    d_ = Start(preamble);
    ASSERT_TRUE(d_->WaitFor("[KERNEL] talven daemon ready")) << d_->Stderr();
    connections_ = d_->Record("gateway descriptor budget").value("connections", 0);
    ASSERT_GT(connections_, 0) << d_->Stderr();
    token_ = gateway::testing::SignIn("http://127.0.0.1:" + std::to_string(port_));
    ASSERT_FALSE(token_.empty());
  }

  testutil::TempDir tmp_;
  int port_ = testutil::FreePort();
  std::unique_ptr<DaemonProcess> d_;
  int connections_ = 0;
  std::string token_;
};

// Every connection place held by a body that trickles in, and four times as
// many such clients waiting to take the places of those the daemon ends: a
// real client's fresh connections are still answered (the trickling bodies
// are closed for it), the crowd is cut (408) or closed, and a body declared
// over its route's cap is refused before it is sent.
TEST_F(DaemonCrowdTest, TricklingBodiesDoNotLockOutARealClient) {
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("ulimit -n 256"));

  // A login request's header declaring a body of 4,000 bytes (well inside
  // the route's cap), then one byte of it every half second.
  Crowd crowd(port_, 4 * connections_,
              {.head = "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{"});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FreshStatus(port_, token_), 200) << i;
  httpserver::testing::Client big(port_);
  ASSERT_TRUE(
      big.Send("POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
               "1048576\r\n\r\n"));
  auto refused = big.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(big.WaitClosed());

  ASSERT_TRUE(crowd.StopReopeningAndWaitAllEnded());
  EXPECT_GT(crowd.Ended(0), 0);    // closed for the real client's connections
  EXPECT_GT(crowd.Ended(408), 0);  // the last of them, with no one waiting
  EXPECT_EQ(crowd.EndedOtherwise({0, 408}), 0);
  d_->Signal(SIGTERM);
  EXPECT_EQ(d_->Wait().code, 0) << d_->Stderr();
}

// Strangers keeping ahead of the minimum pace on a path with no route, as many
// as the daemon has connection places, their small bodies read at their pace; more
// of them on a route that needs a session, declaring 4 MiB, are refused at
// their header, before their bodies. The signed-in user's fresh requests are
// answered all the same: a stranger's connection gives way to them whatever
// its pace.
TEST_F(DaemonCrowdTest, StrangersAtThePaceGiveWayToTheSignedInUser) {
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("ulimit -n 1024"));

  const std::chrono::milliseconds beat(900);  // 1 KiB each: above the pace of 1 KiB/s
  // Each body starts with 8 KiB at once: 8 s in hand, and more with every
  // beat, so none ever falls behind.
  Crowd unrouted(port_, connections_,
                 {.head = "POST /api/v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 65536\r\n\r\n" +
                          std::string(8192, 'x'),
                  .piece = 1024,
                  .beat = beat,
                  .subnet = 5});
  Crowd chat(port_, connections_ / 2,
             {.head = "POST /api/v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n",
              .piece = 1024,
              .beat = beat,
              .subnet = 4,
              .reopen = false});
  ASSERT_TRUE(chat.WaitEnded(401, connections_ / 2));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(FreshStatus(port_, token_), 200) << i;
  EXPECT_TRUE(unrouted.WaitEnded(0, 1));  // closed for the user's connections
  EXPECT_EQ(chat.EndedOtherwise({401}), 0);
  EXPECT_EQ(unrouted.EndedOtherwise({404, 0}), 0);
  d_->Signal(SIGTERM);
  EXPECT_EQ(d_->Wait().code, 0) << d_->Stderr();
}

// Three crowds of strangers beside a signed-in user, each as many as the
// daemon has connection places, from addresses of their own: readers that
// ask for the console's script twenty times over and read nothing, chunked
// bodies whose first chunk-size line never ends, and headers of 17 fields of
// 60,000 bytes that never end. The long lines are answered 400, and the
// user's fresh requests are answered all along: the crowds' connections give
// way to them whatever they wait for, and what they park is bounded.
TEST_F(DaemonCrowdTest, SlowReadersLongChunkLinesAndParkedHeadersLeaveRoomForTheUser) {
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("ulimit -n 1024"));
  const std::string script = ConsoleScript(port_);

  std::string gets;
  for (int i = 0; i < 20; ++i) gets += "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 17; ++i)
    fields += fmt::format("X-Pad-{}: {}\r\n", i, std::string(60000, 'p'));
  {
    Crowd readers(port_, connections_,
                  {.head = gets, .piece = 0, .subnet = 6, .reads = false, .receive_buffer = 2048});
    Crowd lines(port_, connections_,
                {.head = "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "2;note=",
                 .piece = 1024,
                 .beat = std::chrono::milliseconds(100),
                 .subnet = 7});
    Crowd headers(port_, connections_,
                  {.head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                   .feed = fields,
                   .piece = 60000,
                   .subnet = 8});
    // Every place is taken (the server says so on its plain-text log).
    ASSERT_TRUE(d_->WaitUntil([](const std::string& err) {
      return err.find("http: connection limit reached") != std::string::npos;
    }));
    ASSERT_TRUE(readers.WaitLetIn(1));
    ASSERT_TRUE(lines.WaitLetIn(1));
    ASSERT_TRUE(headers.WaitLetIn(1));
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(FreshStatus(port_, token_), 200)
          << i << ": readers " << readers.Endings() << "lines " << lines.Endings() << "headers "
          << headers.Endings();
    }
    EXPECT_TRUE(lines.WaitEnded(400, connections_)) << lines.Endings();
    EXPECT_EQ(lines.EndedOtherwise({400, 0}), 0) << lines.Endings();
  }
  d_->Signal(SIGTERM);
  EXPECT_EQ(d_->Wait().code, 0) << d_->Stderr();
}

}  // namespace
}  // namespace talven::cmd
