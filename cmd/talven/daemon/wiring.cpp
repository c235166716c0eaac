#include "cmd/talven/daemon/wiring.h"

#include "internal/agent/runtime.h"
#include "internal/evolution/types.h"
#include "internal/mcp/manager.h"
#include "internal/model/router.h"
#include "internal/secrets/secrets.h"
#include "internal/skill/markdown.h"
#include "internal/skill/registry.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/url.h"
#include "pkg/logger/logger.h"
#include "pkg/metrics/metrics.h"
#include "pkg/process/process.h"

namespace talven::cmd {

// ---- adapters ----

Result<std::string> ExtractorModelAdapter::Complete(const Context& ctx, std::string_view prompt) {
  if (router_ == nullptr) return Fail("memory extractor: model router not configured");
  model::ChatRequest req;
  req.messages.push_back(model::Message{.role = "user", .content = std::string(prompt)});
  req.temperature = 0.2;
  req.max_tokens = kExtractorMaxTokens;
  auto resp = router_->Chat(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  const model::Choice* c = resp->FirstChoice();
  if (c == nullptr) return Fail("memory extractor: model returned no choices");
  if (text::TrimSpace(c->message.content).empty()) {
    return Fail(Errorf("memory extractor: model returned empty content (finish_reason={})",
                       c->finish_reason));
  }
  return c->message.content;
}

Result<std::vector<std::vector<float>>> SemanticEmbedder::Embed(
    const Context& ctx, std::string_view provider, std::string_view model,
    const std::vector<std::string>& texts) {
  return router_->Embed(ctx, provider, model, texts);
}

void AuditMetricsObserver::AuditWritten() { metrics::Get().RecordAuditWritten(); }
void AuditMetricsObserver::AuditDropped() { metrics::Get().RecordAuditDropped(); }

// ---- audit ----

std::unique_ptr<audit::Store> OpenAuditStore(const std::string& data_dir) {
  audit::Options o;
  o.dir = path::Join(data_dir, "audit");
  o.observer = std::make_shared<AuditMetricsObserver>();
  auto store = audit::Store::Open(std::move(o));
  if (!store) {
    logger::Warn("[AUDIT] 落盘未接线（/api/v1/audit 将返回 503，实时 WS 不受影响）", "error",
                 store.error());
    return nullptr;
  }
  logger::Info("[AUDIT] 落盘已接线", "dir", (*store)->Dir());
  return std::move(*store);
}

FetchAuditHook MakeFetchAuditHook(audit::Store* audit) {
  if (audit == nullptr) return nullptr;
  return [audit](std::string_view url, std::string_view reason) {
    audit->Append(audit::Event{.kind = std::string(policy::kToolCall),
                               .caller = std::string(policy::kCallerAgent),
                               .target = httpclient::RedactURL(url),
                               .risk = "medium",
                               .reason = std::string(reason),
                               .rule = "fetch_url"});
  };
}

agent::NetworkFetchAuditHook AgentFetchAudit(audit::Store* audit) {
  if (audit == nullptr) return nullptr;
  FetchAuditHook hook = MakeFetchAuditHook(audit);
  logger::Info("[AUDIT] 联网抓取放行审计已接线", "tool", "fetch_url");
  return [hook](const agent::NetworkFetchAudit& r) { hook(r.url, r.reason); };
}

// ---- policy ----

std::vector<std::string> CredentialFiles(const std::string& secret_key_path) {
  std::vector<std::string> files = {
      "policy.json", "config.json", "mcp_registry.json", "network_identity.seed", "secrets.json",
      "auth",        "audit"};
  if (!secret_key_path.empty()) files.push_back(secret_key_path);
  return files;
}

policy::DenyHook MakeDenyHook(kernel::EventBus* bus, audit::Store* audit) {
  return [bus, audit](const policy::Action& a, const policy::Decision& d) {
    metrics::Get().RecordPolicyDeny(a.kind);
    std::string risk = policy::RiskString(a.risk);
    if (audit != nullptr) {
      audit->Append(audit::Event{.kind = a.kind,
                                 .caller = a.caller.kind,
                                 .target = a.target,
                                 .risk = risk,
                                 .reason = d.reason,
                                 .rule = d.rule});
    }
    if (bus != nullptr) {
      auto data = std::make_shared<json::Map>(json::Map::object());
      (*data)["kind"] = a.kind;
      (*data)["caller"] = a.caller.kind;
      (*data)["target"] = a.target;
      (*data)["risk"] = risk;
      (*data)["reason"] = d.reason;
      (*data)["rule"] = d.rule;
      bus->Broadcast(kernel::Event{.type = "policy.deny", .source = "policy", .data = data});
    }
  };
}

policy::TransformHook MakeTransformHook() {
  return [](const policy::Action& a, const std::vector<std::string>& rules) {
    for (const std::string& r : rules) metrics::Get().RecordPolicyTransform(r);
    logger::Debug("[POLICY] 载荷已改写（脱敏后放行）", "kind", a.kind, "target", a.target, "rules",
                  rules);
  };
}

namespace {

policy::Config LoadPolicyConfig(const std::string& file, std::string* source) {
  auto cfg = policy::LoadWithSource(file, source);
  if (cfg) return std::move(*cfg);
  logger::Warn("[POLICY] 策略配置解析失败，已回落默认档（拒绝清单可能未生效）", "path", file,
               "error", cfg.error(), "action",
               "修好 policy.json 后重启 daemon；或在界面「治理面板」查看策略来源");
  *source = std::string(policy::kSourceDegradedDefault);
  return policy::DefaultConfig();
}

void AddKernelPaths(const kernel::Kernel& kernel, policy::Config* cfg) {
  for (const kernel::FilePolicy& row : kernel.GetPolicies()) {
    if (row.level != kernel::ProtectionLevel::kProtected) continue;
    auto abs = path::Abs(row.path);
    if (!abs) {
      logger::Warn("[KERNEL] protected path not normalizable, kept as-is", "path", row.path);
      cfg->files.protected_paths.push_back(row.path);
      continue;
    }
    cfg->files.protected_paths.push_back(path::Clean(*abs));
  }
}

// Admits the evolution build gate's program with its exact arguments when
// the search path has it.
void RegisterBuildTool(policy::Engine& engine) {
  if (!process::LookPath(evolution::kBuildTool)) return;
  if (auto r = engine.RegisterExec(evolution::kBuildTool, evolution::kBuildArgs); !r) {
    logger::Warn("[KERNEL] build toolchain not registered for the evolution build gate", "error",
                 r.error());
  }
}

}  // namespace

Result<std::unique_ptr<policy::Engine>> NewPolicyEngine(const std::string& data_dir,
                                                        const kernel::Kernel& kernel,
                                                        kernel::EventBus* bus, audit::Store* audit,
                                                        const std::string& secret_key_path) {
  std::string source;
  policy::Config cfg = LoadPolicyConfig(path::Join(data_dir, "policy.json"), &source);
  AddKernelPaths(kernel, &cfg);
  auto data_abs = path::Abs(data_dir);
  if (!data_abs) {
    logger::Warn("[KERNEL] credential path not normalizable", "path", data_dir, "error",
                 data_abs.error());
    return Fail(data_abs.error().Wrap("protect credential files"));
  }
  for (const std::string& name : CredentialFiles(secret_key_path)) {
    std::string p = path::IsAbs(name) ? path::Clean(name) : path::Join(*data_abs, name);
    cfg.files.protected_paths.push_back(p);
    cfg.files.read_protected.push_back(p);
  }
  auto engine = std::make_unique<policy::Engine>(cfg);
  engine->SetSource(source);
  engine->SetDenyHook(MakeDenyHook(bus, audit));
  engine->SetTransformHook(MakeTransformHook());
  RegisterBuildTool(*engine);
  policy::TransformCounts tr = engine->TransformStats();
  if (tr.broken > 0) {
    logger::Warn("[POLICY] 存在编译失败的改写规则，其作用域内动作已拒绝（fail-closed）", "broken",
                 tr.broken, "action",
                 "修正 data/policy.json 的 transform[].pattern（RE2 正则）后重启 daemon");
  }
  logger::Info("[KERNEL] policy engine ready", "source", source, "exec_allowlist",
               cfg.exec.allow.size(), "files_protected", cfg.files.protected_paths.size(),
               "files_read_protected", cfg.files.read_protected.size(), "tools_deny",
               cfg.tools.deny.size(), "tools_allow", cfg.tools.allow.size(), "plugins_deny",
               cfg.plugins.deny.size(), "transform_active", tr.compiled, "transform_broken",
               tr.broken, "callers", cfg.callers.size());
  return engine;
}

// ---- skills ----

namespace {

// Definitions of the enabled skills that can be read; with `declaring`, only
// those that declare MCP servers or secrets.
skill::DefinitionList EnabledDefinitions(skill::Registry& skills, bool declaring) {
  skill::DefinitionList defs;
  for (const skill::Info& row : skills.ListInfo()) {
    if (!row.enabled) continue;
    auto def = skills.ReadDefinition(row.meta.name);
    if (!def) continue;
    if (declaring && (!(*def)->requirements || (*def)->requirements->Empty())) continue;
    defs.push_back(*def);
  }
  return defs;
}

// The secret store's presence test, or none without a store.
skill::SecretTest HasSecretFn(secrets::Store* secrets) {
  if (secrets == nullptr) return nullptr;
  return [secrets](std::string_view name) { return secrets->Has(std::string(name)); };
}

}  // namespace

std::set<std::string, std::less<>> MCPRunningSet(const mcp::Manager* mcp) {
  std::set<std::string, std::less<>> out;
  if (mcp == nullptr) return out;
  for (const mcp::ServerStatus& s : mcp->ListServers()) {
    if (s.running) out.insert(s.name);
  }
  return out;
}

void AuditSkillReadiness(skill::Registry* skills, agent::Runtime* agent, const mcp::Manager* mcp,
                         secrets::Store* secrets) {
  if (skills == nullptr || agent == nullptr) return;
  skill::NameSet tools;
  for (std::string& t : agent->ToolNames()) tools.insert(std::move(t));
  for (const skill::UsabilityIssue& f :
       skill::AuditUsability(EnabledDefinitions(*skills, false), tools)) {
    logger::Warn("[SKILL] 技能在当前运行时缺少可用路径（计划选中后会无路可走）", "skill", f.skill,
                 "kind", f.kind, "detail", f.detail);
  }
  skill::DefinitionList declaring = EnabledDefinitions(*skills, true);
  if (!declaring.empty()) {
    skill::NameSet running = MCPRunningSet(mcp);
    for (const skill::UsabilityIssue& f :
         skill::AuditRequirements(declaring, &running, HasSecretFn(secrets))) {
      logger::Warn("[SKILL] 技能依赖未满足（在设置页补齐后即可用）", "skill", f.skill, "kind",
                   f.kind, "detail", f.detail);
    }
  }
}

agent::RequiresAudit AgentRequiresAudit(const mcp::Manager* mcp, secrets::Store* secrets) {
  return agent::MakeRequiresAudit([mcp] { return MCPRunningSet(mcp); }, HasSecretFn(secrets));
}

}  // namespace talven::cmd
