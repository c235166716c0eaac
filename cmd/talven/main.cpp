/*
 * Runs process initialisation, then Main without the program name, and flushes stdout before
 * returning.
 */
#include <cstdio>

#include "cmd/talven/entry.h"
#include "pkg/base/process_init.h"

int main(int argc, char** argv) {
  talven::InitProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = talven::cmd::Main(args);
  std::fflush(stdout);
  return status;
}
