#include "pkg/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/thread.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace talven::process::internal {

namespace {

// The step of the child's set-up that failed, reported back through a pipe.
enum Step : int {
  kStepSetpgid = 1,
  kStepSetsid,
  kStepParentGone,
  kStepCgroup,
  kStepRlimit,
  kStepStdio,
  kStepTerminal,
  kStepChdir,
  kStepExec,
};

struct Report {
  int step;
  int err;
};

// --- the child, between fork and exec: async-signal-safe calls only ---

[[noreturn]] void ChildFail(int report_fd, int step) {
  Report r{step, errno};
  ssize_t n;
  do {
    n = write(report_fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

// The kernel's own layout for rt_sigaction; the C library hides the signals
// it reserves for itself, and a parent may have left those ignored too.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

void ResetSignals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur;
    if (sigaction(sig, nullptr, &cur) == 0) {
      if (cur.sa_handler != SIG_DFL) sigaction(sig, &dfl, nullptr);
      continue;
    }
    // Reserved by the C library: exec keeps an ignored disposition, so
    // reset it through the kernel directly.
    KernelSigaction kcur = {};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &kcur, sizeof(unsigned long)) != 0) continue;
    if (kcur.handler == SIG_IGN) {
      KernelSigaction kdfl = {};
      kdfl.handler = SIG_DFL;
      syscall(SYS_rt_sigaction, sig, &kdfl, nullptr, sizeof(unsigned long));
    }
  }
}

// Marks every descriptor from 3 up close-on-exec (the report pipe included,
// which is already).
void CloseOnExecAbove2() {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl;
  rlim_t max = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < max) {
    max = rl.rlim_cur;
  }
  for (int fd = 3; fd < static_cast<int>(max); ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void SetUpStdio(const Plan& p, int report_fd) {
  int src[3] = {p.stdio[0], p.stdio[1], p.stdio[2]};
  // A source that sits on another stream's number would be overwritten by
  // that stream's dup2: move it above 2 first.
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0 || src[i] > 2 || src[i] == i) continue;
    int old = src[i];
    int moved = fcntl(old, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ChildFail(report_fd, kStepStdio);
    for (int j = 0; j < 3; ++j) {
      if (src[j] == old) src[j] = moved;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    if (src[i] == i) {
      if (fcntl(i, F_SETFD, 0) != 0) ChildFail(report_fd, kStepStdio);
    } else if (dup2(src[i], i) < 0) {
      ChildFail(report_fd, kStepStdio);
    }
  }
}

// The soft descriptor limit children get back; 0 when it was never raised.
std::atomic<rlim_t> child_nofile_soft{0};

void RestoreFileLimit() {
  rlim_t soft = child_nofile_soft.load(std::memory_order_relaxed);
  if (soft == 0) return;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == soft) return;
  rl.rlim_cur = soft;
  (void)setrlimit(RLIMIT_NOFILE, &rl);  // best effort: the child runs either way
}

[[noreturn]] void ChildMain(const Plan& p, int report_fd) {
  ResetSignals();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.new_session && setsid() < 0) ChildFail(report_fd, kStepSetsid);
  if (p.set_pgid && setpgid(0, p.pgid) != 0) ChildFail(report_fd, kStepSetpgid);
  if (p.pdeathsig) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != p.parent_pid) {
      errno = ESRCH;
      ChildFail(report_fd, kStepParentGone);
    }
  }
  if (p.cgroup_fd >= 0) {
    // "0" moves the writer itself; the limits of the group hold before exec.
    if (write(p.cgroup_fd, "0", 1) != 1) ChildFail(report_fd, kStepCgroup);
  }
  RestoreFileLimit();
  for (size_t i = 0; i < p.nlimits; ++i) {
    struct rlimit rl;
    rl.rlim_cur = p.limits[i].soft;
    rl.rlim_max = p.limits[i].hard;
    if (setrlimit(p.limits[i].resource, &rl) != 0) ChildFail(report_fd, kStepRlimit);
  }
  SetUpStdio(p, report_fd);
  if (p.controlling_terminal && ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) {
    ChildFail(report_fd, kStepTerminal);
  }
  if (p.dir != nullptr && chdir(p.dir) != 0) ChildFail(report_fd, kStepChdir);
  CloseOnExecAbove2();
  execve(p.path, p.argv, p.envp);
  ChildFail(report_fd, kStepExec);
}

// --- the parent ---

Error StepError(const Plan& p, const Report& r) {
  switch (r.step) {
    case kStepChdir:
      return ErrnoError("chdir", p.dir, r.err);
    case kStepExec:
      return ErrnoError("fork/exec", p.path, r.err);
    case kStepSetpgid:
      return Wrapf(ErrnoError("setpgid", "", r.err), "fork/exec {}: setpgid: {}", p.path,
                   ErrnoText(r.err));
    case kStepSetsid:
      return Wrapf(ErrnoError("setsid", "", r.err), "fork/exec {}: setsid: {}", p.path,
                   ErrnoText(r.err));
    case kStepParentGone:
      return Errorf("fork/exec {}: parent ended during start", p.path);
    case kStepCgroup:
      return Wrapf(ErrnoError("cgroup", "", r.err), "fork/exec {}: join cgroup: {}", p.path,
                   ErrnoText(r.err));
    case kStepTerminal:
      return Wrapf(ErrnoError("ioctl", "", r.err), "fork/exec {}: controlling terminal: {}", p.path,
                   ErrnoText(r.err));
    case kStepRlimit:
      return Wrapf(ErrnoError("setrlimit", "", r.err), "fork/exec {}: setrlimit: {}", p.path,
                   ErrnoText(r.err));
    default:
      return Wrapf(ErrnoError("dup2", "", r.err), "fork/exec {}: standard streams: {}", p.path,
                   ErrnoText(r.err));
  }
}

void ReapBlocking(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

Result<pid_t> ForkExecHere(const Plan& plan) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(ErrnoError("fork/exec", plan.path, errno));

  // The child starts with every signal blocked so no handler of ours runs in
  // it before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) ChildMain(plan, report[1]);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Fail(ErrnoError("fork/exec", plan.path, fork_errno));
  }
  // Also from this side, so the group exists whichever runs first.
  if (plan.set_pgid) setpgid(pid, plan.pgid == 0 ? pid : plan.pgid);

  Report r{};
  ssize_t n;
  do {
    n = read(report[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == 0) return pid;  // exec closed the pipe: the program runs
  ReapBlocking(pid);
  if (n != static_cast<ssize_t>(sizeof r)) {
    return Fail(Errorf("fork/exec {}: lost the child's start report", plan.path));
  }
  return Fail(StepError(plan, r));
}

// The one thread that forks. Children get the parent-death signal when the
// forking thread ends, so it must live as long as the process: it is never
// stopped, and the object is never destroyed.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();
    return *s;
  }

  Result<pid_t> Run(const Plan& plan) {
    Job job{&plan};
    MutexLock lk(mu_);
    if (!started_) {
      // Refused (a task limit): this start fails, the next one tries again.
      auto t = StartThread("process spawner", [this] { Loop(); });
      if (!t) return Fail(t.error().Wrap(fmt::format("fork/exec {}", plan.path)));
      started_ = true;
      t->detach();
    }
    jobs_.push_back(&job);
    cv_.notify_all();
    done_cv_.wait(mu_, [&]() REQUIRES(mu_) { return job.done; });
    return std::move(*job.result);
  }

  void Adopt(pid_t pid) {
    MutexLock g(mu_);
    orphans_.push_back(pid);
    cv_.notify_all();
  }

 private:
  struct Job {
    const Plan* plan;
    bool done = false;
    std::optional<Result<pid_t>> result;
  };

  Spawner() = default;

  void Loop() {
    MutexLock lk(mu_);
    for (;;) {
      // Orphans are checked whenever the thread wakes; a finished one is
      // reaped, a running one waits for the next wake-up.
      cv_.wait_for(mu_, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return !jobs_.empty(); });
      SweepOrphansLocked();
      while (!jobs_.empty()) {
        Job* job = jobs_.front();
        jobs_.pop_front();
        lk.Unlock();
        Result<pid_t> r = ForkExecHere(*job->plan);
        lk.Lock();
        job->result.emplace(std::move(r));
        job->done = true;
        done_cv_.notify_all();
      }
    }
  }

  void SweepOrphansLocked() REQUIRES(mu_) {
    std::vector<pid_t> left;
    for (pid_t pid : orphans_) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == 0) left.push_back(pid);
    }
    orphans_.swap(left);
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any done_cv_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  std::vector<pid_t> orphans_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;  // the forking thread runs
};

}  // namespace

Result<pid_t> ForkExec(const Plan& plan) { return Spawner::Get().Run(plan); }

void AdoptOrphan(pid_t pid) { Spawner::Get().Adopt(pid); }

}  // namespace talven::process::internal

namespace talven::process {

Result<FileLimit> RaiseFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(ErrnoError("getrlimit", "", errno));
  FileLimit out{rl.rlim_cur, rl.rlim_cur, rl.rlim_max};
  if (rl.rlim_cur >= rl.rlim_max) return out;
  const rlim_t before = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(ErrnoError("setrlimit", "", errno));
  internal::child_nofile_soft.store(before);
  out.now = rl.rlim_cur;
  return out;
}

}  // namespace talven::process
