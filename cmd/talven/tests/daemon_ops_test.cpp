// The operator's audit, usage and channel-send endpoints against the running
// daemon: refused tool steps land in the hash chain, which lists, verifies
// and exports as stored and notices a changed record; the usage windows and
// CSV; an operator message posted to a local receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/stats/stats.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// Three plan steps that call a tool the policy refuses.
const testutil::AgentScript kDeniedSteps{
    .plan = R"({"goal":"look","steps":[)"
            R"({"id":"1","description":"a","tool":"list_files","args":{"path":"."}},)"
            R"({"id":"2","description":"b","tool":"list_files","args":{"path":"a"}},)"
            R"({"id":"3","description":"c","tool":"list_files","args":{"path":"b"}}]})"};

// Sets up a model that keeps asking for a tool, a policy that refuses it and a webhook receiver,
// so that audit records and channel sends come from the daemon's own work. The config and policy
// files are written in SetUp, before a test calls Start.
class DaemonOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads only a constant, so it needs no lock.
    model_.SetHandler([](const PeerRequest& r) {
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), kDeniedSteps);
    });
    receiver_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(200, "ok"); });
    json::Object provider{{"name", "local"},
                          {"endpoint", model_.URL()},
                          {"api_key", "k"},
                          {"model", "m-1"},
                          {"default", true}};
    // The name is also the part of the route that selects this channel when a message is sent.
    json::Object ops{{"name", "ops"}, {"url", receiver_.URL()}};
    json::Object cfg{{"models", json::Object::array({provider})},
                     {"channels", json::Object{{"webhooks", json::Object::array({ops})}}}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
    // Denies the very tool that the scripted steps call, so each step ends as a refusal in the
    // audit file.
    tmp_.Write("data/policy.json", R"({"version":1,"tools":{"deny":["list_files"]}})");
  }

  std::unique_ptr<DaemonProcess> Start() {
    auto d = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", tmp_.Join("data"), "-port",
                                 std::to_string(port_)},
        tmp_.path(), tmp_.Join("xdg"));
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    // Signing in is only possible once the daemon answers, so it follows the wait for the ready
    // record.
    token_ = Login();
    return d;
  }
  // Returns an empty response when the request itself fails, so the caller's checks fail instead
  // of reading a missing value.
  httpclient::Response Do(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    httpclient::Request req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(port_) + path};
    req.body = body;
    req.direct = true;
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    auto resp = client_.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }
  // For answers that must be 200. Tests of a refusal call Do instead and look at the status
  // themselves.
  json::Map Get(const std::string& path) {
    auto resp = Do("GET", path);
    EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
    auto j = json::Parse(resp.body);
    return j ? *j : json::Map();
  }
  std::string Login() {
    return gateway::testing::SignIn("http://127.0.0.1:" + std::to_string(port_));
  }
  static std::string CSVLine(const std::string& day, const std::string& numbers) {
    return day + "," + numbers + "\n";
  }

  testutil::TempDir tmp_;
  HttpPeer model_;
  HttpPeer receiver_;
  int port_ = testutil::FreePort();
  std::string token_;
  httpclient::Client client_;
};

TEST_F(DaemonOpsTest, AuditUsageAndChannelSendAgainstTheDaemon) {
  auto d = Start();
  // Usage on a fresh data folder.
  EXPECT_EQ(Get("/api/v1/stats/usage?days=0")["days"].size(), 7u);
  // The window is bounded rather than refused: 0 gives 7 days and 365 gives 90. Only a value that
  // is not an integer is an error.
  EXPECT_EQ(Get("/api/v1/stats/usage?days=365")["days"].size(), 90u);
  auto bad_days = Do("GET", "/api/v1/stats/usage?days=x");
  EXPECT_EQ(bad_days.status, 400);
  EXPECT_EQ((*json::Parse(bad_days.body))["error"], "days must be an integer");
  auto csv = Do("GET", "/api/v1/stats/usage/export.csv?days=3");
  EXPECT_EQ(csv.headers.Get("Content-Disposition"), "attachment; filename=\"talven-usage.csv\"");
  Time now = Now();
  // Three rows, the oldest first, for 48, 24 and 0 hours ago. Days without use still get a row of
  // zeros.
  EXPECT_EQ(csv.body, std::string(stats::kCSVHeader) + "\n" +
                          CSVLine(stats::DayKey(now - std::chrono::hours(48)), "0,0,0,0,0,0,0") +
                          CSVLine(stats::DayKey(now - std::chrono::hours(24)), "0,0,0,0,0,0,0") +
                          CSVLine(stats::DayKey(now), "0,0,0,0,0,0,0"));

  // The operator's send.
  auto sent = Do("POST", "/api/v1/channels/ops/send", R"({"sender":"","text":"ping"})");
  EXPECT_EQ(sent.body, "{\"status\":\"ok\",\"message\":\"已投递\"}\n");
  ASSERT_EQ(receiver_.RequestCount(), 1u);
  // The request had an empty sender, which the daemon replaces with "system".
  EXPECT_EQ((*json::Parse(receiver_.Requests()[0].body))["sender"], "system");
  // The pushed answer takes the place of the handler's "ok" for the next post. The daemon turns
  // the receiver's 500 into a 502 and counts it in sent_fail.
  receiver_.Push(PeerResponse::Text(500, "down"));
  auto failed = Do("POST", "/api/v1/channels/ops/send", R"({"text":"ping"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ((*json::Parse(failed.body))["code"], "internal_error");
  EXPECT_EQ(Get("/api/v1/channels")["channels"][0]["sent_fail"], 1);
  std::string huge = R"({"text":"x"})";
  // Padded with spaces to 65537 bytes, one more than 64 KiB. The text stays valid JSON, so only
  // its size can be the reason for the refusal.
  huge.resize(65537, ' ');
  auto over = Do("POST", "/api/v1/channels/ops/send", huge);
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE((*json::Parse(over.body))["message"].get<std::string>().starts_with(
      "读取请求体失败（是否超过 64 KiB）: "));
  // The receiver saw the successful and the failed send; the oversized one never reached it.
  EXPECT_EQ(receiver_.RequestCount(), 2u);

  // Three refused tool steps, audited by the daemon itself.
  ASSERT_EQ(Do("POST", "/api/v1/chat/stream", R"({"message":"look around"})").status, 200);
  // The audit store writes on its own thread: wait (bounded) for its file.
  const std::string file = tmp_.Join("data/audit/audit.jsonl");
  // Counts finished lines, one per record. A file that does not exist yet reads as empty and
  // counts 0. If the deadline passes first, the size check below reports it.
  for (auto until = SteadyClock::now() + DaemonProcess::kWaitBound;
       SteadyClock::now() < until &&
       std::ranges::count(os::ReadFile(file).value_or(""), '\n') < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  json::Map list = Get("/api/v1/audit");
  ASSERT_EQ(list["records"].size(), 3u) << list.dump();
  std::vector<json::Map> recs(list["records"].begin(), list["records"].end());
  // The list runs from newest to oldest, so recs[2] is the first record of the chain.
  EXPECT_EQ(recs[0]["seq"], 3);
  EXPECT_EQ(recs[2]["seq"], 1);
  // The first record has no predecessor, so its prev_hash is 64 zeros. Each later one repeats the
  // hash of the record before it.
  EXPECT_EQ(recs[2]["prev_hash"], std::string(64, '0'));
  EXPECT_EQ(recs[1]["prev_hash"], recs[2]["hash"]);
  EXPECT_EQ(recs[0]["prev_hash"], recs[1]["hash"]);
  EXPECT_EQ(recs[0]["target"], "list_files");
  EXPECT_EQ(Get("/api/v1/audit?verify=1")["chain"],
            json::Map({{"ok", true}, {"checked", 3}, {"first_seq", 1}, {"last_seq", 3}}));
  // A date without a time and zone is refused, and not read as midnight.
  auto since = Do("GET", "/api/v1/audit?since=2026-09-19");
  EXPECT_EQ(since.status, 400);
  EXPECT_EQ((*json::Parse(since.body))["error"],
            "since 必须是 RFC3339 时间（如 2026-09-19T00:00:00Z）");

  auto exported = Do("GET", "/api/v1/audit/export");
  EXPECT_EQ(exported.body, *os::ReadFile(file));
  // The export is sent in chunks, so its length is not announced in advance.
  EXPECT_FALSE(exported.headers.Has("Content-Length"));
  EXPECT_EQ(exported.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(
      std::regex_match(exported.headers.Get("Content-Disposition"),
                       std::regex(R"(attachment; filename="talven-audit-\d{8}-\d{6}\.jsonl")")));

  // One character of a field of seq 2 changed in place, without a restart.
  std::string text = *os::ReadFile(file);
  // Searches for the record first and then for the tool name after it. If the record is missing,
  // the inner search gives npos, the outer one then finds nothing either, and the assertion
  // catches both cases.
  size_t at = text.find("list_files", text.find("\"seq\":2,"));
  ASSERT_NE(at, std::string::npos);
  // One character for another keeps the length and the JSON intact, so the only damage is that the
  // content no longer matches its stored hash.
  text[at] = 'L';
  ASSERT_TRUE(os::WriteFile(file, text, 0600).has_value());
  json::Map chain = Get("/api/v1/audit?verify=1")["chain"];
  EXPECT_EQ(chain["ok"], false);
  // The break is reported at the changed record itself, and the detail names changed content.
  EXPECT_EQ(chain["broken_at"], 2);
  EXPECT_EQ(chain["detail"], "内容被改：重算哈希与记录中的 hash 不符");

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

TEST_F(DaemonOpsTest, AHandWrittenUsageDayShowsInTheCSV) {
  // Yesterday lies within the three-day window of the export, and the day key has the same form as
  // the daemon's.
  std::string day = stats::DayKey(Now() - std::chrono::hours(24));
  // Must be in place before Start, so that the daemon finds it as existing usage.
  tmp_.Write(
      "data/stats/usage.json",
      R"({"days":[{"day":")" + day +
          R"(","prompt":11,"completion":22,"total":33,"calls":4,"runs":5,"failed":1,"duration_ms":777}]})");
  auto d = Start();
  auto csv = Do("GET", "/api/v1/stats/usage/export.csv?days=3");
  // The columns follow the order of the fields written above, from prompt 11 to duration_ms 777.
  EXPECT_NE(csv.body.find(CSVLine(day, "11,22,33,4,5,1,777")), std::string::npos) << csv.body;
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

}  // namespace
}  // namespace talven::cmd
