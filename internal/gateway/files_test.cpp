/*
 * Drives the upload, list and delete routes for provider files through a real gateway over HTTP,
 * with a local peer standing in for the model provider. A request goes from the test's client to
 * the gateway, through the model router, and on to the peer, whose recorded requests show what was
 * passed on. The peer's answer has to be queued or its handler set before the call that needs it.
 * The last test takes the router and the configuration manager away and checks how the routes that
 * need them answer.
 */
#include <gtest/gtest.h>

#include "internal/gateway/gateway_test_util.h"
#include "internal/model/router.h"
#include "internal/testutil/http_peer.h"

namespace talven::gateway {
namespace {

using testing::GatewayFixture;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;
using namespace std::string_view_literals;

// The sv suffix keeps the whole 16 bytes. Built from a plain const char*, the view would end at
// the first NUL, after the 8-byte PNG signature.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;
// Has no expires_at, which the gateway leaves out of its reply when it is 0, so this text can be
// compared with the reply byte for byte.
constexpr const char* kRecord =
    R"({"id":"file-1","object":"file","bytes":16,"created_at":1700000000,)"
    R"("filename":"a.png","purpose":"user_data"})";

// The router belongs to this class, so it is destroyed before the base fixture's server. The
// gateway must therefore be stopped in TearDown, not left to the destructors.
class FilesTest : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // Must follow the base SetUp, which installs an authenticator. With sign-in off, the tests can
    // call Do without a token.
    cfg_.authenticator = nullptr;
    cfg_.auth_disabled = true;
    model::RouterOptions o;
    // Without retries one call to the provider is one request at the peer, which the request
    // counts below rely on.
    o.max_retries = 0;
    router_ = model::NewRouter({{.name = "main",
                                 .endpoint = peer_.URL() + "/v1",
                                 .api_key = "sk-files",
                                 .model = "m",
                                 .is_default = true}},
                               std::move(o));
    cfg_.model_router = router_.get();
  }
  void TearDown() override {
    // The gateway goes first, so the peer is still there for a call that is under way.
    GatewayFixture::TearDown();
    peer_.Stop();
  }

  // A multipart form with one part.
  httpclient::Response Upload(const std::string& field, const std::string& filename,
                              std::string_view content) {
    const std::string boundary = "XyZbOuNdArY";
    // The filename is always sent, even with an empty content, because the handler skips a part
    // named "file" that has no filename.
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.append(content);
    body += "\r\n--" + boundary + "--\r\n";
    // Do applies these headers after its JSON default, so the multipart type with its boundary
    // replaces it.
    return Do("POST", "/api/v1/files", body,
              {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  HttpPeer peer_;
  std::unique_ptr<model::Router> router_;
};

TEST_F(FilesTest, UploadReturnsTheProviderRecord) {
  peer_.Push(PeerResponse::JSON(200, kRecord));
  Start();
  auto resp = Upload("file", "a.png", std::string(kPNG.data(), kPNG.size()));
  ASSERT_EQ(resp.status, 200) << resp.body;
  // An exact comparison, so the order of the fields counts too.
  EXPECT_EQ(resp.body, std::string(R"({"file":)") + kRecord + "}\n");
  ASSERT_EQ(peer_.RequestCount(), 1u);
  EXPECT_EQ(peer_.Requests()[0].path, "/v1/files");
  EXPECT_EQ(peer_.Requests()[0].Header("Authorization"), "Bearer sk-files");
}

// The first case finds no usable part. The next two are found as files and refused for their
// content, which is read before the provider is asked.
TEST_F(FilesTest, BadUploadsAreRefusedBeforeTheProvider) {
  Start();
  struct Case {
    std::string field;
    std::string content;
    std::string message;
  };
  for (const Case& tc : {
           // The limit is 64 MiB for the file plus 1 MiB for the form. Content of 65 << 20 =
           // 68157440 bytes fills that by itself, so the form's own lines push the body over the
           // cap, and the refusal still names the file's limit.
           Case{"other", std::string(kPNG), "缺少表单字段 file"},
           Case{"file", "", "empty file"},
           Case{"file", "%PDF-1.4", "unsupported image format (allow: jpeg, png, gif, webp)"},
           Case{"file", std::string(kPNG) + std::string((65 << 20) - kPNG.size(), 'x'),
                "file exceeds 64 MiB limit"},
       }) {
    auto resp = Upload(tc.field, "a.png", tc.content);
    EXPECT_EQ(resp.status, 400) << tc.message;
    json::Map b = Body(resp);
    EXPECT_EQ(b["code"], "bad_request");
    EXPECT_EQ(b["message"], tc.message);
    EXPECT_EQ(b["status"], 400);
  }
  EXPECT_EQ(peer_.RequestCount(), 0u);
}

TEST_F(FilesTest, ListAndDeleteReachTheProvider) {
  peer_.SetHandler([](const PeerRequest& r) {
    if (r.method == "GET") {
      return PeerResponse::JSON(200, std::string(R"({"object":"list","data":[)") + kRecord + "]}");
    }
    // Whatever is not a GET, here the DELETE, is told that the file is gone.
    return PeerResponse::JSON(404, R"({"error":"gone"})");
  });
  Start();
  // 1000 is the highest limit accepted; 0 and 1001 lie just outside the range and "ten" is not a
  // number.
  auto list = Do("GET", "/api/v1/files?limit=1000");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Body(list)["total"], 1);
  EXPECT_EQ(Body(list)["files"][0]["id"], "file-1");
  for (const char* limit : {"0", "1001", "ten"}) {
    auto bad = Do("GET", std::string("/api/v1/files?limit=") + limit);
    EXPECT_EQ(bad.status, 400) << limit;
    EXPECT_EQ(Body(bad)["message"], "limit 必须是 1~1000 之间的整数") << limit;
  }
  // The escaped slash keeps the id within one path segment. The id "a/b?c" must be escaped again
  // on its way out, or the provider would see another path and a query.
  auto del = Do("DELETE", "/api/v1/files/a%2Fb%3Fc");
  EXPECT_EQ(del.status, 404) << del.body;
  EXPECT_EQ(Body(del)["code"], "not_found");
  auto reqs = peer_.Requests();
  // One list and one delete: the three bad limits were refused without asking the provider.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/files/a%2Fb%3Fc");

  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::JSON(200, "{}"); });
  auto ok = Do("DELETE", "/api/v1/files/file-1");
  // The reply names the id from the request, since the peer's "{}" holds none.
  EXPECT_EQ(ok.body, "{\"removed\":\"file-1\",\"deleted\":true}\n");
}

TEST_F(FilesTest, EveryRouteAnswersNotWiredWithoutItsService) {
  // Cleared after SetUp has filled them and before Start builds the gateway from cfg_.
  cfg_.model_router = nullptr;
  cfg_.config_mgr = nullptr;
  Start();
  struct Case {
    std::string method, path, body;
    std::string message;
    bool newer;  // the newer error body
  };
  // The empty upload body still gets 503, not 400, because the handler looks for the router before
  // it reads the form.
  for (const Case& tc : {
           Case{"GET", "/api/v1/config/llm", "", "config not available", false},
           Case{"POST", "/api/v1/config/llm", "{}", "config not available", false},
           Case{"POST", "/api/v1/config/llm/test", "{}", "model router not available", false},
           Case{"GET", "/api/v1/config/system", "", "config not available", false},
           Case{"POST", "/api/v1/config/system", "{}", "config not available", false},
           Case{"POST", "/api/v1/config/media/test", "{}", "config not available", false},
           Case{"POST", "/api/v1/files", "", "model router not available", true},
           Case{"GET", "/api/v1/files", "", "model router not available", true},
           Case{"DELETE", "/api/v1/files/x", "", "model router not available", true},
       }) {
    auto resp = Do(tc.method, tc.path, tc.body);
    EXPECT_EQ(resp.status, 503) << tc.path;
    json::Map b = Body(resp);
    if (tc.newer) {
      EXPECT_EQ(b["code"], "internal_error") << tc.path;
      EXPECT_EQ(b["message"], tc.message) << tc.path;
    } else {
      EXPECT_EQ(b["error"], tc.message) << tc.path;
    }
    EXPECT_EQ(b["status"], 503) << tc.path;
  }
}

}  // namespace
}  // namespace talven::gateway
