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

  std::unique_ptr<DaemonProcess> Start(const std::string& preamble,
                                       const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"daemon", "-data", tmp_.Join("data"), "-port",
                                     std::to_string(port_)};
    return std::make_unique<DaemonProcess>(args, tmp_.path(), tmp_.Join("xdg"), preamble, env);
  }

  // Starts the daemon under the shell preamble (an open-file limit), waits
  // until it is ready, reads how many connection places it planned and
  // signs in.
  void StartSignedIn(const std::string& preamble, const std::vector<std::string>& env = {}) {
    d_ = Start(preamble, env);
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

// ---- strangers who make the daemon work or hold memory for nothing ----

// 17 header fields of 60,000 bytes: a header just under the daemon's bound
// for one header, never ended by the blank line.
std::string LongFields() {
  std::string fields;
  for (int i = 0; i < 17; ++i)
    fields += fmt::format("X-Pad-{}: {}\r\n", i, std::string(60000, 'p'));
  return fields;
}

// How long the signed-in user's fresh request may wait beside a crowd of
// strangers that keep sending. Nothing a stranger sends may hold the user's
// answer back for long: with the strangers' work bounded, an answer waits
// for a few rounds of the daemon's loops. Beside a crowd of long headers
// sent once and never again that was a few milliseconds, at most 0.85 s
// while the crowd's headers came in (load 35, under the sanitizers).
constexpr std::chrono::seconds kAnswerCeiling{3};
// Beside a crowd that opens every connection place at once with a body of
// 64 KiB, the user's first answer waits until the daemon has taken in that
// first wave (720 places: 2.4 s at load 23 under the sanitizers), the
// others a few hundred milliseconds.
constexpr std::chrono::seconds kFirstWaveCeiling{10};

// The signed-in user's n fresh requests, one after the other, each given
// `ceiling` to be answered 200: how long each answered one took, up to the
// first that was not (the requests stop there, so a failure ends soon).
struct UserAnswers {
  std::chrono::seconds ceiling;
  std::vector<int64_t> ms;
  bool all = false;
  std::string Listed() const {
    std::string out = fmt::format("{} answered within {} s:", ms.size(), ceiling.count());
    for (int64_t t : ms) out += fmt::format(" {}ms", t);
    return out;
  }
};

UserAnswers AskAsUser(int port, const std::string& token, int n,
                      std::chrono::seconds ceiling = kAnswerCeiling) {
  const std::string status =
      "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
      "\r\nConnection: close\r\n\r\n";
  UserAnswers out{.ceiling = ceiling};
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    httpserver::testing::Client real(port);
    std::optional<httpserver::testing::Response> r;
    if (real.Send(status) && real.Readable(ceiling)) r = real.ReadResponse();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!r || r->status != 200 || took > ceiling) return out;
    out.ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  out.all = true;
  return out;
}

// The most the daemon may hold for strangers above its size before them, in
// KiB: `budgets` times the budget of 32 MiB that what they park in headers
// or have read ahead of bodies counts against, and each connection place's
// own state (under 16 KiB; 11 KiB under the address sanitizer, seen beside
// 720 parked first lines).
int64_t StrangersBoundKiB(int places, double budgets) {
  return static_cast<int64_t>(budgets * (32 << 10)) + 16 * int64_t{places};
}
// Bodies: the charged bytes with the sanitizer's shadow and redzones (up to
// half again), and the bodies of the crowd's next wave, read before the
// oldest are closed to make room for them (1.6 to 2.2 budgets seen at load
// 22 under the sanitizer; 3.2 and more when the bodies were held outside
// the budget).
constexpr double kBodyBudgets = 2.5;
// Headers: a header's buffer may have twice the room of what it parks while
// its room grows, and the sanitizer adds up to half again (2.5 budgets seen).
constexpr double kHeaderBudgets = 3;

// Under the thread sanitizer every byte held has a shadow several times its
// size: no bound on memory holds there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryBounded = false;
#else
constexpr bool kMemoryBounded = true;
#endif

// The daemon's environment for a memory bound: the address sanitizer hands
// freed memory back to the allocator at once, so the peak is what the
// daemon held, not what the sanitizer's quarantine kept.
std::vector<std::string> MeasuredEnv() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"};
}

// The daemon's peak resident size since `before` was taken (its peak reset
// then) is within the strangers' bound.
void ExpectPeakWithinBound(int pid, int64_t before, int places, double budgets) {
  if (!kMemoryBounded) return;
  const int64_t peak = testutil::PeakResidentKiB(pid);
  EXPECT_LE(peak - before, StrangersBoundKiB(places, budgets))
      << "before " << before << " KiB, peak " << peak << " KiB, " << places << " places";
}

// Strangers, as many as the daemon has connection places, each sending a
// request's first line and 17 fields of 60,000 bytes, a field a beat, never
// the blank line, and opening again whenever the daemon ends them. Each
// header is bounded, and so is what they park in sum; what reading them
// costs the daemon must be too: the signed-in user's fresh requests are
// answered, each within the ceiling, while the strangers go on, and the
// daemon's memory stays within the strangers' bound.
TEST_F(DaemonCrowdTest, StrangersResendingLongHeadersLeaveTheUserAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("ulimit -n 1024", MeasuredEnv()));
  const int64_t before = testutil::ResidentKiB(d_->pid());
  ASSERT_TRUE(testutil::ResetPeakResident(d_->pid()));
  Crowd headers(port_, connections_,
                {.head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                 .feed = LongFields(),
                 .piece = 60000,
                 .beat = std::chrono::milliseconds(50),
                 .subnet = 9});
  // Every place has turned over once: the strangers are resending.
  ASSERT_TRUE(headers.WaitEndedInAll(connections_)) << headers.Endings();
  const UserAnswers user = AskAsUser(port_, token_, 20);
  EXPECT_TRUE(user.all) << user.Listed();
  EXPECT_EQ(headers.EndedOtherwise({0, 400, 408, 431}), 0) << headers.Endings();
  ExpectPeakWithinBound(d_->pid(), before, connections_, kHeaderBudgets);
  d_->Signal(SIGTERM);
  EXPECT_EQ(d_->Wait().code, 0) << d_->Stderr();
}

// A route that needs no session, and how a stranger's request reaches it.
struct OpenRoute {
  const char* name;
  std::vector<std::string> request_lines;  // the crowd shares its places among them
};

class DaemonOpenRouteBodyTest : public DaemonCrowdTest,
                                public ::testing::WithParamInterface<OpenRoute> {};

// Strangers on open routes, as many as the daemon has connection places,
// each declaring a body of 64 KiB and sending all of it but the last byte,
// again whenever the daemon ends them. What they hold in the daemon (their
// bodies read ahead and the room to read them) counts against the same
// budget as what unfinished headers park: the daemon's memory stays within
// the strangers' bound while they go on, and the user's fresh requests are
// answered. At 4,096 open files: at 1,024 the crowd's whole read room (184
// places of 128 KiB) would fit inside the budget and show nothing.
TEST_P(DaemonOpenRouteBodyTest, StrangersBodiesStayInTheBudget) {
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("ulimit -n 4096", MeasuredEnv()));
  const std::vector<std::string>& lines = GetParam().request_lines;
  const int64_t before = testutil::ResidentKiB(d_->pid());
  ASSERT_TRUE(testutil::ResetPeakResident(d_->pid()));
  {
    std::vector<std::unique_ptr<Crowd>> crowds;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string head = lines[i] +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 65536\r\n\r\n";
      crowds.push_back(
          std::make_unique<Crowd>(port_, connections_ / static_cast<int>(lines.size()),
                                  testutil::CrowdPlan{.head = head,
                                                      .feed = std::string(65535, 'x'),
                                                      .piece = 65535,
                                                      .beat = std::chrono::milliseconds(100),
                                                      .subnet = 10 + static_cast<uint32_t>(i)}));
    }
    // Each place has had a whole body sent to it, or was ended.
    for (auto& crowd : crowds)
      ASSERT_TRUE(crowd->WaitFedOrEnded(crowd->size())) << crowd->Endings();
    const UserAnswers user = AskAsUser(port_, token_, 20, kFirstWaveCeiling);
    EXPECT_TRUE(user.all) << user.Listed();
  }
  ExpectPeakWithinBound(d_->pid(), before, connections_, kBodyBudgets);
  d_->Signal(SIGTERM);
  EXPECT_EQ(d_->Wait().code, 0) << d_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DaemonOpenRouteBodyTest,
    ::testing::Values(OpenRoute{"channel_webhook", {"POST /api/v1/channels/crowd/inbound"}},
                      OpenRoute{
                          "console_health_metrics_and_no_route",
                          {"GET /", "GET /api/health", "GET /metrics", "POST /api/v1/nowhere"}}),
    [](const ::testing::TestParamInfo<OpenRoute>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talven::cmd
