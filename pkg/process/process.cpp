/*
 * Starts child processes and follows them to their end. Start turns Options into a plan of raw
 * pointers and descriptors, hands it to internal::ForkExec, and keeps the pid, group and parent
 * pipe ends in a Process. Wait reaps the child and stores its status under mu_; waiting_ marks the
 * one thread blocked in waitpid, so that other waiters sleep on cv_ instead of competing for the
 * same status. Signalling goes through the pidfd when there is one and otherwise by pid. The path
 * lookup is separate: a caller runs it first to fill in Options::path.
 */
#include "pkg/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/text.h"
#include "pkg/process/spawn.h"

extern char** environ;

namespace talven::process {

const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");

namespace {

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // Directories often carry execute bits too, where they mean search permission, so they are ruled
  // out first.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  // AT_EACCESS checks with the effective user and group, which exec goes by; without it the real
  // ones would be used.
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Wrapping keeps ErrNotFound recognisable to Is() while the message gains the quoted name.
Error NotFound(std::string_view file) {
  return ErrNotFound.Wrap(fmt::format("exec: {}", text::Quote(file)));
}

// An exit with 3 gives code 3 and signal 0; a death by SIGKILL gives signal 9 and leaves code at
// its default of -1.
ExitStatus Decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// The descriptor the child gets for one stream, opening what is needed;
// `parent_end` receives our end of a pipe.
Result<int> ChildEnd(const Stdio& io, bool is_input, os::File* parent_end,
                     std::vector<os::File>* child_ends) {
  switch (io.mode) {
    case Stdio::Mode::kInherit:
      return -1;
    case Stdio::Mode::kFd:
      // The descriptor stays the caller's, so it is not added to child_ends, which would close it.
      return io.fd;
    case Stdio::Mode::kNull: {
      int fd = open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Fail(ErrnoError("open", "/dev/null", errno));
      child_ends->emplace_back(fd);
      return fd;
    }
    case Stdio::Mode::kPipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "", errno));
      // A child reads its input from p[0] and the parent keeps p[1]; for output the two swap.
      int child = is_input ? p[0] : p[1];
      *parent_end = os::File(is_input ? p[1] : p[0]);
      child_ends->emplace_back(child);
      return child;
    }
  }
  return -1;
}

// The result borrows the strings' storage: `v` must outlive it and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The system reads each of these only up to a NUL: a start that names one
// would run something other than what was asked. The refusal names the
// place, not the value (arguments and the environment may hold secrets).
Status CheckNoNul(const Options& opts) {
  auto refuse = [&](const std::string& what) {
    return Fail(ErrInvalid.Wrap(
        fmt::format("fork/exec {}: {} holds a NUL byte", text::Quote(opts.path), what)));
  };
  if (path::HasNul(opts.path)) return refuse("the program path");
  if (path::HasNul(opts.argv0)) return refuse("the program name");
  for (size_t i = 0; i < opts.args.size(); ++i) {
    if (path::HasNul(opts.args[i])) return refuse(fmt::format("argument {}", i + 1));
  }
  for (const std::string& e : opts.env) {
    if (!path::HasNul(e)) continue;
    // Cuts at the first "=" or NUL, so "X=1" followed by a NUL is reported as "X" and the value
    // stays out of the message.
    return refuse("the environment entry " +
                  text::Quote(e.substr(0, e.find_first_of(std::string_view("=\0", 2)))));
  }
  if (path::HasNul(opts.dir)) return refuse("the folder");
  return OK();
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  const char* p = getenv("PATH");
  return LookPathIn(file, p == nullptr ? "" : p);
}

Result<std::string> LookPathIn(std::string_view file, std::string_view path_list) {
  if (file.empty() || path::HasNul(file)) return Fail(NotFound(file));
  if (file.find('/') != std::string_view::npos) {
    std::string f(file);
    if (IsExecutable(f)) return f;
    return Fail(NotFound(file));
  }
  // The first match in list order wins. With "relative/bin::/opt/bin" the first two entries are
  // skipped and /opt/bin alone is tried.
  for (const std::string& dir : text::Split(path_list, ":")) {
    // A relative entry would make the result depend on the working folder.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = path::Join(dir, file);
    if (IsExecutable(candidate)) return candidate;
  }
  return Fail(NotFound(file));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string ExitStatus::String() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  // Gives a null pointer for a number that has no description; "Killed" becomes "signal: killed"
  // below.
  const char* d = sigdescr_np(signal);
  if (d == nullptr) return fmt::format("signal: signal {}", signal);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return "signal: " + s;
}

Result<std::unique_ptr<Process>> Process::Start(const Options& opts) {
  if (opts.path.empty()) return Fail("fork/exec: empty program path");
  if (auto st = CheckNoNul(opts); !st) return Fail(st.error());
  std::unique_ptr<Process> proc(new Process());
  // The early returns close them as well. A write end left open here would keep a reader of the
  // child's output from ever seeing end-of-file.
  std::vector<os::File> child_ends;  // closed here once the child has them
  int src[3];
  const Stdio* ios[3] = {&opts.stdin_io, &opts.stdout_io, &opts.stderr_io};
  os::File* ends[3] = {&proc->stdin_, &proc->stdout_, &proc->stderr_};
  for (int i = 0; i < 3; ++i) {
    auto fd = ChildEnd(*ios[i], i == 0, ends[i], &child_ends);
    if (!fd) return Fail(fd.error().Wrap(fmt::format("fork/exec {}", opts.path)));
    src[i] = *fd;
  }

  std::vector<std::string> argv_s;
  argv_s.reserve(opts.args.size() + 1);
  argv_s.push_back(opts.argv0.empty() ? opts.path : opts.argv0);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // Taken only once argv_s is complete, since a later insertion could move the strings these
  // pointers refer to.
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(opts.env);

  internal::Plan plan;
  plan.path = opts.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = src[i];
  // A new session also makes the child lead a new group of its own.
  plan.new_session = opts.setup.new_session;
  plan.controlling_terminal = opts.setup.new_session && opts.setup.controlling_terminal;
  // setsid fails in a process that already leads a group, so a new session drops the group
  // request.
  plan.set_pgid = opts.setup.set_process_group && !opts.setup.new_session;
  plan.pgid = opts.setup.process_group;
  plan.pdeathsig = opts.setup.kill_with_parent;
  plan.parent_pid = getpid();
  plan.cgroup_fd = opts.setup.cgroup_procs_fd;
  plan.limits = opts.setup.limits.data();
  plan.nlimits = opts.setup.limits.size();

  auto pid = internal::ForkExec(plan);
  if (!pid) return Fail(pid.error());
  proc->pid_ = *pid;
  proc->tag_ = opts.setup.tag;
  // Mirrors the plan: process_group 0 records the child's own pid, 500 records 500. With neither
  // option pgid_ stays 0, and the group kills below are skipped.
  if (opts.setup.new_session) {
    proc->pgid_ = *pid;
  } else if (opts.setup.set_process_group) {
    proc->pgid_ = opts.setup.process_group == 0 ? *pid : opts.setup.process_group;
  }
  // The child is unreaped, so this pid cannot name another process yet.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  // Failure is not an error: pidfd_ stays invalid and Signal uses kill instead.
  if (pfd >= 0) proc->pidfd_ = os::File(pfd);
  return proc;
}

Process::~Process() {
  MutexLock g(mu_);
  // pid_ is still -1 when Start failed before the fork, and waitpid(-1) would reap some unrelated
  // child.
  if (status_ || pid_ <= 0) return;
  int st;
  // A result of 0 means the child is still running, so the duty to reap it passes on.
  if (waitpid(pid_, &st, WNOHANG) == 0) internal::AdoptOrphan(pid_);
}

Result<ExitStatus> Process::Wait() {
  MutexLock lk(mu_);
  if (status_) return *status_;
  if (waiting_) {
    // Waking without a status means the reaping thread failed; one waiter then takes over and the
    // rest see waiting_ set again and sleep on.
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return status_.has_value() || !waiting_; });
    if (status_) return *status_;
  }
  waiting_ = true;
  // Unlocked while blocking, so that Exited and other callers needing mu_ are not held up until
  // the child ends.
  lk.Unlock();
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // Saved now because locking and notifying may overwrite errno.
  int err = errno;
  lk.Lock();
  waiting_ = false;
  // The lock is still held, so woken waiters look only after status_ is set or the failure has
  // returned.
  cv_.notify_all();
  if (r < 0) return Fail(ErrnoError("wait", std::to_string(pid_), err));
  status_ = Decode(st);
  return *status_;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  // Held until Wait returns. Cancelling only kills; the result is still whatever Wait reports, not
  // the context's error.
  Registration reg = ctx.OnCancel([this] { KillTree(); });
  return Wait();
}

Result<ExitStatus> Process::WaitThenKillGroup() {
  bool ours;
  {
    MutexLock g(mu_);
    ours = !status_ && !waiting_ && pgid_ > 0;
  }
  if (!ours) return Wait();  // reaped or being reaped: the group's id may be gone
  siginfo_t si = {};
  int r;
  do {
    // WNOWAIT leaves the ended child unreaped, so the final Wait can still collect its status.
    r = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0) kill(-pgid_, SIGKILL);
  return Wait();
}

bool Process::ExitedLocked() {
  if (status_) return true;
  siginfo_t si = {};
  // With WNOHANG a running child also yields 0, and si_pid then stays 0; that is what the last
  // line tests.
  if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // reaped elsewhere
  }
  return si.si_pid != 0;
}

bool Process::Exited() {
  MutexLock g(mu_);
  return ExitedLocked();
}

Status Process::Signal(int sig) {
  if (pidfd_.valid()) {
    // ESRCH means the child has already ended, which counts as success. Only ENOSYS, a kernel
    // without this call, goes on to kill.
    if (syscall(SYS_pidfd_send_signal, pidfd_.fd(), sig, nullptr, 0) == 0 || errno == ESRCH) {
      return OK();
    }
    if (errno != ENOSYS) return Fail(ErrnoError("signal", std::to_string(pid_), errno));
  }
  MutexLock g(mu_);
  if (status_) return OK();
  if (kill(pid_, sig) != 0 && errno != ESRCH) {
    return Fail(ErrnoError("signal", std::to_string(pid_), errno));
  }
  return OK();
}

Status Process::Kill() { return Signal(SIGKILL); }

void Process::KillTree() {
  // With pgid_ at 0 this would be kill(0, SIGKILL), which hits the caller's own group.
  if (pgid_ > 0) kill(-pgid_, SIGKILL);
  (void)Kill();
}

}  // namespace talven::process
