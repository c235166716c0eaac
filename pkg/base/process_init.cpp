/*
 * Sets the SIGPIPE disposition, which all threads share, then the heap's policy for large blocks.
 */
#include "pkg/base/process_init.h"

#include <csignal>

#include "pkg/base/heap.h"

namespace talven {

void InitProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  heap::MapLargeBlocks();
}

}  // namespace talven
