// Process helpers for tests. Thread safe.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace talven::testutil {

// Waits until the process `pid` has ended (it need not be our child); true
// once it has. The wait is bounded (20 s) only so that a kill that never
// lands fails the test instead of hanging it.
bool WaitEnded(pid_t pid);

// The live processes (not zombies) with `arg` among their arguments.
std::vector<pid_t> PidsWithArg(std::string_view arg);

}  // namespace talven::testutil
