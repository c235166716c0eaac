#include "internal/testutil/proc.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace talven::testutil {

bool WaitEnded(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 20000);
  close(fd);
  return n == 1;
}

}  // namespace talven::testutil
