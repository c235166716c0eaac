// Crowds of clients that trickle request bodies through the running daemon,
// under a low open-file limit: the daemon refuses them, cuts them or closes
// them for the clients that wait, and a real client's fresh connections are
// answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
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
  size_t piece = 1;
  std::chrono::milliseconds beat{500};
  uint32_t subnet = 3;
  bool reopen = true;  // a socket the daemon ends is opened again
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

 private:
  struct Sock {
    int fd = -1;
    std::string got;
  };

  void Open(size_t i) {
    Sock& s = socks_[i];
    s.got.clear();
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

  // Reads what the daemon sent and sends the next piece; at the end of the
  // stream, notes how it ended.
  void Poll(Sock& s) {  // under mu_
    char buf[512];
    for (;;) {
      ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        s.got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const std::string piece(plan_.piece, 'x');
        (void)send(s.fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
      }
      break;  // the end of the stream, or a reset
    }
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

  std::string Login() {
    return gateway::testing::SignIn("http://127.0.0.1:" + std::to_string(port_));
  }

  testutil::TempDir tmp_;
  int port_ = testutil::FreePort();
};

// Every connection place held by a body that trickles in, and four times as
// many such clients waiting to take the places of those the daemon ends: a
// real client's fresh connections are still answered (the trickling bodies
// are closed for it), the crowd is cut (408) or closed, and a body declared
// over its route's cap is refused before it is sent.
TEST_F(DaemonCrowdTest, TricklingBodiesDoNotLockOutARealClient) {
  auto d = Start("ulimit -n 256");
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  const int connections = d->Record("gateway descriptor budget").value("connections", 0);
  ASSERT_GT(connections, 0) << d->Stderr();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());

  // A login request's header declaring a body of 4,000 bytes (well inside
  // the route's cap), then one byte of it every half second.
  Crowd crowd(port_, 4 * connections,
              {.head = "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{"});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FreshStatus(port_, token), 200) << i;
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
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

// Strangers keeping ahead of the minimum pace on a path with no route, as many
// as the daemon has connection places, their small bodies read at their pace; more
// of them on a route that needs a session, declaring 4 MiB, are refused at
// their header, before their bodies. The signed-in user's fresh requests are
// answered all the same: a stranger's connection gives way to them whatever
// its pace.
TEST_F(DaemonCrowdTest, StrangersAtThePaceGiveWayToTheSignedInUser) {
  auto d = Start("ulimit -n 1024");
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  const int connections = d->Record("gateway descriptor budget").value("connections", 0);
  ASSERT_GT(connections, 0) << d->Stderr();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());

  const std::chrono::milliseconds beat(900);  // 1 KiB each: above the pace of 1 KiB/s
  // Each body starts with 8 KiB at once: 8 s in hand, and more with every
  // beat, so none ever falls behind.
  Crowd unrouted(port_, connections,
                 {.head = "POST /api/v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 65536\r\n\r\n" +
                          std::string(8192, 'x'),
                  .piece = 1024,
                  .beat = beat,
                  .subnet = 5});
  Crowd chat(port_, connections / 2,
             {.head = "POST /api/v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n",
              .piece = 1024,
              .beat = beat,
              .subnet = 4,
              .reopen = false});
  ASSERT_TRUE(chat.WaitEnded(401, connections / 2));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(FreshStatus(port_, token), 200) << i;
  EXPECT_TRUE(unrouted.WaitEnded(0, 1));  // closed for the user's connections
  EXPECT_EQ(chat.EndedOtherwise({401}), 0);
  EXPECT_EQ(unrouted.EndedOtherwise({404, 0}), 0);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

}  // namespace
}  // namespace talven::cmd
