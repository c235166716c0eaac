// Skill dependency checks: the planner's block of skills with unmet
// dependencies, the warning in front of a skill's prompt, and the readiness
// report of the tool "check_skill", and the tool "load_skill".
#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/run/run.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/skill/markdown.h"
#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// The most skills named in the planner's block of unmet dependencies.
constexpr size_t kMaxUnmetSkillLines = 8;

}  // namespace

// The returned audit owns both callbacks and asks for the running servers at each call, so a
// server started later counts at the next audit. Without a server callback the set stays empty,
// and it is still passed on as a set.
RequiresAudit MakeRequiresAudit(std::function<std::set<std::string, std::less<>>()> running_servers,
                                std::function<bool(std::string_view)> has_secret) {
  return [running_servers = std::move(running_servers),
          has_secret = std::move(has_secret)](const std::optional<skill::Requires>& req) {
    skill::NameSet running;
    if (running_servers) running = running_servers();
    return skill::UnmetRequires(req, &running, has_secret);
  };
}

namespace {

std::vector<std::string> UnmetRequiresLines(const SkillDeps& skills) {
  // The pointer must be valid, but the function behind it may be empty; then no dependencies are
  // audited and no lines result.
  const RequiresAudit& audit = *skills.audit;
  skill::Registry* reg = skills.skills;
  if (!audit || reg == nullptr) return {};
  std::vector<std::string> lines;
  for (const skill::Info& row : reg->ListInfo()) {
    if (!row.enabled) continue;
    auto def = reg->ReadDefinition(row.meta.name);
    // A skill whose definition cannot be read is left out, so one bad skill does not cost the
    // planner the lines of the others.
    if (!def) continue;
    const auto& req = (*def)->requirements;
    if (!req || req->Empty()) continue;
    std::vector<std::string> texts = audit(req);
    if (texts.empty()) continue;
    lines.push_back(fmt::format("- {}：{}", (*def)->name(), text::Join(texts, "；")));
  }
  // Sorting comes before the caller's cut to eight lines, so which skills are named does not
  // depend on the registry's order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

std::string UnmetRequiresBlock(const SkillDeps& skills) {
  std::vector<std::string> lines = UnmetRequiresLines(skills);
  if (lines.empty()) return "";
  std::string out =
      "\nSkills with UNMET dependencies — do NOT plan them as if they worked: either solve the "
      "missing item first, or tell the user plainly what is missing (never claim the skill's work "
      "was done).\n";
  // With 11 lines, 8 are shown and the closing line speaks of 3 more; with 8 or fewer that line is
  // left out.
  size_t shown = std::min(lines.size(), kMaxUnmetSkillLines);
  out += text::Join(std::vector<std::string>(lines.begin(), lines.begin() + shown), "\n");
  if (lines.size() > shown) {
    out += fmt::format("\n(and {} more skills with unmet dependencies, omitted)",
                       lines.size() - shown);
  }
  return out + "\n";
}

// Returns text meant to stand in front of a prompt, hence the blank line at its end. No audit, no
// definition or no unmet item gives an empty string, which leaves the prompt as it is.
std::string UnmetWarningFor(const SkillDeps& skills, const skill::Definition* def) {
  const RequiresAudit& audit = *skills.audit;
  if (!audit || def == nullptr) return "";
  std::vector<std::string> texts = audit(def->requirements);
  if (texts.empty()) return "";
  std::string out = "⚠️ 本技能声明的外部依赖**当前未满足**：\n";
  for (const std::string& t : texts) out += "- " + t + "\n";
  out +=
      "若本次任务确实需要这些依赖，请**如实告知用户缺什么、去哪里补**（设置页 → 密钥库 / "
      "MCP），不要假装已完成该技能要求的操作；若技能要求的产出能用现有工具等价完成，就按指令用这些"
      "工具做。\n\n";
  return out;
}

namespace {

// Disabled skills are listed too, unlike in the planner's block.
std::vector<std::string> SkillNames(const SkillDeps& skills) {
  skill::Registry* reg = skills.skills;
  if (reg == nullptr) return {};
  std::vector<std::string> names;
  for (const skill::Info& row : reg->ListInfo()) names.push_back(row.meta.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Sorts the findings into blockers and risks. A missing tool or an unmet dependency blocks, and
// the other usability issues are risks. One blocker beside two risks gives "status=blocked
// blockers=1 risks=2".
std::string SkillReadinessReport(const SkillDeps& skills, const skill::Definition& def) {
  std::vector<std::string> tool_names = skills.tool_names();
  skill::NameSet have(tool_names.begin(), tool_names.end());
  // AuditUsability takes shared pointers, but def belongs to the caller. The empty deleter keeps
  // this one from freeing it, so the pointer must not be used after def is gone.
  auto shared = std::shared_ptr<const skill::Definition>(&def, [](const skill::Definition*) {});
  std::vector<std::string> blockers, risks;
  for (const skill::UsabilityIssue& f : skill::AuditUsability({shared}, have)) {
    (f.kind == "tool-missing" ? blockers : risks).push_back(f.detail);
  }
  const RequiresAudit& audit = *skills.audit;
  if (audit) {
    for (std::string& t : audit(def.requirements)) blockers.push_back(std::move(t));
  }
  // Both lists are sorted so that the same findings give the same report.
  std::sort(blockers.begin(), blockers.end());
  std::sort(risks.begin(), risks.end());

  // Blockers are tested first, so risks decide the status only when nothing blocks.
  std::string_view status = !blockers.empty() ? "blocked" : !risks.empty() ? "risky" : "available";
  std::string out =
      fmt::format("status={} blockers={} risks={}\n", status, blockers.size(), risks.size());
  if (!blockers.empty()) {
    out += fmt::format("技能 {}：**不可用** ❌（{} 项阻断）\n", def.name(), blockers.size());
  } else if (!risks.empty()) {
    out += fmt::format("技能 {}：可用（有风险 ⚠️）\n", def.name());
  } else {
    out += fmt::format("技能 {}：可用 ✅\n", def.name());
  }
  if (def.tools && !def.tools->empty()) {
    std::vector<std::string> names;
    for (const skill::ToolDef& t : *def.tools) names.push_back(t.name);
    out += "- 声明工具：" + text::Join(names, ", ") + "\n";
  }
  if (!blockers.empty()) {
    out += "- 阻断项：\n";
    for (const std::string& b : blockers) out += "  - ❌ " + b + "\n";
  }
  if (!risks.empty()) {
    out += "- 风险项（不必然失败，但按技能正文逐条执行会走不通）：\n";
    for (const std::string& r : risks) out += "  - ⚠️ " + r + "\n";
  }
  // The length is counted in characters, not bytes, which matters for Chinese text with its three
  // bytes per character in UTF-8.
  out += fmt::format("- 指令体：{} 字；附带资源 {} 个\n", text::RuneCount(def.content),
                     def.references.size());
  // The repair advice deals with missing dependencies and tools, so a report with risks alone goes
  // without it.
  if (!blockers.empty()) {
    out +=
        "修复：外部依赖在设置页补齐（密钥 → 密钥库；MCP 工具面 → MCP）；声明工具不存在时，先用 "
        "list_capabilities "
        "看**本次运行实际注册了哪些工具**（那才是可落地的替代项清单），再用现有工具"
        "等价完成，或直接告知用户该技能在本部署不可用。修好后重跑本工具即可看到 "
        "status=available。\n";
  }
  return out;
}

}  // namespace

Result<std::string> CheckSkillTool(const SkillDeps& skills, const Context&, const ToolArgs& args) {
  std::string name;
  if (auto s = json::GetString(args, "skill")) name = std::string(text::TrimSpace(*s));
  if (name.empty()) return Fail("check_skill: missing required argument \"skill\"");
  if (skill::Registry* reg = skills.skills) {
    if (auto def = reg->ReadDefinition(name)) return SkillReadinessReport(skills, **def);
  }
  // An unknown name is answered as a normal result with the existing names, so the model can pick
  // another one. A missing registry and an unreadable definition end here too; without a registry
  // the list of names is empty.
  return fmt::format(
      "status=not_found\n未找到技能 {}。现有技能：{}\n（用 check_skill 逐个核对；load_skill "
      "取正文）",
      text::Quote(name), text::Join(SkillNames(skills), ", "));
}

Result<std::string> LoadSkillTool(const SkillDeps& skills, const Context& ctx,
                                  const ToolArgs& args) {
  std::string name = json::GetString(args, "name").value_or("");
  if (name.empty()) return Fail("load_skill: missing required argument \"name\"");
  auto def = LoadSkillForStep(skills, ctx, name);
  // The error of LoadSkillForStep is passed on without adding the tool's name.
  if (!def) return Fail(def.error());
  return SkillPrompt(skills, **def);
}

}  // namespace talven::agent
