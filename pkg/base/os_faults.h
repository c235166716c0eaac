// Faults of the file system on demand, for tests of what a shortage costs.
// (A real one cannot be made in a sanitized test process: the sanitizers
// need descriptors of their own.) Safe from any thread.
#pragma once

namespace talven::os {

// Makes the next n calls of File::Open (any thread) fail with errnum, as when
// the process is out of descriptors (EMFILE); 0 clears it.
void FailOpensForTest(int n, int errnum);

}  // namespace talven::os
