// Network helpers for tests and benchmarks on 127.0.0.1. Thread safe.
#pragma once

namespace talven::testutil {

// A loopback port that nothing listens on right now (the kernel picks it; it
// may be taken again before the caller binds it).
int FreePort();

}  // namespace talven::testutil
