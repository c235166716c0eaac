// Media through the running daemon: config.json names a local image service
// and a local video service; the agent (against a scripted local provider)
// generates images and a video into the workspace and probes files byte by
// byte. Without a "media" section neither generation tool exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/agent/tools/tool_names.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/base64.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::FreePort;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// The test looks for this text twice: the image service must receive it as the bearer token, and
// after shutdown neither standard error nor a log file may contain it.
constexpr const char* kKey = "sk-media-0123456789";
// The explicit length keeps all eight signature bytes. The escape \x89 ends before the P because P
// is not a hex digit.
const std::string kPNGSig("\x89PNG\r\n\x1a\n", 8);

// Big-endian bytes of v, highest first: BE(20, 4) gives 00 00 00 14. Bits of v above the requested
// width are dropped, and bytes must not exceed 8, or the shift would reach the width of uint64_t.
std::string BE(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A plan of tool steps, all of one tool.
std::string PlanOf(std::string_view tool, const std::vector<json::Map>& args) {
  // Starting from an explicit array keeps "steps" a list even when args is empty.
  json::Map steps = json::Map::array();
  for (size_t i = 0; i < args.size(); ++i) {
    // Step ids count from 1, so a plan with one step reports its failure as "step 1", which the
    // failed download below relies on.
    steps.push_back({{"id", std::to_string(i + 1)},
                     {"description", "media step"},
                     {"tool", tool},
                     {"args", args[i]}});
  }
  return json::Marshal(json::Map{{"goal", "media"}, {"steps", steps}});
}

// Runs one daemon against three local peers: the chat model, the image service and the video
// service. A test writes the config first, then starts the daemon and waits for its ready record.
// The daemon is a local of the test body, so it is gone before TearDown stops the peers it calls.
class DaemonMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each model call is answered from whatever script_ holds at that moment, so Turn can swap the
    // plan between turns without restarting anything.
    model_.SetHandler([this](const PeerRequest& r) {
      std::lock_guard g(mu_);
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), script_);
    });
    image_.SetHandler([this](const PeerRequest& r) { return ImageAnswer(r); });
    video_.SetHandler([this](const PeerRequest& r) { return VideoAnswer(r); });
  }
  void TearDown() override {
    // Their handlers read and write this fixture.
    model_.Stop();
    image_.Stop();
    video_.Stop();
  }

  // Other PNG bytes on every call, or the scripted URL answer.
  PeerResponse ImageAnswer(const PeerRequest& r) {
    // Other paths get 404, so a base_url joined wrongly shows up as a failed step instead of a
    // picture.
    if (r.path != "/v1/images/generations") return PeerResponse::Text(404, "no");
    std::lock_guard g(mu_);
    // Once image_url_ is set, every later answer carries the URL instead of inline bytes.
    if (!image_url_.empty()) {
      return PeerResponse::JSON(
          200, json::Marshal(json::Map{{"data", json::Map::array({{{"url", image_url_}}})}}));
    }
    // A PNG signature, then the IHDR chunk with its length 13, width 64 and height 64. The counter
    // at the end makes the bytes of each call differ, so the test can tell three files apart by
    // content alone.
    std::string png = kPNGSig + BE(13, 4) + "IHDR" + BE(64, 4) + BE(64, 4) + "call-" +
                      std::to_string(++image_calls_);
    return PeerResponse::JSON(
        200,
        json::Marshal(json::Map{{"data", json::Map::array({{{"b64_json", base64::Encode(png)}}})},
                                {"model", "img-1"}}));
  }

  // Submit, one pending status, then done with a relative URL; the file is
  // a QuickTime movie sent as plain bytes.
  PeerResponse VideoAnswer(const PeerRequest& r) {
    // The id contains a slash on purpose, so the status path is only right if the daemon escapes
    // it.
    if (r.method == "POST" && r.path == "/v1/video/generations") {
      return PeerResponse::JSON(200, R"({"id":"t/1"})");
    }
    // An id "t/1" put into the path unescaped would match none of these branches and end in 404.
    if (r.path == "/v1/video/generations/t%2F1") {
      // The post-increment makes only the first query pending, so the daemon has to poll at least
      // twice before it sees the URL.
      if (status_queries_++ == 0) return PeerResponse::JSON(200, R"({"status":"pending"})");
      return PeerResponse::JSON(200, R"({"status":"succeeded","url":"/files/v.bin"})");
    }
    if (r.path == "/files/v.bin") {
      // The box size 20 is the sum of its parts: 4 bytes of size, 4 of "ftyp", 4 of brand, 4 of
      // minor version and 4 of compatible brand. Neither the .bin path nor the content type says
      // QuickTime, so the .mov name the test expects has to come from these bytes.
      std::string mov = BE(20, 4) + "ftypqt  " + BE(0, 4) + "qt  " + "moviedata";
      return PeerResponse::Text(200, mov, "application/octet-stream");
    }
    return PeerResponse::Text(404, "no");
  }

  // Must run before Start. Without media the section is left out entirely rather than written as
  // disabled.
  void WriteConfig(bool with_media) {
    json::Object provider{{"name", "local"},
                          {"endpoint", model_.URL()},
                          {"api_key", "sk-test"},
                          {"model", "m-1"},
                          {"default", true}};
    json::Object cfg;
    cfg["models"] = json::Object::array({provider});
    // With auth off, Turn can post to the chat route without signing in.
    cfg["auth"] = json::Object{{"enabled", false}};
    // A relative folder; the test later finds the log files in "logs" below the data folder.
    cfg["logging"] = json::Object{{"dir", "logs"}};
    if (with_media) {
      // Both base URLs already end in /v1, so the daemon adds only the rest of the route. The
      // video poll interval of 1 second keeps the wait after the pending status short, and its
      // value is checked in the startup record.
      cfg["media"] = json::Object{{"enabled", true},
                                  {"base_url", image_.URL() + "/v1"},
                                  {"api_key", kKey},
                                  {"model", "img-1"},
                                  {"video", json::Object{{"enabled", true},
                                                         {"base_url", video_.URL() + "/v1"},
                                                         {"model", "vid-1"},
                                                         {"poll_interval_seconds", 1}}}};
    }
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }

  // Only launches the process. The caller must wait for the ready record before sending a request.
  std::unique_ptr<DaemonProcess> Start() {
    return std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", Data(), "-port", std::to_string(port_)},
        tmp_.path(), tmp_.Join("xdg"));
  }

  std::string Data() const { return tmp_.Join("data"); }
  std::string Workspace() const { return tmp_.Join("data/workspace"); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One chat turn whose plan is the given one; its frames.
  std::vector<json::Map> Turn(const std::string& plan) {
    {
      // The inner scope releases mu_ before the request goes out. The model's handler takes the
      // same mutex while client.Do waits for the turn to end, so holding it here would block both.
      std::lock_guard g(mu_);
      script_.plan = plan;
    }
    httpclient::Client client;
    httpclient::Request req{.method = "POST",
                            .url = Base() + "/api/v1/chat/stream",
                            .body = R"({"message":"make media"})"};
    req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the early return below does its work.
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    return gateway::testing::FramesIn(resp->body);
  }

  // Keeps the order of the frames, so the results of a plan can be matched to its steps by index.
  // A frame without content adds an empty string.
  static std::vector<std::string> Contents(const std::vector<json::Map>& frames,
                                           std::string_view type) {
    std::vector<std::string> out;
    for (const json::Map& f : frames) {
      if (f.value("type", "") == type) out.push_back(f.value("content", ""));
    }
    return out;
  }

  // A folder that cannot be read counts as empty, so a missing "generated" folder shows up as a
  // wrong count in the caller.
  std::vector<std::string> Generated() const {
    std::vector<std::string> names;
    if (auto entries = os::ReadDir(path::Join(Workspace(), "generated"))) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  testutil::TempDir tmp_;
  HttpPeer model_, image_, video_;
  // Guards script_, image_url_ and image_calls_, which the peers' handlers use while the test body
  // is running.
  std::mutex mu_;
  testutil::AgentScript script_;
  std::string image_url_;
  int image_calls_ = 0;
  // Atomic because VideoAnswer does not take mu_.
  std::atomic<int> status_queries_ = 0;
  // Chosen once per fixture, so the daemon's command line and Base() agree.
  int port_ = FreePort();
};

// One daemon goes through all the stages in turn, and later checks build on earlier ones: the
// three images made first are still the expected count after the failed download.
TEST_F(DaemonMediaTest, TheAgentGeneratesAndProbesMediaInTheWorkspace) {
  WriteConfig(true);
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  json::Map wired = d->Record("[MEDIA] 图像生成已接线");
  EXPECT_EQ(wired.value("model", ""), "img-1");
  // The config names no size, so this is the daemon's own default.
  EXPECT_EQ(wired.value("size", ""), "1024x1024");
  EXPECT_EQ(d->Record("[MEDIA] 视频生成已接线").value("poll_interval_s", 0), 1);

  // Three images of one prompt: three files, none replacing another.
  json::Map fox{{"prompt", "a red fox"}};
  // The same prompt three times in one plan can give the same name within one second, which is the
  // collision to be tested.
  std::vector<json::Map> frames = Turn(PlanOf(agent::kToolGenerateImage, {fox, fox, fox}));
  std::vector<std::string> results = Contents(frames, "tool_result");
  ASSERT_EQ(results.size(), 3u) << json::Marshal(json::Map(frames));
  for (const std::string& r : results) {
    EXPECT_TRUE(r.starts_with("✅ 已生成图像：generated/")) << r;
  }
  std::vector<std::string> names = Generated();
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> contents;
  // Three images in one second are told apart by no suffix, -2 and -3. The suffix is optional for
  // each name because the clock may move on between two steps.
  const std::regex name_form(R"(\d{8}-\d{6}-a-red-fox(-2|-3)?\.png)");
  for (const std::string& n : names) {
    EXPECT_TRUE(std::regex_match(n, name_form)) << n;
    contents.insert(*os::ReadFile(path::Join(Workspace(), "generated", n)));
  }
  // The peer's answers all differ, so a set smaller than three would mean that one picture was
  // stored twice.
  EXPECT_EQ(contents.size(), 3u);
  for (const PeerRequest& r : image_.Requests()) {
    // The body is compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(
        r.body,
        R"({"model":"img-1","n":1,"prompt":"a red fox","response_format":"b64_json","size":"1024x1024"})");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
  }

  // The planner was shown both generation tools with their hints.
  bool listed = false;
  for (const PeerRequest& r : model_.Requests()) {
    testutil::AgentCall call = testutil::ReadAgentCall(r);
    if (call.stage != "plan") continue;
    std::string prompt;
    // The contents of all messages are joined, so the check does not depend on which message
    // carries the tool list.
    for (const json::Map& m : call.body.value("messages", json::Map::array())) {
      prompt += m.value("content", "");
    }
    listed = true;
    for (auto [tool, hint] : {std::pair{agent::kToolGenerateImage, agent::kHintGenerateImage},
                              std::pair{agent::kToolGenerateVideo, agent::kHintGenerateVideo}}) {
      std::string line = "- " + std::string(tool) + "(" + std::string(hint) + ")\n";
      EXPECT_NE(prompt.find(line), std::string::npos) << tool;
    }
  }
  // Without this flag the loop would pass even if no planning call had been recorded.
  EXPECT_TRUE(listed);

  // A result URL of another scheme fails the step; nothing is written.
  std::string outside = tmp_.Write("outside.png", "secret bytes");
  {
    std::lock_guard g(mu_);
    // The file exists, so the step cannot fail merely because there is nothing at that path.
    image_url_ = "file://" + outside;
  }
  frames = Turn(PlanOf(agent::kToolGenerateImage, {fox}));
  std::vector<std::string> notes = Contents(frames, "reasoning");
  bool failed = false;
  for (const std::string& n : notes) {
    // The failure arrives as a reasoning frame that names the step and the tool, not as a
    // tool_result.
    if (n.starts_with(
            "⚠️ step 1 (tool:generate_image): generate_image: 下载生成结果失败: ")) {
      failed = true;
      EXPECT_NE(n.find("unsupported protocol scheme \"file\""), std::string::npos) << n;
    }
  }
  EXPECT_TRUE(failed) << json::Marshal(json::Map(frames));
  EXPECT_EQ(Generated().size(), 3u);

  // A video: submitted, polled, downloaded from the video service.
  frames = Turn(PlanOf(agent::kToolGenerateVideo, {{{"prompt", "ocean waves"}}}));
  results = Contents(frames, "tool_result");
  ASSERT_EQ(results.size(), 1u) << json::Marshal(json::Map(frames));
  EXPECT_TRUE(results[0].starts_with("✅ 已生成视频：generated/")) << results[0];
  bool mov = false;
  for (const std::string& n : Generated()) {
    mov = mov || std::regex_match(n, std::regex(R"(\d{8}-\d{6}-ocean-waves\.mov)"));
  }
  EXPECT_TRUE(mov);
  std::vector<std::string> paths;
  for (const PeerRequest& r : video_.Requests()) paths.push_back(r.target);
  // The raw request target must still hold the escaped slash.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/v1/video/generations/t%2F1"), paths.end());
  EXPECT_EQ(paths.back(), "/files/v.bin");
  // A relative URL resolved against the wrong service would show up here.
  for (const PeerRequest& r : image_.Requests()) EXPECT_NE(r.path, "/files/v.bin");

  // Probes of a misnamed picture, a hostile MP4 and a 100 MiB file.
  tmp_.Write("data/workspace/x.jpg", kPNGSig + BE(13, 4) + "IHDR" + BE(8, 4) + BE(8, 4) + "rest");
  // A box size of 1 means that a 64-bit size follows. Here it is the largest possible, so adding
  // it to the offset 20 in 64 bits would wrap round to 19. The bytes "moov" at the end fall inside
  // the claimed mdat box, so the probe must report that it found no moov.
  tmp_.Write("data/workspace/bad.mp4", BE(20, 4) + "ftypisom" + BE(0, 4) + "isom" + BE(1, 4) +
                                           "mdat" + BE(UINT64_MAX, 8) + "moov");
  std::string big =
      tmp_.Write("data/workspace/big.mp4", BE(20, 4) + "ftypisom" + BE(0, 4) + "isom");
  // Extends the 20 written bytes with zeros to 100 << 20 = 104857600 bytes, which is above the 64
  // MiB limit named in the probe's message.
  ASSERT_EQ(::truncate(big.c_str(), 100 << 20), 0);
  frames = Turn(PlanOf(agent::kToolProbeMedia,
                       {{{"path", "x.jpg"}}, {{"path", "bad.mp4"}}, {{"path", "big.mp4"}}}));
  results = Contents(frames, "tool_result");
  ASSERT_EQ(results.size(), 3u) << json::Marshal(json::Map(frames));
  EXPECT_NE(results[0].find("扩展名与内容不一致：文件名为 jpeg，实际容器是 png"), std::string::npos)
      << results[0];
  EXPECT_NE(results[1].find("未找到 moov"), std::string::npos) << results[1];
  EXPECT_NE(results[2].find("100.0 MB"), std::string::npos) << results[2];
  EXPECT_NE(results[2].find("文件超过 64 MiB，只读取前 1 MiB 解析"), std::string::npos)
      << results[2];
  // The daemon must still answer after parsing the malformed files.
  httpclient::Client client;
  auto health = client.Do(Context::Background(),
                          httpclient::Request{.url = Base() + "/api/health", .direct = true});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);

  d->Signal(SIGTERM);
  // Waiting for the exit comes before the log files are read, so the shutdown's own output is
  // searched too.
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
  // The key is in no log line, on standard error or in the log file.
  EXPECT_EQ(d->Stderr().find(kKey), std::string::npos);
  auto logs = os::ReadDir(path::Join(Data(), "logs"));
  ASSERT_TRUE(logs.has_value());
  // An empty folder would let the loop below pass without checking anything.
  ASSERT_FALSE(logs->empty());
  for (const auto& e : *logs) {
    std::string text = *os::ReadFile(path::Join(Data(), "logs", e.name));
    // Finding a known record proves that this is the daemon's log, which gives the missing key its
    // meaning.
    EXPECT_NE(text.find("[MEDIA] 图像生成已接线"), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos) << e.name;
  }
}

TEST_F(DaemonMediaTest, WithoutAMediaSectionNeitherToolExists) {
  WriteConfig(false);
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_TRUE(
      d->HasRecord("[MEDIA] 媒体生成未启用（config.json 的 media 节）：generate_image / "
                   "generate_video 均不暴露"));
  // The other test finds these two records once the daemon is ready, so their absence after the
  // same wait is meaningful.
  EXPECT_FALSE(d->HasRecord("[MEDIA] 图像生成已接线"));
  EXPECT_FALSE(d->HasRecord("[MEDIA] 视频生成已接线"));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

}  // namespace
}  // namespace talven::cmd
