// Tests of image generation, result downloads and the endpoint test against
// a local OpenAI-compatible peer.
#include "internal/media/client.h"

#include <gtest/gtest.h>

#include "internal/media/wire.h"
#include "internal/testutil/http_peer.h"
#include "pkg/base/base64.h"

namespace talven::media {
namespace {

using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;

constexpr const char* kKey = "sk-media-0123456789";
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";

std::string Answer(const json::Map& item, std::string_view model = "img-2") {
  return json::Marshal(json::Map{{"data", json::Map::array({item})}, {"model", model}});
}

// The same answer written by hand: Base64 needs no escaping, and large
// answers are cheaper to build this way.
std::string B64Answer(std::string_view b64) {
  return R"({"data":[{"b64_json":")" + std::string(b64) + R"("}],"model":"img-2"})";
}

class MediaClientTest : public ::testing::Test {
 protected:
  Config Settings() {
    Config c;
    c.enabled = true;
    c.base_url = peer_.URL() + "/v1";
    c.api_key = kKey;
    c.model = "img-1";
    return c.Requirement().first;
  }
  std::shared_ptr<Client> NewFor(Config c) { return NewClient(std::move(c)); }

  std::string ErrorOf(const talven::Result<Result>& r) { return r ? "" : r.error().message(); }

  HttpPeer peer_;
};

TEST_F(MediaClientTest, GenerateImageSendsTheBodyInOrderAndPrefersBase64) {
  auto client = NewFor(Settings());
  json::Map first{{"b64_json", base64::Encode(kPNG)},
                  {"url", peer_.URL() + "/never"},
                  {"revised_prompt", "a grey cat"}};
  json::Map second{{"b64_json", "!!!"}};
  peer_.Push(PeerResponse::JSON(
      200,
      json::Marshal(json::Map{{"data", json::Map::array({first, second})}, {"model", "img-2"}})));
  auto r = client->GenerateImage(Context(), "  a cat  ", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->data, kPNG);
  EXPECT_EQ(r->ext, ".png");
  EXPECT_EQ(r->model, "img-2");
  EXPECT_EQ(r->revised_prompt, "a grey cat");

  ASSERT_EQ(peer_.RequestCount(), 1u);  // nothing downloaded
  PeerRequest req = peer_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/images/generations");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(
      req.body,
      R"({"model":"img-1","n":1,"prompt":"a cat","response_format":"b64_json","size":"1024x1024"})");

  peer_.Push(PeerResponse::JSON(200, Answer({{"b64_json", "\n" + base64::Encode(kPNG) + "\r\n"}})));
  ASSERT_TRUE(client->GenerateImage(Context(), "x", "512x512"));
  EXPECT_NE(peer_.Requests()[1].body.find(R"("size":"512x512")"), std::string::npos);
}

TEST_F(MediaClientTest, TheImageSizeLimitIsExactlySixteenMiB) {
  auto client = NewFor(Settings());
  std::string most(kMaxImageBytes, 'x');
  most.replace(0, 3, "\xff\xd8\xff");
  peer_.Push(PeerResponse::JSON(200, B64Answer(base64::Encode(most))));
  auto ok = client->GenerateImage(Context(), "big", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->data.size(), 16777216u);
  EXPECT_EQ(ok->ext, ".jpg");

  // One byte more fails, wherever the bytes come from (a download over the
  // cap is refused while it arrives: see FailuresNameTheirStep).
  EXPECT_EQ(CheckImageSize(most + "y").error().message(),
            "生成的图像 16777217 字节超过上限 16777216 字节");
  EXPECT_EQ(CheckImageSize("").error().message(), "生成服务返回的图像为空");
}

TEST_F(MediaClientTest, ResultURLsAreDownloadedWithoutTheKey) {
  auto client = NewFor(Settings());
  struct Case {
    std::string content_type;
    std::string body;
    std::string want_ext;
  };
  const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16) + "data";
  const Case cases[] = {
      {"IMAGE/JPEG; charset=binary", "\xff\xd8\xff jpeg", ".jpg"},
      {"application/octet-stream", webp, ".webp"},
      {"application/octet-stream", kPNG, ".png"},
      {"image/gif", kPNG, ".gif"},
  };
  for (const Case& c : cases) {
    peer_.Push(PeerResponse::JSON(200, Answer({{"url", "/files/result"}, {"b64_json", ""}})));
    peer_.Push(PeerResponse::Text(200, c.body, c.content_type));
    auto r = client->GenerateImage(Context(), "cat", "");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ext, c.want_ext) << c.content_type;
    EXPECT_EQ(r->data, c.body);
  }
  std::vector<PeerRequest> reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/files/result");  // "/" replaces the base's whole path
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
}

TEST_F(MediaClientTest, BytesThatAreNoImageAreRefused) {
  auto client = NewFor(Settings());
  const std::string page = "<!doctype html><title>Admin</title>";
  // Downloaded (whatever the answer calls itself) or sent inline.
  peer_.Push(PeerResponse::JSON(200, Answer({{"url", "/files/result.png"}})));
  peer_.Push(PeerResponse::Text(200, page, "image/png"));
  peer_.Push(PeerResponse::JSON(200, Answer({{"b64_json", base64::Encode(page)}})));
  peer_.Push(PeerResponse::JSON(200, Answer({{"b64_json", base64::Encode("GIF89a")}})));
  for (int i = 0; i < 2; ++i) {
    auto r = client->GenerateImage(Context(), "cat", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "生成结果不是可识别的图像（开头不是 PNG/JPEG/GIF/WebP 签名）：" + page);
  }
  EXPECT_TRUE(client->GenerateImage(Context(), "cat", ""));
}

TEST_F(MediaClientTest, ResultURLsMeetTheAddressRuleOfFetchURL) {
  auto client = NewFor(Settings());  // on 127.0.0.1: loopback results pass
  for (std::string url : {"http://10.0.0.1/x.png", "http://169.254.169.254/latest/x.png",
                          "http://[::ffff:192.168.1.1]/x.png"}) {
    peer_.Push(PeerResponse::JSON(200, Answer({{"url", url}})));
    auto r = client->GenerateImage(Context(), "cat", "");
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().message().find("拒绝出站："), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(peer_.RequestCount(), 3u);  // nothing reached the refused addresses

  struct Case {
    std::string base, ip;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8080/v1", "127.0.0.1", true},
           {"http://localhost:8080/v1", "::1", true},
           {"http://127.0.0.1:8080/v1", "10.1.2.3", false},
           {"https://api.example.com/v1", "127.0.0.1", false},
           {"https://api.example.com/v1", "192.168.0.9", false},
           {"https://api.example.com/v1", "93.184.216.34", true},
       }) {
    Status st = ResultURLVetter(c.base)({.host = "h", .ip = c.ip, .port = 80});
    EXPECT_EQ(st.has_value(), c.allowed) << c.base << " " << c.ip;
  }
}

TEST_F(MediaClientTest, FailuresNameTheirStep) {
  auto client = NewFor(Settings());
  std::string big(kMaxImageBytes + 1, 'z');
  struct Case {
    std::vector<PeerResponse> answers;
    std::string want;  // the whole message, or its start when it ends with "*"
  };
  const Case cases[] = {
      {{PeerResponse::Text(500, "  oops\n\n  bad  ")}, "生成服务返回 HTTP 500: oops bad"},
      {{PeerResponse::JSON(200, R"({"data": [)")}, "解析生成服务响应失败: json: *"},
      {{PeerResponse::JSON(200, R"({"data": [{"url": 5}]})")},
       "解析生成服务响应失败: json: cannot unmarshal number into field \"url\" of type string"
       "（响应片段: {\"data\": [{\"url\": 5}]}）"},
      {{PeerResponse::JSON(200, R"({"data": []})")}, "生成服务返回了空结果（data 为空）"},
      {{PeerResponse::JSON(200, R"({"data": [{"revised_prompt": "x"}]})")},
       "生成服务既没返回 b64_json 也没返回 url"},
      {{PeerResponse::JSON(200, Answer({{"b64_json", "abc$"}}))},
       "解码 b64_json 失败: illegal base64 data at input byte *"},
      {{PeerResponse::JSON(200, Answer({{"url", "/gone"}})), PeerResponse::Text(404, "no")},
       "下载生成结果返回 HTTP 404"},
      {{PeerResponse::JSON(200, Answer({{"url", "/big"}})),
        PeerResponse{.pieces = {PeerPiece{.data = big.substr(0, 1 << 20)},
                                PeerPiece{.data = big.substr(1 << 20)}}}},
       "下载的生成结果超过上限 16777216 字节"},
      {{PeerResponse::JSON(200, Answer({{"url", "file:///etc/passwd"}}))},
       "下载生成结果失败: *unsupported protocol scheme \"file\"*"},
      {{PeerResponse::JSON(200, Answer({{"url", "http://h/%zz"}}))},
       "provider 返回的 url 非法: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    for (const PeerResponse& a : c.answers) peer_.Push(a);
    std::string got = ErrorOf(client->GenerateImage(Context(), "cat", ""));
    if (c.want.ends_with('*')) {
      std::string_view want(c.want);
      want.remove_suffix(1);
      size_t star = want.find('*');
      EXPECT_TRUE(got.starts_with(want.substr(0, star))) << got;
      if (star != std::string_view::npos) {
        EXPECT_NE(got.find(want.substr(star + 1)), std::string::npos) << got;
      }
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(got.find(kKey), std::string::npos);
  }
  size_t sent = peer_.RequestCount();
  EXPECT_EQ(ErrorOf(client->GenerateImage(Context(), " \n", "")), "prompt 为空");
  EXPECT_EQ(peer_.RequestCount(), sent);
}

TEST_F(MediaClientTest, CancellingTheCallEndsTheExchange) {
  auto client = NewFor(Settings());
  PeerResponse held = PeerResponse::JSON(200, "{}");
  held.hold_head = true;
  peer_.Push(held);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread stopper([&] {
    peer_.WaitRequests(1);
    cancel();
  });
  std::string got = ErrorOf(client->GenerateImage(ctx, "cat", ""));
  stopper.join();
  EXPECT_TRUE(got.starts_with("调用生成服务失败: ")) << got;
  EXPECT_NE(got.find("context canceled"), std::string::npos) << got;
}

TEST(DownloadRawTest, TakesExactlyTheCap) {
  HttpPeer peer;
  httpclient::Client http;
  auto get = [&](PeerResponse answer) {
    peer.Push(std::move(answer));
    auto d = DownloadRaw(http, Context(), "/f", peer.URL() + "/v1", 1000, std::chrono::seconds(10));
    return d ? "ok " + std::to_string(d->body.size()) + " " + d->content_type : d.error().message();
  };
  EXPECT_EQ(get(PeerResponse::Text(200, std::string(1000, 'a'), " image/png ; q=1")),
            "ok 1000 image/png");
  EXPECT_EQ(get(PeerResponse::Text(200, std::string(1001, 'a'))),
            "下载的生成结果超过上限 1000 字节");
  EXPECT_EQ(get(PeerResponse{.pieces = {PeerPiece{.data = std::string(600, 'a')},
                                        PeerPiece{.data = std::string(401, 'a')}}}),
            "下载的生成结果超过上限 1000 字节");
  EXPECT_EQ(get(PeerResponse{.pieces = {PeerPiece{.data = std::string(600, 'a')},
                                        PeerPiece{.data = std::string(400, 'a')}}}),
            "ok 1000 ");
}

TEST(ResultURLTest, RelativeURLsNeedAUsableBase) {
  EXPECT_EQ(*ResolveResultURL(" https://cdn.example/a.png ", ""), "https://cdn.example/a.png");
  EXPECT_EQ(*ResolveResultURL("files/v.bin", "http://h/v1/videos"), "http://h/v1/files/v.bin");
  EXPECT_EQ(ResolveResultURL("/x.png", "").error().message(),
            "provider 返回相对 url \"/x.png\"，而 media.base_url 无法解析（<nil>）");
  EXPECT_EQ(ResolveResultURL("/x.png", ":bad").error().message(),
            "provider 返回相对 url \"/x.png\"，而 media.base_url 无法解析（parse \":bad\": missing "
            "protocol scheme）");
}

TEST(SnippetTest, CollapsesBlanksAndCutsAtThreeHundredBytes) {
  EXPECT_EQ(Snippet("  a \t\n b  "), "a b");
  std::string long_text = std::string(299, 'x') + "中文";
  EXPECT_EQ(Snippet(long_text), std::string(299, 'x') + "…");  // never half a character
  EXPECT_EQ(Snippet(std::string(300, 'y')), std::string(300, 'y'));
  EXPECT_EQ(Snippet(std::string(301, 'y')), std::string(300, 'y') + "…");
}

TEST_F(MediaClientTest, ProbeReportsWhatTheEndpointSays) {
  Config cfg = Settings();
  cfg.enabled = false;  // a probe of the image endpoint does not need generation on
  cfg.base_url += "///";
  auto client = NewFor(cfg);
  struct Case {
    PeerResponse answer;
    std::string level;
    bool ok;
    int64_t models;
    bool found;
    std::string detail;
  };
  const Case cases[] = {
      {PeerResponse::JSON(200, R"({"data":[{"id":"img-1"},{"id":"other"}]})"), "ok", true, 2, true,
       "端点可达、鉴权通过，provider 列出 2 个模型"},
      {PeerResponse::JSON(200, R"({"data":[{"id":"IMG-1"}]})"), "warn", true, 1, false,
       "端点可达、鉴权通过，provider 列出 1 个模型，但其中没有配置的模型 \"img-1\"——请核对模型名"},
      {PeerResponse::JSON(200, R"({"data":[]})"), "ok", true, -1, false, "端点可达、鉴权通过"},
      {PeerResponse::Text(401, "bad key"), "", false, -1, false,
       "鉴权失败（HTTP 401）：密钥错误或无权限。服务端回应：bad key"},
      {PeerResponse::Text(404, "nope"), "warn", true, -1, false,
       "端点可达，但该 provider 未提供 /models（无法验证密钥是否正确）——请确认 base_url 是 "
       "OpenAI 兼容根地址（常见形态 .../v1）"},
      {PeerResponse::Text(502, "gateway down"), "", false, -1, false,
       "端点返回 HTTP 502：gateway down"},
  };
  for (const Case& c : cases) {
    peer_.Push(c.answer);
    auto [r, st] = client->Probe(Context(), "image");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(r.target, "image");
    EXPECT_EQ(r.endpoint, peer_.URL() + "/v1/models");
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.models, c.models);
    EXPECT_EQ(r.model_found, c.found);
    EXPECT_EQ(r.detail, c.detail);
  }
  PeerRequest last = peer_.Requests().back();
  EXPECT_EQ(last.path, "/v1/models");
  EXPECT_EQ(last.Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(json::Marshal(client->Probe(Context(), "image").first.ToJSON()).substr(0, 10),
            R"({"target":)");

  // Credentials in the base URL are not shown on the settings page.
  Config with_user = Settings();
  with_user.base_url = "http://admin:S3cretPass@127.0.0.1:" + std::to_string(peer_.port()) + "/v1";
  peer_.Push(PeerResponse::JSON(200, R"({"data":[]})"));
  json::Map shown = NewFor(with_user)->Probe(Context(), "image").first.ToJSON();
  EXPECT_EQ(shown["endpoint"],
            "http://****@127.0.0.1:" + std::to_string(peer_.port()) + "/v1/models");
}

TEST_F(MediaClientTest, ProbeRefusesUnusableTargets) {
  Config cfg = Settings();
  auto client = NewFor(cfg);
  EXPECT_EQ(client->Probe(Context(), "Image").second.error().message(),
            "未知探测对象 \"Image\"（image / video）");
  EXPECT_EQ(client->Probe(Context(), "video").second.error().message(),
            "视频生成未启用（media.video.enabled=false）");
  cfg.video = VideoConfig{.enabled = true};
  EXPECT_EQ(NewFor(cfg)->Probe(Context(), "video").second.error().message(),
            "media.video.enabled=true 但 model 为空：请填写视频生成模型名");
  cfg.base_url = " ";
  EXPECT_EQ(NewFor(cfg)->Probe(Context(), "image").second.error().message(),
            "未配置 base_url（media.base_url）");
  EXPECT_EQ(peer_.RequestCount(), 0u);

  // A closed port is a result, not an error.
  cfg.base_url = "http://127.0.0.1:1/v1";
  auto [r, st] = NewFor(cfg)->Probe(Context(), "image");
  EXPECT_TRUE(st);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.level, "");
  EXPECT_TRUE(r.detail.starts_with("无法连接：")) << r.detail;
}

}  // namespace
}  // namespace talven::media
