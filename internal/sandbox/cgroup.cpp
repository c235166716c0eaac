/*
 * Finds a control group folder beneath which this process can create groups, and ends and removes
 * groups of processes. The probe runs once: it matches the mounts against the process's own group,
 * tries each candidate by creating a group in it, and clears groups left by daemons that are gone.
 * Groups must be killed before they are removed, since the kernel refuses to remove one with live
 * members. Both kill loops judge liveness from /proc, where a zombie counts as dead, and give up
 * after a fixed time.
 */
#include "internal/sandbox/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::sandbox::internal {

namespace {

// Upper limit for each kill loop, so a process that does not exit on SIGKILL, such as one stuck in
// the kernel, cannot hold the caller forever.
constexpr auto kKillBound = std::chrono::seconds(5);

struct Mount {
  std::string root, point, fstype, super;
};

// Mount info escapes blanks and a few others as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        // Builds the byte from octal digits: "\040" gives 4 * 8 + 0 = 32, a blank. A sequence with
        // a non-octal digit is copied unchanged.
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<Mount> ReadMounts() {
  std::vector<Mount> out;
  auto data = os::ReadFile("/proc/self/mountinfo");
  if (!data) return out;
  for (const std::string& line : text::Split(*data, "\n")) {
    std::vector<std::string> f = text::Split(line, " ");
    size_t sep = 0;
    while (sep < f.size() && f[sep] != "-") ++sep;
    // The number of optional fields before the "-" varies, so positions after it are counted from
    // the separator: type at +1, super options at +3. Lines too short for these fields are
    // skipped.
    if (sep < 6 || sep + 3 >= f.size()) continue;
    Mount m{Unescape(f[3]), Unescape(f[4]), f[sep + 1], f[sep + 3]};
    out.push_back(std::move(m));
  }
  return out;
}

bool HasWord(std::string_view list, std::string_view word, std::string_view seps) {
  size_t i = 0;
  // Compares whole words, so "pids" is not found inside a longer name. The bound includes the end,
  // where the last word may be empty.
  while (i <= list.size()) {
    size_t j = list.find_first_of(seps, i);
    if (j == std::string_view::npos) j = list.size();
    if (list.substr(i, j - i) == word) return true;
    i = j + 1;
  }
  return false;
}

// The folder of this process's group in a hierarchy mounted at `m`.
std::string GroupDir(const Mount& m, std::string path) {
  // A mount may show only part of the hierarchy. With root "/a", mount point "/sys/fs/cgroup" and
  // path "/a/b", the folder is "/sys/fs/cgroup/b".
  if (m.root != "/" && path.starts_with(m.root)) path = path.substr(m.root.size());
  return path::Clean(m.point + "/" + path);
}

// A group folder qualifies when we may make groups beneath it and move
// processes into them.
bool Usable(const std::string& dir, bool* kill_file) {
  // The name fits the pattern RemoveStale looks for, so a probe left by a crash is cleared by a
  // later daemon. An existing folder is accepted as a leftover under the same pid.
  std::string probe = path::Join(dir, fmt::format("talven-probe-{}", getpid()));
  if (mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (kill_file != nullptr) *kill_file = access((probe + "/cgroup.kill").c_str(), W_OK) == 0;
  bool procs_ok = access((probe + "/cgroup.procs").c_str(), W_OK) == 0 &&
                  access((dir + "/cgroup.procs").c_str(), W_OK) == 0;
  rmdir(probe.c_str());
  return procs_ok;
}

bool V2Pids(const std::string& dir) {
  auto sub = os::ReadFile(dir + "/cgroup.subtree_control");
  // Already enabled for child groups, so nothing has to be written. Otherwise the controller must
  // be available here and the write that enables it must succeed.
  if (sub && HasWord(text::TrimSpace(*sub), "pids", " \n")) return true;
  auto ctl = os::ReadFile(dir + "/cgroup.controllers");
  if (!ctl || !HasWord(text::TrimSpace(*ctl), "pids", " \n")) return false;
  return WriteControl(dir + "/cgroup.subtree_control", "+pids").has_value();
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "", "12a" and names such as "self" give nothing.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Groups named "talven-<pid>-..." whose daemon is gone are emptied and removed.
void RemoveStale(const std::string& base) {
  auto entries = os::ReadDir(base);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_dir || !e.name.starts_with("talven-")) continue;
    std::vector<std::string> parts = text::Split(e.name, "-");
    if (parts.size() != 3) continue;
    // The pid's place depends on the form: "talven-12-3" has it second, "talven-probe-12" third.
    auto owner = ParseInt(parts[parts[1] == "probe" ? 2 : 1]);
    if (!owner || *owner == getpid() || ProcessAlive(static_cast<pid_t>(*owner))) continue;
    std::string dir = path::Join(base, e.name);
    KillCgroup(dir, access((dir + "/cgroup.kill").c_str(), W_OK) == 0);
    RemoveCgroup(dir);
  }
}

CgroupPlatform DoProbe() {
  std::vector<Mount> mounts = ReadMounts();
  std::string v2_path;
  std::map<std::string, std::string> v1_paths;  // controller -> path
  auto own = os::ReadFile("/proc/self/cgroup");
  if (own) {
    for (const std::string& line : text::Split(*own, "\n")) {
      std::vector<std::string> f = text::SplitN(line, ":", 3);
      if (f.size() != 3) continue;
      // The v2 line has the form "0::/path"; v1 lines name their controllers, separated by commas.
      // Splitting into at most three parts keeps colons inside the path.
      if (f[0] == "0" && f[1].empty()) {
        v2_path = f[2];
      } else {
        for (const std::string& c : text::Split(f[1], ",")) v1_paths[c] = f[2];
      }
    }
  }
  CgroupPlatform v2, v1;
  for (const Mount& m : mounts) {
    if (m.fstype == "cgroup2" && !v2_path.empty() && v2.kind == CgroupPlatform::Kind::kNone) {
      std::string dir = GroupDir(m, v2_path);
      bool kill_file = false;
      if (Usable(dir, &kill_file)) v2 = {CgroupPlatform::Kind::kV2, dir, V2Pids(dir), kill_file};
    } else if (m.fstype == "cgroup" && HasWord(m.super, "pids", ",") && v1_paths.count("pids") &&
               v1.kind == CgroupPlatform::Kind::kNone) {
      std::string dir = GroupDir(m, v1_paths["pids"]);
      if (Usable(dir, nullptr)) v1 = {CgroupPlatform::Kind::kV1, dir, true, false};
    }
  }
  CgroupPlatform chosen;
  // Prefers v2 with the pids controller, then v1, which was accepted only with pids, and last v2
  // without it. If nothing was usable, the kind stays kNone.
  if (v2.kind != CgroupPlatform::Kind::kNone && v2.pids) {
    chosen = v2;
  } else if (v1.kind != CgroupPlatform::Kind::kNone) {
    chosen = v1;
  } else {
    chosen = v2;
  }
  if (chosen.kind != CgroupPlatform::Kind::kNone) RemoveStale(chosen.base);
  return chosen;
}

// Doubles the wait up to 50 ms: 1, 2, 4, 8, 16, 32, 50, 50.
void Backoff(std::chrono::milliseconds* delay) {
  std::this_thread::sleep_for(*delay);
  *delay = std::min(*delay * 2, std::chrono::milliseconds(50));
}

// State letter and process group from /proc/<pid>/stat.
bool ReadStat(pid_t pid, char* state, pid_t* pgrp) {
  auto data = os::ReadFileLimit(fmt::format("/proc/{}/stat", pid), 4096);
  if (!data) return false;
  // The command name stands in parentheses and may itself contain blanks or ")", so fields are
  // counted from the last ")". After it come state, parent and process group, hence f[2].
  size_t close = data->rfind(')');
  if (close == std::string::npos || close + 2 >= data->size()) return false;
  std::vector<std::string> f = text::Fields(std::string_view(*data).substr(close + 2));
  if (f.size() < 3) return false;
  *state = f[0].empty() ? '?' : f[0][0];
  auto g = ParseInt(f[2]);
  *pgrp = g ? static_cast<pid_t>(*g) : -1;
  return true;
}

// A zombie has already exited and only waits for its parent. Counting it as alive would keep the
// kill loops running to their time limit.
bool Dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

const CgroupPlatform& Probe() {
  // The first call does the work, including creating folders and clearing stale groups; later
  // calls return the same answer even if the mounts have changed.
  static const CgroupPlatform kPlatform = DoProbe();
  return kPlatform;
}

std::string DomainName(pid_t daemon_pid, uint64_t id) {
  // RemoveStale relies on this shape: exactly three parts split at "-", with the pid second.
  return fmt::format("talven-{}-{}", daemon_pid, id);
}

Status WriteControl(const std::string& file, std::string_view value) {
  auto f = os::File::Open(file, O_WRONLY);
  if (!f) return Fail(f.error());
  auto w = f->Write(value);
  if (!w) return Fail(w.error());
  return OK();
}

bool ProcessAlive(pid_t pid) {
  char state;
  pid_t pgrp;
  return ReadStat(pid, &state, &pgrp) && !Dead(state);
}

std::vector<pid_t> CgroupMembers(const std::string& dir) {
  std::vector<pid_t> out;
  auto data = os::ReadFile(dir + "/cgroup.procs");
  // A missing or unreadable group looks the same as an empty one, so KillCgroup returns at once
  // for it.
  if (!data) return out;
  for (const std::string& line : text::Fields(*data)) {
    auto v = ParseInt(line);
    if (v && ProcessAlive(static_cast<pid_t>(*v))) out.push_back(static_cast<pid_t>(*v));
  }
  return out;
}

void KillCgroup(const std::string& dir, bool kill_file) {
  if (kill_file) (void)WriteControl(dir + "/cgroup.kill", "1");
  auto until = SteadyClock::now() + kKillBound;
  std::chrono::milliseconds delay(1);
  for (;;) {
    // Listed again each round, because a member may fork between the listing and its signal. The
    // time check follows the signals, so at least one full round is sent; running out of time is
    // not reported.
    std::vector<pid_t> members = CgroupMembers(dir);
    if (members.empty()) return;
    for (pid_t pid : members) kill(pid, SIGKILL);
    if (SteadyClock::now() > until) return;
    Backoff(&delay);
  }
}

bool RemoveCgroup(const std::string& dir) {
  std::chrono::milliseconds delay(1);
  for (int i = 0; i < 8; ++i) {
    // A folder that is already gone counts as removed. Only EBUSY is retried, eight times with
    // about 163 ms of waiting in total, which gives killed members time to leave.
    if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) return false;
    Backoff(&delay);
  }
  return false;
}

bool ProcessGroupAlive(pid_t pgid) {
  if (pgid <= 0) return false;
  // Signal 0 only asks whether the group exists. Other errors, such as a missing permission, still
  // mean that it does. Zombies keep a group in existence too, so /proc is searched for a member
  // that really runs.
  if (kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* d = opendir("/proc");
  // Without /proc the question stays open, and the group is reported alive.
  if (d == nullptr) return true;
  bool alive = false;
  while (dirent* e = readdir(d)) {
    auto pid = ParseInt(e->d_name);
    if (!pid) continue;
    char state;
    pid_t pgrp;
    if (ReadStat(static_cast<pid_t>(*pid), &state, &pgrp) && pgrp == pgid && !Dead(state)) {
      alive = true;
      break;
    }
  }
  closedir(d);
  return alive;
}

void KillProcessGroup(pid_t pgid) {
  // kill with 0 would signal the caller's own process group, so such values must not get through.
  if (pgid <= 0) return;
  auto until = SteadyClock::now() + kKillBound;
  std::chrono::milliseconds delay(1);
  for (;;) {
    if (kill(-pgid, SIGKILL) != 0 && errno == ESRCH) return;
    // The signal may succeed while only zombies are left, so the loop ends on the /proc check, on
    // ESRCH above or at the time limit.
    if (!ProcessGroupAlive(pgid) || SteadyClock::now() > until) return;
    Backoff(&delay);
  }
}

}  // namespace talven::sandbox::internal
