// Skill endpoints: list, detail (with what the skill needs of the running
// system), enable switch, upload install and removal, the HTTP face of
// skill::Registry. Errors use the newer error body; without a registry the
// list is empty and every other route answers 404.
#include "internal/gateway/skills.h"

#include <set>

#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/mcp/manager.h"
#include "internal/secrets/secrets.h"
#include "internal/skill/registry.h"
#include "pkg/httpserver/errors.h"

namespace talven::gateway {

namespace {

// The enable switch is one small JSON value.
constexpr int64_t kEnableBodyLimit = 8 << 10;

void NoRegistry(ResponseWriter& w) {
  WriteProblem(w, kCodeNotFound, "skill registry unavailable", 404);
}

json::Object ToolJson(const skill::ToolDef& t) {
  json::Object o;
  o["name"] = t.name;
  o["description"] = t.description;
  if (t.parameters) o["parameters"] = json::ToObject(*t.parameters);
  return o;
}

}  // namespace

json::Object SkillSummaryJSON(const skill::Info& info) {
  json::Object o;
  o["name"] = info.meta.name;
  o["description"] = info.meta.description;
  if (!info.meta.version.empty()) o["version"] = info.meta.version;
  if (!info.meta.author.empty()) o["author"] = info.meta.author;
  if (info.meta.tags && !info.meta.tags->empty()) o["tags"] = *info.meta.tags;
  o["format"] = info.source == "skill_md" ? "skill_md" : "json";
  o["scope"] = "user";
  o["enabled"] = info.enabled;
  if (info.instruction_only) o["instruction_only"] = true;
  if (info.script_count != 0) o["script_count"] = info.script_count;
  return o;
}

json::Object SkillRequirements(const skill::Definition* def, mcp::Manager* mcp_mgr,
                               secrets::Store* store) {
  json::Object rows = json::Object::array();
  if (def == nullptr || !def->requirements || def->requirements->Empty()) return rows;
  std::set<std::string> running;
  if (mcp_mgr != nullptr) {
    for (const mcp::ServerStatus& s : mcp_mgr->ListServers()) {
      if (s.running) running.insert(s.name);
    }
  }
  for (const std::string& name : def->requirements->mcp) {
    json::Object row{{"kind", "mcp"}, {"name", name}, {"met", running.contains(name)}};
    if (!running.contains(name)) {
      row["detail"] = "MCP server 未运行或未注册：装好并启动后它的工具才会桥接进来（设置页 → MCP）";
    }
    rows.push_back(std::move(row));
  }
  for (const std::string& name : def->requirements->secrets) {
    bool met = store != nullptr && store->Has(name);
    json::Object row{{"kind", "secret"}, {"name", name}, {"met", met}};
    if (!met) {
      row["detail"] = store != nullptr
                          ? "密钥未配置：在下方填入（MCP env 里以 secret:" + name + " 引用）"
                          : "密钥库不可用；该技能需要密钥 " + name;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

void HandleListSkills(const SkillDeps& svc, ResponseWriter& w, Request&) {
  json::Object rows = json::Object::array();
  int enabled = 0;
  std::vector<skill::ScanProblem> problems;
  if (svc.skill_reg != nullptr) {
    for (const skill::Info& info : svc.skill_reg->ListInfo()) {
      if (info.enabled) ++enabled;
      rows.push_back(SkillSummaryJSON(info));
    }
    problems = svc.skill_reg->Problems();
  }
  size_t total = rows.size();
  json::Object out;
  out["skills"] = std::move(rows);
  out["total"] = total;
  out["enabled"] = enabled;
  if (!problems.empty()) {
    json::Object warnings = json::Object::array();
    for (const skill::ScanProblem& p : problems) {
      json::Object o{{"path", p.path}, {"reason", "技能文件解析失败，已跳过"}};
      if (!p.err.message().empty()) o["error"] = p.err.message();
      warnings.push_back(std::move(o));
    }
    out["warnings"] = std::move(warnings);
  }
  WriteJson(w, 200, out);
}

void HandleGetSkillDetail(const SkillDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.skill_reg == nullptr) return NoRegistry(w);
  std::string name(r.PathValue("name"));
  auto def = svc.skill_reg->ReadDefinition(name);
  if (!def) {
    return WriteFailure(w, Failure::kSkillLookup, def.error());
  }
  // A skill removed in between gives empty listing fields, not an error.
  skill::Info info = svc.skill_reg->Info(name).value_or(skill::Info{});
  json::Object detail = SkillSummaryJSON(info);
  const skill::Definition& d = **def;
  detail["content"] = d.content;
  json::Object tools = json::Object::array();
  if (d.tools) {
    for (const skill::ToolDef& t : *d.tools) tools.push_back(ToolJson(t));
  }
  detail["tools"] = std::move(tools);
  if (d.parameters && !d.parameters->empty()) detail["parameters"] = *d.parameters;
  detail["dir"] = info.path;
  if (!info.references.empty()) detail["references"] = info.references;
  json::Object reqs = SkillRequirements(&d, svc.mcp_mgr, svc.secrets);
  if (!reqs.empty()) detail["requirements"] = std::move(reqs);
  json::Object body;
  body["skill"] = std::move(detail);
  WriteJson(w, 200, body);
}

void HandleSetSkillEnabled(const SkillDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.skill_reg == nullptr) return NoRegistry(w);
  std::string name(r.PathValue("name"));
  r.SetBodyLimit(kEnableBodyLimit);
  auto raw = r.ReadBody();
  auto req = raw ? DecodeFirstJSON(*raw) : Result<json::Map>(Fail(raw.error()));
  if (!req) {
    return WriteProblem(w, kCodeBadRequest, "请求体不是合法 JSON: " + req.error().message(), 400);
  }
  const json::Map* v = req->is_object() ? json::FindCI(*req, "enabled") : nullptr;
  if (req->is_object() && v != nullptr && !v->is_null() && !v->is_boolean()) {
    std::string why = json::MistypedField(*v, "enabled", "bool").message();
    return WriteProblem(w, kCodeBadRequest, "请求体不是合法 JSON: " + why, 400);
  }
  if (!req->is_object() && !req->is_null()) {
    std::string why = json::MistypedValue(*req, "the request body").message();
    return WriteProblem(w, kCodeBadRequest, "请求体不是合法 JSON: " + why, 400);
  }
  if (v == nullptr || v->is_null()) {
    return WriteProblem(w, kCodeBadRequest, "enabled 字段必填（显式 true/false）", 400);
  }
  bool enabled = v->get<bool>();
  if (!svc.skill_reg->Info(name)) {
    return WriteProblem(w, kCodeNotFound, "skill not found: " + name, 404);
  }
  if (auto st = svc.skill_reg->SetEnabled(name, enabled); !st) {
    return WriteProblem(w, kCodeInternalError, st.error().message(), 500);
  }
  WriteJson(w, 200, json::Object{{"name", name}, {"enabled", enabled}, {"scope", "user"}});
}

void HandleInstallSkill(const SkillDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.skill_reg == nullptr) return NoRegistry(w);
  r.SetBodyLimit(skill::kMaxSkillPayloadSize);
  auto payload = r.ReadBody();
  if (!payload && Is(payload.error(), httpserver::ErrTimeout)) {
    return WriteProblem(w, kCodeRequestTimeout, std::string(kSlowUploadText), 408);
  }
  if (!payload) {
    return WriteProblem(w, kCodeBadRequest,
                        "读取上传载荷失败（超过 20 MiB？）: " + payload.error().message(), 400);
  }
  auto names = svc.skill_reg->Install(*payload);
  if (!names) {
    return WriteFailure(w, Failure::kSkillInstall, names.error());
  }
  json::Object installed = json::Object::array();
  json::Object instruction_only = json::Object::array();
  for (const std::string& n : *names) {
    auto info = svc.skill_reg->Info(n);
    if (!info) continue;
    installed.push_back(SkillSummaryJSON(*info));
    if (info->instruction_only) instruction_only.push_back(n);
  }
  json::Object body;
  body["installed"] = std::move(installed);
  body["total"] = svc.skill_reg->ListInfo().size();
  if (!instruction_only.empty()) body["instruction_only"] = std::move(instruction_only);
  WriteJson(w, 200, body);
}

void HandleRemoveSkill(const SkillDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.skill_reg == nullptr) return NoRegistry(w);
  if (auto st = svc.skill_reg->Remove(r.PathValue("name")); !st) {
    return WriteFailure(w, Failure::kSkillLookup, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace

Routes SkillRoutes(const SkillDeps& svc) {
  static constexpr AreaRoute<SkillDeps> kRows[] = {
      {"GET", "/api/v1/skills", HandleListSkills, kSession},
      {"POST", "/api/v1/skills", HandleInstallSkill, kSession, kKeepsServing,
       StreamedUpTo(skill::kMaxSkillPayloadSize)},
      {"GET", "/api/v1/skills/{name}", HandleGetSkillDetail, kSession},
      {"DELETE", "/api/v1/skills/{name}", HandleRemoveSkill, kSession},
      {"PUT", "/api/v1/skills/{name}/enabled", HandleSetSkillEnabled, kSession, kKeepsServing,
       BodyUpTo(kEnableBodyLimit)},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
