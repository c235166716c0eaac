// Registration of the built-in tools, in the order of the built-in table:
// load_skill, the memory tools, the file tools, fetch_url, run_shell,
// delegate, list_capabilities, verify_quote, check_skill, probe_media,
// search_evidence. Each area adds its registrar here as it is built.
#include "internal/agent/runtime.h"

namespace talven::agent {

void Runtime::registerBuiltinTools() {
  registerLoadSkillTool();
  registerMemoryTools();
  registerFileTools();
  registerCapabilityManifestTool();
  registerSkillCheckTool();
  registerProbeMediaTool();
}

}  // namespace talven::agent
