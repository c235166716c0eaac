// What a holder of the data folder's lock does about the holder before it:
// the daemon and the terminal client in local mode both write in the folder
// and both release the lock cleanly.
#pragma once

#include <string>

#include "internal/fsutil/fsutil.h"

namespace talven::cmd {

// Removes the temporary files that interrupted writes left in data_dir (the
// workspace's files apart) when the lock's last holder ended without
// releasing it (lock.found_left()), and logs how many. Every holder runs it
// once it has the lock: a clean release removes the lock file, and with it
// the only sign that such files may be there.
void RemoveInterruptedWrites(const fsutil::DirLock& lock, const std::string& data_dir);

}  // namespace talven::cmd
