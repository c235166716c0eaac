// Settings endpoints: the model providers (read, replace, test one), the
// system settings (server, context compression, memory switches, media) and
// a connection test of the image and video services.
//
// Keys leave only masked. Every change runs inside one config::Manager
// update, so the key-keeping checks see the document they change, and is
// checked as the next start will check it; a refused change stores nothing.
// Changes reach the running services after the save: the router is
// reloaded, the runtime gets the memory switch and the compression limits,
// and a semantic change starts a refresh.
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/context/compress.h"
#include "internal/agent/runtime.h"
#include "internal/config/manager.h"
#include "internal/gateway/memory_api.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/gateway/settings_keys.h"
#include "internal/media/client.h"
#include "internal/media/view.h"
#include "internal/model/router.h"
#include "pkg/base/text.h"

namespace talven::gateway {

namespace {

constexpr int64_t kSettingsBodyLimit = 1 << 20;
constexpr Duration kProviderTestTimeout = seconds(10);

constexpr std::string_view kNoConfig = "config not available";
constexpr std::string_view kBadBody = "invalid request body";

json::Object Updated() {
  json::Object o;
  o["status"] = "updated";
  return o;
}

// A change refused by its own check or by the manager (a document that
// would not load again) is the caller's mistake; a failed save is ours.
int RefusedStatus(bool refused, const Error& err) {
  return refused || Is(err, config::ErrWouldNotLoad) ? 400 : 500;
}

// A member that is present and not null.
const json::Map* Member(const json::Map& obj, std::string_view key) {
  const json::Map* v = json::FindCI(obj, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

json::Object CompressJSON(const agent::CompressLimits& l) {
  json::Object o;
  o["enabled"] = l.enabled;
  o["keep_recent"] = l.keep_recent;
  o["summary"] = l.summary;
  o["trigger_chars"] = l.trigger_chars;
  return o;
}

json::Object VideoJSON(const media::VideoConfig& v) {
  json::Object o;
  o["enabled"] = v.enabled;
  o["base_url"] = v.base_url;
  o["api_key"] = v.api_key;
  o["model"] = v.model;
  o["size"] = v.size;
  o["seconds"] = v.seconds;
  o["submit_path"] = v.submit_path;
  o["status_path_template"] = v.status_path_template;
  o["poll_interval_seconds"] = v.poll_interval_seconds;
  o["timeout_seconds"] = v.timeout_seconds;
  return o;
}

// The media settings as the settings page shows them: effective values,
// keys masked, the first problem of the stored section in `error`.
json::Object MediaSettingsJSON(const config::Config& c) {
  auto [effective, problem] = media::MediaConfig(c);
  media::Config m = media::MaskConfig(effective);
  json::Object o;
  o["api_key"] = m.api_key;
  o["base_url"] = m.base_url;
  o["configured"] = c.media != nullptr;
  o["enabled"] = m.enabled;
  o["error"] = problem ? "" : problem.error().message();
  o["model"] = m.model;
  o["size"] = m.size;
  o["timeout_seconds"] = m.timeout_seconds;
  o["video"] = m.video ? VideoJSON(*m.video) : json::Object(nullptr);
  return o;
}

// What a system change asks for, decoded before anything is stored.
struct SystemChange {
  std::optional<config::ServerConfig> server;
  std::optional<json::Object> compress;
  std::optional<bool> long_term;
  std::optional<bool> extractor_enabled;
  std::optional<memory::SemanticConfig> semantic;
  std::optional<media::Config> media;
};

std::optional<bool> OptionalBool(const json::Map& obj, std::string_view key, bool* bad) {
  const json::Map* v = Member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    *bad = true;
    return std::nullopt;
  }
  return v->get<bool>();
}

// Fails on a member of the wrong type; the compression check's refusal is
// returned with its own text (400 too).
Result<SystemChange> DecodeSystemChange(const json::Map& body, bool* empty) {
  SystemChange ch;
  const json::Map* server = Member(body, "server");
  const json::Map* compress = Member(body, "compress");
  const json::Map* mem = Member(body, "memory");
  const json::Map* med = Member(body, "media");
  *empty = server == nullptr && compress == nullptr && mem == nullptr && med == nullptr;
  const Error bad = Error::New(std::string(kBadBody));
  if (server != nullptr) {
    if (!server->is_object()) return Fail(bad);
    // The decoder of config.json holds the start's own checks of the
    // section (the listen address among them): its refusal is the answer.
    json::Map doc;
    doc["server"] = *server;
    auto parsed = config::Parse(json::Marshal(doc));
    if (!parsed) return Fail(parsed.error());
    // The section is replaced whole: a change without a port would leave the
    // next start on whatever port is free.
    if (parsed->server.port == 0) return Fail("server.port: want a port from 1 to 65535, got 0");
    ch.server = parsed->server;
  }
  if (compress != nullptr) {
    if (!compress->is_object()) return Fail(bad);
    auto parsed = agent::CompressConfig::FromJSON(*compress);
    if (!parsed) return Fail(bad);
    if (auto limits = agent::CompressRequirement(*parsed); !limits) {
      return Fail(limits.error());
    }
    ch.compress = parsed->ToJSON();
  }
  if (mem != nullptr) {
    if (!mem->is_object()) return Fail(bad);
    bool wrong = false;
    ch.long_term = OptionalBool(*mem, "long_term_enabled", &wrong);
    if (const json::Map* ex = Member(*mem, "extractor")) {
      if (!ex->is_object()) return Fail(bad);
      ch.extractor_enabled = OptionalBool(*ex, "enabled", &wrong);
    }
    if (const json::Map* sem = Member(*mem, "semantic")) {
      if (!sem->is_object()) return Fail(bad);
      ch.semantic = memory::SemanticConfig::FromJSON(*sem);
    }
    if (wrong) return Fail(bad);
  }
  if (med != nullptr) {
    if (!med->is_object()) return Fail(bad);
    ch.media = media::Config::FromJSON(json::ToObject(*med));
  }
  return ch;
}

// Applies the decoded change to the document; refuses a media change whose
// kept keys would move to another origin.
Status ApplySystemChange(config::Config& c, const SystemChange& ch) {
  if (ch.server) c.server = *ch.server;
  if (ch.compress) c.compress = config::MakeSection(*ch.compress);
  if (ch.long_term) c.long_term_memory = *ch.long_term;
  if (ch.extractor_enabled) {
    memory::ExtractorConfig ex = c.ExtractorConfig();
    ex.enabled = *ch.extractor_enabled;
    c.extractor = config::MakeSection(ex);
  }
  if (ch.semantic) c.semantic = config::MakeSection(*ch.semantic);
  if (ch.media) {
    std::optional<media::Config> stored;
    if (c.media) stored = media::Config::FromJSON(*c.media);
    auto merged = MergeMediaConfig(stored, *ch.media);
    if (!merged) return Fail(merged.error());
    c.media = config::MakeSection(merged->ToJSON());
    // The checks the start runs before it wires the image and video tools.
    auto [settings, image] = media::MediaConfig(c);
    if (!image) return image;
    if (auto [video, st] = settings.VideoRequirement(); !st) return st;
  }
  return OK();
}

json::Object ProbeFailed(std::string target, std::string detail) {
  media::ProbeResult r;
  r.target = std::move(target);
  r.level = "error";
  r.detail = std::move(detail);
  r.models = 0;
  return r.ToJSON();
}

void HandleGetLLMConfig(const SettingsDeps& svc, ResponseWriter& w, Request&) {
  if (svc.config_mgr == nullptr) return WriteError(w, 503, kNoConfig);
  config::Config c = svc.config_mgr->Get();
  json::Object body;
  body["models"] = model::ToJSON(model::Router::MaskProviderConfigs(c.Providers()));
  WriteJson(w, 200, body);
}

void HandleUpdateLLMConfig(const SettingsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.config_mgr == nullptr) return WriteError(w, 503, kNoConfig);
  auto body = ReadJSONBody(r, kSettingsBodyLimit);
  if (!body || !body->is_object()) return WriteError(w, 400, kBadBody);
  const json::Map* models = json::FindCI(*body, "models");
  auto incoming = model::ProviderConfigsFromJSON(models != nullptr ? *models : json::Map());
  if (!incoming) return WriteError(w, 400, kBadBody);
  if (incoming->empty()) return WriteError(w, 400, "models must not be empty");

  bool refused = false;
  std::vector<model::ProviderConfig> saved;
  auto st = svc.config_mgr->Update([&](config::Config& c) -> Status {
    auto merged = MergeProviderKeys(c.Providers(), std::move(*incoming));
    if (!merged) {
      refused = true;
      return Fail(merged.error());
    }
    saved = *merged;
    c.models = config::MakeSection(std::move(*merged));
    return OK();
  });
  if (!st) return WriteError(w, RefusedStatus(refused, st.error()), st.error().message());
  if (svc.model_router != nullptr) svc.model_router->Reload(std::move(saved));
  WriteJson(w, 200, Updated());
}

void HandleTestLLMConnection(const SettingsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.model_router == nullptr) return WriteError(w, 503, "model router not available");
  auto body = ReadJSONBody(r, kSettingsBodyLimit);
  if (!body || !(body->is_object() || body->is_null())) return WriteError(w, 400, kBadBody);
  std::string provider;
  if (body->is_object()) {
    if (const json::Map* p = Member(*body, "provider")) {
      if (!p->is_string()) return WriteError(w, 400, kBadBody);
      provider = p->get<std::string>();
    }
  }
  model::ChatRequest req;
  req.model = provider;
  req.messages.push_back({.role = "user", .content = "Hello"});
  auto [ctx, cancel] = Context::WithTimeout(r.context(), kProviderTestTimeout);
  auto resp = svc.model_router->Chat(ctx, std::move(req));
  cancel();
  if (!resp) return WriteError(w, 500, "connection failed: " + resp.error().message());
  json::Object out;
  out["message"] = "connection successful";
  out["status"] = "ok";
  WriteJson(w, 200, out);
}

void HandleGetSystemConfig(const SettingsDeps& svc, ResponseWriter& w, Request&) {
  if (svc.config_mgr == nullptr) return WriteError(w, 503, kNoConfig);
  config::Config c = svc.config_mgr->Get();
  json::Object mem;
  mem["extractor"] = c.ExtractorConfig().ToJSON();
  mem["long_term_enabled"] = c.LongTermMemoryEnabled();
  mem["semantic"] = c.SemanticConfig().ToJSON();
  json::Object body;
  body["compress"] =
      CompressJSON(agent::CompressLimitsOrDefaults(c.compress ? &*c.compress : nullptr));
  body["media"] = MediaSettingsJSON(c);
  body["memory"] = std::move(mem);
  body["server"] = config::ToJSON(c)["server"];
  WriteJson(w, 200, body);
}

void HandleUpdateSystemConfig(const SettingsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.config_mgr == nullptr) return WriteError(w, 503, kNoConfig);
  auto body = ReadJSONBody(r, kSettingsBodyLimit);
  if (!body || !body->is_object()) return WriteError(w, 400, kBadBody);
  bool empty = false;
  auto change = DecodeSystemChange(*body, &empty);
  if (change && empty) {
    return WriteError(w, 400, "empty update: provide server, compress, memory and/or media");
  }
  if (!change) return WriteError(w, 400, change.error().message());

  bool refused = false;
  auto st = svc.config_mgr->Update([&](config::Config& c) -> Status {
    auto applied = ApplySystemChange(c, *change);
    refused = !applied;
    return applied;
  });
  if (!st) return WriteError(w, RefusedStatus(refused, st.error()), st.error().message());
  if (svc.agent_rt != nullptr) {
    config::Config saved = svc.config_mgr->Get();
    svc.agent_rt->SetLongTermMemoryEnabled(saved.LongTermMemoryEnabled());
    svc.agent_rt->SetContextCompression(
        agent::CompressLimitsOrDefaults(saved.compress ? &*saved.compress : nullptr));
  }
  if (change->semantic) RefreshSemanticIndexBestEffort(svc.memory_sys, svc.config_mgr);
  WriteJson(w, 200, Updated());
}

void HandleTestMediaConnection(const SettingsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.config_mgr == nullptr) return WriteError(w, 503, kNoConfig);
  std::string target;
  if (auto body = ReadJSONBody(r, kSettingsBodyLimit); body && body->is_object()) {
    if (const json::Map* t = Member(*body, "target"); t != nullptr && t->is_string()) {
      target = text::ToLowerASCII(text::TrimSpace(t->get<std::string>()));
    }
  }
  std::vector<std::string> targets;
  if (target.empty()) {
    targets = {std::string(media::kProbeImage), std::string(media::kProbeVideo)};
  } else if (target == media::kProbeImage || target == media::kProbeVideo) {
    targets = {target};
  } else {
    return WriteError(w, 400, "unknown target: use image or video");
  }

  json::Object results = json::Object::array();
  auto [effective, problem] = media::MediaConfig(svc.config_mgr->Get());
  if (!problem) {
    results.push_back(ProbeFailed("", "配置不完整：" + problem.error().message()));
  } else {
    media::Client client(effective);
    for (const std::string& t : targets) {
      auto [res, st] = client.Probe(r.context(), t);
      if (!st) {
        results.push_back(ProbeFailed(t, st.error().message()));
        continue;
      }
      if (!res.ok) res.level = "error";
      if (res.level.empty()) res.level = "ok";
      results.push_back(res.ToJSON());
    }
  }
  json::Object out;
  out["results"] = std::move(results);
  WriteJson(w, 200, out);
}

}  // namespace

Routes SettingsRoutes(const SettingsDeps& svc) {
  static constexpr AreaRoute<SettingsDeps> kRows[] = {
      {"GET", "/api/v1/config/llm", HandleGetLLMConfig, kSession},
      {"POST", "/api/v1/config/llm", HandleUpdateLLMConfig, kSession, kKeepsServing,
       BodyUpTo(kSettingsBodyLimit)},
      {"POST", "/api/v1/config/llm/test", HandleTestLLMConnection, kSession, kKeepsServing,
       BodyUpTo(kSettingsBodyLimit)},
      {"GET", "/api/v1/config/system", HandleGetSystemConfig, kSession},
      {"POST", "/api/v1/config/system", HandleUpdateSystemConfig, kSession, kKeepsServing,
       BodyUpTo(kSettingsBodyLimit)},
      {"POST", "/api/v1/config/media/test", HandleTestMediaConnection, kSession, kKeepsServing,
       BodyUpTo(kSettingsBodyLimit)},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
