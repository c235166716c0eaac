// Markdown skills (a SKILL.md text with an optional front-matter header),
// the rule every installed skill name meets, and the readiness audits that
// compare what skills declare with what the running system offers.
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/definition.h"
#include "pkg/base/error.h"

namespace talven::skill {

// A Definition from Markdown; `fallback_name` names the skill when the header
// does not. Errors wrap ErrInvalidPayload, except a failed encoding.
Result<Definition> ParseSkillMarkdown(std::string_view data, std::string_view fallback_name);

// True when the trimmed payload begins with "---" or "#".
bool LooksLikeMarkdownSkill(std::string_view payload);

// names::kFileSlug: 1 to 64 of ASCII letters, digits, "_", "." and "-", a
// letter or digit first, and not a reserved device name (con, prn, aux, nul,
// com1-9, lpt1-9) before the first ".".
bool IsValidSkillName(std::string_view name);

// A valid skill name made from free text, or "" when none can be made.
std::string SlugifySkillName(std::string_view text);

// One readiness finding.
struct UsabilityIssue {
  std::string skill;
  std::string
      kind;  // "mcp-missing", "secret-missing", "tool-missing", "scripts-referenced", "script-flow"
  std::string detail;
  bool operator==(const UsabilityIssue&) const = default;
};

using DefinitionList = std::vector<std::shared_ptr<const Definition>>;
// The names present, or null when the check is not to be made.
using NameSet = std::set<std::string, std::less<>>;
// Whether a secret is stored; empty when the check is not to be made.
using SecretTest = std::function<bool(std::string_view)>;

// One line per unmet requirement, for the planner and skill steps.
std::vector<std::string> UnmetRequires(const std::optional<Requires>& req, const NameSet* have_mcp,
                                       const SecretTest& has_secret);
// Rows for unmet requirements, sorted by skill, kind and detail.
std::vector<UsabilityIssue> AuditRequirements(const DefinitionList& defs, const NameSet* have_mcp,
                                              const SecretTest& has_secret);
// Rows for missing tools and for reliance on scripts, sorted by skill and kind.
std::vector<UsabilityIssue> AuditUsability(const DefinitionList& defs, const NameSet& have_tools);

}  // namespace talven::skill
