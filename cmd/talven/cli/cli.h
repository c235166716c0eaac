// The terminal client: `talven cli` (a line-oriented loop over a remote or an
// in-process back end) and `talven ui` (opens the daemon's console in the
// browser). Everything the client prints goes to standard output.
//
// Two threads: the loop's, which reads input and runs each command and each
// chat turn to its end, and the Ctrl+C thread, which stops the turn in
// progress or ends the process (status 130) when none is. At a terminal the
// Ctrl+C thread also takes the signals that end the process (hang-up,
// termination, quit) so the terminal is put back first (cli_input.h).
#pragma once

#include <string>
#include <vector>

#include "cmd/talven/cli/cli_backend.h"

namespace talven::cmd {

int RunCLI(const std::vector<std::string>& args);
int RunUI(const std::vector<std::string>& args);

// Starts xdg-open on url in a session of its own, not waited for: the
// browser it opens outlives the client.
Status OpenBrowser(const std::string& url);

}  // namespace talven::cmd
