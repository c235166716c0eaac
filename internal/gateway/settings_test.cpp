#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/settings_keys.h"
#include "internal/model/router.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"

namespace talven::gateway {
namespace {

using testing::GatewayFixture;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

constexpr const char* kKey = "sk-1234567890abcdef";

class SettingsTest : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    cfg_.authenticator = nullptr;
    cfg_.auth_disabled = true;
    ASSERT_TRUE(config_mgr_
                    ->Update([this](config::Config& c) {
                      c.models = config::MakeSection(
                          std::vector<model::ProviderConfig>{{.name = "main",
                                                              .endpoint = peer_.URL() + "/v1",
                                                              .api_key = kKey,
                                                              .model = "m-1",
                                                              .is_default = true,
                                                              .context_window = 64000}});
                    })
                    .has_value());
    model::RouterOptions o;
    o.max_retries = 0;
    router_ = model::NewRouter(config_mgr_->Get().Providers(), std::move(o));
    cfg_.model_router = router_.get();
  }
  void TearDown() override {
    GatewayFixture::TearDown();
    peer_.Stop();
  }

  std::string ConfigText() { return tmp_.Read("config.json"); }

  HttpPeer peer_;
  std::unique_ptr<model::Router> router_;
};

TEST_F(SettingsTest, ProviderKeysLeaveMaskedAndComeBackWhole) {
  peer_.SetHandler([](const PeerRequest&) { return testutil::WholeAnswer("pong"); });
  Start();
  auto got = Do("GET", "/api/v1/config/llm");
  ASSERT_EQ(got.status, 200) << got.body;
  json::Map list = Body(got);
  EXPECT_EQ(list["models"][0]["api_key"], "sk-1****cdef");
  EXPECT_EQ(got.body.find(kKey), std::string::npos);

  // The list posted back unchanged (masked key, no context window) keeps both.
  list["models"][0].erase("context_window");
  auto saved = Do("POST", "/api/v1/config/llm", json::Marshal(list));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"status\":\"updated\"}\n");
  auto stored = config_mgr_->Get().Providers();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].api_key, kKey);
  EXPECT_EQ(stored[0].context_window, 64000);
  EXPECT_NE(ConfigText().find(kKey), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config_mgr_->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The reloaded router reaches the provider with the original bearer.
  auto test = Do("POST", "/api/v1/config/llm/test", "{}");
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(test.body, R"({"message":"connection successful","status":"ok"})"
                       "\n");
  ASSERT_EQ(peer_.RequestCount(), 1u);
  EXPECT_EQ(peer_.Requests()[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(peer_.Requests()[0].path, "/v1/chat/completions");
}

TEST_F(SettingsTest, AKeptKeyNeverMovesToAnotherOrigin) {
  Start();
  const std::string before = ConfigText();
  const std::string port = std::to_string(peer_.port());
  struct Case {
    std::string name;
    std::string endpoint;
    std::string key;
    std::string error;
  };
  const std::string moved =
      "masked api_key for \"main\": endpoint origin changed, send the key again";
  for (const Case& tc : {
           Case{"main", "http://127.0.0.1:1/v1", "sk-1****cdef", moved},
           Case{"main", "https://127.0.0.1:" + port + "/v1", "", moved},
           Case{"main", "http://localhost:" + port + "/v1", "sk-1****cdef", moved},
           Case{"renamed", "http://127.0.0.1:" + port + "/v1", "sk-1****cdef",
                "masked api_key for \"renamed\": no stored key of that name, send the key"},
       }) {
    json::Map entry = {{"name", tc.name},
                       {"endpoint", tc.endpoint},
                       {"api_key", tc.key},
                       {"model", "m-1"},
                       {"default", true}};
    auto resp = Do("POST", "/api/v1/config/llm", json::Marshal(json::Map{{"models", {entry}}}));
    EXPECT_EQ(resp.status, 400) << tc.endpoint;
    EXPECT_EQ(Body(resp)["error"], tc.error) << tc.endpoint;
    EXPECT_EQ(ConfigText(), before) << tc.endpoint;
  }
  EXPECT_EQ(config_mgr_->Get().Providers()[0].api_key, kKey);

  // The path may change within the origin; a new key may go anywhere.
  json::Map same = {{"name", "main"},
                    {"endpoint", "http://127.0.0.1:" + port + "/other"},
                    {"api_key", "sk-1****cdef"}};
  ASSERT_EQ(Do("POST", "/api/v1/config/llm", json::Marshal(json::Map{{"models", {same}}})).status,
            200);
  EXPECT_EQ(config_mgr_->Get().Providers()[0].api_key, kKey);
  json::Map fresh = {
      {"name", "main"}, {"endpoint", "https://api.example/v1"}, {"api_key", "sk-new"}};
  ASSERT_EQ(Do("POST", "/api/v1/config/llm", json::Marshal(json::Map{{"models", {fresh}}})).status,
            200);
  EXPECT_EQ(config_mgr_->Get().Providers()[0].api_key, "sk-new");
  EXPECT_EQ(router_->ListProviders()[0].endpoint, "https://api.example/v1");

  for (auto [body, error] : {std::pair{R"({"models":[]})", "models must not be empty"},
                             {"{}", "models must not be empty"},
                             {R"({"models":5})", "invalid request body"},
                             {"", "invalid request body"}}) {
    auto resp = Do("POST", "/api/v1/config/llm", body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_EQ(Body(resp)["error"], error) << body;
  }
}

TEST_F(SettingsTest, SystemChangesAreCheckedThenStored) {
  Start();
  const std::string before = ConfigText();
  for (auto [body, error] : {
           std::pair{R"({"compress":{"trigger_chars":-1}})", "trigger_chars"},
           {"{}", "empty update: provide server, compress, memory and/or media"},
           {R"({"compress":{"trigger_chars":"x"}})", "invalid request body"},
           {R"({"memory":{"long_term_enabled":"yes"}})", "invalid request body"},
           {R"({"server":{"port":70000}})",
            "server.port: listen tcp 127.0.0.1:70000: invalid port"},
           {R"({"media":{"enabled":true,"base_url":"http://127.0.0.1:9/v1","model":"img"}})",
            "api_key"},
       }) {
    auto resp = Do("POST", "/api/v1/config/system", body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_NE(Body(resp)["error"].get<std::string>().find(error), std::string::npos) << body;
    EXPECT_EQ(ConfigText(), before) << body;
  }

  auto ok = Do("POST", "/api/v1/config/system",
               R"({"compress":{"summary":"model","keep_recent":4},
                   "memory":{"long_term_enabled":false,"extractor":{"enabled":false},
                             "semantic":{"enabled":true,"model":"emb","weight":0.3}},
                   "media":{"enabled":true,"base_url":"http://127.0.0.1:9/v1","api_key":"mk-abcdefghijklmnop","model":"img"}})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  config::Config c = config_mgr_->Get();
  EXPECT_FALSE(c.LongTermMemoryEnabled());
  EXPECT_FALSE(c.ExtractorConfig().enabled);
  EXPECT_EQ(c.ExtractorConfig().interval_minutes, 60);
  EXPECT_EQ(c.SemanticConfig().model, "emb");

  auto got = Do("GET", "/api/v1/config/system");
  ASSERT_EQ(got.status, 200);
  json::Map b = Body(got);
  EXPECT_EQ(b["compress"], json::Parse(R"({"enabled":true,"keep_recent":4,"summary":"model",
                                          "trigger_chars":6000})")
                               .value());
  EXPECT_EQ(b["memory"]["long_term_enabled"], false);
  EXPECT_EQ(b["memory"]["extractor"]["enabled"], false);
  EXPECT_EQ(b["media"]["api_key"], "mk-a****mnop");
  EXPECT_EQ(b["media"]["configured"], true);
  EXPECT_EQ(b["media"]["error"], "");
  EXPECT_TRUE(b["media"]["video"].is_null());
  EXPECT_EQ(b["server"]["port"], 5000);
  EXPECT_EQ(got.body.find("mk-abcdefghijklmnop"), std::string::npos);
}

// Credentials in a service URL leave only masked, and the masked URL sent
// back keeps them; an edited masked URL is refused, since what it hides is
// unknown.
TEST_F(SettingsTest, MediaURLCredentialsLeaveMaskedAndComeBackWhole) {
  const std::string image = "https://img-user:img-pass@img.example/v1?api_key=img-query";
  const std::string video = "https://vid-user:vid-pass@vid.example/v1";
  ASSERT_TRUE(config_mgr_
                  ->Update([&](config::Config& c) {
                    c.media = config::MakeSection(
                        json::Object{{"enabled", true},
                                     {"base_url", image},
                                     {"api_key", "mk-abcdefghijklmnop"},
                                     {"model", "img"},
                                     {"video", {{"base_url", video}, {"api_key", "vk-1"}}}});
                  })
                  .has_value());
  Start();
  auto got = Do("GET", "/api/v1/config/system");
  ASSERT_EQ(got.status, 200) << got.body;
  json::Map shown = Body(got)["media"];
  EXPECT_EQ(shown["base_url"], "https://****@img.example/v1?api_key=****");
  EXPECT_EQ(shown["video"]["base_url"], "https://****@vid.example/v1");
  for (const char* secret : {"img-user", "img-pass", "img-query", "vid-user", "vid-pass"}) {
    EXPECT_EQ(got.body.find(secret), std::string::npos) << secret;
  }

  shown["model"] = "img-2";
  auto saved = Do("POST", "/api/v1/config/system", json::Marshal(json::Map{{"media", shown}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto stored = media::Config::FromJSON(*config_mgr_->Get().media);
  EXPECT_EQ(stored.model, "img-2");
  EXPECT_EQ(stored.base_url, image);
  EXPECT_EQ(stored.api_key, "mk-abcdefghijklmnop");
  ASSERT_TRUE(stored.video);
  EXPECT_EQ(stored.video->base_url, video);
  EXPECT_EQ(stored.video->api_key, "vk-1");

  const std::string after = ConfigText();
  shown["base_url"] = "https://****@img.example/v2";
  auto edited = Do("POST", "/api/v1/config/system", json::Marshal(json::Map{{"media", shown}}));
  EXPECT_EQ(edited.status, 400);
  EXPECT_EQ(Body(edited)["error"],
            "masked base_url for \"media\": not the stored address, send the whole URL");
  EXPECT_EQ(ConfigText(), after);
}

// A provider endpoint follows the same rule as a media URL: every view of
// it (the settings list, the model list, a failed connection test) shows its
// credentials masked, the masked form sent back keeps the stored endpoint,
// and an edited masked endpoint is refused.
TEST_F(SettingsTest, EndpointCredentialsLeaveMaskedAndComeBackWhole) {
  const std::string port = std::to_string(peer_.port());
  const std::string endpoint = "http://user:pass@127.0.0.1:" + port + "/v1?key=SECRET";
  const std::string shown = "http://****@127.0.0.1:" + port + "/v1?key=****";
  auto store = [&](std::string url) {
    std::vector<model::ProviderConfig> list = {{.name = "main",
                                                .endpoint = std::move(url),
                                                .api_key = kKey,
                                                .model = "m-1",
                                                .is_default = true}};
    ASSERT_TRUE(
        config_mgr_->Update([&](config::Config& c) { c.models = config::MakeSection(list); })
            .has_value());
    router_->Reload(list);
  };
  store(endpoint);
  Start();
  for (const char* route : {"/api/v1/config/llm", "/api/v1/models"}) {
    auto got = Do("GET", route);
    ASSERT_EQ(got.status, 200) << route;
    json::Map b = Body(got);
    EXPECT_EQ((b.contains("models") ? b["models"] : b["providers"])[0]["endpoint"], shown) << route;
    for (const char* secret : {"user", "pass", "SECRET"}) {
      EXPECT_EQ(got.body.find(secret), std::string::npos) << route << " " << secret;
    }
  }

  struct Case {
    std::string name, endpoint;
    int status;
    std::string error;  // or the endpoint stored
  };
  const std::string edited =
      "masked endpoint for \"main\": not the stored address, send the whole URL";
  for (const Case& tc : {
           Case{"main", shown, 200, endpoint},
           Case{"main", " " + shown + " ", 200, endpoint},
           Case{"main", "http://****@127.0.0.1:" + port + "/v2?key=****", 400, edited},
           Case{"main", "http://****@127.0.0.1:" + port + "/v1?key=****&x=1", 400, edited},
           Case{"main", "http://127.0.0.1:" + port + "/v1?key=****", 400, edited},
           Case{"other", shown, 400,
                "masked endpoint for \"other\": not the stored address, send the whole URL"},
           Case{"main", "http://u2:p2@127.0.0.1:" + port + "/v1?key=NEW", 200,
                "http://u2:p2@127.0.0.1:" + port + "/v1?key=NEW"},
       }) {
    store(endpoint);
    const std::string before = ConfigText();
    json::Map entry = {{"name", tc.name},
                       {"endpoint", tc.endpoint},
                       {"api_key", "sk-1****cdef"},
                       {"model", "m-1"},
                       {"default", true}};
    auto resp = Do("POST", "/api/v1/config/llm", json::Marshal(json::Map{{"models", {entry}}}));
    EXPECT_EQ(resp.status, tc.status) << tc.endpoint << " " << resp.body;
    if (tc.status == 200) {
      EXPECT_EQ(config_mgr_->Get().Providers()[0].endpoint, tc.error) << tc.endpoint;
      EXPECT_EQ(config_mgr_->Get().Providers()[0].api_key, kKey) << tc.endpoint;
      EXPECT_EQ(router_->ListProviders()[0].endpoint, tc.error) << tc.endpoint;
    } else {
      EXPECT_EQ(Body(resp)["error"], tc.error) << tc.endpoint;
      EXPECT_EQ(ConfigText(), before) << tc.endpoint;
    }
  }

  // An endpoint that does not parse is quoted without its credentials.
  store("http://user:pass@127.0.0.1:port/v1?key=SECRET");
  auto test = Do("POST", "/api/v1/config/llm/test", "{}");
  EXPECT_EQ(test.status, 500);
  EXPECT_NE(test.body.find("connection failed: "), std::string::npos) << test.body;
  for (const char* secret : {"user", "pass", "SECRET"}) {
    EXPECT_EQ(test.body.find(secret), std::string::npos) << test.body;
  }
}

TEST_F(SettingsTest, MediaTestReportsAModelTheServiceLacks) {
  peer_.SetHandler([](const PeerRequest& r) {
    if (r.path == "/v1/models") {
      return PeerResponse::JSON(200, R"({"data":[{"id":"other-model"}]})");
    }
    return PeerResponse::Text(404, "no");
  });
  ASSERT_TRUE(config_mgr_
                  ->Update([this](config::Config& c) {
                    c.media = config::MakeSection(json::Object{{"enabled", true},
                                                               {"base_url", peer_.URL() + "/v1"},
                                                               {"api_key", "mk-1"},
                                                               {"model", "img-1"}});
                  })
                  .has_value());
  Start();
  auto resp = Do("POST", "/api/v1/config/media/test", R"({"target":" IMAGE "})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  json::Map results = Body(resp)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["target"], "image");
  EXPECT_EQ(results[0]["level"], "warn");
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["model_found"], false);
  EXPECT_EQ(peer_.Requests().at(0).Header("Authorization"), "Bearer mk-1");

  auto bad = Do("POST", "/api/v1/config/media/test", R"({"target":"audio"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["error"], "unknown target: use image or video");
}

// A kept media key goes only where the stored settings sent it.
TEST(MergeMediaConfig, KeptKeysKeepTheirOrigins) {
  media::Config stored;
  stored.base_url = "https://img.example/v1";
  stored.api_key = "img-key";
  media::VideoConfig video;
  video.base_url = "https://vid.example/v1";
  video.api_key = "vid-key";
  media::Config with_video = stored;
  with_video.video = video;

  struct Case {
    std::string name;
    std::optional<media::Config> stored;
    media::Config sent;
    std::string error;  // empty: accepted
    std::string image_key = "";
    std::string video_key = "";
  };
  auto sent = [](std::string base, std::string key) {
    media::Config c;
    c.base_url = std::move(base);
    c.api_key = std::move(key);
    return c;
  };
  auto with = [](media::Config c, std::string base, std::string key) {
    media::VideoConfig v;
    v.base_url = std::move(base);
    v.api_key = std::move(key);
    c.video = v;
    return c;
  };
  const std::string moved_image =
      "masked api_key for \"media\": endpoint origin changed, send the key again";
  const std::string moved_video =
      "masked api_key for \"media.video\": endpoint origin changed, send the key again";
  std::vector<Case> cases = {
      {"masked, same origin", stored, sent("https://img.example/v2", "img-****"), "", "img-key"},
      {"blank, other port", stored, sent("https://img.example:8443/v1", " "), moved_image},
      {"new key, other host", stored, sent("https://other.example/v1", "new"), "", "new"},
      {"masked, nothing stored", std::nullopt, sent("https://img.example/v1", "a****b"),
       "masked api_key for \"media\": no stored key of that name, send the key"},
      {"video kept at its origin", with_video,
       with(sent("https://img.example/v1", ""), "https://vid.example/v1", "v****y"), "", "img-key",
       "vid-key"},
      {"video key moved", with_video,
       with(sent("https://img.example/v1", ""), "http://vid.example/v1", ""), moved_video},
      {"inherited image key sent to a new video host", stored,
       with(sent("https://img.example/v1", ""), "https://vid.example/v1", ""), moved_video},
      {"stored video block follows a moved image base", with(stored, "", "vid-key"),
       sent("https://new.example/v1", "fresh"), moved_video},
  };
  for (const Case& tc : cases) {
    auto got = MergeMediaConfig(tc.stored, tc.sent);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_EQ(got.error().message(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(got->api_key, tc.image_key) << tc.name;
    if (!tc.video_key.empty()) {
      ASSERT_TRUE(got->video) << tc.name;
      EXPECT_EQ(got->video->api_key, tc.video_key) << tc.name;
    }
  }
}

}  // namespace
}  // namespace talven::gateway
