// Uploads over a slow link through the running daemon: a signed-in client
// whose body keeps well above the server's minimum pace is read whole however
// long it takes, past the 30 s limit on reading a request; a body that stalls
// is cut after its grace and answered 408 in the route's own words.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/httpclient/multipart.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::cmd {
namespace {

using httpserver::testing::Client;
using httpserver::testing::Response;
using testing::DaemonProcess;
using testutil::PeerRequest;
using testutil::PeerResponse;

constexpr const char* kFileRecord =
    R"({"id":"file-7","object":"file","bytes":7,"created_at":1700000000,)"
    R"("filename":"slow.png","purpose":"user_data"})";

// One request to send: its route, its content type and its body.
struct Upload {
  const char* name;
  const char* target;
  std::string type;
  std::string body;
};

// A body of about `size` bytes for each upload route, as its client sends it.
std::vector<Upload> Uploads(size_t size) {
  httpclient::MultipartWriter ws;
  ws.AddField("path", "slow");
  ws.AddFile("file", "slow.txt", std::string(size, 'w'), "text/plain");
  httpclient::MultipartWriter image;
  image.AddFile("file", "slow.png", "\x89PNG\r\n\x1a\n" + std::string(size, 'p'), "image/png");
  std::string skill = "---\nname: slow\ndescription: Arrives slowly\n---\n# Slow\n";
  skill += std::string(size, 's');
  json::Map chat{{"message", std::string(size, 'c')}, {"use_agent", false}};
  return {
      {"workspace", "/api/v1/workspace/upload", ws.ContentType(), ws.Finish()},
      {"provider file", "/api/v1/files", image.ContentType(), image.Finish()},
      {"skill", "/api/v1/skills", "application/octet-stream", skill},
      {"chat stream", "/api/v1/chat/stream", "application/json", json::Marshal(chat)},
      {"chat", "/api/v1/chat", "application/json", json::Marshal(chat)},
  };
}

// Sends the request's header, then its body in `pieces` equal parts, one
// every `gap` (the client's own pace, counted from the header), and reads
// the answer. With `stall`, only the first part is sent and the client then
// waits for the daemon.
std::optional<Response> Send(int port, const std::string& token, const Upload& u, int pieces,
                             Duration gap, bool stall = false) {
  Client c(port);
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      u.target, token, u.type, u.body.size());
  if (!c.Send(head)) return std::nullopt;
  const size_t piece =
      (u.body.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  SteadyTime next = SteadyClock::now();
  for (size_t at = 0; at < u.body.size(); at += piece) {
    next += gap;
    std::this_thread::sleep_until(next);
    if (!c.Send(std::string_view(u.body).substr(at, piece))) break;
    if (stall) break;
  }
  return c.ReadResponse();
}

class DaemonUploadPaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.SetHandler([](const PeerRequest& r) {
      if (r.path == "/files" && r.method == "POST") return PeerResponse::JSON(200, kFileRecord);
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r));
    });
    tmp_.Write("data/config.json", json::Marshal(testing::LocalModelConfig(peer_.URL())));
  }
  void TearDown() override { peer_.Stop(); }

  testutil::TempDir tmp_;
  testutil::HttpPeer peer_;
  int port_ = testutil::FreePort();
};

// Every upload route and both chat routes at once, each body at 4 KiB/s
// (four times the minimum pace) for 32 s, past the limit on reading a
// request: each is read whole and answered as at any speed. Meanwhile a body
// of each route that stalls after its first bytes is answered 408 once its
// grace is over, in the route's own words and body, and never as a form
// that failed to parse or a payload too large.
TEST_F(DaemonUploadPaceTest, ASlowUploadAtItsPaceOutlivesTheReadLimitAndAStalledOneIsTold408) {
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_)},
                  tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  const std::string token = gateway::testing::SignIn("http://127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(token.empty());

  const std::vector<Upload> paced = Uploads(128 << 10);
  const std::vector<Upload> stalled = Uploads(4 << 10);
  std::vector<std::future<std::optional<Response>>> paced_answers, stalled_answers;
  for (const Upload& u : paced) {
    paced_answers.push_back(std::async(
        std::launch::async, [&, u] { return Send(port_, token, u, 128, milliseconds(250)); }));
  }
  for (const Upload& u : stalled) {
    stalled_answers.push_back(std::async(
        std::launch::async, [&, u] { return Send(port_, token, u, 8, Duration::zero(), true); }));
  }

  struct Told {
    const char* reply;  // the member holding the words
    const char* words;
  };
  const std::vector<Told> told = {
      {"error", "上传速度过慢，已超时断开：数据到达低于服务器要求的最低速度，请检查网络后重试"},
      {"message", "上传速度过慢，已超时断开：数据到达低于服务器要求的最低速度，请检查网络后重试"},
      {"message", "上传速度过慢，已超时断开：数据到达低于服务器要求的最低速度，请检查网络后重试"},
      {"error", "请求发送过慢，已超时断开：数据到达低于服务器要求的最低速度，请检查网络后重试"},
      {"error", "请求发送过慢，已超时断开：数据到达低于服务器要求的最低速度，请检查网络后重试"},
  };
  for (size_t i = 0; i < stalled.size(); ++i) {
    auto r = stalled_answers[i].get();
    ASSERT_TRUE(r) << stalled[i].name;
    EXPECT_EQ(r->status, 408) << stalled[i].name << ": " << r->body;
    auto body = json::Parse(r->body);
    if (!body || !body->is_object()) {
      ADD_FAILURE() << stalled[i].name << ": " << r->body;
      continue;
    }
    EXPECT_EQ(body->value(told[i].reply, ""), told[i].words) << stalled[i].name;
    EXPECT_EQ(body->value("status", 0), 408) << stalled[i].name;
  }
  for (size_t i = 0; i < paced.size(); ++i) {
    auto r = paced_answers[i].get();
    ASSERT_TRUE(r) << paced[i].name;
    EXPECT_EQ(r->status, 200) << paced[i].name << ": " << r->body.substr(0, 300);
    if (paced[i].target == std::string_view("/api/v1/chat/stream")) {
      EXPECT_NE(r->body.find(R"(data: {"type":"done"})"), std::string::npos) << r->body;
    }
  }
  EXPECT_EQ(tmp_.Read("data/workspace/slow/slow.txt").size(), size_t{128} << 10);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
}

}  // namespace
}  // namespace talven::cmd
