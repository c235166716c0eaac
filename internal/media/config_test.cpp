// Tests of the media settings: checks, video inheritance and defaults, the
// JSON form, the configuration view and the display form of the keys.
#include "internal/media/config.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/media/view.h"

namespace talven::media {
namespace {

Config Enabled() {
  Config c;
  c.enabled = true;
  c.base_url = "https://img.example/v1";
  c.api_key = "sk-image-0123456789";
  c.model = "img-1";
  return c;
}

std::string ErrOf(const Status& st) { return st ? "" : st.error().message(); }

TEST(MediaConfigTest, RequirementDefaultsAndChecksInOrder) {
  auto [off, off_err] = Config{}.Requirement();
  EXPECT_TRUE(off_err);
  EXPECT_EQ(off.timeout_seconds, 120);
  EXPECT_EQ(off.size, "1024x1024");
  EXPECT_EQ(off.model, "");  // a present section gets no default model

  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.base_url = " ", c.model = "", c.api_key = ""; },
       "media.enabled=true 但 base_url 为空：请填写 provider 根地址（OpenAI 兼容）"},
      {[](Config& c) { c.base_url = "http://h:port/v1"; },
       "media.base_url 非法: parse \"http://h:port/v1\": invalid port \":port\" after host"},
      {[](Config& c) { c.base_url = "http://user:pass@h:port/v1"; },
       "media.base_url 非法: parse \"http://****@h:port/v1\": invalid port \":port\" after host"},
      {[](Config& c) { c.base_url = "http://h/%zz"; },
       "media.base_url 非法: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {[](Config& c) { c.model = " "; }, "media.enabled=true 但 model 为空：请填写生成模型名"},
      {[](Config& c) { c.api_key = ""; },
       "media.enabled=true 但 api_key 为空：生成服务按次计费，必须显式配置密钥"},
  };
  for (const Case& c : cases) {
    Config cfg = Enabled();
    c.change(cfg);
    auto [eff, st] = cfg.Requirement();
    EXPECT_EQ(ErrOf(st), c.want);
    EXPECT_EQ(eff.timeout_seconds, 120);  // effective settings come back with the error too
  }
  Config blank_size = Enabled();
  blank_size.size = " ";
  EXPECT_EQ(blank_size.Requirement().first.size, " ");
}

TEST(MediaConfigTest, VideoInheritsTheImageServiceAndChecksWhenEnabled) {
  Config c = Enabled();
  auto [none, none_err] = c.VideoRequirement();
  EXPECT_TRUE(none_err);
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.base_url, c.base_url);
  EXPECT_EQ(none.size, "1280x720");
  EXPECT_EQ(none.seconds, 8);
  EXPECT_EQ(none.poll_interval_seconds, 5);
  EXPECT_EQ(none.timeout_seconds, 900);
  EXPECT_EQ(none.submit_path, "/video/generations");
  EXPECT_EQ(none.status_path_template, "/video/generations/{id}");

  struct Case {
    std::function<void(VideoConfig&, Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](VideoConfig&, Config&) {}, ""},
      {[](VideoConfig& v, Config&) { v.model = ""; },
       "media.video.enabled=true 但 model 为空：请填写视频生成模型名"},
      {[](VideoConfig&, Config& c) { c.base_url = ""; },
       "media.video.enabled=true 但 base_url 为空（也可继承 media.base_url）"},
      {[](VideoConfig& v, Config&) { v.base_url = "1a:b"; },
       "media.video.base_url 非法: parse \"1a:b\": first path segment in URL cannot contain "
       "colon"},
      {[](VideoConfig&, Config& c) { c.api_key = " "; },
       "media.video.enabled=true 但 api_key 为空（也可继承 media.api_key）"},
      {[](VideoConfig& v, Config&) { v.status_path_template = "/tasks/current"; },
       "media.video.status_path_template 必须含 {id} 占位符，否则轮询会反复查同一个地址: "
       "\"/tasks/current\""},
  };
  for (const Case& k : cases) {
    Config cfg = Enabled();
    VideoConfig v;
    v.enabled = true;
    v.model = "vid-1";
    k.change(v, cfg);
    cfg.video = v;
    EXPECT_EQ(ErrOf(cfg.VideoRequirement().second), k.want);
  }
  // A bad template matters only while video is on; an own service wins.
  Config own = Enabled();
  own.video =
      VideoConfig{.base_url = "http://video/v2", .api_key = "sk-v", .status_path_template = "/x"};
  auto [v, st] = own.VideoRequirement();
  EXPECT_TRUE(st);
  EXPECT_EQ(v.base_url, "http://video/v2");
  EXPECT_EQ(v.api_key, "sk-v");
}

TEST(MediaConfigTest, JSONFormAndView) {
  auto doc = config::Parse(R"({"Media": {"ENABLED": true, "base_url": "http://h/v1",
      "api_key": "sk-a", "model": "m", "video": {"enabled": true, "seconds": 4}}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  auto [cfg, st] = MediaConfig(*doc);
  EXPECT_TRUE(st) << ErrOf(st);
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.timeout_seconds, 120);
  ASSERT_TRUE(cfg.video.has_value());
  EXPECT_EQ(cfg.video->seconds, 4);
  EXPECT_EQ(json::Marshal(cfg.ToJSON()),
            R"({"enabled":true,"base_url":"http://h/v1","api_key":"sk-a","model":"m",)"
            R"("size":"1024x1024","timeout_seconds":120,"video":{"enabled":true,"seconds":4}})");
  EXPECT_EQ(json::Marshal(Config{}.ToJSON()), R"({"enabled":false})");

  auto [def, def_err] = MediaConfig(config::Config{});
  EXPECT_TRUE(def_err);
  EXPECT_EQ(json::Marshal(def.ToJSON()),
            R"({"enabled":false,"model":"gpt-image-1","size":"1024x1024","timeout_seconds":120})");

  auto no_model = config::Parse(R"({"media": {"enabled": true, "base_url": "http://h",
      "api_key": "k"}})");
  EXPECT_EQ(ErrOf(MediaConfig(*no_model).second),
            "media.enabled=true 但 model 为空：请填写生成模型名");
}

TEST(MediaConfigTest, MaskingAndKeepingSecrets) {
  EXPECT_EQ(MaskKey("sk-abc"), "****");
  EXPECT_EQ(MaskKey("sk-0123456789"), "****");  // under 16 bytes shows nothing
  EXPECT_EQ(MaskKey(" sk-media-0123456789 "), "sk-m****6789");
  EXPECT_EQ(MaskKey(""), "");

  Config c = Enabled();
  c.base_url = "https://user:pass@img.example/v1";
  c.video = VideoConfig{.base_url = "https://v:w@vid.example/v1?token=t1",
                        .api_key = "sk-video-abcdefghijk"};
  Config masked = MaskConfig(c);
  EXPECT_EQ(masked.api_key, "sk-i****6789");
  EXPECT_EQ(masked.base_url, "https://****@img.example/v1");
  EXPECT_EQ(masked.video->api_key, "sk-v****hijk");
  EXPECT_EQ(masked.video->base_url, "https://****@vid.example/v1?token=****");
  EXPECT_EQ(c.api_key, "sk-image-0123456789");  // the original is untouched
  EXPECT_EQ(c.base_url, "https://user:pass@img.example/v1");
  EXPECT_EQ(c.video->api_key, "sk-video-abcdefghijk");

  EXPECT_EQ(KeepSecret("new-key", "old"), "new-key");
  EXPECT_EQ(KeepSecret("  ", "old"), "old");
  EXPECT_EQ(KeepSecret("sk-i****6789", "old"), "old");
  EXPECT_TRUE(IsMasked("a****b"));
  EXPECT_FALSE(IsMasked("a***b"));
}

}  // namespace
}  // namespace talven::media
