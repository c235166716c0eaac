#include "internal/sandbox/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "internal/sandbox/cgroup.h"
#include "pkg/base/mutex.h"
#include "pkg/logger/logger.h"

namespace talven::sandbox::internal {

namespace {

struct Msg {
  int32_t op;  // 1 add, 2 remove
  int32_t kind;
  int64_t id;
};

constexpr int kMaxEntries = 4096;

// The guard's state. The daemon fills the first fields before fork; after
// fork only the guard touches its own copy.
struct GuardState {
  char base[4096];
  bool kill_file;
  pid_t daemon;
  Msg entries[kMaxEntries];
  int count;
  char buf[65536];
};
GuardState g_state;

// --- the guard process: async-signal-safe code only ---

void Nap() {
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

void Append(char* out, size_t* len, size_t cap, const char* s) {
  while (*s != '\0' && *len + 1 < cap) out[(*len)++] = *s++;
  out[*len] = '\0';
}

void AppendNum(char* out, size_t* len, size_t cap, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && *len + 1 < cap) out[(*len)++] = digits[--n];
  out[*len] = '\0';
}

// "<base>/talven-<daemon>-<id>" followed by `leaf` ("" for the folder).
void DomainPath(char* out, size_t cap, int64_t id, const char* leaf) {
  size_t len = 0;
  out[0] = '\0';
  Append(out, &len, cap, g_state.base);
  Append(out, &len, cap, "/talven-");
  AppendNum(out, &len, cap, static_cast<uint64_t>(g_state.daemon));
  Append(out, &len, cap, "-");
  AppendNum(out, &len, cap, static_cast<uint64_t>(id));
  Append(out, &len, cap, leaf);
}

// Kills every process listed in the group's cgroup.procs; returns how many.
int KillListed(const char* procs) {
  int fd = open(procs, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, g_state.buf + len, sizeof g_state.buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len >= sizeof g_state.buf - 1) break;
  }
  close(fd);
  int killed = 0;
  int64_t v = -1;
  for (size_t i = 0; i <= len; ++i) {
    char c = i < len ? g_state.buf[i] : '\n';
    if (c >= '0' && c <= '9') {
      v = (v < 0 ? 0 : v * 10) + (c - '0');
    } else if (v >= 0) {
      if (kill(static_cast<pid_t>(v), SIGKILL) == 0) ++killed;
      v = -1;
    }
  }
  return killed;
}

void KillCgroupRaw(int64_t id) {
  char path[4200];
  if (g_state.kill_file) {
    DomainPath(path, sizeof path, id, "/cgroup.kill");
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, "1", 1);
      close(fd);
    }
  }
  DomainPath(path, sizeof path, id, "/cgroup.procs");
  for (int pass = 0; pass < 100 && KillListed(path) > 0; ++pass) Nap();
  DomainPath(path, sizeof path, id, "");
  for (int i = 0; i < 50 && rmdir(path) != 0 && errno == EBUSY; ++i) Nap();
}

void Apply(const Msg& m) {
  if (m.op == 1) {
    if (g_state.count < kMaxEntries) g_state.entries[g_state.count++] = m;
    return;
  }
  for (int i = 0; i < g_state.count; ++i) {
    if (g_state.entries[i].kind == m.kind && g_state.entries[i].id == m.id) {
      g_state.entries[i] = g_state.entries[--g_state.count];
      return;
    }
  }
}

[[noreturn]] void GuardMain(int sock) {
  // Keep nothing of the daemon but the socket: a copy of a pipe end held
  // here would keep a peer from seeing end-of-file.
  if (sock > 0) syscall(SYS_close_range, 0U, static_cast<unsigned>(sock - 1), 0U);
  syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0U, 0U);
  setsid();  // out of the daemon's group: terminal signals do not reach us
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) {
    sigaction(sig, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_NAME, "talven-guard", 0, 0, 0);
  g_state.count = 0;
  for (;;) {
    Msg m;
    ssize_t n = recv(sock, &m, sizeof m, 0);
    if (n == static_cast<ssize_t>(sizeof m)) {
      Apply(m);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end-of-file: the daemon is gone
  }
  for (int i = 0; i < g_state.count; ++i) {
    if (g_state.entries[i].kind == static_cast<int32_t>(GuardKind::kProcessGroup)) {
      kill(-static_cast<pid_t>(g_state.entries[i].id), SIGKILL);
    }
  }
  for (int i = 0; i < g_state.count; ++i) {
    if (g_state.entries[i].kind == static_cast<int32_t>(GuardKind::kCgroup)) {
      KillCgroupRaw(g_state.entries[i].id);
    }
  }
  _exit(0);
}

// --- the daemon's side ---

class Client {
 public:
  static Client& Get() {
    static Client* c = new Client();  // never destroyed: the socket must outlive every caller
    return *c;
  }

  void Start() {
    MutexLock g(mu_);
    if (fd_ < 0) StartLocked();
  }

  void Send(GuardKind kind, int64_t id, bool add) {
    MutexLock g(mu_);
    auto key = std::make_pair(static_cast<int32_t>(kind), id);
    if (add) {
      live_.insert(key);
    } else {
      live_.erase(key);
    }
    Msg m{add ? 1 : 2, key.first, id};
    if (fd_ >= 0) {
      ssize_t n;
      do {
        n = send(fd_, &m, sizeof m, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(sizeof m)) return;
      // Only a guard that has gone away closes its end; closing ours while it
      // lives would make it kill every domain.
      if (errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN) {
        logger::Warn("[SANDBOX] guard not told", "error", ErrnoError("send", "", errno));
        return;
      }
    }
    // No guard, or it died: start one and tell it everything still live.
    StopLocked();
    if (!StartLocked()) return;
    for (const auto& [k, v] : live_) {
      Msg r{1, k, v};
      if (send(fd_, &r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r)) break;
    }
  }

  pid_t pid() {
    MutexLock g(mu_);
    return pid_;
  }

 private:
  Client() = default;

  bool StartLocked() REQUIRES(mu_) {
    const CgroupPlatform& cg = Probe();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      logger::Warn("[SANDBOX] guard unavailable", "error", ErrnoError("socketpair", "", errno));
      return false;
    }
    std::memset(g_state.base, 0, sizeof g_state.base);
    std::strncpy(g_state.base, cg.base.c_str(), sizeof g_state.base - 1);
    g_state.kill_file = cg.kill_file;
    g_state.daemon = getpid();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) GuardMain(sv[1]);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(sv[1]);
    if (pid < 0) {
      close(sv[0]);
      logger::Warn("[SANDBOX] guard unavailable", "error", ErrnoError("fork", "", err));
      return false;
    }
    fd_ = sv[0];
    pid_ = pid;
    return true;
  }

  void StopLocked() REQUIRES(mu_) {
    if (fd_ >= 0) close(fd_);  // a live guard reads end-of-file and kills what it holds
    fd_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);  // it has closed its end, so it is ending anyway
      int st;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  pid_t pid_ GUARDED_BY(mu_) = -1;
  std::set<std::pair<int32_t, int64_t>> live_ GUARDED_BY(mu_);
};

}  // namespace

void GuardStart() { Client::Get().Start(); }
void GuardAdd(GuardKind kind, int64_t id) { Client::Get().Send(kind, id, true); }
void GuardRemove(GuardKind kind, int64_t id) { Client::Get().Send(kind, id, false); }
pid_t GuardPid() { return Client::Get().pid(); }

}  // namespace talven::sandbox::internal
