#include <cstdio>

#include "cmd/talven/entry.h"

namespace talven::cmd {

int RunDaemon(const std::vector<std::string>& args) {
  std::fputs("talven: the daemon is not part of this build yet\n", stderr);
  return 1;
}

}  // namespace talven::cmd
