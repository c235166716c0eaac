// Deployment: the policy, the change by type, the backup, the atomic write,
// the build gate and the rollback of one proposal, one deploy at a time.
// A journal naming the target and its backup is on disk from before the
// target changes until the deploy has ended either way, so a deploy cut by a
// crash is rolled back at the next start.
#include <fcntl.h>

#include "internal/evolution/engine.h"
#include "internal/fsutil/fsutil.h"
#include "internal/policy/engine.h"
#include "internal/policy/paths.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::evolution {

// DeployLocked returns this, wrapped with the target's name, when the target's hash no longer
// equals the proposal's target_sha256. No backup, journal or write has been made by then.
const Error ErrTargetChanged = Error::Sentinel("target changed since the proposal was validated");

namespace {

// Holds the engine's deploy turn; waiting for it ends with the context.
class DeployTurn {
 public:
  // Taking the turn is left to Take, because a constructor could not report that the context ended
  // first.
  DeployTurn(Mutex& mu, std::condition_variable_any& cv, bool& busy)
      : mu_(mu), cv_(cv), busy_(busy) {}
  // Waits until busy_ is false, then claims it. The turn is a flag and not a held mutex, so mu_ is
  // free during a long build and other callers can wait with a context that may end.
  Status Take(const Context& ctx) {
    MutexLock lock(mu_);
    // The lambda reads busy_ with mu_ held by the wait, which the thread safety analysis cannot
    // see from inside the lambda, hence the annotation.
    if (!ctx.Wait(mu_, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !busy_; }))
      return Fail(ctx.Err());
    busy_ = held_ = true;
    return OK();
  }
  // Gives the turn back on whichever path the deploy returns. A Take that failed left held_ false,
  // so the destructor must not clear busy_: the flag then belongs to another deploy.
  ~DeployTurn() {
    if (!held_) return;
    {
      MutexLock lock(mu_);
      busy_ = false;
    }
    // Wakes the waiters after mu_ is released. Each checks busy_ again under the lock, so one of
    // them takes the turn and the others go back to waiting.
    cv_.notify_all();
  }

 private:
  Mutex& mu_;
  std::condition_variable_any& cv_;
  // The engine's own flag, shared by its turns through this reference, while held_ tells whether
  // this turn is the one that set it.
  bool& busy_ GUARDED_BY(mu_);
  bool held_ = false;
};

// Creates a folder of its own for one deploy's backup under dir.
Result<std::string> NewDeployFolder(const std::string& dir, Time now) {
  // Mkdir both tests and claims the name, so an existing folder is never reused. If deploy-1700-0
  // is already there, the next try is deploy-1700-1; an error other than ErrExist ends the loop.
  for (int n = 0;; ++n) {
    std::string name = fmt::format("deploy-{}-{}", UnixNanos(now), n);
    std::string folder = path::Join(dir, name);
    auto st = os::Mkdir(folder, fsutil::kPrivateDirMode);
    if (st) return folder;
    if (!Is(st.error(), ErrExist)) return Fail(st.error());
  }
}

// Writes data to a new file (owner only) and flushes it and its folder.
Status WriteDurable(const std::string& file, std::string_view data) {
  // O_EXCL makes the open fail when the file exists, so an earlier backup cannot be overwritten.
  auto f = os::File::Open(file, O_WRONLY | O_CREAT | O_EXCL, fsutil::kPrivateFileMode);
  if (!f) return Fail(f.error());
  if (auto n = f->Write(data); !n) return Fail(n.error());
  if (auto st = f->Sync(); !st) return Fail(st.error());
  if (auto st = f->Close(); !st) return Fail(st.error());
  // Syncing the file does not make its name durable. The folder holding it is flushed for the
  // file's entry, and the folder above for the entry of the newly made deploy folder.
  if (auto st = os::SyncDir(path::Dir(file)); !st) return Fail(st.error());
  return os::SyncDir(path::Dir(path::Dir(file)));
}

constexpr int64_t kMaxJournalBytes = 1 << 20;

}  // namespace

std::string Engine::JournalPath() const { return path::Join(backups_dir_, kDeployJournal); }

// Stores the target both as the proposal wrote it and as it was resolved, so that recovery can
// resolve the first again and compare it with the second. An empty backup means that the target
// did not exist before the deploy.
Status Engine::WriteJournal(const ChangeProposal& p, const ResolvedTarget& t,
                            const std::string& backup) {
  json::Object j;
  j["proposal_id"] = p.id;
  j["target_file"] = p.target_file;
  j["change_type"] = p.change_type;
  j["target"] = t.path;
  j["backup"] = backup;
  j["started_at"] = FormatRFC3339Nano(now_());
  // An add returns from BackupTarget before any folder is made, so the backups folder may not
  // exist yet.
  if (auto st = os::MkdirAll(backups_dir_, fsutil::kPrivateDirMode); !st) return st;
  return fsutil::WriteFileAtomic(JournalPath(), json::Marshal(j), fsutil::kPrivateFileMode);
}

// A failed removal is logged and not returned, so the result of the deploy or recovery stands. A
// journal that is already gone counts as removed.
void Engine::RemoveJournal(const ChangeProposal& p) {
  if (auto st = os::Remove(JournalPath()); !st && !Is(st.error(), ErrNotExist)) {
    logger::Error("evolution deploy journal not removed", "proposal_id", p.id, "error", st.error());
  }
}

// Rolls back the deploy named by a journal left on disk, or returns OK when there is none. It
// takes no DeployTurn, so it must not run beside a deploy: the journal of a running deploy would
// look like an interrupted one.
Status Engine::RecoverInterruptedDeploy() {
  // O_NOFOLLOW refuses a symlink in the journal's place, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The type is then checked on the open file, not on the path.
  auto f = os::File::Open(JournalPath(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f && Is(f.error(), ErrNotExist)) return OK();
  if (!f) return Fail(f.error());
  auto info = f->Stat();
  if (!info || !info->is_regular()) return Fail(Errorf("{}: not a regular file", JournalPath()));
  auto text = f->ReadAll(kMaxJournalBytes);
  (void)f->Close();
  if (!text) return Fail(text.error());
  auto doc = json::Parse(*text);
  auto p = std::make_shared<ChangeProposal>();
  std::string target, backup;
  if (doc && doc->is_object()) {
    // A member of another type reads as absent: the journal is then not
    // one this engine wrote, and is refused below.
    auto member = [&](const char* key) { return json::GetString(*doc, key).value_or(""); };
    p->id = member("proposal_id");
    p->target_file = member("target_file");
    p->change_type = member("change_type");
    target = member("target");
    backup = member("backup");
    // The time is optional: a missing or unreadable one leaves the timestamp at its default and
    // does not refuse the journal.
    if (auto at = ParseRFC3339(member("started_at"))) p->timestamp = *at;
  }
  // Only a journal this engine could have written is acted on: a target in
  // the tree that the kernel lets it write, a backup in the backups folder.
  auto t = ResolveWithinBase(p->target_file);
  std::string problem;
  // The order of this chain matters, since t may be dereferenced only after the branch that
  // handles a failed resolve. The change type is not checked, because Rollback goes by the backup
  // path alone.
  if (!doc || !doc->is_object() || p->id.empty()) {
    problem = "unreadable journal";
  } else if (!t) {
    problem = t.error().message();
  } else if (t->path != target) {
    problem = "journal target does not match " + t->path;
  } else if (auto st = CheckKernel(*t); !st) {
    problem = st.error().message();
  } else if (!backup.empty() && !policy::UnderPrefix(policy::CanonicalPath(backup),
                                                     policy::CanonicalPath(backups_dir_))) {
    problem = "backup outside the backups dir: " + backup;
  }
  if (!problem.empty()) {
    logger::Error("evolution deploy journal refused", "path", JournalPath(), "error", problem);
    // A refused journal is removed, so this call fails but the next one finds nothing to do. The
    // target is left as it is.
    if (auto st = os::Remove(JournalPath()); !st) return Fail(st.error());
    return Fail(Errorf("evolution: deploy journal refused: {}", problem));
  }
  std::string error = "interrupted";
  // This also suits a crash that came before the target changed: writing the backup over an
  // unchanged file keeps its content, and removing an added file that was not yet written counts
  // as success.
  Status rb = Rollback(*p, *t, backup);
  if (!rb) error += "; rollback error: " + rb.error().message();
  logger::Warn("evolution deploy interrupted, rolled back at start", "proposal_id", p->id, "target",
               t->path, "backup_path", backup, "error", error);
  // The history gets a failed deploy whether or not the rollback worked. Proposal "m" is recorded
  // as "evo-m-interrupted", with any rollback error appended to the error text.
  Record({.id = "evo-" + p->id + "-interrupted",
          .timestamp = now_(),
          .phase = std::string(kPhaseDeploy),
          .proposal = p,
          .success = false,
          .error = error});
  if (!rb) return Fail(rb.error());  // the journal stays for the next start
  RemoveJournal(*p);
  return OK();
}

// Copies the target's present content into a new folder and returns the copy's path. An empty path
// is a success too: there was no file, and Rollback takes it as the order to delete the target.
Result<std::string> Engine::BackupTarget(const ChangeProposal& p, const ResolvedTarget& t) {
  auto src = os::File::Open(t.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!src && Is(src.error(), ErrNotExist)) {
    logger::Info("evolution backup skipped: target not exists (add scenario)", "proposal_id", p.id,
                 "target", t.path);
    return std::string();
  }
  if (!src) {
    logger::Error("evolution backup failed: open source", "proposal_id", p.id, "target", t.path,
                  "error", src.error());
    return Fail(src.error());
  }
  // Checked on the opened descriptor, so the file examined here is the one read below, even if the
  // path is replaced in between.
  if (auto info = src->Stat(); !info || !info->is_regular()) {
    return Fail(Errorf("backup {}: not a regular file", t.path));
  }
  std::string backups = policy::CanonicalPath(backups_dir_);
  std::string dir = path::Join(backups, p.id);
  // The proposal id becomes a path component, so it could lead out of the backups folder: an id of
  // ".." gives the parent of that folder. This is refused before any folder is created.
  if (!policy::UnderPrefix(policy::CanonicalPath(dir), backups)) {
    Error e = Errorf("target escapes backups dir {}", backups);
    logger::Warn("evolution backup denied: backup path escapes backups dir", "proposal_id", p.id,
                 "backups_dir", backups, "backup_dir", dir, "error", e);
    return Fail(e.Wrap(fmt::format("backup {} denied", p.id)));
  }
  // Read before the folders are made, so a failed read leaves no empty deploy folder behind.
  auto content = src->ReadAll();
  if (!content) return Fail(content.error());
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) {
    logger::Error("evolution backup failed: create backup dir", "proposal_id", p.id, "backup_dir",
                  dir, "error", st.error());
    return Fail(st.error());
  }
  auto folder = NewDeployFolder(dir, now_());
  if (!folder) return Fail(folder.error());
  // Only the last part of the target's path is kept: skills/m.md under id "m" is saved as
  // m/deploy-<nanos>-0/m.md in the backups folder.
  std::string file = path::Join(*folder, path::Base(p.target_file));
  if (auto st = WriteDurable(file, *content); !st) {
    logger::Error("evolution backup failed: create backup file", "proposal_id", p.id, "backup_path",
                  file, "error", st.error());
    return Fail(st.error());
  }
  logger::Info("evolution backup completed", "proposal_id", p.id, "target", t.path, "backup_path",
               file, "bytes", content->size());
  return file;
}

// Brings the target back to its state before the deploy. The backup path must be the one
// BackupTarget returned for this same deploy, because an empty one deletes the target.
Status Engine::Rollback(const ChangeProposal& p, const ResolvedTarget& t,
                        const std::string& backup_path) {
  if (backup_path.empty()) {
    // This deploy created the file: removing it restores the tree.
    logger::Info("evolution rollback: no backup (add scenario), removing deployed file",
                 "proposal_id", p.id, "target", t.path);
    auto st = os::Remove(t.path);
    if (st || Is(st.error(), ErrNotExist)) return OK();
    logger::Error("evolution rollback failed: remove deployed file", "proposal_id", p.id, "target",
                  t.path, "error", st.error());
    return Fail(st.error().Wrap(fmt::format("rollback remove {}", t.path)));
  }
  auto data = os::ReadFile(backup_path);
  if (!data) {
    logger::Error("evolution rollback failed: read backup", "proposal_id", p.id, "backup_path",
                  backup_path, "error", data.error());
    return Fail(data.error().Wrap(fmt::format("read backup {}", backup_path)));
  }
  // This undoes a delete as well as a rewrite, since the write puts the file back when it is
  // missing.
  if (auto st = fsutil::WriteFileAtomic(t.path, *data, 0644); !st) {
    logger::Error("evolution rollback failed: restore write", "proposal_id", p.id, "target", t.path,
                  "backup_path", backup_path, "bytes", data->size(), "error", st.error());
    return Fail(st.error().Wrap(fmt::format("rollback write {}", t.path)));
  }
  logger::Info("evolution rollback: target restored from backup", "proposal_id", p.id, "target",
               t.path, "backup_path", backup_path, "bytes", data->size());
  return OK();
}

// Refuses without a policy checker, then waits for the turn and hands over to DeployLocked. The
// proposal must not be null.
Status Engine::Deploy(const Context& ctx, const std::shared_ptr<ChangeProposal>& p) {
  if (checker_ == nullptr) {
    logger::Warn("evolution deploy denied: policy checker not configured (fail-closed)",
                 "proposal_id", p->id, "target_file", p->target_file);
    return Fail(Errorf("evolution: deploy {} denied: policy checker not configured (fail-closed)",
                       p->target_file));
  }
  // Lives until this function returns, so the turn covers the build gate and a rollback too, not
  // just the write.
  DeployTurn turn(deploy_mu_, deploy_cv_, deploying_);
  if (auto st = turn.Take(ctx); !st) {
    return Fail(st.error().Wrap(fmt::format("evolution: deploy {}", p->target_file)));
  }
  return DeployLocked(ctx, p);
}

// Expects the caller to hold the deploy turn. Path, kernel rule, policy and hash are checked in
// that order, and the tree is first touched in ApplyChange.
Status Engine::DeployLocked(const Context& ctx, const std::shared_ptr<ChangeProposal>& p) {
  const std::string& target = p->target_file;
  // The tree may have changed since validation: resolve and check again.
  auto t = ResolveWithinBase(target);
  if (t) {
    if (auto st = CheckKernel(*t); !st) {
      logger::Warn("evolution deploy denied: kernel file policy", "proposal_id", p->id,
                   "target_file", target, "error", st.error());
      return Fail(st.error().Wrap(fmt::format("evolution: deploy {} denied", target)));
    }
  }
  if (!t) {
    logger::Warn("evolution deploy denied: target escapes deploy base dir", "proposal_id", p->id,
                 "target_file", target, "base_dir", base_dir_, "error", t.error());
    return Fail(t.error().Wrap(fmt::format("evolution: deploy {} denied", target)));
  }
  // The policy judges the resolved path, which is the one written later, and not the text in the
  // proposal.
  policy::Action a{.kind = std::string(policy::kFileWrite),
                   .caller = {.kind = std::string(policy::kCallerEvolution)},
                   .target = t->path,
                   .risk = policy::kRiskHigh};
  policy::Decision d = checker_->Check(ctx, a);
  if (!d.allowed) {
    logger::Warn("evolution deploy denied by policy", "proposal_id", p->id, "target_file", target,
                 "resolved", t->path, "reason", d.reason, "rule", d.rule);
    return Fail(
        Errorf("evolution: deploy {} denied by policy: {} (rule: {})", target, d.reason, d.rule));
  }
  // Deploys run one at a time, so only an outside hand can change the file
  // between this look and the write.
  if (p->target_sha256) {
    // A proposal without target_sha256 skips this comparison. When there is one, a hash that
    // cannot be computed refuses the deploy just as a different hash does.
    auto now = TargetHash(*t);
    if (!now) return Fail(now.error().Wrap(fmt::format("evolution: deploy {}", target)));
    if (*now != *p->target_sha256) {
      logger::Warn("evolution deploy refused: target changed since validation", "proposal_id",
                   p->id, "target", t->path);
      return Fail(ErrTargetChanged.Wrap(fmt::format("evolution: deploy {}", target)));
    }
  }
  return ApplyChange(ctx, *p, *t);
}

// Runs backup, journal, change and build gate in that order. The status of the proposal is set
// only at the end, so a failed deploy leaves it as it was.
Status Engine::ApplyChange(const Context& ctx, ChangeProposal& p, const ResolvedTarget& t) {
  const std::string& target = p.target_file;
  const std::string& type = p.change_type;
  // Lstat does not follow a final symlink, so a dangling link counts as existing and stops an add.
  // The Stat below does follow it, so a modify through such a link fails as not found.
  bool exists = os::Lstat(t.path).has_value();
  if (type == "add" && exists) {
    logger::Error("evolution deploy aborted: add target already exists", "proposal_id", p.id,
                  "target", t.path);
    return Fail(Errorf("evolution: deploy {}: target already exists", target));
  }
  // An empty type means modify. The comparison is case-sensitive, so "Modify" ends in the unknown
  // type branch.
  if (type == "modify" || type.empty() || type == "delete") {
    if (auto st = os::Stat(t.path); !st) {
      logger::Error("evolution deploy aborted: modify target not found", "proposal_id", p.id,
                    "target", t.path, "error", st.error());
      return Fail(st.error().Wrap(fmt::format("evolution: deploy {}: target not found", target)));
    }
  } else if (type != "add") {
    logger::Error("evolution deploy aborted: unknown change type", "proposal_id", p.id,
                  "change_type", type);
    return Fail(Errorf("evolution: deploy {}: unknown change_type {}", p.id, text::Quote(type)));
  }
  // Must come before the journal, which records the backup's path. If either step fails, the
  // target has not been changed.
  auto backup = BackupTarget(p, t);
  if (!backup) {
    return Fail(backup.error().Wrap(fmt::format("evolution: backup {}", target)));
  }
  if (auto st = WriteJournal(p, t, *backup); !st) {
    logger::Error("evolution deploy failed: journal", "proposal_id", p.id, "error", st.error());
    return Fail(st.error().Wrap(fmt::format("evolution: journal {}", target)));
  }
  if (type == "delete") {
    if (auto st = os::Remove(t.path); !st) {
      logger::Error("evolution deploy failed: delete target", "proposal_id", p.id, "target", t.path,
                    "error", st.error());
      // The removal failed, so the file is still there and nothing needs rolling back. The journal
      // goes, or the next start would act on it.
      RemoveJournal(p);
      return Fail(st.error().Wrap(fmt::format("evolution: delete {}", target)));
    }
  } else if (auto st = fsutil::WriteFileAtomic(t.path, p.patch, 0644); !st) {
    logger::Error("evolution deploy failed: atomic write", "proposal_id", p.id, "target", t.path,
                  "bytes", p.patch.size(), "error", st.error());
    RemoveJournal(p);
    return Fail(st.error().Wrap(fmt::format("evolution: write {}", target)));
  }
  // A removed build input changes the build as much as a rewritten one.
  if (NeedsBuildGate(t.rel)) {
    // An OK from the gate does not prove that a build ran: it also returns OK when the build tool
    // or the base directory's module file is missing.
    if (auto gate = BuildGate(ctx, IsConsoleInput(t.rel)); !gate) {
      logger::Warn("evolution deploy: build gate failed, rolling back", "proposal_id", p.id,
                   "target", t.path, "error", gate.error());
      // Rollback takes no context, so the target is restored even when the gate failed because ctx
      // ended.
      if (auto rb = Rollback(p, t, *backup); !rb) {
        // The journal stays: the next start tries the rollback again.
        return Fail(Wrapf(rb.error(), "evolution: build gate failed: {}; rollback error: {}",
                          gate.error().message(), rb.error().message()));
      }
      RemoveJournal(p);
      return Fail(gate.error().Wrap("evolution: build gate failed (change rolled back)"));
    }
  }
  // The change is final from here: with the journal gone, a later crash no longer rolls it back.
  RemoveJournal(p);
  if (type == "delete") {
    SetStatus(p, kStatusDeployed);
    logger::Info("evolution proposal deployed (delete)", "proposal_id", p.id, "target_file",
                 target);
    return OK();
  }
  SetStatus(p, kStatusDeployed);
  logger::Info("evolution proposal deployed", "proposal_id", p.id, "target_file", target,
               "change_type", type, "bytes", p.patch.size());
  return OK();
}

}  // namespace talven::evolution
