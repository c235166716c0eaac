// Registration of the built-in tools, in the order of the built-in table:
// load_skill, the memory tools, the file tools, fetch_url, run_shell,
// delegate, list_capabilities, verify_quote, check_skill, probe_media (with
// generate_image and generate_video when their generator is given),
// search_evidence. Each area adds its registrar here as it is built.
#include "internal/agent/builtin_tools.h"
#include "internal/agent/delegate.h"
#include "internal/agent/shell.h"

namespace talven::agent {

void Runtime::registerBuiltinTools() {
  BuiltinTools tools(*this);
  tools.registerLoadSkillTool();
  tools.registerMemoryTools();
  tools.registerFileTools();
  tools.registerFetchTool();
  registerShellTool(*this);
  registerDelegateTool(*this);
  tools.registerCapabilityManifestTool();
  tools.registerVerifyQuoteTool();
  tools.registerSkillCheckTool();
  tools.registerMediaTools();
  tools.registerEvidenceTool();
}

}  // namespace talven::agent
