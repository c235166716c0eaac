// Named pipes planted where a scan expects files, and a guard that keeps a
// scan that blocks on one from hanging the test. Thread safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace talven::testutil {

// Makes a named pipe at path, parents created; fails the test on error.
void MakeFifo(const std::string& path);

// Runs fn on a thread of its own and waits for its end. A correct fn never
// waits on the pipes; one that does is found by the generous bound (60 s,
// only so that the fault fails the test instead of hanging it) and is then
// released (a writer opens and closes each pipe until fn returns). True when
// fn ended without that help.
bool EndsWithoutWriters(const std::vector<std::string>& fifos, const std::function<void()>& fn);

}  // namespace talven::testutil
