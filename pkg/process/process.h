// Child processes: start a program by its explicit path with its arguments,
// environment, working folder and standard streams; wait for it; signal it or
// its whole process group; find programs on the search path.
//
// Every child is forked by one long-lived thread of this package, so that
// "die with the daemon" (PR_SET_PDEATHSIG) follows the daemon's life and not
// the life of whichever thread asked for the start. Between fork and exec the
// child runs only async-signal-safe calls, in a fixed order (ChildSetup), and
// every descriptor other than its three standard streams is closed at exec.
//
// A Process is owned by its starter; its methods are safe from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"

namespace talven::process {

// "executable file not found in $PATH"
extern const Error ErrNotFound;

// The program `file` on the search path `path_list` (":"-separated; the
// process's PATH when absent). A name with a "/" is checked as it stands.
// Relative entries of the search path are skipped, so a found program is
// always an absolute path.
Result<std::string> LookPath(std::string_view file);
Result<std::string> LookPathIn(std::string_view file, std::string_view path_list);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> Environ();

// This process's descriptor limit, before and after RaiseFileLimit.
struct FileLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit in force
  uint64_t hard = 0;
};

// Raises this process's soft RLIMIT_NOFILE to its hard limit: a daemon that
// holds hundreds of streams (each a client socket and a provider connection)
// runs out at the usual 1,024. Children started afterwards get the soft limit
// found here back before exec (a ChildSetup limit on RLIMIT_NOFILE still
// wins), since some programs expect descriptors below 1,024 (select()).
// Call it once, early, before threads start children.
Result<FileLimit> RaiseFileLimit();

// Where a standard stream of the child goes.
struct Stdio {
  enum class Mode { kNull, kInherit, kPipe, kFd };
  Mode mode = Mode::kNull;
  int fd = -1;  // for kFd: a descriptor of the caller, duplicated into the child

  static Stdio Null() { return {Mode::kNull, -1}; }
  static Stdio Inherit() { return {Mode::kInherit, -1}; }
  static Stdio Pipe() { return {Mode::kPipe, -1}; }
  static Stdio Fd(int fd) { return {Mode::kFd, fd}; }
};

struct ResourceLimit {
  int resource = 0;  // RLIMIT_*
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// What the child does to itself between fork and exec, in this order:
// process group, parent-death signal, cgroup, resource limits, then the
// standard streams, the working folder and exec.
struct ChildSetup {
  // Put the child in a process group: 0 makes it lead a new group, a positive
  // value joins that existing group. Without it the child stays in ours.
  bool set_process_group = true;
  pid_t process_group = 0;
  // Start a session of its own (setsid), which also makes the child lead a
  // new process group; set_process_group is then ignored. For programs that
  // must outlive us and our terminal, such as a browser opener.
  bool new_session = false;
  // With new_session: the child's standard input, a terminal, becomes the
  // new session's controlling terminal, so keys typed there (Ctrl+C) signal
  // the child as a shell's terminal signals its jobs. For tests that play
  // a person at a terminal.
  bool controlling_terminal = false;
  // SIGKILL the child when this process dies.
  bool kill_with_parent = true;
  // An open "cgroup.procs" of a cgroup the child joins before exec (-1: none).
  // The descriptor stays owned by the caller.
  int cgroup_procs_fd = -1;
  std::vector<ResourceLimit> limits;
  // An opaque mark, kept by the Process, by which a containment layer knows
  // the children it prepared.
  uint64_t tag = 0;
};

struct Options {
  std::string path;               // the program; not searched (see LookPath)
  std::vector<std::string> args;  // arguments after argv[0]
  std::string argv0;              // argv[0]; the path when empty
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string dir;                // working folder; ours when empty
  Stdio stdin_io = Stdio::Null();
  Stdio stdout_io = Stdio::Null();
  Stdio stderr_io = Stdio::Null();
  ChildSetup setup;
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // -1 when ended by a signal
  int signal = 0;  // 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed"
  std::string String() const;
};

class Process {
 public:
  // Starts the program. Fails when it cannot be started, with the step that
  // failed: "fork/exec <path>: <cause>", "chdir <dir>: <cause>", ...
  static Result<std::unique_ptr<Process>> Start(const Options& opts);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills nothing; reaps the child when it has already ended.
  ~Process();

  pid_t pid() const { return pid_; }
  // The process group the child was put in (0 when it stayed in ours).
  pid_t pgid() const { return pgid_; }
  // ChildSetup::tag of the start.
  uint64_t tag() const { return tag_; }

  // The parent's ends of piped streams (invalid when not piped). Close
  // Stdin() to send end-of-file.
  os::File& Stdin() { return stdin_; }
  os::File& Stdout() { return stdout_; }
  os::File& Stderr() { return stderr_; }

  // Waits for the end and reaps the child; every later call returns the same
  // status. Safe to call from several threads at once.
  Result<ExitStatus> Wait();
  // The same; when ctx ends first the process tree is killed and then reaped.
  Result<ExitStatus> Wait(const Context& ctx);
  // Waits for the child's end, SIGKILLs what is left of its process group
  // (when it leads or joined one), then reaps it. Until it is reaped the
  // ended child keeps its group's id from being given to another group, so
  // the signal reaches only what the child left behind. For a caller that
  // owns the group and is the only one waiting for this child.
  Result<ExitStatus> WaitThenKillGroup();
  // True once the child has ended (reaped or not). Never blocks.
  bool Exited();

  // Sends a signal to the child alone; no error once it has ended.
  Status Signal(int sig);
  Status Kill();
  // SIGKILL to the child's process group (when it leads or joined one) and
  // to the child itself.
  void KillTree();

  // A descriptor that becomes readable when the child ends (-1 when the kernel
  // offers none).
  int pidfd() const { return pidfd_.fd(); }

 private:
  Process() = default;
  bool ExitedLocked() REQUIRES(mu_);

  pid_t pid_ = -1;
  pid_t pgid_ = 0;
  uint64_t tag_ = 0;
  os::File pidfd_;
  os::File stdin_, stdout_, stderr_;

  Mutex mu_;
  std::condition_variable_any cv_;
  bool waiting_ GUARDED_BY(mu_) = false;
  std::optional<ExitStatus> status_ GUARDED_BY(mu_);
};

// The result of Run.
struct Output {
  ExitStatus status;
  std::string out;  // standard output, at most max_bytes
  std::string err;  // standard error, at most max_bytes
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs the program to its end: `input` is written to its standard input (then
// closed), standard output and error are collected up to `max_bytes` each (the
// rest is read and dropped). When ctx ends, the process tree is killed and the
// context's error is returned. Once the program has ended, output still held
// open by processes it left behind is read for at most `linger` more.
Result<Output> Run(const Context& ctx, Options opts, std::string_view input = {},
                   size_t max_bytes = 1 << 20, Duration linger = milliseconds(200));

// A pipe for a child's output: the caller reads `read`; `write` goes to the
// child (Stdio::Fd, for standard output and error alike when they are to be
// merged) and is closed by the caller once the child has started. Both ends
// are close-on-exec.
struct OutputPipe {
  os::File read;
  os::File write;
};
Result<OutputPipe> OpenOutputPipe();

// One output stream of a started process, up to max_bytes.
struct Captured {
  std::string data;
  bool truncated = false;  // more was written (and read, then dropped)
};
// Which max_bytes of a longer stream Capture keeps: its first, or its last
// (a build's errors come at its end).
enum class Keep { kFirst, kLast };
// Reads `stream` until it ends or, once `p` has ended, for at most `linger`
// more (output held open by processes it left behind does not hold the
// caller). The writer never stalls: what exceeds max_bytes is read and
// dropped. Closes the stream; does not wait for or kill the process.
Result<Captured> Capture(Process& p, os::File stream, size_t max_bytes,
                         Duration linger = milliseconds(200), Keep keep = Keep::kFirst);

}  // namespace talven::process
