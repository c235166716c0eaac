// System endpoints: the liveness probe, the status summary, the kernel's path
// table with the health of the policy configuration, the configured model
// providers with masked keys, and the metrics exposition. None of them writes
// an error body: an absent service gives an empty or zero value.
#include <string>

#include "internal/config/manager.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/kernel/kernel.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/system.h"
#include "internal/model/router.h"
#include "internal/policy/engine.h"
#include "internal/skill/registry.h"
#include "pkg/base/version.h"
#include "pkg/metrics/metrics.h"

namespace talven::gateway {

namespace {

// The program's start; uptime counts from it, not from Server::Start.
const Time kServerStartedAt = Now();

// What the status and kernel policy replies both say about the policy engine. An empty note means
// there is nothing to report.
struct PolicyHealthView {
  std::string source;
  bool degraded = false;
  std::string note;
  int transform_active = 0;
  int transform_broken = 0;
};

// Yields one note at most, and the first matching case wins: no engine, missing file, failed
// parse, broken transform rules. With source "file" and one broken rule the note is about the
// regex; with "degraded_default" the same count stays in transform_broken but the note is about
// the fallback.
PolicyHealthView PolicyHealth(const policy::Engine* eng) {
  PolicyHealthView v;
  if (eng == nullptr) {
    v.note = "策略引擎未接线（配置端点与执行面无统一决策点）。";
    return v;
  }
  v.source = eng->Source();
  // Depends on the exact text the engine gives as its source, so a changed spelling there would
  // turn this flag and its note off.
  v.degraded = v.source == "degraded_default";
  policy::TransformCounts counts = eng->TransformStats();
  v.transform_active = counts.compiled;
  v.transform_broken = counts.broken;
  if (v.source == "file_missing") {
    v.note = "尚未创建策略文件 data/policy.json，当前使用内置默认档（exec 子进程为默认拒绝）。";
  } else if (v.degraded) {
    v.note =
        "策略配置解析失败，已回落内置默认档：默认档的 tools / plugins / skills "
        "名单为空（等于放行），你的拒绝清单可能没有生效。请修好 data/policy.json（版本号与 JSON "
        "格式）后重启 daemon。";
  } else if (v.transform_broken > 0) {
    v.note =
        "data/policy.json 的 transform 规则存在非法正则：这些规则作用域内的工具调用已被拒绝（fail-"
        "closed）。请修好 transform[].pattern 后重启 daemon。";
  }
  return v;
}

// Uses no service at all, so it answers whatever is absent and does no work that could hold up the
// loop it is registered to run on.
void HandleHealth(const SystemDeps& svc, ResponseWriter& w, Request&) {
  json::Map body;
  body["status"] = "ok";
  body["timestamp"] = UnixSeconds(Now());
  body["version"] = kVersion;
  WriteJson(w, 200, body);
}

void HandleMetrics(const SystemDeps& svc, ResponseWriter& w, Request&) {
  std::string text = metrics::Get().Exposition();
  // Headers have to be set before WriteHeader sends them.
  w.Header().Set("Content-Type", metrics::kContentType);
  w.WriteHeader(200);
  (void)w.Write(text);
}

// The three service values are given defaults first and overwritten when the service exists, so a
// client finds these keys in every reply.
void HandleStatus(const SystemDeps& svc, ResponseWriter& w, Request&) {
  json::Map body;
  body["status"] = "running";
  body["version"] = kVersion;
  body["timestamp"] = UnixSeconds(Now());
  // The cast drops fractions: 1.9 seconds of uptime reads as 1.
  body["uptime_seconds"] = std::chrono::duration_cast<seconds>(Now() - kServerStartedAt).count();
  body["models_available"] = json::Map::array();
  body["skills_loaded"] = 0;
  body["memory_entries"] = 0;
  if (svc.config_mgr != nullptr) {
    // These names come from the configuration, whereas the models endpoint asks the router.
    for (const auto& p : svc.config_mgr->Get().Providers())
      body["models_available"].push_back(p.name);
  }
  if (svc.skill_reg != nullptr) body["skills_loaded"] = svc.skill_reg->List().size();
  // The episodic part can be absent even when the memory system is there, hence the two tests.
  if (svc.memory_sys != nullptr && svc.memory_sys->episodic) {
    body["memory_entries"] = svc.memory_sys->episodic->Count();
  }
  body["draining"] = svc.state->IsDraining();
  // The address comes from a callback that may be unset, which gives an empty string. The state
  // itself is used unchecked and must not be null.
  body["listen_addr"] = svc.state->listen_addr ? svc.state->listen_addr() : std::string();
  PolicyHealthView ph = PolicyHealth(svc.policy);
  body["policy_source"] = ph.source;
  body["policy_degraded"] = ph.degraded;
  // Here an empty note leaves the key out, while the kernel policy reply always has its note.
  if (!ph.note.empty()) body["policy_note"] = ph.note;
  WriteJson(w, 200, body);
}

void HandleKernelPolicies(const SystemDeps& svc, ResponseWriter& w, Request&) {
  json::Object policies = json::Object::array();
  if (svc.kernel != nullptr) {
    for (const auto& p : svc.kernel->GetPolicies()) policies.push_back(p.ToJSON());
  }
  PolicyHealthView ph = PolicyHealth(svc.policy);
  // Keys in ascending order, as every handler-built object.
  json::Object body;
  // This object keeps its members in the order they are inserted, so a new key belongs at its
  // alphabetical place.
  body["degraded"] = ph.degraded;
  body["note"] = ph.note;
  body["policies"] = std::move(policies);
  body["source"] = ph.source;
  body["transform_active"] = ph.transform_active;
  body["transform_broken"] = ph.transform_broken;
  WriteJson(w, 200, body);
}

// Keys are masked by the router before they get here. Without a router the list is an empty array,
// not null.
void HandleModels(const SystemDeps& svc, ResponseWriter& w, Request&) {
  json::Object providers = json::Object::array();
  if (svc.model_router != nullptr)
    providers = model::ToJSON(svc.model_router->ListProvidersMasked());
  json::Object body;
  body["providers"] = std::move(providers);
  WriteJson(w, 200, body);
}

}  // namespace

// The probe and the metrics need no session and keep answering during a drain; the other three
// require a session. The table is static, so the rows remain valid after this function returns.
Routes SystemRoutes(const SystemDeps& svc) {
  static constexpr AreaRoute<SystemDeps> kRows[] = {
      {"GET", "/api/health", HandleHealth, kOpen, kKeepsServing, kWholeBody, kOnLoop},
      {"GET", "/metrics", HandleMetrics, kOpen, kKeepsServing, kWholeBody, kOnLoop},
      {"GET", "/api/v1/status", HandleStatus, kSession},
      {"GET", "/api/v1/kernel/policies", HandleKernelPolicies, kSession},
      {"GET", "/api/v1/models", HandleModels, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
