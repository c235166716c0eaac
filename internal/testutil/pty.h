// A pseudo-terminal for tests that type into a terminal program or editor.
// Plain functions; the descriptors are the caller's to close.
#pragma once

namespace talven::testutil {

// Opens a pseudo-terminal pair, both ends close-on-exec and neither the
// caller's controlling terminal: *master is the side the test types into and
// reads the screen from, *slave the program's terminal. Fails the test on
// error (call it under ASSERT_NO_FATAL_FAILURE).
void OpenPty(int* master, int* slave);

}  // namespace talven::testutil
