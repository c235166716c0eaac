// The shell tool ("run_shell"): one allow-listed program with arguments, no
// shell in between. The command line is split into words here (quotes, no
// escapes, shell metacharacters refused), every start is a policy decision
// of its own ("exec_spawn", risk high) whose sandbox requirement decides the
// containment, and the program runs in the workspace with a filtered
// environment, standard output and error merged into one capped buffer. At
// the time limit or a stop of the run the whole process tree is killed, in
// every sandbox mode.
//
// Stateless helpers; each call owns its process, domain and watcher, all
// ended before it returns. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/types.h"
#include "internal/policy/types.h"
#include "internal/sandbox/sandbox.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::agent {

struct FileDeps;

inline constexpr Duration kToolShellDefaultTimeout = std::chrono::seconds(30);
inline constexpr Duration kToolShellMaxTimeout = std::chrono::seconds(300);
inline constexpr size_t kToolShellMaxOutput = 262144;

// The words of a command line, or the refusal (without the tool's prefix).
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);
// The policy.json fragment that would admit exactly this start.
std::string SuggestExecEntry(std::string_view program, const std::vector<std::string>& args);
// The containment domain a requirement asks for; none without one or in
// mode "off".
Result<std::unique_ptr<sandbox::Handle>> OpenDomain(
    const std::optional<policy::SandboxRequirement>& req);
// The containment line of the answer.
std::string SandboxNote(const sandbox::Handle* domain,
                        const std::optional<policy::SandboxRequirement>& req);

// Runs program with words[1:] in the workspace, under the requirement's
// containment, at most `limit`; words[0] is the command as typed. The tool
// itself (RunShellTool, declared in tools/builtin_tools.h) checks the start
// against the policy and calls this.
Result<std::string> RunCommand(const FileDeps& files, const Context& ctx, Duration limit,
                               const std::string& program, const std::vector<std::string>& words,
                               const std::optional<policy::SandboxRequirement>& req);

}  // namespace talven::agent
