// Readiness audits: what skills declare against what the system offers.
#include <algorithm>

#include "internal/skill/markdown.h"
#include "pkg/base/text.h"

namespace talven::skill {

namespace {

// Both callers choose their text by kind and take whatever is not "mcp-missing" for a secret, so a
// third kind needs a branch in each.
struct UnmetItem {
  std::string kind;  // "mcp-missing" or "secret-missing"
  std::string name;
};

// Servers come first, then secrets, each in declared order; a name declared twice is reported
// twice.
std::vector<UnmetItem> UnmetItems(const std::optional<Requires>& req, const NameSet* have_mcp,
                                  const SecretTest& has_secret) {
  std::vector<UnmetItem> out;
  if (!req || req->Empty()) return out;
  // A null set means that servers are not checked at all, while an empty set makes every declared
  // server missing.
  if (have_mcp) {
    for (const auto& m : req->mcp) {
      if (!have_mcp->count(m)) out.push_back({"mcp-missing", m});
    }
  }
  // An empty function likewise skips the secrets.
  if (has_secret) {
    for (const auto& s : req->secrets) {
      if (!has_secret(s)) out.push_back({"secret-missing", s});
    }
  }
  return out;
}

// The first script-flow marker in the content, or "".
std::string_view ScriptFlowMarker(std::string_view content) {
  // The order of this list decides, not the place in the text: content with source
  // "${MY_SKILL_DIR}" holds both markers and yields "_SKILL_DIR". The view returned points at a
  // literal, so it does not depend on content staying alive.
  for (std::string_view m : {std::string_view("_SKILL_DIR"), std::string_view("source \"${")}) {
    if (content.find(m) != std::string_view::npos) return m;
  }
  return {};
}

}  // namespace

// Messages for one skill in the order of UnmetItems; an empty list means that nothing checked is
// unmet.
std::vector<std::string> UnmetRequires(const std::optional<Requires>& req, const NameSet* have_mcp,
                                       const SecretTest& has_secret) {
  std::vector<std::string> out;
  for (const auto& item : UnmetItems(req, have_mcp, has_secret)) {
    out.push_back(item.kind == "mcp-missing"
                      ? fmt::format("MCP server {} 未运行或未注册（它的工具没有桥接进来）",
                                    text::Quote(item.name))
                      : fmt::format("密钥 {} 未配置（需在密钥库填入后重启对应 MCP server）",
                                    text::Quote(item.name)));
  }
  return out;
}

std::vector<UsabilityIssue> AuditRequirements(const DefinitionList& defs, const NameSet* have_mcp,
                                              const SecretTest& has_secret) {
  std::vector<UsabilityIssue> rows;
  for (const auto& def : defs) {
    for (const auto& item : UnmetItems(def->requirements, have_mcp, has_secret)) {
      std::string detail =
          item.kind == "mcp-missing"
              ? fmt::format(
                    "声明的 MCP server {} 不在注册表中（未安装或未桥接：计划会选中该技能，"
                    "但它依赖的工具面不存在）",
                    text::Quote(item.name))
              : fmt::format(
                    "需要的密钥 {} 尚未配置（在设置页的密钥库填入；MCP env 里以 secret:{} 引用）",
                    text::Quote(item.name), item.name);
      rows.push_back({def->name(), item.kind, std::move(detail)});
    }
  }
  // The key covers all three fields filled above, so rows that tie read the same and a stable sort
  // is not needed.
  std::sort(rows.begin(), rows.end(), [](const UsabilityIssue& a, const UsabilityIssue& b) {
    return std::tie(a.skill, a.kind, a.detail) < std::tie(b.skill, b.kind, b.detail);
  });
  return rows;
}

// Looks at what the definition itself holds (tools, references, content); declared requirements
// are left to AuditRequirements. One skill can give several rows.
std::vector<UsabilityIssue> AuditUsability(const DefinitionList& defs, const NameSet& have_tools) {
  std::vector<UsabilityIssue> rows;
  for (const auto& def : defs) {
    // An absent tool list counts as an empty one.
    for (const auto& tool : def->tools.value_or(std::vector<ToolDef>{})) {
      if (tool.name.empty() || have_tools.count(tool.name)) continue;
      rows.push_back({def->name(), "tool-missing",
                      fmt::format("声明的工具 {} 不在注册表中（计划选中该技能后无可调用面）",
                                  text::Quote(tool.name))});
    }
    // The prefix must open the path: "scripts/run.sh" counts, "docs/scripts/run.sh" does not.
    // However many match, the skill gets one row.
    bool scripts = std::any_of(def->references.begin(), def->references.end(),
                               [](const std::string& r) { return r.starts_with("scripts/"); });
    if (scripts) {
      rows.push_back(
          {def->name(), "scripts-referenced",
           "附带 scripts/ 资源，但本系统不执行技能包脚本（唯一通道是 run_shell 且默认拒绝）："
           "技能主体逻辑若依赖脚本，模型只能读脚本再重做，或声称已执行"});
    }
    if (auto marker = ScriptFlowMarker(def->content); !marker.empty()) {
      rows.push_back({def->name(), "script-flow",
                      fmt::format("正文含脚本流标记 {}：该技能按「有 shell 的 agent」编写，"
                                  "与本系统「技能不执行脚本」的边界不符",
                                  text::Quote(marker))});
    }
  }
  // detail is not part of the key, so the sort must be stable: missing tools "b" and "a" of one
  // skill stay in declared order.
  std::stable_sort(rows.begin(), rows.end(), [](const UsabilityIssue& a, const UsabilityIssue& b) {
    return std::tie(a.skill, a.kind) < std::tie(b.skill, b.kind);
  });
  return rows;
}

}  // namespace talven::skill
