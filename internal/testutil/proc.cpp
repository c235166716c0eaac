/*
 * Asks the kernel about processes that need not be children, by waiting on a pidfd or scanning
 * /proc.
 */
#include "internal/testutil/proc.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::testutil {

bool WaitEnded(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended; other failures give false.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 20000);
  close(fd);
  return n == 1;
}

std::vector<pid_t> PidsWithArg(std::string_view arg) {
  std::vector<pid_t> out;
  auto entries = os::ReadDir("/proc");
  if (!entries) return out;
  for (const os::DirEntry& e : *entries) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.name.c_str()));
    if (pid <= 0) continue;
    auto cmdline = os::ReadFile("/proc/" + e.name + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;  // gone, or a zombie
    // The explicit length 1 keeps the NUL as separator; built from "\0" alone, the view would be
    // empty.
    for (const std::string& a : text::Split(*cmdline, std::string_view("\0", 1))) {
      if (a == arg) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace talven::testutil
