// The workspace and memory routes against the running daemon: uploads filed
// into memory and set aside across a restart (the backfill), raw files that
// never run as pages, episodes from a hand-written day file, the long-term
// memory switch, the preferences cap, and a semantic rebuild against a local
// embeddings peer.
#include <regex>

#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/multipart.h"
#include "pkg/httpclient/url.h"

namespace talven::cmd {
namespace {

using gateway::testing::Device;
using testing::DaemonProcess;
using testutil::FreePort;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// Keeps the data folder and the port in the fixture, so a test can stop the daemon and start
// another on the same state. Requests go through Send, which adds the token once Login has stored
// one.
class DaemonMemoryTest : public ::testing::Test {
 protected:
  std::string Data() const { return tmp_.Join("data"); }

  std::unique_ptr<DaemonProcess> Start() {
    auto d = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", Data(), "-port", std::to_string(port_)},
        tmp_.path(), tmp_.Join("xdg"));
    // A non-fatal check, since the function returns a value: a daemon that never became ready is
    // still handed to the caller.
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    return d;
  }

  // Waiting for the exit matters as much as the signal, because the next Start uses the same port
  // and data folder.
  void Stop(DaemonProcess& d) {
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
  }

  httpclient::Response Send(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& type = "") {
    httpclient::Client client;
    httpclient::Request req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    if (!type.empty()) req.headers.Set("Content-Type", type);
    // Before Login the token is empty and the request goes out without the header.
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    // A failed request is recorded as a test failure and gives an empty response, so callers can
    // read its fields without a check.
    return resp ? *resp : httpclient::Response{};
  }
  httpclient::Response SendJSON(const std::string& method, const std::string& path,
                                const std::string& body) {
    return Send(method, path, body, "application/json");
  }

  // Challenge, signature, token, in that order, with a new device on each call. The fatal
  // assertions leave only this function, not the test, so after a failure token_ stays empty and
  // later requests go out without one.
  void Login() {
    // Clearing the token first keeps one from an earlier daemon out of the sign-in requests.
    token_.clear();
    Device d;
    auto challenge = json::Parse(SendJSON("POST", "/api/v1/auth/challenge", "{}").body);
    ASSERT_TRUE(challenge.has_value());
    std::string nonce = challenge->value("nonce", "");
    json::Map verify;
    verify["nonce"] = nonce;
    // The signature covers the nonce directly followed by the timestamp, with nothing between
    // them.
    verify["signature"] = d.Sign(nonce + challenge->value("timestamp", ""));
    verify["public_key"] = d.PublicKeyHex();
    auto resp = SendJSON("POST", "/api/v1/auth/verify", json::Marshal(verify));
    ASSERT_EQ(resp.status, 200) << resp.body;
    token_ = json::Parse(resp.body)->value("token", "");
  }

  // The upload as `curl -F file=@name` sends it.
  httpclient::Response Upload(const std::string& name, const std::string& data,
                              const std::string& dir = "") {
    httpclient::MultipartWriter form;
    form.AddFile("file", name, data, "text/plain");
    // Without a path field the file goes to the workspace root, which the route reports as the
    // folder ".".
    if (!dir.empty()) form.AddField("path", dir);
    // The content type carries the boundary that separates the parts, so it must come from the
    // same writer as the body.
    std::string type = form.ContentType();
    return Send("POST", "/api/v1/workspace/upload", form.Finish(), type);
  }

  // Document names such as 上传文件/notes contain a slash, so the name is escaped as one segment of
  // the path.
  static std::string Doc(const std::string& name) {
    return "/api/v1/memory/docs/" + httpclient::EscapePathSegment(name);
  }

  // Text that does not parse is recorded as a failure and gives an empty value, so lookups by the
  // caller compare unequal instead of crashing.
  json::Map Body(const httpclient::Response& r) {
    auto j = json::Parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : json::Map();
  }

  testutil::TempDir tmp_;
  int port_ = FreePort();
  std::string token_;
};

TEST_F(DaemonMemoryTest, UploadsAreFiledServedSafelyAndStaySetAsideAfterARestart) {
  // Written before the first start, so this is the one file the backfill has to file: ingested 1,
  // already 0.
  tmp_.Write("data/workspace/earlier.txt", "from before");
  auto d = Start();
  // The backfill has its own record, so being ready is not taken as proof that it has finished.
  ASSERT_TRUE(d->WaitFor("[GATEWAY] 工作区文件补入档完成")) << d->Stderr();
  json::Map backfill = d->Record("[GATEWAY] 工作区文件补入档完成");
  EXPECT_EQ(backfill["ingested"], 1);
  EXPECT_EQ(backfill["already"], 0);
  Login();

  auto up = Upload("notes.txt", "hello");
  EXPECT_EQ(up.body, "{\"path\":\"notes.txt\",\"name\":\"notes.txt\",\"dir\":\".\"}\n");
  std::string content = Body(Send("GET", Doc("上传文件/notes")))["content"];
  // The filing time is the only part that changes between runs. Replacing it with T allows an
  // exact comparison of the whole document.
  content = std::regex_replace(
      content, std::regex(R"(\| 入档时间 \| \d{4}-\d\d-\d\d \d\d:\d\d \|)"), "| 入档时间 | T |");
  // The aliases are the file name and its stem, and the size and the hash are those of the five
  // bytes "hello".
  EXPECT_EQ(content,
            "---\ntitle: notes.txt\ntype: 上传文件\naliases: notes.txt, notes\n---\n\n"
            "# 上传文件：notes.txt\n\n| 项 | 值 |\n|---|---|\n| 工作区路径 | `notes.txt` |\n"
            "| 大小 | 5 字节 |\n"
            "| SHA-256 | `2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824` |\n"
            "| 入档时间 | T |\n| 正文来源 | 原文（文本文件） |\n\n## 正文\n\nhello\n");
  // Deleting the file takes its document with it. The reverse, tested next, is different: deleting
  // only the document leaves the file in place and puts the name on the ignore list, so that it is
  // not filed again.
  EXPECT_EQ(Send("DELETE", "/api/v1/workspace?path=notes.txt").status, 204);
  EXPECT_EQ(Send("GET", Doc("上传文件/notes")).status, 404);
  ASSERT_EQ(Upload("notes.txt", "hello").status, 200);
  EXPECT_EQ(Send("DELETE", Doc("上传文件/notes")).status, 204);
  auto ignored = json::Parse(*os::ReadFile(path::Join(Data(), "memory/docs/.ingest-ignored.json")));
  EXPECT_EQ(*ignored, json::Map::array({"上传文件/notes"}));

  // Two files with the same name in different folders share one document name. After folder x is
  // deleted, the document must point to y/report.txt, and there must still be only one.
  ASSERT_EQ(Upload("report.txt", "x", "x").status, 200);
  ASSERT_EQ(Upload("report.txt", "y", "y").status, 200);
  EXPECT_EQ(Send("DELETE", "/api/v1/workspace?path=x").status, 204);
  std::string report = Body(Send("GET", Doc("上传文件/report")))["content"];
  EXPECT_NE(report.find("| 工作区路径 | `y/report.txt` |"), std::string::npos) << report;
  json::Map docs = Body(Send("GET", "/api/v1/memory/docs"));
  int reports = 0;
  // The comparison adds 1 for each matching row.
  for (const auto& row : docs["docs"]) reports += row["name"] == "上传文件/report";
  EXPECT_EQ(reports, 1);

  // Each row is a name, the content and whether the raw route must send it as an attachment.
  // "page" has no extension, so only its content shows that it is HTML. The picture may be shown
  // inline.
  for (auto [name, data, attachment] :
       {std::tuple{"a.html", "<html>hi</html>", true},
        {"a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
        {"page", "<html><body>x</body></html>", true},
        {"pic.png", "\x89PNG\r\n\x1a\n-image-", false}}) {
    ASSERT_EQ(Upload(name, data).status, 200) << name;
    auto raw = Send("GET", std::string("/api/v1/workspace/raw?path=") + name);
    EXPECT_EQ(raw.body, data);
    EXPECT_EQ(raw.headers.Get("Content-Disposition").starts_with("attachment"), attachment) << name;
    EXPECT_EQ(raw.headers.Get("X-Content-Type-Options"), "nosniff") << name;
    // The sandbox policy and nosniff are expected on every raw answer, including the picture that
    // is not an attachment.
    EXPECT_NE(raw.headers.Get("Content-Security-Policy").find("sandbox"), std::string::npos);
  }
  Stop(*d);

  // The restart's backfill finds everything filed or set aside.
  d = Start();
  ASSERT_TRUE(d->WaitFor("[GATEWAY] 工作区文件补入档完成")) << d->Stderr();
  // Zero, because earlier.txt already has its document and notes.txt, still in the workspace, is
  // on the ignore list.
  EXPECT_EQ(d->Record("[GATEWAY] 工作区文件补入档完成")["ingested"], 0);
  Login();
  // Both halves of the restart: the document set aside stays away, and the one filed by the first
  // backfill is still served.
  EXPECT_EQ(Send("GET", Doc("上传文件/notes")).status, 404);
  EXPECT_EQ(Send("GET", Doc("上传文件/earlier")).status, 200);
  Stop(*d);
}

TEST_F(DaemonMemoryTest, EpisodesTheMemorySwitchAndThePreferencesCap) {
  // Read at startup, so it has to be written before Start. It is the reason the extract call below
  // is refused.
  tmp_.Write("data/config.json", R"({"long_term_memory": false})");
  std::string day;
  for (auto [id, task] : {std::pair{"A", "deploy nginx to staging"}, {"B", "rotate the logs"}}) {
    // The doubled braces are how fmt writes a literal brace, so each turn of the loop adds one
    // JSON object on its own line.
    day += fmt::format(
        R"({{"id":"{}","task_desc":"{}","status":"success","tool_chain":null,"duration":2000000,)"
        R"("tags":null,"timestamp":"{}"}})"
        "\n",
        id, task, FormatRFC3339Nano(Now()));
  }
  // The day file is named after today's date, matching the timestamps inside it.
  tmp_.Write("data/episodes/" + FormatDate(Now()) + ".jsonl", day);
  auto d = Start();
  Login();
  // Each query must find only A, since B does not mention nginx. They vary the case, the
  // surrounding spaces and the word order; "nginx deploy" does not occur as such in "deploy nginx
  // to staging", so the words are matched separately.
  for (const char* q : {"NGINX", "%20nginx%20", "nginx%20deploy"}) {
    EXPECT_EQ(Body(Send("GET", std::string("/api/v1/memory?q=") + q))["count"], 1) << q;
  }
  // Index 1, because B has the later timestamp and is listed first.
  json::Map a = Body(Send("GET", "/api/v1/memory"))["episodes"][1];
  EXPECT_EQ(a["id"], "A");
  EXPECT_EQ(a["recall_count"], 3);
  // Three searches but two distinct queries: "NGINX" and " nginx " become the same one once case
  // and outer spaces are ignored.
  EXPECT_EQ(a["unique_queries"], 2);

  // " A " is trimmed and counts with the second "A" as one id, the empty id is ignored, and the
  // unknown "zz" is reported as missing without failing the batch.
  auto batch = SendJSON("POST", "/api/v1/memory/episodes/delete", R"({"ids":[" A ","A","","zz"]})");
  EXPECT_EQ(Body(batch)["deleted"], json::Map::array({"A"}));
  EXPECT_EQ(Body(batch)["missing"], json::Map::array({"zz"}));
  json::Map many;
  // 201 ids are one more than the limit, and the whole request is refused.
  for (int i = 0; i < 201; ++i) many["ids"].push_back(std::to_string(i));
  auto refused = SendJSON("POST", "/api/v1/memory/episodes/delete", json::Marshal(many));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["error"], "too many ids: 201 (max 200)");

  auto extract = Send("POST", "/api/v1/memory/extract");
  EXPECT_EQ(extract.status, 403);
  EXPECT_EQ(Body(extract)["error"],
            "long-term memory is disabled (enable it in Settings → Memory)");

  std::string prefs = path::Join(Data(), "semantic/preferences.json");
  std::string before = *os::ReadFile(prefs);
  std::string big = R"({"custom_instructions":[")" + std::string(65536, 'x') + "\"]}";
  big.resize(65537, ' ');
  EXPECT_EQ(SendJSON("PUT", "/api/v1/memory/preferences", big).status, 400);
  // A refused write must leave the stored file as it was, byte for byte.
  EXPECT_EQ(*os::ReadFile(prefs), before);
  Stop(*d);
}

TEST_F(DaemonMemoryTest, ARebuildEmbedsEveryDocument) {
  HttpPeer peer;
  // Answers like an embeddings service, with one vector for each input text and an index that
  // starts again at 0 for each request. The second component is the length of the text.
  peer.SetHandler([](const PeerRequest& req) {
    auto body = json::Parse(req.body);
    std::string data;
    int i = 0;
    for (const auto& text : (*body)["input"]) {
      if (!data.empty()) data += ",";
      data += fmt::format(R"({{"object":"embedding","index":{},"embedding":[1,{}]}})", i++,
                          text.get<std::string>().size());
    }
    return PeerResponse::JSON(200, R"({"object":"list","data":[)" + data + "]}");
  });
  json::Object provider{{"name", "local"},
                        {"endpoint", peer.URL()},
                        {"api_key", "sk-test"},
                        {"model", "chat-1"},
                        {"default", true}};
  json::Object cfg;
  cfg["models"] = json::Object::array({provider});
  // The provider is given by name and refers to the entry in "models", so its endpoint also
  // receives the embedding calls.
  cfg["semantic"] = json::Object{{"enabled", true}, {"provider", "local"}, {"model", "emb-1"}};
  tmp_.Write("data/config.json", json::Marshal(cfg));
  const int n = 3;
  for (int i = 0; i < n; ++i) {
    tmp_.Write(fmt::format("data/memory/docs/doc{}.md", i), fmt::format("# Doc {}\nbody {}", i, i));
  }
  auto d = Start();
  Login();
  auto started = Send("POST", "/api/v1/memory/semantic/rebuild");
  EXPECT_EQ(Body(started)["status"], "accepted") << started.body;
  // The refresh runs on a task of its own: poll its status, with a deadline.
  json::Map st;
  // Ends as soon as the index is complete or the deadline passes. The checks after the loop report
  // a timeout, since st keeps the last status read.
  for (SteadyTime until = SteadyClock::now() + DaemonProcess::kWaitBound;
       SteadyClock::now() < until;) {
    st = Body(Send("GET", "/api/v1/memory/semantic"));
    // Both conditions are needed: "running" alone could also be false before the task has begun.
    if (st["running"] == false && st["indexed"] == n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["indexed"], n);
  EXPECT_EQ(st["total"], n);
  // Counts texts rather than requests, because one request can carry several documents. A document
  // embedded twice would push the sum above n.
  size_t texts = 0;
  for (const PeerRequest& r : peer.Requests()) {
    if (r.path == "/v1/embeddings") texts += (*json::Parse(r.body))["input"].size();
  }
  EXPECT_EQ(texts, static_cast<size_t>(n));
  Stop(*d);
}

}  // namespace
}  // namespace talven::cmd
