#include "pkg/base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven {
namespace {

// /proc/self/mountinfo holds a line per mount, a few thousand on a busy
// host; a text past this is not read.
constexpr int64_t kMaxMountinfoBytes = 4 << 20;
constexpr int64_t kMaxSmallFileBytes = 64 << 10;
// Groups deeper than this under the hierarchy's root are not walked.
constexpr size_t kMaxGroupDepth = 64;

}  // namespace

namespace internal {
namespace {

std::optional<int64_t> PositiveNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The fields of a line of mountinfo write a blank, a tab, a line break and a
// backslash as "\040", "\011", "\012" and "\134".
std::string Unescape(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] <= '3' && octal(s[i + 1]) &&
        octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Mount {
  std::string root;   // the folder of the hierarchy that is mounted
  std::string point;  // where
};

// The cgroup2 mount of mountinfo's text: "<id> <parent> <dev> <root>
// <point> <options> [optional fields] - <type> <source> <options>".
std::optional<Mount> UnifiedMount(std::string_view mountinfo) {
  for (const std::string& line : text::Split(mountinfo, "\n")) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> after = text::Fields(std::string_view(line).substr(dash + 3));
    if (after.empty() || after[0] != "cgroup2") continue;
    std::vector<std::string> before = text::Fields(std::string_view(line).substr(0, dash));
    if (before.size() < 5) continue;
    return Mount{Unescape(before[3]), Unescape(before[4])};
  }
  return std::nullopt;
}

// The group that the "0::" line of /proc/self/cgroup names.
std::optional<std::string> UnifiedGroup(std::string_view proc_cgroup) {
  for (const std::string& line : text::Split(proc_cgroup, "\n")) {
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return std::nullopt;
}

// The folders of group and of the groups above it, from the hierarchy's
// root shown at the mount point down; nothing when the mount does not show
// the group.
std::optional<std::vector<std::string>> GroupFolders(const Mount& m, std::string_view group) {
  std::string_view root = m.root == "/" ? "" : std::string_view(m.root);
  if (!group.starts_with(root) || (group.size() > root.size() && group[root.size()] != '/')) {
    return std::nullopt;
  }
  std::vector<std::string> folders{m.point};
  for (const std::string& part : text::Split(group.substr(root.size()), "/")) {
    if (part.empty()) continue;
    if (part == "." || part == ".." || folders.size() > kMaxGroupDepth) return std::nullopt;
    folders.push_back(path::Join(folders.back(), part));
  }
  return folders;
}

}  // namespace

std::optional<int> CpuMaxLimit(std::string_view text) {
  std::vector<std::string> f = text::Fields(text);
  if (f.size() != 2) return std::nullopt;
  std::optional<int64_t> quota = PositiveNumber(f[0]);
  std::optional<int64_t> period = PositiveNumber(f[1]);
  if (!quota || !period) return std::nullopt;
  int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<int64_t>(cpus, INT_MAX));
}

std::optional<int> CgroupCpuQuota(std::string_view proc_cgroup, std::string_view mountinfo) {
  std::optional<Mount> mount = UnifiedMount(mountinfo);
  std::optional<std::string> group = UnifiedGroup(proc_cgroup);
  if (!mount || !group) return std::nullopt;
  std::optional<std::vector<std::string>> folders = GroupFolders(*mount, *group);
  if (!folders) return std::nullopt;
  std::optional<int> fewest;
  for (const std::string& folder : *folders) {
    auto text = os::ReadFileLimit(path::Join(folder, "cpu.max"), kMaxSmallFileBytes);
    std::optional<int> limit = text ? CpuMaxLimit(*text) : std::nullopt;
    if (limit && (!fewest || *limit < *fewest)) fewest = limit;
  }
  return fewest;
}

}  // namespace internal

namespace {

std::optional<int> ReadCgroupCpuQuota() {
  auto cgroup = os::ReadFileLimit("/proc/self/cgroup", kMaxSmallFileBytes);
  auto mounts = os::ReadFileLimit("/proc/self/mountinfo", kMaxMountinfoBytes);
  if (!cgroup || !mounts) return std::nullopt;
  return internal::CgroupCpuQuota(*cgroup, *mounts);
}

}  // namespace

int UsableCpus() {
  // The quota is read once: pools are sized at their start, and a search
  // that sizes its helpers each time should not read a few files each time.
  static const std::optional<int> kQuota = ReadCgroupCpuQuota();
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (kQuota) cpus = std::min(cpus, *kQuota);
  return std::max(1, cpus);
}

}  // namespace talven
