#include "pkg/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/proc.h"
#include "internal/testutil/pty.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"
#include "pkg/process/run_pause.h"

namespace talven::process {
namespace {

using ::testing::HasSubstr;

Options Sh(const std::string& script) {
  Options o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

TEST(ProcessTest, RunPassesArgumentsEnvironmentFolderAndStreams) {
  testutil::TempDir dir;
  Options o = Sh("echo \"$0|$1|$GREETING|$(pwd)\"; echo oops >&2; exit 3");
  o.args.push_back("first");
  o.args.push_back("second");
  o.env.push_back("GREETING=hi there");
  o.dir = dir.path();
  auto out = process::Run(Context(), o);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto real = os::EvalSymlinks(dir.path());
  EXPECT_EQ(out->out, "first|second|hi there|" + *real + "\n");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->status.String(), "exit status 3");
  EXPECT_FALSE(out->status.Success());
}

TEST(ProcessTest, InputIsFedAndOutputIsCappedWithoutBlocking) {
  std::string input(300000, 'x');
  auto out = process::Run(
      Context(),
      [] {
        Options o;
        o.path = "/bin/cat";
        return o;
      }(),
      input, 1000);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out, std::string(1000, 'x'));
  EXPECT_TRUE(out->out_truncated);
  EXPECT_TRUE(out->status.Success());
}

TEST(ProcessTest, StartFailuresNameTheStep) {
  Options missing;
  missing.path = "/nonexistent/prog";
  auto r = Process::Start(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));

  Options bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent/dir";
  r = Process::Start(bad_dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "chdir /nonexistent/dir: no such file or directory");
}

// A program, its name, an argument, environment entry or folder holding a
// NUL byte (one read from JSON as "\u0000") would reach the system cut at the
// NUL: such a start is refused before anything runs, naming the place.
TEST(ProcessTest, ANulInWhatAStartNamesRefusesTheStart) {
  testutil::TempDir dir;
  const std::string marker = dir.Join("ran");
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string place;
  } cases[] = {
      {"program", [&](Options& o) { o.path += nul + "evil"; }, "the program path"},
      {"program name", [&](Options& o) { o.argv0 = "sh" + nul + "evil"; }, "the program name"},
      {"argument", [&](Options& o) { o.args[1] += nul + "ignored"; }, "argument 2"},
      {"environment", [&](Options& o) { o.env.push_back("X=1" + nul + "evil"); },
       "the environment entry \"X\""},
      {"folder", [&](Options& o) { o.dir = dir.path() + nul + "/elsewhere"; }, "the folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Sh("echo ran > " + marker);
    c.change(o);
    auto r = process::Run(Context(), o);
    ASSERT_FALSE(r.has_value()) << "exit " << r->status.String();
    EXPECT_THAT(r.error().message(), HasSubstr(": " + c.place + " holds a NUL byte"));
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
    EXPECT_FALSE(os::Exists(marker));
  }
  for (const std::string& name : {"sh" + nul + "evil", "/bin/sh" + nul + "evil"}) {
    auto r = LookPathIn(name, "/usr/bin:/bin");
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_TRUE(Is(r.error(), ErrNotFound));
  }
}

TEST(ProcessTest, ChildGetsOnlyItsStreamsAndDefaultSignals) {
  // A descriptor left inheritable by someone else must not reach the child.
  int leaked = dup2(open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  // Some service managers start us with a signal the C library reserves
  // (32) ignored; the child must not inherit that either.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } ign = {SIG_IGN, 0, nullptr, 0}, old = {};
  ASSERT_EQ(syscall(SYS_rt_sigaction, 32, &ign, &old, sizeof(unsigned long)), 0);
  auto out = process::Run(Context(), Sh("ls /proc/self/fd; grep SigIgn /proc/self/status"));
  syscall(SYS_rt_sigaction, 32, &old, nullptr, sizeof(unsigned long));
  close(57);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<std::string> lines = text::Split(text::TrimSpace(out->out), "\n");
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains("57")));
  // The test runner ignores SIGPIPE; the child must not inherit that.
  EXPECT_THAT(out->out, HasSubstr("SigIgn:\t0000000000000000"));
}

TEST(ProcessTest, SetupPutsChildInItsOwnGroupWithLimits) {
  Options o = Sh("ulimit -t; read x; exit 0");
  o.stdin_io = Stdio::Pipe();
  o.stdout_io = Stdio::Pipe();
  o.setup.limits.push_back({RLIMIT_CPU, 7, 7});
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ((*p)->pgid(), (*p)->pid());
  EXPECT_EQ(getpgid((*p)->pid()), (*p)->pid());
  auto line = (*p)->Stdout().Read(100);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "7\n");
  EXPECT_FALSE((*p)->Exited());
  ASSERT_TRUE((*p)->Stdin().Close().has_value());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  EXPECT_TRUE((*p)->Exited());
  EXPECT_EQ((*p)->Wait()->code, 0);  // the same status again
}

// The daemon raises its descriptor limit for itself; the programs it starts
// get the soft limit it was started with, unless their set-up names one.
TEST(ProcessTest, RaisedFileLimitIsOursChildrenGetTheOriginal) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit too low to raise";
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseFileLimit();
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_EQ(raised->before, 1024u);
  EXPECT_EQ(raised->now, saved.rlim_max);
  rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);

  struct Case {
    std::vector<ResourceLimit> limits;
    std::string want;
  } cases[] = {
      {{}, "1024\n"},
      {{{RLIMIT_NOFILE, 100, saved.rlim_max}}, "100\n"},
  };
  for (const Case& c : cases) {
    Options o = Sh("ulimit -Sn");
    o.stdout_io = Stdio::Pipe();
    o.setup.limits = c.limits;
    auto out = process::Run(Context(), o);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->out, c.want);
  }
  EXPECT_EQ(RaiseFileLimit()->before, saved.rlim_max);  // raised once, stays raised
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(ProcessTest, NewSessionLeadsItsOwnSessionAndGroup) {
  Options o = Sh("echo ready; read x; exit 0");
  o.stdin_io = Stdio::Pipe();
  o.stdout_io = Stdio::Pipe();
  o.setup.new_session = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto line = (*p)->Stdout().Read(100);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "ready\n");
  EXPECT_EQ(getsid((*p)->pid()), (*p)->pid());
  EXPECT_NE(getsid((*p)->pid()), getsid(0));
  EXPECT_EQ((*p)->pgid(), (*p)->pid());
  EXPECT_EQ(getpgid((*p)->pid()), (*p)->pid());
  ASSERT_TRUE((*p)->Stdin().Close().has_value());
  EXPECT_TRUE((*p)->Wait()->Success());
}

// A child of its own session may take the terminal of its standard input
// for its controlling one: Ctrl+C typed there interrupts it, where without
// it the key is no signal and the line typed next lets the child end well.
TEST(ProcessTest, NewSessionMayTakeItsTerminalForItsOwn) {
  for (bool controlling : {true, false}) {
    SCOPED_TRACE(controlling ? "controlling" : "not controlling");
    int master = -1;
    int slave = -1;
    ASSERT_NO_FATAL_FAILURE(testutil::OpenPty(&master, &slave));
    Options o = Sh("echo ready; read x; exit 0");
    o.stdin_io = Stdio::Fd(slave);
    o.stdout_io = Stdio::Pipe();
    o.setup.new_session = true;
    o.setup.controlling_terminal = controlling;
    auto p = Process::Start(o);
    close(slave);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto line = (*p)->Stdout().Read(100);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "ready\n");
    ASSERT_EQ(write(master, "\x03\n", 2), 2);
    auto st = (*p)->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, controlling ? SIGINT : 0) << st->String();
    close(master);
  }
}

TEST(ProcessTest, KillTreeEndsBackgroundChildrenToo) {
  Options o = Sh("sleep 300 & echo $!; sleep 300");
  o.stdout_io = Stdio::Pipe();
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto line = (*p)->Stdout().Read(100);
  ASSERT_TRUE(line.has_value());
  pid_t grandchild = std::stoi(*line);
  (*p)->KillTree();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE(testutil::WaitEnded(grandchild));
}

// The program exits normally; what it left running in its group ends with
// the wait, and the program's own status is the one reported.
TEST(ProcessTest, WaitThenKillGroupEndsWhatTheProgramLeftBehind) {
  Options o = Sh("sleep 300 & echo $!; exit 4");
  o.stdout_io = Stdio::Pipe();
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto line = (*p)->Stdout().Read(100);
  ASSERT_TRUE(line.has_value());
  pid_t leftover = std::stoi(*line);
  auto st = (*p)->WaitThenKillGroup();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 4);
  EXPECT_TRUE(testutil::WaitEnded(leftover));
  kill(leftover, SIGKILL);                        // only when the wait left it running
  EXPECT_EQ((*p)->WaitThenKillGroup()->code, 4);  // reaped: the same status again
}

TEST(ProcessTest, RunStopsWhenTheContextEnds) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), milliseconds(50));
  auto out = process::Run(ctx, Sh("sleep 300"));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded));
}

TEST(ProcessTest, RunDoesNotWaitForLeftoversHoldingTheOutput) {
  auto out = process::Run(Context(), Sh("sleep 300 & echo $!"), {}, 1 << 20, milliseconds(20));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  pid_t leftover = std::stoi(out->out);
  EXPECT_TRUE(out->status.Success());
  kill(leftover, SIGKILL);
  EXPECT_TRUE(testutil::WaitEnded(leftover));
}

// Standard output and error on one pipe, in the order written, capped; a
// writer that never stops and outlives the program does not hold the reader.
TEST(ProcessTest, CaptureMergesCapsAndStopsAfterTheGrace) {
  struct Case {
    std::string script;
    size_t max;
    std::string want;
    bool truncated;
    Keep keep = Keep::kFirst;
  };
  const Case cases[] = {
      {"echo one; echo two >&2; echo three", 1024, "one\ntwo\nthree\n", false},
      {"head -c 100000 /dev/zero | tr '\\0' x", 10, "xxxxxxxxxx", true},
      // The shell writes before it exits, so the capped bytes are there
      // however late the background writer first runs.
      {"printf leftover; yes leftover & exit 0", 5, "lefto", true},
      // The last bytes, as a build's errors: across many reads, and when
      // all of it fits.
      {"head -c 100000 /dev/zero | tr '\\0' x; printf END", 6, "xxxEND", true, Keep::kLast},
      {"echo one; echo two >&2", 1024, "one\ntwo\n", false, Keep::kLast},
  };
  for (const Case& c : cases) {
    auto pipe = OpenOutputPipe();
    ASSERT_TRUE(pipe.has_value());
    Options o = Sh(c.script);
    o.stdout_io = Stdio::Fd(pipe->write.fd());
    o.stderr_io = Stdio::Fd(pipe->write.fd());
    auto p = Process::Start(o);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    (void)pipe->write.Close();
    auto got = Capture(**p, std::move(pipe->read), c.max, milliseconds(50), c.keep);
    (*p)->KillTree();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->data, c.want) << c.script;
    EXPECT_EQ(got->truncated, c.truncated) << c.script;
    EXPECT_TRUE((*p)->Wait().has_value());
  }
}

// Captures the program `sh -c "printf first; read go; <last_writes>"` with
// the reader held just after it has taken "first", while the program writes
// the rest and ends, and no time left to linger afterwards: a reader held up
// past any linger is in the same place. pipe_size: the output pipe's size
// (0: as made); the test is skipped when it cannot be had.
void CaptureWithTheReaderHeld(const std::string& last_writes, int pipe_size,
                              const std::string& want) {
  auto out = OpenOutputPipe();
  ASSERT_TRUE(out.has_value());
  if (pipe_size != 0 && fcntl(out->write.fd(), F_SETPIPE_SZ, pipe_size) < 0) {
    GTEST_SKIP() << "a pipe of " << pipe_size
                 << " bytes: " << ErrnoError("fcntl", "", errno).message();
  }
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  Options o = Sh("printf first; read go; " + last_writes);
  o.stdin_io = Stdio::Fd(gate[0]);
  o.stdout_io = Stdio::Fd(out->write.fd());
  o.stderr_io = Stdio::Fd(out->write.fd());
  auto p = Process::Start(o);
  close(gate[0]);
  (void)out->write.Close();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const pid_t pid = (*p)->pid();
  bool let_go = false;
  PauseReaderForTest([&] {
    if (std::exchange(let_go, true)) return;
    ASSERT_EQ(write(gate[1], "\n", 1), 1);
    siginfo_t si{};
    while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  });
  auto got = Capture(**p, std::move(out->read), 4 << 20, milliseconds(0));
  PauseReaderForTest({});
  close(gate[1]);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data.size(), want.size());
  EXPECT_TRUE(got->data == want) << got->data.substr(0, 16);
  EXPECT_TRUE((*p)->Wait().has_value());
}

// What the program wrote before it ended is read whole, however long the
// reader is held up.
TEST(ProcessTest, CaptureKeepsAllTheProgramWroteBeforeItEnded) {
  CaptureWithTheReaderHeld("printf a; printf b >&2; printf c", 0, "firstabc");
}

// Also when the pipe holds more than one round of the reader takes (only a
// process allowed past /proc/sys/fs/pipe-max-size can make such a pipe).
TEST(ProcessTest, CaptureKeepsAllOfAPipeFullerThanARoundTakes) {
  CaptureWithTheReaderHeld("exec head -c 3000000 /dev/zero", 4 << 20,
                           "first" + std::string(3'000'000, '\0'));
}

TEST(ProcessTest, LookPathFindsOnlyAbsoluteExecutables) {
  testutil::TempDir dir;
  std::string prog = dir.Write("bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  dir.Write("bin/plain", "data");

  auto found = LookPathIn("tool", "relative/bin::" + dir.Join("bin"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, prog);

  struct Case {
    std::string name, path_list;
  } misses[] = {
      {"plain", dir.Join("bin")}, {"tool", "bin"}, {"absent-xyz", "/usr/bin:/bin"}, {"", "/bin"}};
  for (const auto& c : misses) {
    auto r = LookPathIn(c.name, c.path_list);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrNotFound));
  }
  EXPECT_EQ(LookPathIn("absent-xyz", "/bin").error().message(),
            "exec: \"absent-xyz\": executable file not found in $PATH");
  EXPECT_EQ(*LookPathIn(prog, ""), prog);  // a path is checked as it stands
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(path::IsAbs(*sh));
}

}  // namespace
}  // namespace talven::process
