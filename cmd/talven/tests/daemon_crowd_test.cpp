// Crowds of clients that trickle request bodies, read answers slowly or park
// what they never finish, through the running daemon under a low open-file
// limit: the daemon refuses them, cuts them or closes them for the clients
// that wait, and a real client's fresh connections are answered.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/crowd.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::Crowd;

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
  const std::string script = testutil::PageScriptPath(port_);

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
