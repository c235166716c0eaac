#include "cmd/talven/daemon/data_lock.h"

#include "pkg/logger/logger.h"

namespace talven::cmd {

void RemoveInterruptedWrites(const fsutil::DirLock& lock, const std::string& data_dir) {
  // Holding the lock, no other writer is mid-write; after a clean stop there
  // is nothing to find, and the walk of the whole folder is spared.
  if (!lock.found_left()) return;
  if (int n = fsutil::RemoveStaleTemps(data_dir, {"workspace"}); n > 0) {
    logger::Info("[KERNEL] removed temporary files of interrupted writes", "count", n);
  }
}

}  // namespace talven::cmd
