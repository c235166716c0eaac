// Tests of video generation: submission, the polling state machine (with an
// injected sleeper, so no test waits for real) and the download.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/media/client.h"
#include "internal/testutil/http_peer.h"
#include "pkg/base/text.h"

namespace talven::media {
namespace {

using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;

// The length 20 is given by hand because the text holds NUL bytes, at which a plain C string would
// end. The literal is split after \x14 since the f that follows is a hex digit and would join the
// escape.
const std::string kMov = std::string(
                             "\0\0\0\x14"
                             "ftypqt  \0\0\0\0qt  ",
                             20) +
                         "movie";

class VideoTest : public ::testing::Test {
 protected:
  // The image service is image_peer_; the video block names the video peer.
  Config Settings(const HttpPeer& video) {
    // The two services get different addresses and keys, so a request that mixes them up shows in
    // the assertions.
    Config c;
    c.base_url = image_peer_.URL() + "/v1";
    c.api_key = "sk-image-0123456789";
    VideoConfig v;
    v.enabled = true;
    v.base_url = video.URL() + "/api";
    v.api_key = "sk-video-0123456789";
    v.model = "vid-1";
    c.video = v;
    // Requirement also returns its first problem, which is dropped here; tests that want unusual
    // settings change the returned Config afterwards.
    return c.Requirement().first;
  }

  std::shared_ptr<Client> NewFor(Config c) {
    // The sleeper notes the pause and returns at once: true when the pause ran to its end, false
    // when the wait ended first. It captures this, so the client must not outlive the fixture.
    return NewClient(std::move(c), ClientOptions{.sleep = [this](const Context&, Duration d) {
                       std::lock_guard g(mu_);
                       sleeps_.push_back(d);
                       return !expire_on_sleep_;
                     }});
  }

  // The error text of one generation, "" on success (then *out holds it).
  std::string Run(const Config& cfg, std::string_view prompt = "waves", int64_t seconds = 0,
                  std::string_view size = "", Result* out = nullptr) {
    auto r = NewFor(cfg)->GenerateVideo(Context(), prompt, seconds, size);
    if (!r) return r.error().message();
    if (out) *out = *r;
    return "";
  }

  static PeerResponse JSON(std::string body) { return PeerResponse::JSON(200, std::move(body)); }

  HttpPeer image_peer_;
  // Guards sleeps_ while the sleeper appends to it; the list is read after the run has returned.
  std::mutex mu_;
  std::vector<Duration> sleeps_;
  bool expire_on_sleep_ = false;
};

TEST_F(VideoTest, SubmitPollThenDownloadFromTheVideoService) {
  HttpPeer video;
  // The peer serves its answers in the order pushed. The slash in this id must reach the status
  // path escaped, as t%2F1, or it would add a segment.
  video.Push(JSON(R"({"id":"t/1"})"));
  video.Push(JSON(R"({"status":"pending","progress":10})"));
  video.Push(JSON(R"({"status":"succeeded","url":"/files/v.bin"})"));
  video.Push(PeerResponse::Text(200, kMov, "application/octet-stream"));
  Result r;
  ASSERT_EQ(Run(Settings(video), " waves ", 0, "", &r), "");
  EXPECT_EQ(r.data, kMov);
  EXPECT_EQ(r.ext, ".mov");
  EXPECT_EQ(r.model, "vid-1");  // the service named none
  EXPECT_EQ(r.revised_prompt, "");

  std::vector<PeerRequest> reqs = video.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/video/generations");
  EXPECT_EQ(reqs[0].body, R"({"model":"vid-1","prompt":"waves","seconds":8,"size":"1280x720"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-video-0123456789");
  EXPECT_EQ(reqs[1].target, "/api/video/generations/t%2F1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk-video-0123456789");
  EXPECT_EQ(reqs[3].path, "/files/v.bin");
  // The download carries no key even though the file lies on the same host as the service here.
  EXPECT_FALSE(reqs[3].HasHeader("Authorization"));
  EXPECT_EQ(image_peer_.RequestCount(), 0u);
  // One pause, between the pending answer and the next query.
  EXPECT_EQ(sleeps_, std::vector<Duration>{std::chrono::seconds(5)});
}

TEST_F(VideoTest, StatusWordsDecideTheNextStep) {
  struct Case {
    std::string status;  // the first status answer
    std::string want;    // "" for a finished video
    size_t queries;      // status queries made
  };
  // The status word is trimmed and lower-cased, and an empty one gives way to state; with neither,
  // the status is unknown, not pending. A blank url gives way to video_url. The reason for a
  // failure is error.message, then error.detail, then the top-level message; an error object
  // without usable text is quoted whole, as {"message":5} is, and with nothing to quote a fixed
  // text stands in. Progress is rounded, so 42.6 reads 43%.
  const Case cases[] = {
      {R"({"status":"  SUCCEEDED ","url":"/f.mp4"})", "", 1},
      {R"({"status":"done","url":" ","video_url":"/f.mp4"})", "", 1},
      {R"({"status":"","state":"running"})", "", 2},
      {R"({"state":"queued","model":"x"})", "", 2},
      {R"({"status":"in-progress"})", "", 2},
      {R"({"status":"FINISHED","url":"","video_url":"","output":""})",
       "任务 t1 已完成但未返回视频地址（缺 url / video_url / output）", 1},
      {R"({"status":"failed","progress":42.6,"error":{"message":" ","detail":"quota"}})",
       "生成失败（任务 t1，进度 43%）：quota", 1},
      {R"({"status":"expired","error":"  too late "})", "生成失败（任务 t1，进度 0%）：too late",
       1},
      {R"({"status":"rejected","error":{"code":7},"message":"m"})",
       "生成失败（任务 t1，进度 0%）：m", 1},
      {R"({"status":"rejected","error":{"message":5}})",
       "生成失败（任务 t1，进度 0%）：{\"message\":5}", 1},
      {R"({"status":"cancelled","message":" stopped "})", "生成失败（任务 t1，进度 0%）：stopped",
       1},
      {R"({"status":"error"})", "生成失败（任务 t1，进度 0%）：服务端未给出原因", 1},
      {R"({"progress":3})", "生成服务返回未知任务状态 \"\"（响应片段: {\"progress\":3}）", 1},
      {R"({"status":"Paused"})",
       "生成服务返回未知任务状态 \"paused\"（响应片段: {\"status\":\"Paused\"}）", 1},
      {R"({"status":7})",
       "解析任务状态失败: json: cannot unmarshal number into field \"status\" of type "
       "string（响应片段: {\"status\":7}）",
       1},
  };
  for (const Case& c : cases) {
    HttpPeer video;
    video.Push(JSON(R"({"task_id":"t1"})"));
    video.Push(JSON(c.status));
    // Answers the second query of the rows that need one. A row finished at its first query
    // downloads next, so this JSON arrives as its file, and its .mp4 does not come from the
    // Video/MP4 type.
    video.Push(JSON(R"({"status":"complete","url":"/f.mp4"})"));
    video.Push(PeerResponse::Text(200, "video", "Video/MP4"));
    Result r;
    EXPECT_EQ(Run(Settings(video), "x", 0, "", &r), c.want) << c.status;
    // One submission, the row's status queries, and a download if the video finished: a running
    // row makes 1 + 2 + 1 = 4 requests, a failed one 1 + 1 = 2.
    EXPECT_EQ(video.RequestCount(), 1 + c.queries + (c.want.empty() ? 1 : 0)) << c.status;
    if (c.want.empty()) {
      EXPECT_EQ(r.ext, ".mp4");
      EXPECT_EQ(video.Requests().back().path, "/f.mp4");
    }
  }
}

TEST_F(VideoTest, TaskIDsAndRequestShapes) {
  struct Case {
    std::string submit;
    std::string id;    // the task id as the status path carries it
    std::string want;  // or the error
  };
  const Case cases[] = {
      {R"({"id":" ","task_id":"","data":{"id":"d-9"}})", "d-9", ""},
      {R"({"id":"a b"})", "a%20b", ""},
      {R"({"id":12})", "",
       "解析提交响应失败: json: cannot unmarshal number into field \"id\" of type "
       "string（响应片段: "
       "{\"id\":12}）"},
      {R"({"status":"queued"})", "",
       "提交成功但未返回任务 id（认 id / task_id / data.id 三种写法；响应片段: "
       "{\"status\":\"queued\"}）"},
  };
  for (const Case& c : cases) {
    HttpPeer video;
    Config cfg = Settings(video);
    cfg.video->status_path_template = "/tasks/{id}/status/{id}";
    // Zero seconds in both the settings and the call ends up as 8 in the request body, while the
    // empty size argument takes 640x360 from here.
    cfg.video->seconds = 0;
    cfg.video->size = "640x360";
    video.Push(JSON(c.submit));
    // A final status at the first query keeps the run at two requests.
    video.Push(JSON(R"({"status":"failed"})"));
    std::string got = Run(cfg, "x", 0, "");
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    std::vector<PeerRequest> reqs = video.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"model":"vid-1","prompt":"x","seconds":8,"size":"640x360"})");
    EXPECT_EQ(reqs[1].target, "/api/tasks/" + c.id + "/status/" + c.id);
  }
  HttpPeer video;
  // One queue serves two runs: the first ends on the 503, the second takes the id and then the
  // 500.
  video.Push(PeerResponse::Text(503, "busy"));
  video.Push(JSON(R"({"id":"q"})"));
  video.Push(PeerResponse::Text(500, "broken"));
  EXPECT_EQ(Run(Settings(video), "x", 3, "1x1"), "提交生成任务返回 HTTP 503: busy");
  // This has to be read before the next run, while the refused submission is still the last
  // request.
  EXPECT_EQ(video.Requests().back().body,
            R"({"model":"vid-1","prompt":"x","seconds":3,"size":"1x1"})");
  EXPECT_EQ(Run(Settings(video)), "查询生成任务返回 HTTP 500: broken");
}

TEST_F(VideoTest, TheOverallWaitAndTheCallerEndThePolling) {
  std::atomic<int> polls = 0;  // outlives the peer whose handler counts with it
  HttpPeer video;
  Config cfg = Settings(video);
  video.SetHandler([](const PeerRequest& r) {
    if (r.method == "POST") return PeerResponse::JSON(200, R"({"id":"slow"})");
    return PeerResponse::JSON(200, R"({"status":"processing"})");
  });
  expire_on_sleep_ = true;
  // The 900 in the text is the configured limit, not time measured: the sleeper gave up at the
  // first pause.
  EXPECT_EQ(Run(cfg),
            "等待生成结果超时（已等 900 秒，任务 slow 仍在服务端进行）：可在 provider "
            "侧查询该任务，或调大 media.video.timeout_seconds");

  auto [ctx, cancel] = Context::WithCancel(Context());
  // Cancels the caller's context in the middle of a pause. That must come out as the caller's own
  // error, not as the time limit text above.
  auto client = NewClient(cfg, ClientOptions{.sleep = [&](const Context& wait, Duration) {
                            cancel();
                            return !wait.Done();
                          }});
  auto r = client->GenerateVideo(ctx, "waves", 0, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");

  // A wait too long to count in nanoseconds is held, not wrapped to nothing.
  cfg.video->timeout_seconds = int64_t{1} << 40;
  // Pauses run to their end again, otherwise the first would count as a timeout. 2^40 seconds are
  // about 1.1e21 nanoseconds, and a signed 64-bit count ends near 9.2e18.
  expire_on_sleep_ = false;
  video.SetHandler([&](const PeerRequest& r) {
    if (r.method == "POST") return PeerResponse::JSON(200, R"({"id":"long"})");
    // With polls at 0 and 1 the answer is running; the third query gets the final status.
    if (polls++ < 2) return PeerResponse::JSON(200, R"({"status":"running"})");
    return PeerResponse::JSON(200, R"({"status":"failed"})");
  });
  EXPECT_EQ(Run(cfg), "生成失败（任务 long，进度 0%）：服务端未给出原因");

  EXPECT_EQ(Run(cfg, "  "), "prompt 为空");
  cfg.video->enabled = false;
  EXPECT_EQ(Run(cfg), "视频生成未启用（config.json 的 media.video.enabled）");
  // Switched on again so that the empty model is the one thing left to refuse.
  cfg.video->enabled = true;
  cfg.video->model = "";
  EXPECT_EQ(Run(cfg), "media.video.enabled=true 但 model 为空：请填写视频生成模型名");
}

// (The cap's exact boundary is tested on DownloadRaw with a small cap.)
TEST_F(VideoTest, DownloadsAreCappedAtSixtyFourMiBAndNamedByContent) {
  struct Case {
    // Built when called, so the 64 MiB body exists while its own row runs and not for the whole
    // table.
    std::function<PeerResponse()> file;
    std::string want;  // the extension, or the error
    size_t size = 0;
  };
  // The second row sends the full cap in one piece and one byte more in the next, 67108865 in
  // total. Leading bytes outrank the content type, so the text/plain row is still .webm. Type
  // names are trimmed and matched without regard to case, and .mp4 is the fallback.
  const Case cases[] = {
      {[] { return PeerResponse::Text(200, std::string(4096, 'v'), "application/x"); }, ".mp4",
       4096},
      {[] {
         return PeerResponse{.pieces = {PeerPiece{.data = std::string(kMaxVideoBytes, 'v')},
                                        PeerPiece{.data = "+"}}};
       },
       "下载的生成结果超过上限 67108864 字节"},
      {[] { return PeerResponse{.body = kMov}; }, ".mov", kMov.size()},
      {[] { return PeerResponse::Text(200, "x", " VIDEO/WEBM "); }, ".webm", 1},
      {[] { return PeerResponse::Text(200, std::string("\x1a\x45\xdf\xa3webm", 8), "text/plain"); },
       ".webm", 8},
      {[] { return PeerResponse{}; }, "下载到的视频为空"},
      {[] { return PeerResponse::Text(403, "denied"); }, "下载生成结果返回 HTTP 403"},
  };
  for (const Case& c : cases) {
    HttpPeer video;
    video.Push(JSON(R"({"id":"t"})"));
    video.Push(JSON(R"({"status":"success","url":"result.bin","model":"vid-9"})"));
    video.Push(c.file());
    Result r;
    std::string err = Run(Settings(video), "x", 0, "", &r);
    if (c.want.starts_with(".")) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(r.ext, c.want);
      // The model named in the status answer wins over vid-1 from the settings.
      EXPECT_EQ(r.model, "vid-9");
      EXPECT_EQ(r.data.size(), c.size);
    } else {
      EXPECT_EQ(err, c.want);
    }
    // Relative to the video service's base ("/api"): its last segment replaced.
    EXPECT_EQ(video.Requests().back().path, "/result.bin");
  }
  EXPECT_EQ(image_peer_.RequestCount(), 0u);
}

}  // namespace
}  // namespace talven::media
