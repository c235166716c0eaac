// Test helper that stands in for a daemon holding containment domains (the
// limit tests use limits.cpp beside it).
//   daemon <cgroup|pgroup> [kill-guard]
//                       contain two "sh -c 'sleep 300 & ...; sleep 300'" trees
//                       (killing the guard in between when asked), print
//                       "<child> <grandchild> <child> <grandchild>", then wait
//                       to be killed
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

#include "internal/sandbox/guard.h"
#include "internal/sandbox/sandbox.h"
#include "pkg/base/process_init.h"
#include "pkg/base/text.h"

namespace {

using namespace talven;

// Starts one tree in a new domain; returns "<child> <grandchild>".
std::string Tree(bool cgroup, std::vector<std::unique_ptr<sandbox::Handle>>* keep,
                 std::vector<std::unique_ptr<process::Process>>* procs) {
  auto h = sandbox::Attach({}, {.allow_cgroup = cgroup});
  if (!h) {
    std::fprintf(stderr, "attach: %s\n", h.error().message().c_str());
    std::exit(2);
  }
  process::Options o;
  o.path = "/bin/sh";
  o.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdout_io = process::Stdio::Pipe();
  auto p = (*h)->Spawn(o);
  if (!p) {
    std::fprintf(stderr, "spawn: %s\n", p.error().message().c_str());
    std::exit(2);
  }
  auto line = (*p)->Stdout().Read(64);
  std::string out = std::to_string((*p)->pid()) + " " + std::string(text::TrimSpace(*line));
  keep->push_back(std::move(*h));
  procs->push_back(std::move(*p));
  return out;
}

int Daemon(bool cgroup, bool kill_guard) {
  std::vector<std::unique_ptr<sandbox::Handle>> keep;
  std::vector<std::unique_ptr<process::Process>> procs;
  std::string first = Tree(cgroup, &keep, &procs);
  if (kill_guard) {
    pid_t guard = sandbox::internal::GuardPid();
    kill(guard, SIGKILL);
    int st;
    waitpid(guard, &st, 0);
  }
  std::string second = Tree(cgroup, &keep, &procs);
  std::printf("%s %s\n", first.c_str(), second.c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) != 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  talven::InitProcess();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "daemon" && argc > 2) {
    return Daemon(std::string(argv[2]) == "cgroup",
                  argc > 3 && std::string(argv[3]) == "kill-guard");
  }
  std::fprintf(stderr, "usage: helper daemon <cgroup|pgroup> [kill-guard]\n");
  return 2;
}
