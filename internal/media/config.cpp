#include "internal/media/config.h"

#include "internal/mask/mask.h"
#include "internal/media/wire.h"
#include "pkg/base/text.h"

namespace talven::media {

namespace {

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

void PutStr(json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[std::string(key)] = v;
}

void PutInt(json::Object& o, std::string_view key, int64_t v) {
  if (v != 0) o[std::string(key)] = v;
}

}  // namespace

json::Object VideoConfig::ToJSON() const {
  json::Object o;
  o["enabled"] = enabled;
  PutStr(o, "base_url", base_url);
  PutStr(o, "api_key", api_key);
  PutStr(o, "model", model);
  PutStr(o, "size", size);
  PutInt(o, "seconds", seconds);
  PutStr(o, "submit_path", submit_path);
  PutStr(o, "status_path_template", status_path_template);
  PutInt(o, "poll_interval_seconds", poll_interval_seconds);
  PutInt(o, "timeout_seconds", timeout_seconds);
  return o;
}

// Mistyped members read as absent, so the reader's verdict is not consulted.
VideoConfig VideoConfig::FromJSON(const json::Object& o) {
  VideoConfig v;
  json::ObjectReader rd(o);
  rd.Bool("enabled", &v.enabled);
  for (auto [key, field] : {std::pair{"base_url", &v.base_url}, std::pair{"api_key", &v.api_key},
                            std::pair{"model", &v.model}, std::pair{"size", &v.size},
                            std::pair{"submit_path", &v.submit_path},
                            std::pair{"status_path_template", &v.status_path_template}}) {
    rd.String(key, field);
  }
  for (auto [key, field] : {std::pair{"seconds", &v.seconds},
                            std::pair{"poll_interval_seconds", &v.poll_interval_seconds},
                            std::pair{"timeout_seconds", &v.timeout_seconds}}) {
    rd.Int(key, field);
  }
  return v;
}

json::Object Config::ToJSON() const {
  json::Object o;
  o["enabled"] = enabled;
  PutStr(o, "base_url", base_url);
  PutStr(o, "api_key", api_key);
  PutStr(o, "model", model);
  PutStr(o, "size", size);
  PutInt(o, "timeout_seconds", timeout_seconds);
  if (video) o["video"] = video->ToJSON();
  return o;
}

Config Config::FromJSON(const json::Object& o) {
  Config c;
  json::ObjectReader rd(o);
  rd.Bool("enabled", &c.enabled);
  for (auto [key, field] : {std::pair{"base_url", &c.base_url}, std::pair{"api_key", &c.api_key},
                            std::pair{"model", &c.model}, std::pair{"size", &c.size}}) {
    rd.String(key, field);
  }
  rd.Int("timeout_seconds", &c.timeout_seconds);
  if (const json::Object* v = rd.Get("video"); v != nullptr && v->is_object()) {
    c.video = VideoConfig::FromJSON(*v);
  }
  return c;
}

Config DefaultConfig() {
  Config c;
  c.model = std::string(kDefaultModel);
  c.size = std::string(kDefaultSize);
  c.timeout_seconds = kDefaultTimeoutSeconds;
  return c;
}

std::pair<Config, Status> Config::Requirement() const {
  Config c = *this;
  if (c.timeout_seconds <= 0) c.timeout_seconds = kDefaultTimeoutSeconds;
  if (c.size.empty()) c.size = std::string(kDefaultSize);
  if (!c.enabled) return {c, OK()};
  if (Blank(c.base_url)) {
    return {c, Fail("media.enabled=true 但 base_url 为空：请填写 provider 根地址（OpenAI 兼容）")};
  }
  if (auto u = CheckURL(c.base_url); !u) {
    return {c, Fail(u.error().Wrap("media.base_url 非法"))};
  }
  if (Blank(c.model)) return {c, Fail("media.enabled=true 但 model 为空：请填写生成模型名")};
  if (Blank(c.api_key)) {
    return {c, Fail("media.enabled=true 但 api_key 为空：生成服务按次计费，必须显式配置密钥")};
  }
  return {c, OK()};
}

std::pair<VideoConfig, Status> Config::VideoRequirement() const {
  VideoConfig v = video.value_or(VideoConfig{});
  if (Blank(v.base_url)) v.base_url = base_url;
  if (Blank(v.api_key)) v.api_key = api_key;
  if (v.submit_path.empty()) v.submit_path = std::string(kVideoDefaultSubmitPath);
  if (v.status_path_template.empty()) v.status_path_template = std::string(kVideoDefaultStatusPath);
  if (v.size.empty()) v.size = std::string(kVideoDefaultSize);
  if (v.poll_interval_seconds <= 0) v.poll_interval_seconds = kVideoDefaultPollSeconds;
  if (v.timeout_seconds <= 0) v.timeout_seconds = kVideoDefaultTimeoutSeconds;
  if (v.seconds <= 0) v.seconds = kVideoDefaultSeconds;
  if (!v.enabled) return {v, OK()};
  if (Blank(v.base_url)) {
    return {v, Fail("media.video.enabled=true 但 base_url 为空（也可继承 media.base_url）")};
  }
  if (auto u = CheckURL(v.base_url); !u) {
    return {v, Fail(u.error().Wrap("media.video.base_url 非法"))};
  }
  if (Blank(v.model))
    return {v, Fail("media.video.enabled=true 但 model 为空：请填写视频生成模型名")};
  if (Blank(v.api_key)) {
    return {v, Fail("media.video.enabled=true 但 api_key 为空（也可继承 media.api_key）")};
  }
  if (v.status_path_template.find("{id}") == std::string::npos) {
    return {
        v,
        Fail(Errorf(
            "media.video.status_path_template 必须含 {{id}} 占位符，否则轮询会反复查同一个地址: {}",
            text::Quote(v.status_path_template)))};
  }
  return {v, OK()};
}

std::string MaskKey(std::string_view key) { return mask::Key(key); }

bool IsMasked(std::string_view key) { return mask::IsMasked(key); }

std::string KeepSecret(std::string_view next, std::string_view old) {
  if (!Blank(next) && !IsMasked(next)) return std::string(next);
  return std::string(old);
}

Config MaskConfig(const Config& c) {
  Config out = c;
  out.api_key = MaskKey(c.api_key);
  out.base_url = mask::URL(c.base_url);
  if (c.video) {
    VideoConfig v = *c.video;
    v.api_key = MaskKey(v.api_key);
    v.base_url = mask::URL(v.base_url);
    out.video = std::move(v);
  }
  return out;
}

}  // namespace talven::media
