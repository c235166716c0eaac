/*
 * Tests the quota arithmetic on literal texts, the walk up a cgroup hierarchy on a made-up folder
 * tree, and the pool size against the real affinity mask. The first two run through tables and
 * leave the process as it was. The last narrows the mask of the thread it runs on, so it has to
 * put it back, or what runs later on that thread would be held to one CPU.
 */
#include "pkg/base/cpus.h"

#include <sched.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"
#include "pkg/base/thread.h"

namespace talven {
namespace {

using internal::CgroupCpuQuota;
using internal::CpuMaxLimit;

// The first number of the INT_MAX row fits 64 bits but its result does not fit an int, so it is
// held at INT_MAX. The row of twenty nines does not fit 64 bits and counts as unreadable. Rounding
// up makes 50000 of 100000 one CPU, not zero.
TEST(CpuMaxLimitTest, AQuotaIsItsCpusRoundedUp) {
  struct Case {
    std::string text;
    std::optional<int> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"50000 100000\n", 1},
      {"100000 100000", 1},
      {"150000 100000\n", 2},
      {"400000 100000", 4},
      {"9223372036854775807 1", INT_MAX},
      {"0 100000", std::nullopt},
      {"-50000 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000", std::nullopt},
      {"100000 100000 1", std::nullopt},
      {"1e5 100000", std::nullopt},
      {"99999999999999999999 100000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CpuMaxLimit(c.text), c.want) << c.text;
}

// A made-up hierarchy mounted at a folder whose name holds a blank, as
// mountinfo escapes it: the quota of a group is the smallest of its own and
// those above it.
TEST(CgroupCpuQuotaTest, TheSmallestQuotaOnTheWayUpCounts) {
  testutil::TempDir tmp;
  const std::string top = tmp.path() + "/cg root";
  tmp.Write("cg root/cgroup.procs", "");  // the root group has no cpu.max
  tmp.Write("cg root/a/cpu.max", "max 100000\n");
  tmp.Write("cg root/a/b/cpu.max", "300000 100000\n");
  tmp.Write("cg root/a/b/c/cpu.max", "max 100000\n");
  tmp.Write("cg root/x/cpu.max", "100000 100000\n");
  tmp.Write("cg root/x/y/cpu.max", "800000 100000\n");
  tmp.Write("cg root/bad/cpu.max", "not a quota\n");
  // The files stand under the plain name while mountinfo spells the blank as \040, so a row finds
  // its quota only when the mount point is unescaped first.
  std::string escaped = top;
  escaped.replace(escaped.find(' '), 1, "\\040");
  // Three mounts of which just the last is cgroup2, so the ext4 and v1 lines have to be passed
  // over. root is the part of the hierarchy that the mount shows, point the folder where it
  // appears.
  auto mountinfo = [&](const std::string& root, const std::string& point) {
    return "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "30 25 0:26 / /sys/fs/cgroup/cpu rw shared:2 - cgroup cgroup rw,cpu\n"
           "31 25 0:27 " +
           root + " " + point + " rw,nosuid shared:3 - cgroup2 cgroup2 rw\n";
  };
  const std::string whole = mountinfo("/", escaped);
  // With /a as the mount's root, group /a/b/c is b/c below the mount point and gets 3 from b,
  // while /ab only shares letters with /a and lies outside it. The first 100 characters of
  // mountinfo end inside the second line, before the cgroup2 entry.
  struct Case {
    std::string name, proc_cgroup, mountinfo;
    std::optional<int> want;
  } cases[] = {
      {"a group under one with a quota", "0::/a/b/c\n", whole, 3},
      {"a group with a quota", "0::/a/b\n", whole, 3},
      {"no quota on the way up", "0::/a\n", whole, std::nullopt},
      {"the root group", "0::/\n", whole, std::nullopt},
      {"the group above is stricter", "0::/x/y\n", whole, 1},
      {"a quota not understood is no quota", "0::/bad\n", whole, std::nullopt},
      {"a group that is gone", "0::/gone/away\n", whole, std::nullopt},
      {"beside cgroup v1 lines", "4:cpu:/x\n0::/x/y\n", whole, 1},
      {"a mount of part of the hierarchy", "0::/a/b/c\n", mountinfo("/a", escaped + "/a"), 3},
      {"a group outside the part mounted", "0::/ab\n", mountinfo("/a", escaped + "/a"),
       std::nullopt},
      {"a group that climbs out", "0::/a/../x/y\n", whole, std::nullopt},
      {"cgroup v1 only", "4:cpu:/x\n", whole, std::nullopt},
      {"no cgroup2 mount", "0::/x/y\n", mountinfo("/", escaped).substr(0, 100), std::nullopt},
      {"empty texts", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CgroupCpuQuota(c.proc_cgroup, c.mountinfo), c.want) << c.name;
  }
}

// Under taskset (an affinity of one CPU) a pool is sized for that one.
TEST(UsableCpusTest, FollowsTheAffinityMask) {
  cpu_set_t before;
  CPU_ZERO(&before);
  // Pid 0 is the calling thread, so the mask saved here and changed below is this thread's alone.
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  const int usable = UsableCpus();
  EXPECT_GE(usable, 1);
  // A CPU quota can push the answer below the mask's count, so the count is just an upper bound.
  EXPECT_LE(usable, CPU_COUNT(&before));
  // The lowest CPU of the current mask is taken, as CPU 0 may be outside it.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(UsableCpus(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  // Holds only if the mask is read anew on each call; an answer kept from the first call would
  // already fail the check for 1 above.
  EXPECT_EQ(UsableCpus(), usable);
}

}  // namespace
}  // namespace talven
