// The identity block and the capability facts read from the running system.
#include "internal/agent/context/identity.h"

#include <fmt/format.h>

#include "internal/agent/runtime_core.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// What the capability facts read of the runtime, copied under its lock.
struct FactsInput {
  std::vector<std::string> tools;  // byte order
  bool policy = false;
  std::string workspace;
  bool long_term_off = false;
  bool recall = false;
  bool docs = false;
  // May be null, in which case SkillsLine leaves its line out of the facts.
  skill::Registry* skills = nullptr;
};

// Writes the full count first, then at most limit names; a limit of 0 names them all. With 20
// tools and a limit of 14, the line says 20, lists the first 14 and ends with "…6 more". An empty
// list gives just the count, with no brackets.
std::string ToolsLine(const std::vector<std::string>& tools, size_t limit) {
  std::string line = fmt::format("- Available tools: {}", tools.size());
  if (!tools.empty()) {
    size_t n = (limit > 0 && limit < tools.size()) ? limit : tools.size();
    std::vector<std::string> shown(tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(n));
    line += " (" + text::Join(shown, ", ");
    if (n < tools.size()) line += fmt::format(", …{} more", tools.size() - n);
    line += ")";
  }
  return line + "\n";
}

// A null registry gives no line at all, while a registry with nothing enabled still gives one with
// the number installed, so the two cases read differently in the prompt.
std::string SkillsLine(skill::Registry* skills) {
  if (skills == nullptr) return "";
  std::vector<skill::Info> rows = skills->ListInfo();
  std::vector<std::string> enabled;
  for (const skill::Info& row : rows) {
    if (row.enabled) enabled.push_back(row.meta.name);
  }
  if (enabled.empty()) return fmt::format("- Skills: none enabled (installed: {})\n", rows.size());
  // Taken before the resize below, so the line keeps the true count: with 12 skills enabled it
  // says 12 but names ten.
  size_t total = enabled.size();
  if (enabled.size() > kIdentityFactSkills) enabled.resize(kIdentityFactSkills);
  return fmt::format("- Skills enabled: {} ({})\n", total, text::Join(enabled, ", "));
}

}  // namespace

// Matches by substring, so a phrase counts wherever it stands in the text: "Hi, Who Are You?"
// matches "who are you". A short entry such as "身份" therefore also matches longer sentences that
// merely contain it.
bool IsIdentityQuery(std::string_view s) {
  if (text::TrimSpace(s).empty()) return false;
  std::string lower = text::ToLower(s);
  for (std::string_view phrase : kIdentityQueryTexts) {
    // Both sides are lowered, so a phrase added to the table with capitals still matches.
    if (lower.find(text::ToLower(phrase)) != std::string::npos) return true;
  }
  return false;
}

// The identity prompt is returned for any text; the product and capability facts follow only when
// IsIdentityQuery accepts the intent, which keeps other prompts short.
std::string RuntimeCore::IdentityBlock(std::string_view intent_text) const {
  std::string out(kIdentityPrompt);
  if (IsIdentityQuery(intent_text)) {
    out += kProductFacts;
    out += CapabilityFacts(kIdentityFactTools);
  }
  return out;
}

// Builds the facts in two steps: it copies what it needs into FactsInput, then formats from that
// copy. tool_limit sets both how many tool names appear and which length budget applies at the
// end.
std::string RuntimeCore::CapabilityFacts(size_t tool_limit) const {
  FactsInput in;
  {
    // The lock covers only the copying of tool names and the memory switch. Formatting and the
    // call into the skill registry run after it is released, so mu_ is not held while other code
    // runs.
    ReaderLock g(mu_);
    in.tools.reserve(tools_.size());
    for (const auto& [name, fn] : tools_) in.tools.push_back(name);
    in.long_term_off = long_term_off_;
  }
  in.policy = deps_.policy != nullptr;
  in.workspace = std::string(text::TrimSpace(deps_.workspace_root));
  in.recall = deps_.recall != nullptr;
  in.docs = deps_.docs != nullptr;
  in.skills = deps_.skills;
  std::string out =
      "Facts verified from this run's own registries (state only these; if something is not "
      "listed here, say it is not available in this deployment):\n";
  out += ToolsLine(in.tools, tool_limit);
  size_t mcp = 0;
  // Counts over the full list, so bridged tools that ToolsLine cut from view are still included in
  // this number.
  for (const std::string& t : in.tools) mcp += t.starts_with("mcp__") ? 1 : 0;
  if (mcp > 0)
    out += fmt::format("- MCP-bridged tools: {} (namespaced mcp__<server>__<tool>)\n", mcp);
  out +=
      "- Built-in tool families: file (read_file/list_dir/write_file), network (fetch_url), shell "
      "(run_shell, allow-listed + confined), memory (search_memory/save_memory/save_memory_doc), "
      "delegation (delegate: read-only sub-agent with time/step budgets), skills (load_skill).\n";
  out +=
      "- Document reading: read_file extracts text from pdf/docx/xlsx/zip; images are read by "
      "vision models; video/audio are stored in the workspace but not transcribed.\n";
  out += SkillsLine(in.skills);
  // The user's switch is tested first, so memory reads as off even when recall is wired.
  if (in.long_term_off) {
    out +=
        "- Long-term memory: OFF (switched off by the user) — only the current session is "
        "visible\n";
  } else if (in.recall) {
    out += fmt::format(
        "- Long-term memory: ON (working / episodic+semantic, notes, docs) with per-turn "
        "auto-recall; workspace files are ingested as memory documents (docsWired={})\n",
        in.docs);
  } else {
    out += "- Long-term memory: ON (working memory only in this deployment)\n";
  }
  out += in.policy
             ? "- Policy gate: wired (unlisted actions are denied)\n"
             : "- Policy gate: not wired — this deployment denies every tool call (fail-closed)\n";
  out += in.workspace.empty()
             ? "- Workspace: not configured (file tools accept absolute paths only)\n"
             : "- Workspace: attached file area; uploaded and generated files resolve relative to "
               "it\n";
  out +=
      "Do not describe capabilities outside this list — no browser automation, no image/video "
      "generation, no build/type-check pipeline unless they appear above.\n";
  // A limit of 0 asks for the whole manifest and gets the 6000-character budget; any other limit
  // marks an identity answer and gets 1200. The budget covers the whole text, fixed lines
  // included, so longer wording here leaves less room for the rest.
  size_t budget = tool_limit != 0 ? kIdentityFactsBudget : kIdentityFactsToolBudget;
  return text::CutRunes(out, budget, "\n…（capability facts truncated）");
}

}  // namespace talven::agent
