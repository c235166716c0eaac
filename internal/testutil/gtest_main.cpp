// Test entry shared by every test program: the process settings the daemon
// uses, then GoogleTest.
#include <gtest/gtest.h>

#include "pkg/base/process_init.h"

int main(int argc, char** argv) {
  talven::InitProcess();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
