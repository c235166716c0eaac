// Registration of the built-in tools, in the order of the built-in table:
// load_skill, the memory tools, the file tools, fetch_url, run_shell,
// delegate, list_capabilities, verify_quote, check_skill, probe_media (with
// generate_image and generate_video when their generator is given),
// search_evidence. Each area adds its registrar here as it is built.
#include "internal/agent/tools/builtin_tools.h"
#include "internal/agent/tools/delegate.h"
#include "internal/agent/tools/shell.h"

namespace talven::agent {

void Runtime::RegisterBuiltinTools() {
  BuiltinTools tools(*this);
  tools.RegisterLoadSkillTool();
  tools.RegisterMemoryTools();
  tools.RegisterFileTools();
  tools.RegisterFetchTool();
  RegisterShellTool(*this);
  RegisterDelegateTool(*this);
  tools.RegisterCapabilityManifestTool();
  tools.RegisterVerifyQuoteTool();
  tools.RegisterSkillCheckTool();
  tools.RegisterMediaTools();
  tools.RegisterEvidenceTool();
}

}  // namespace talven::agent
