// A crowd of clients that trickle request bodies through the running daemon,
// under a low open-file limit: the daemon cuts them or closes them for the
// clients that wait, and a real client's fresh connections are answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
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

// Clients that each send a login request's whole header declaring a body of
// 4,000 bytes (well inside the route's cap), then one byte of it every half
// second, each from a loopback address of its own (127.0.3.x), so no
// per-client cap or rate limit sends them away. A socket the daemon ends is
// opened again on the next beat while reopening is on. Counts how the daemon
// ended them: a 408 answer, no answer at all, or any other answer.
class TricklingCrowd {
 public:
  TricklingCrowd(int port, int size) : port_(port), socks_(static_cast<size_t>(size)) {
    for (size_t i = 0; i < socks_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~TricklingCrowd() {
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
  TricklingCrowd(const TricklingCrowd&) = delete;
  TricklingCrowd& operator=(const TricklingCrowd&) = delete;

  // No socket is opened again; waits until every one has ended.
  bool StopReopeningAndWaitAllEnded() {
    std::unique_lock lk(mu_);
    reopen_ = false;
    return cv_.wait_for(lk, DaemonProcess::kWaitBound, [&] { return open_ == 0; });
  }
  int CutCount() {
    std::lock_guard g(mu_);
    return cut_;
  }
  int ClosedCount() {
    std::lock_guard g(mu_);
    return closed_;
  }
  int OtherCount() {
    std::lock_guard g(mu_);
    return other_;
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
    from.sin_addr.s_addr = htonl((127u << 24) | (3u << 8) | static_cast<uint32_t>(1 + i));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string head =
        "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{";
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        send(s.fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      close(s.fd);
      s.fd = -1;
      return;
    }
    ++open_;
  }

  // Reads what the daemon sent; at the end of the stream, notes how it ended.
  void Poll(Sock& s) {  // under mu_
    char buf[512];
    for (;;) {
      ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        s.got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        (void)send(s.fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
      }
      break;  // the end of the stream, or a reset
    }
    if (s.got.empty()) {
      ++closed_;
    } else if (s.got.starts_with("HTTP/1.1 408 ")) {
      ++cut_;
    } else {
      ++other_;
      ADD_FAILURE() << s.got.substr(0, 200);
    }
    close(s.fd);
    s.fd = -1;
    --open_;
  }

  void Run() {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return stop_; })) {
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
  std::mutex mu_;  // guards what follows, but thread_
  std::condition_variable cv_;
  std::vector<Sock> socks_;
  int open_ = 0;
  int cut_ = 0;
  int closed_ = 0;
  int other_ = 0;
  bool reopen_ = true;
  bool stop_ = false;
  std::thread thread_;
};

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

  TricklingCrowd crowd(port_, 4 * connections);
  const std::string status =
      "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string("Bearer ") +
      token + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    httpserver::testing::Client real(port_);
    ASSERT_TRUE(real.Send(status)) << i;
    auto r = real.ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  httpserver::testing::Client big(port_);
  ASSERT_TRUE(
      big.Send("POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
               "1048576\r\n\r\n"));
  auto refused = big.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(big.WaitClosed());

  ASSERT_TRUE(crowd.StopReopeningAndWaitAllEnded());
  EXPECT_GT(crowd.ClosedCount(), 0);  // closed for the real client's connections
  EXPECT_GT(crowd.CutCount(), 0);     // the last of them, with no one waiting
  EXPECT_EQ(crowd.OtherCount(), 0);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

}  // namespace
}  // namespace talven::cmd
