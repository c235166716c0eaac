// The guard: a small process, forked once from the daemon, that kills every
// registered domain when the daemon dies, however it dies (internal to
// package sandbox).
//
// It holds one end of a socket pair whose other end only the daemon has; the
// kernel closes that end when the daemon ends, the guard reads end-of-file and
// kills what is still registered. Between fork and its end the guard runs
// async-signal-safe code only, and it keeps no descriptor of the daemon but
// its socket. Its copy of the daemon's memory is whatever the daemon held at
// fork time, so the daemon should start it early (StartGuard).
//
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace talven::sandbox::internal {

enum class GuardKind : int32_t { kProcessGroup = 1, kCgroup = 2 };

// Starts the guard when it is not running; no-op otherwise.
void GuardStart();
// Registers a domain (a process group id, or the id of a domain cgroup named
// by DomainName). Restarts a guard that has died, re-registering all.
void GuardAdd(GuardKind kind, int64_t id);
void GuardRemove(GuardKind kind, int64_t id);
// The guard's pid (-1 when none); for tests.
pid_t GuardPid();

}  // namespace talven::sandbox::internal
