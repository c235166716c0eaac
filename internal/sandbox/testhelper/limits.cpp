// Test helper that runs under containment limits. It is built without
// sanitizers and without the project's libraries: a sanitizer's shadow memory
// and its exit-time threads would count against the very limits under test.
//   hog <MB>   allocate and touch MB MiB, then print "survived" and exit 0
//   spin       burn CPU forever
//   fork       exit 0 when fork works, 42 when refused with EAGAIN
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Hog(int mb) {
  std::vector<char*> blocks;
  for (int i = 0; i < mb; ++i) {
    char* b = new char[1 << 20];
    std::memset(b, i, 1 << 20);
    blocks.push_back(b);
  }
  std::printf("survived\n");
  return 0;
}

int Forker() {
  pid_t pid = fork();
  if (pid < 0) return errno == EAGAIN ? 42 : 43;
  if (pid == 0) _exit(0);
  int st;
  waitpid(pid, &st, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // the hog aborts; no core file wanted
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hog" && argc > 2) return Hog(std::atoi(argv[2]));
  if (mode == "spin") {
    volatile unsigned long n = 0;
    for (;;) n = n + 1;
  }
  if (mode == "fork") return Forker();
  std::fprintf(stderr, "usage: limits hog <MB> | spin | fork\n");
  return 2;
}
