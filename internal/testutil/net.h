// Network helpers for tests and benchmarks on 127.0.0.1. Thread safe.
#pragma once

#include <string_view>

namespace talven::testutil {

// A loopback port that nothing is bound to right now, picked below the range
// the kernel uses for outgoing connections where it can (another bind may
// still take it before the caller binds it).
int FreePort();

// Sends all of data on a blocking socket (without SIGPIPE); false when the
// peer is gone or an error came first.
bool SendAll(int fd, std::string_view data);

}  // namespace talven::testutil
