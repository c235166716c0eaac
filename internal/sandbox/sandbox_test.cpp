/*
 * Exercises containment domains with real processes: shell trees and two helper programs whose
 * paths the build supplies. Most limit tests run the same helper with and without the domain, so
 * that a failure can be put down to the limit. Tests that loop over Mechanisms cover the process
 * group always and the cgroup only where Current reports one, so a machine without cgroups checks
 * less.
 */
#include "internal/sandbox/sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/proc.h"
#include "pkg/base/text.h"

namespace talven::sandbox {
namespace {

const char* const kHelper = TALVEN_SANDBOX_HELPER;
const char* const kLimitsHelper = TALVEN_SANDBOX_LIMITS_HELPER;

process::Options Helper(std::vector<std::string> args) {
  process::Options o;
  // Chosen by the first argument, so `args` must not be empty; it is read before the move below
  // empties the vector.
  o.path = args.front() == "daemon" ? kHelper : kLimitsHelper;
  o.args = std::move(args);
  o.stdout_io = process::Stdio::Pipe();
  return o;
}

process::Options Tree() {
  process::Options o;
  o.path = "/bin/sh";
  // The shell puts one sleep in the background, prints its pid and then becomes the second sleep
  // through exec. The printed pid is thus a grandchild of the test, and neither sleep would end by
  // itself in the time a test takes.
  o.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdout_io = process::Stdio::Pipe();
  return o;
}

// Both mechanisms where this machine has a cgroup, else the process group.
std::vector<AttachOptions> Mechanisms() {
  std::vector<AttachOptions> out = {{.allow_cgroup = false}};
  if (Current().mechanism != "process-group") out.push_back({.allow_cgroup = true});
  return out;
}

TEST(SandboxTest, CurrentReportsOnlyWhatIsEnforced) {
  Caps c = Current();
  EXPECT_EQ(c.platform, "linux");
  EXPECT_THAT(c.mechanism, ::testing::AnyOf("cgroup-v2", "cgroup-v1", "process-group"));
  EXPECT_TRUE(c.tree_kill);
  EXPECT_TRUE(c.memory_limit);
  EXPECT_TRUE(c.cpu_time_limit);
  // A process count limit needs a cgroup.
  if (c.mechanism == "process-group") {
    EXPECT_FALSE(c.process_limit);
  }

  // The order is memory in MiB, process count, CPU seconds.
  auto h = Attach({512, 8, 30});
  ASSERT_TRUE(h.has_value()) << h.error().message();
  Applied a = (*h)->Applied();
  EXPECT_EQ(a.mechanism, c.mechanism);
  // A limit that cannot be held is no error in Attach; it shows as 0 here.
  EXPECT_EQ(a.max_processes, c.process_limit ? 8 : 0);
  EXPECT_EQ(a.memory_mb, 512);
  EXPECT_EQ(a.cpu_seconds, 30);
}

TEST(SandboxTest, AttachWithoutLimitsKillsTreesOnly) {
  auto h = Attach({}, {.allow_cgroup = false});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->Describe(), "process-group: mem=n/a procs=n/a cpu=n/a");
  EXPECT_TRUE((*h)->Applied().tree_kill);
}

TEST(SandboxTest, StrictModeRefusesLimitsThatAreNotHeld) {
  // Memory and CPU time are limits the child sets on itself and hold without a cgroup, so the
  // process count is the single label in the message.
  auto pg = Open({512, 8, 30}, true, {.allow_cgroup = false});
  ASSERT_FALSE(pg.has_value());
  EXPECT_EQ(pg.error().message(), "strict 档要求逐项生效，本平台未生效：进程数上限");
  EXPECT_TRUE(Open({512, 8, 30}, false, {.allow_cgroup = false}).has_value());

  auto strict = Open({512, 8, 30}, true);
  // The outcome depends on the machine: strict mode succeeds exactly where the process count can
  // be held, as the other two always are.
  EXPECT_EQ(strict.has_value(), Current().process_limit);
  if (strict) {
    EXPECT_EQ((*strict)->Describe(), Current().mechanism + ": mem=512MB procs=8 cpu=30s");
  }
}

TEST(SandboxTest, UnenforcedListsMissingLimitsInOrder) {
  Applied none;
  EXPECT_THAT(Unenforced({1, 1, 1}, none),
              ::testing::ElementsAre("内存上限", "进程数上限", "CPU 时间上限"));
  // Both 0 and negative values mean "not requested".
  EXPECT_TRUE(Unenforced({0, -1, 0}, none).empty());
  Applied mem;
  mem.memory_mb = 5;
  // Memory is held at 5 and the process count was not requested, which leaves only CPU time.
  EXPECT_THAT(Unenforced({5, 0, 3}, mem), ::testing::ElementsAre("CPU 时间上限"));
}

TEST(SandboxTest, KillTreeAndCloseEndGrandchildren) {
  for (const AttachOptions& mech : Mechanisms()) {
    for (bool by_close : {false, true}) {
      SCOPED_TRACE(fmt::format("cgroup={} close={}", mech.allow_cgroup, by_close));
      auto h = Attach({}, mech);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      auto p = (*h)->Spawn(Tree());
      ASSERT_TRUE(p.has_value()) << p.error().message();
      // The pid is printed after the background sleep was started, so once it is read the
      // grandchild exists and the kill cannot come too early.
      auto line = (*p)->Stdout().Read(64);
      ASSERT_TRUE(line.has_value());
      pid_t grandchild = std::stoi(*line);
      if (by_close) {
        (*h)->Close();
      } else {
        (*h)->KillTree();
      }
      // The grandchild is not a child of this process and cannot be waited for directly; the
      // program itself can, and its status shows the signal.
      EXPECT_TRUE(testutil::WaitEnded(grandchild));
      EXPECT_EQ((*p)->Wait()->signal, SIGKILL);
      (*h)->Close();     // again: nothing happens
      (*h)->KillTree();  // after Close: nothing happens
    }
  }
}

TEST(SandboxTest, AssignRefusesWhatItCannotContain) {
  auto h = Attach({});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->Assign(nullptr).error().message(), "sandbox: Assign: nil process");

  // Ended before it was assigned.
  process::Options quick;
  quick.path = "/bin/true";
  // Prepared properly and then waited for, so its exit is the only reason for Assign to refuse it.
  ASSERT_TRUE((*h)->Prepare(&quick).has_value());
  auto p = process::Process::Start(quick);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Wait().has_value());
  EXPECT_TRUE(Is((*h)->Assign(p->get()).error(), ErrProcessGone));

  // Started without the domain's preparation.
  process::Options outside = Tree();
  // It is alive but never went through Prepare, so it lacks the domain's tag. Its pid is part of
  // the message, hence the match on the beginning only.
  auto stray = process::Process::Start(outside);
  ASSERT_TRUE(stray.has_value());
  auto refused = (*h)->Assign(stray->get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("sandbox: Assign("));
  (*stray)->KillTree();

  (*h)->Close();
  // Alive as well, yet Assign looks at the closed state first and gives that error instead of the
  // one for a stranger.
  auto late = process::Process::Start(Tree());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ((*h)->Assign(late->get()).error().message(), "sandbox: Assign: 收容域已关闭");
  (*late)->KillTree();
  process::Options after = Tree();
  EXPECT_FALSE((*h)->Prepare(&after).has_value());
}

TEST(SandboxTest, ProcessLimitStopsForkWhenEnforced) {
  // With one process allowed, the helper itself takes the only place and its fork must fail.
  auto h = Attach({0, 1, 0});
  ASSERT_TRUE(h.has_value());
  if (!Current().process_limit) {
    EXPECT_EQ((*h)->Applied().max_processes, 0);  // reported as not held
    return;
  }
  // The lambda is called on the spot, so the options are prepared before Run sees them. No Assign
  // is needed: the child joins the cgroup on its way to exec.
  auto out = process::Run(Context(), [&] {
    process::Options o = Helper({"fork"});
    EXPECT_TRUE((*h)->Prepare(&o).has_value());
    return o;
  }());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status.code, 42);

  // The same program forks freely outside the limit.
  auto free = process::Run(Context(), Helper({"fork"}));
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->status.code, 0);
}

TEST(SandboxTest, MemoryHogDiesUnderItsLimit) {
  // The limit of 32 MiB is set well below the 128 given to the helper. The second run, with the
  // same arguments and no domain, prints its line, which shows that the helper works when
  // unlimited.
  auto h = Attach({32, 0, 0});
  ASSERT_TRUE(h.has_value());
  process::Options o = Helper({"hog", "128"});
  o.stderr_io = process::Stdio::Null();
  ASSERT_TRUE((*h)->Prepare(&o).has_value());
  auto out = process::Run(Context(), o);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(out->status.Success());
  EXPECT_EQ(out->out, "");

  auto free = process::Run(Context(), Helper({"hog", "128"}));
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->out, "survived\n");
}

TEST(SandboxTest, CPUSpinnerDiesUnderItsLimit) {
  auto h = Attach({0, 0, 1});
  ASSERT_TRUE(h.has_value());
  auto p = (*h)->Spawn(Helper({"spin"}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  // Soft and hard limit are both 1 second, so either signal may be the one that ends it.
  EXPECT_THAT(st->signal, ::testing::AnyOf(SIGXCPU, SIGKILL));
}

TEST(SandboxTest, NothingOutlivesADaemonThatIsKilled) {
  for (const AttachOptions& mech : Mechanisms()) {
    // The second round has the helper lose its guard first, which checks that a new guard is told
    // of the domains that were already live.
    for (bool kill_guard : {false, true}) {
      SCOPED_TRACE(fmt::format("cgroup={} guard restarted={}", mech.allow_cgroup, kill_guard));
      std::vector<std::string> args = {"daemon", mech.allow_cgroup ? "cgroup" : "pgroup"};
      if (kill_guard) args.push_back("kill-guard");
      process::Options o = Helper(args);
      o.stdin_io = process::Stdio::Pipe();
      auto daemon = process::Process::Start(o);
      ASSERT_TRUE(daemon.has_value()) << daemon.error().message();
      std::string line;
      // A pipe may deliver the line in pieces, so reading goes on to the newline; an empty chunk
      // means the output ended before that.
      while (line.find('\n') == std::string::npos) {
        auto chunk = (*daemon)->Stdout().Read(256);
        ASSERT_TRUE(chunk.has_value() && !chunk->empty()) << "helper ended early";
        line += *chunk;
      }
      std::vector<std::string> pids = text::Fields(line);
      ASSERT_EQ(pids.size(), 4u) << line;
      // Only the helper is killed here, not its tree, and it gets no chance to close its domain.
      // All four pids must then end without any further action by the test.
      ASSERT_TRUE((*daemon)->Kill().has_value());
      ASSERT_TRUE((*daemon)->Wait().has_value());
      for (const std::string& pid : pids) EXPECT_TRUE(testutil::WaitEnded(std::stoi(pid))) << pid;
    }
  }
}

}  // namespace
}  // namespace talven::sandbox
