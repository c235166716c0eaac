/*
 * Sets up a pseudo-terminal in the order the calls need: the slave side can be opened only after
 * grantpt and unlockpt on the master.
 */
#include "internal/testutil/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace talven::testutil {

void OpenPty(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(*master, 0);
  ASSERT_EQ(grantpt(*master), 0);
  ASSERT_EQ(unlockpt(*master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(*master, name, sizeof name), 0);
  *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(*slave, 0);
}

}  // namespace talven::testutil
