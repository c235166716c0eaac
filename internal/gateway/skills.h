// Pieces of the skill endpoints that the market reuses. Not part of the
// package's interface.
#pragma once

#include "pkg/base/json.h"

namespace talven {
namespace mcp {
class Manager;
}
namespace secrets {
class Store;
}
namespace skill {
struct Definition;
struct Info;
}  // namespace skill
}  // namespace talven

namespace talven::gateway {

// One listing row of an installed skill.
json::Object SkillSummaryJSON(const skill::Info& info);

// What a skill needs of the running system: its MCP servers (met when
// running), then its secrets (met when stored); an empty array when it names
// none. Either service may be null.
json::Object SkillRequirements(const skill::Definition* def, mcp::Manager* mcp_mgr,
                               secrets::Store* store);

}  // namespace talven::gateway
