// Network helpers for tests and benchmarks on 127.0.0.1. Thread safe.
#pragma once

namespace talven::testutil {

// A loopback port that nothing is bound to right now, picked below the range
// the kernel uses for outgoing connections where it can (another bind may
// still take it before the caller binds it).
int FreePort();

}  // namespace talven::testutil
