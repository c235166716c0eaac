/*
 * Puts a child process and its descendants into a domain that can be limited and killed as one.
 * Attach settles the limits and, where allowed, makes a cgroup; Prepare copies both into the start
 * options, so the child applies them to itself; Assign then only verifies that the started process
 * is really inside. A domain without a cgroup has no group to kill until its first Assign, which
 * is also when the guard hears of it. Close kills first and lets the guard forget the domain last.
 */
#include "internal/sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/sandbox/cgroup.h"
#include "internal/sandbox/guard.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"

namespace talven::sandbox {

const Error ErrProcessGone = Error::Sentinel("sandbox: 进程已退出，收容无对象");

namespace {

using internal::CgroupPlatform;

constexpr const char* kLabelMemory = "内存上限";
constexpr const char* kLabelProcs = "进程数上限";
constexpr const char* kLabelCPU = "CPU 时间上限";

const Error ErrClosed = Error::New("sandbox: Assign: 收容域已关闭");

std::string MechanismName(CgroupPlatform::Kind k) {
  switch (k) {
    case CgroupPlatform::Kind::kV2:
      return "cgroup-v2";
    case CgroupPlatform::Kind::kV1:
      return "cgroup-v1";
    default:
      return "process-group";
  }
}

// A limit the child sets on itself: the request, or the daemon's own hard
// limit when that is lower (a tighter bound holds the request too).
process::ResourceLimit ChildLimit(int resource, uint64_t want) {
  // Soft and hard limit get one value. An unprivileged process cannot raise its hard limit, so a
  // request above the daemon's own would be refused: 512 MiB wanted under a hard limit of 256 MiB
  // becomes 256 MiB for both.
  struct rlimit cur;
  if (getrlimit(resource, &cur) == 0 && cur.rlim_max != RLIM_INFINITY && cur.rlim_max < want) {
    want = cur.rlim_max;
  }
  return {resource, want, want};
}

std::string Amount(int64_t v, const char* unit) {
  return v > 0 ? fmt::format("{}{}", v, unit) : "n/a";
}

bool ContainsPid(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Each cgroup domain takes a fresh number, so a folder still waiting in g_leftovers never clashes
// with a new one of this process.
std::atomic<uint64_t> g_next_domain{1};

// Group folders the kernel did not let go of at Close (a member not yet
// reaped); tried again whenever a domain is made or closed.
Mutex g_leftover_mu;
std::vector<std::string> g_leftovers GUARDED_BY(g_leftover_mu);

// An empty `also` only retries what is already listed.
void RetryLeftovers(const std::string& also) {
  MutexLock g(g_leftover_mu);
  if (!also.empty()) g_leftovers.push_back(also);
  std::vector<std::string> left;
  for (const std::string& dir : g_leftovers) {
    // Only EBUSY keeps a folder listed; success or another error, such as a folder that no longer
    // exists, drops it.
    if (rmdir(dir.c_str()) != 0 && errno == EBUSY) left.push_back(dir);
  }
  g_leftovers.swap(left);
}

}  // namespace

Caps Current() {
  const CgroupPlatform& cg = internal::Probe();
  Caps c;
  c.platform = "linux";
  c.mechanism = MechanismName(cg.kind);
  c.tree_kill = true;
  c.memory_limit = true;
  // A cgroup alone is not enough: a v2 group may lack the pids controller and so have no
  // "pids.max".
  c.process_limit = cg.kind != CgroupPlatform::Kind::kNone && cg.pids;
  c.cpu_time_limit = true;
  return c;
}

std::vector<std::string> Unenforced(const Limits& lim, const Applied& applied) {
  std::vector<std::string> out;
  if (lim.memory_mb > 0 && applied.memory_mb == 0) out.emplace_back(kLabelMemory);
  if (lim.max_processes > 0 && applied.max_processes == 0) out.emplace_back(kLabelProcs);
  if (lim.cpu_seconds > 0 && applied.cpu_seconds == 0) out.emplace_back(kLabelCPU);
  return out;
}

void StartGuard() { internal::GuardStart(); }

Result<std::unique_ptr<Handle>> Attach(const Limits& lim, const AttachOptions& opts) {
  const CgroupPlatform& cg = internal::Probe();
  std::unique_ptr<Handle> h(new Handle());
  // The low bit keeps the tag from being 0, so a process with tag 0 can never pass the comparison
  // in Assign.
  h->tag_ = rand::Uint64() | 1;
  h->applied_.tree_kill = true;
  if (lim.memory_mb > 0) {
    // MiB to bytes: 512 << 20 is 536870912.
    h->rlimits_.push_back(ChildLimit(RLIMIT_DATA, static_cast<uint64_t>(lim.memory_mb) << 20));
    h->applied_.memory_mb = lim.memory_mb;
  }
  if (lim.cpu_seconds > 0) {
    h->rlimits_.push_back(ChildLimit(RLIMIT_CPU, static_cast<uint64_t>(lim.cpu_seconds)));
    h->applied_.cpu_seconds = lim.cpu_seconds;
  }

  // No group exists yet, so the guard is only started here; Assign registers the group.
  // max_processes stays 0, which makes Unenforced report a requested process limit.
  if (!opts.allow_cgroup || cg.kind == CgroupPlatform::Kind::kNone) {
    h->applied_.mechanism = MechanismName(CgroupPlatform::Kind::kNone);
    internal::GuardStart();
    return h;
  }
  RetryLeftovers("");
  h->applied_.mechanism = MechanismName(cg.kind);
  h->cgroup_id_ = g_next_domain.fetch_add(1);
  h->cgroup_dir_ = path::Join(cg.base, internal::DomainName(getpid(), h->cgroup_id_));
  h->kill_file_ = cg.kill_file;
  if (mkdir(h->cgroup_dir_.c_str(), 0755) != 0) {
    Error e = ErrnoError("mkdir", h->cgroup_dir_, errno);
    return Fail(e.Wrap("sandbox: create cgroup"));
  }
  // From here the folder is ours: a failure below removes it (Close).
  internal::GuardAdd(internal::GuardKind::kCgroup, static_cast<int64_t>(h->cgroup_id_));
  if (lim.max_processes > 0 && cg.pids) {
    // Written while the group is still empty, so the first program is bound from its start.
    auto st =
        internal::WriteControl(h->cgroup_dir_ + "/pids.max", std::to_string(lim.max_processes));
    if (!st) {
      h->Close();
      return Fail(st.error().Wrap("sandbox: set limits"));
    }
    h->applied_.max_processes = lim.max_processes;
  }
  // Kept open for the life of the domain: Prepare hands this descriptor to the child, and a valid
  // procs_ is how Prepare and Assign recognise a cgroup domain.
  auto procs = os::File::Open(h->cgroup_dir_ + "/cgroup.procs", O_WRONLY);
  if (!procs) {
    h->Close();
    return Fail(procs.error().Wrap("sandbox: create cgroup"));
  }
  h->procs_ = std::move(*procs);
  return h;
}

Result<std::unique_ptr<Handle>> Open(const Limits& lim, bool require_all,
                                     const AttachOptions& opts) {
  auto h = Attach(lim, opts);
  if (!h || !require_all) return h;
  std::vector<std::string> missing = Unenforced(lim, (*h)->Applied());
  if (missing.empty()) return h;
  (*h)->Close();
  return Fail(Errorf("strict 档要求逐项生效，本平台未生效：{}", text::Join(missing, "、")));
}

Handle::~Handle() { Close(); }

Status Handle::Prepare(process::Options* opts) {
  MutexLock g(mu_);
  if (closed_) return Fail("sandbox: Prepare: 收容域已关闭");
  process::ChildSetup& s = opts->setup;
  s.set_process_group = true;
  s.process_group = 0;
  s.kill_with_parent = true;
  s.tag = tag_;
  if (procs_.valid()) {
    s.cgroup_procs_fd = procs_.fd();
  } else if (pgid_ > 0) {
    // A later process joins the group of the first while that has a live member. Once it is gone
    // its number can be reused by the kernel, so the guard must drop it too.
    if (internal::ProcessGroupAlive(pgid_)) {
      s.process_group = pgid_;
    } else {
      // The group is gone; the next process leads a new one.
      internal::GuardRemove(internal::GuardKind::kProcessGroup, pgid_);
      pgid_ = 0;
    }
  }
  // Appended, so limits the caller already put in the options stay.
  s.limits.insert(s.limits.end(), rlimits_.begin(), rlimits_.end());
  return OK();
}

Status Handle::Assign(process::Process* p) {
  if (p == nullptr) return Fail("sandbox: Assign: nil process");
  MutexLock g(mu_);
  if (closed_) return Fail(ErrClosed);
  if (p->Exited()) return Fail(ErrProcessGone);
  pid_t pid = p->pid();
  bool member;
  if (procs_.valid()) {
    member = ContainsPid(internal::CgroupMembers(cgroup_dir_), pid);
  } else {
    pid_t group = getpgid(pid);
    // The first process must lead its own group (pid 4200, group 4200); a later one, say 4300,
    // must be in group 4200. getpgid gives -1 on failure, which `group > 0` rejects.
    member = group > 0 && (pgid_ > 0 ? group == pgid_ : group == pid);
  }
  if (p->tag() != tag_ || !member) {
    // A process that ended after the check above is also no longer found as a member; asking again
    // reports it as gone, not as a stranger.
    if (p->Exited()) return Fail(ErrProcessGone);
    return Fail(Errorf("sandbox: Assign({}): 进程不是在本收容域内启动的", pid));
  }
  if (!procs_.valid() && pgid_ == 0) {
    pgid_ = pid;
    internal::GuardAdd(internal::GuardKind::kProcessGroup, pgid_);
  }
  return OK();
}

Result<std::unique_ptr<process::Process>> Handle::Spawn(process::Options opts) {
  auto st = Prepare(&opts);
  if (!st) return Fail(st.error());
  auto p = process::Process::Start(opts);
  if (!p) return Fail(p.error());
  auto a = Assign(p->get());
  // A program that already ended is still returned, so the caller can collect its output and
  // status. One that is refused is killed, or it would run on outside the domain.
  if (!a && !Is(a.error(), ErrProcessGone)) {
    (*p)->KillTree();
    return Fail(a.error());
  }
  return p;
}

// With pgid_ still 0 nothing is signalled.
void Handle::KillLocked() {
  if (!cgroup_dir_.empty()) {
    internal::KillCgroup(cgroup_dir_, kill_file_);
  } else if (pgid_ > 0) {
    internal::KillProcessGroup(pgid_);
  }
}

void Handle::KillTree() {
  MutexLock g(mu_);
  if (closed_) return;
  KillLocked();
}

void Handle::Close() {
  {
    MutexLock g(mu_);
    if (closed_) return;
    // Set under the lock, with the slow kill done after it is released. A second Close returns at
    // once, possibly before the first has finished.
    closed_ = true;
  }
  // Closed: nothing else touches the fields below any more.
  KillLocked();
  (void)procs_.Close();
  if (!cgroup_dir_.empty()) {
    RetryLeftovers(internal::RemoveCgroup(cgroup_dir_) ? "" : cgroup_dir_);
    // Last on purpose: should the daemon die during the steps above, the guard still knows the
    // domain.
    internal::GuardRemove(internal::GuardKind::kCgroup, static_cast<int64_t>(cgroup_id_));
  } else if (pgid_ > 0) {
    internal::GuardRemove(internal::GuardKind::kProcessGroup, pgid_);
  }
}

sandbox::Applied Handle::Applied() const {
  MutexLock g(mu_);
  return applied_;
}

std::string Handle::Describe() const {
  // Applied takes mu_ itself, so it is not held here.
  sandbox::Applied a = Applied();
  return fmt::format("{}: mem={} procs={} cpu={}", a.mechanism, Amount(a.memory_mb, "MB"),
                     Amount(a.max_processes, ""), Amount(a.cpu_seconds, "s"));
}

}  // namespace talven::sandbox
