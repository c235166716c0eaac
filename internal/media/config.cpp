#include "internal/media/config.h"

#include "internal/mask/mask.h"
#include "internal/media/wire.h"
#include "pkg/base/text.h"

namespace talven::media {

namespace {

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

std::string Str(const json::Object& o, std::string_view key) {
  const json::Object* v = json::FindCI(o, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t Int(const json::Object& o, std::string_view key) {
  const json::Object* v = json::FindCI(o, key);
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
  return v->get<int64_t>();
}

bool Bool(const json::Object& o, std::string_view key) {
  const json::Object* v = json::FindCI(o, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

void PutStr(json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[std::string(key)] = v;
}

void PutInt(json::Object& o, std::string_view key, int64_t v) {
  if (v != 0) o[std::string(key)] = v;
}

}  // namespace

json::Object VideoConfig::ToJSON() const {
  json::Object o;
  o["enabled"] = Enabled;
  PutStr(o, "base_url", BaseURL);
  PutStr(o, "api_key", APIKey);
  PutStr(o, "model", Model);
  PutStr(o, "size", Size);
  PutInt(o, "seconds", Seconds);
  PutStr(o, "submit_path", SubmitPath);
  PutStr(o, "status_path_template", StatusPathTemplate);
  PutInt(o, "poll_interval_seconds", PollIntervalSeconds);
  PutInt(o, "timeout_seconds", TimeoutSeconds);
  return o;
}

VideoConfig VideoConfig::FromJSON(const json::Object& o) {
  VideoConfig v;
  v.Enabled = Bool(o, "enabled");
  v.BaseURL = Str(o, "base_url");
  v.APIKey = Str(o, "api_key");
  v.Model = Str(o, "model");
  v.Size = Str(o, "size");
  v.Seconds = Int(o, "seconds");
  v.SubmitPath = Str(o, "submit_path");
  v.StatusPathTemplate = Str(o, "status_path_template");
  v.PollIntervalSeconds = Int(o, "poll_interval_seconds");
  v.TimeoutSeconds = Int(o, "timeout_seconds");
  return v;
}

json::Object Config::ToJSON() const {
  json::Object o;
  o["enabled"] = Enabled;
  PutStr(o, "base_url", BaseURL);
  PutStr(o, "api_key", APIKey);
  PutStr(o, "model", Model);
  PutStr(o, "size", Size);
  PutInt(o, "timeout_seconds", TimeoutSeconds);
  if (Video) o["video"] = Video->ToJSON();
  return o;
}

Config Config::FromJSON(const json::Object& o) {
  Config c;
  c.Enabled = Bool(o, "enabled");
  c.BaseURL = Str(o, "base_url");
  c.APIKey = Str(o, "api_key");
  c.Model = Str(o, "model");
  c.Size = Str(o, "size");
  c.TimeoutSeconds = Int(o, "timeout_seconds");
  if (const json::Object* v = json::FindCI(o, "video"); v != nullptr && v->is_object()) {
    c.Video = VideoConfig::FromJSON(*v);
  }
  return c;
}

Config DefaultConfig() {
  Config c;
  c.Model = std::string(kDefaultModel);
  c.Size = std::string(kDefaultSize);
  c.TimeoutSeconds = kDefaultTimeoutSeconds;
  return c;
}

std::pair<Config, Status> Config::Requirement() const {
  Config c = *this;
  if (c.TimeoutSeconds <= 0) c.TimeoutSeconds = kDefaultTimeoutSeconds;
  if (c.Size.empty()) c.Size = std::string(kDefaultSize);
  if (!c.Enabled) return {c, OK()};
  if (Blank(c.BaseURL)) {
    return {c, Fail("media.enabled=true 但 base_url 为空：请填写 provider 根地址（OpenAI 兼容）")};
  }
  if (auto u = CheckURL(c.BaseURL); !u) {
    return {c, Fail(Wrapf(u.error(), "media.base_url 非法: {}", u.error()))};
  }
  if (Blank(c.Model)) return {c, Fail("media.enabled=true 但 model 为空：请填写生成模型名")};
  if (Blank(c.APIKey)) {
    return {c, Fail("media.enabled=true 但 api_key 为空：生成服务按次计费，必须显式配置密钥")};
  }
  return {c, OK()};
}

std::pair<VideoConfig, Status> Config::VideoRequirement() const {
  VideoConfig v = Video.value_or(VideoConfig{});
  if (Blank(v.BaseURL)) v.BaseURL = BaseURL;
  if (Blank(v.APIKey)) v.APIKey = APIKey;
  if (v.SubmitPath.empty()) v.SubmitPath = std::string(kVideoDefaultSubmitPath);
  if (v.StatusPathTemplate.empty()) v.StatusPathTemplate = std::string(kVideoDefaultStatusPath);
  if (v.Size.empty()) v.Size = std::string(kVideoDefaultSize);
  if (v.PollIntervalSeconds <= 0) v.PollIntervalSeconds = kVideoDefaultPollSeconds;
  if (v.TimeoutSeconds <= 0) v.TimeoutSeconds = kVideoDefaultTimeoutSeconds;
  if (v.Seconds <= 0) v.Seconds = kVideoDefaultSeconds;
  if (!v.Enabled) return {v, OK()};
  if (Blank(v.BaseURL)) {
    return {v, Fail("media.video.enabled=true 但 base_url 为空（也可继承 media.base_url）")};
  }
  if (auto u = CheckURL(v.BaseURL); !u) {
    return {v, Fail(Wrapf(u.error(), "media.video.base_url 非法: {}", u.error()))};
  }
  if (Blank(v.Model))
    return {v, Fail("media.video.enabled=true 但 model 为空：请填写视频生成模型名")};
  if (Blank(v.APIKey)) {
    return {v, Fail("media.video.enabled=true 但 api_key 为空（也可继承 media.api_key）")};
  }
  if (v.StatusPathTemplate.find("{id}") == std::string::npos) {
    return {
        v,
        Fail(Errorf(
            "media.video.status_path_template 必须含 {{id}} 占位符，否则轮询会反复查同一个地址: {}",
            text::Quote(v.StatusPathTemplate)))};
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
  out.APIKey = MaskKey(c.APIKey);
  if (c.Video) {
    VideoConfig v = *c.Video;
    v.APIKey = MaskKey(v.APIKey);
    out.Video = std::move(v);
  }
  return out;
}

}  // namespace talven::media
