#include "internal/workspace/content_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <sodium.h>

#include "internal/fsutil/fsutil.h"
#include "internal/workspace/file_rows.h"
#include "internal/workspace/folder_watch.h"
#include "internal/workspace/listing.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/hex.h"
#include "pkg/base/thread.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::workspace {

namespace {

// A stored hash counts only when it was taken this long after the file's last
// change: coarse file-system clocks leave the times of a second write within
// the same tick unchanged.
constexpr int64_t kSettleNanos = 1'000'000'000;

// Files per hold of the lock while a walk brings a folder in line, and
// folders per hold while its sweep goes through the table: a check waits for one such step at most
// (about a millisecond).
constexpr size_t kSliceFiles = 256;
constexpr size_t kSweepDirs = 256;
// Queued changes per hold: each looks at its path again, and a folder that
// came in has its rows below dropped first.
constexpr size_t kSliceChanges = 64;
// What a check takes on itself of the changes behind the store's back: the
// queued folder events up to these bytes (some 150 files' changes), then
// the changes and new folders when they come to at most this many files;
// the rest is the walker's.
constexpr size_t kDrainBytes = 16 << 10;
constexpr size_t kCheckWork = 128;
// How long a walker started by a check waits before its first step.
constexpr std::chrono::milliseconds kHeadStart{50};
// The rows of unsure hash a check takes of one size at a time, and the
// largest folder a check reads itself when it walks.
constexpr size_t kCheckRows = 1024;
constexpr size_t kCheckFolderEntries = 4096;
// What the walker hashes between two holds of the lock: up to a slice of
// files, and of bytes.
constexpr int64_t kHashSliceBytes = 16 << 20;

int64_t NowNanos() { return UnixNanos(Now()); }

// A file read whole for its hash.
struct Read {
  bool ok = false;      // opened and read to its end
  bool stable = false;  // stat told the same before and after the read
  FileStat st;          // after the read
  std::string sum;
  // Taken before the read, so that a change during it never looks settled.
  int64_t started = 0;
};

Read HashAt(const std::string& abs) {
  Read r;
  r.started = NowNanos();
  auto f = fsutil::OpenRegular(abs, O_NOFOLLOW);
  if (!f) return r;
  struct stat before;
  struct stat after;
  if (::fstat(f->fd(), &before) != 0 || !HashFile(*f, &r.sum) || ::fstat(f->fd(), &after) != 0) {
    return r;
  }
  r.ok = true;
  r.st = FileStat::Of(after);
  r.stable = FileStat::Of(before).Same(r.st);
  return r;
}

}  // namespace

bool HashFile(os::File& f, std::string* sum) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  int64_t left = kMaxUploadSize;
  char buf[65536];
  while (left > 0) {
    auto n = f.Read(std::min<size_t>(sizeof buf, static_cast<size_t>(left)));
    if (!n) return false;
    if (n->empty()) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(n->data()), n->size());
    left -= static_cast<int64_t>(n->size());
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  *sum = hex::Encode(std::string(reinterpret_cast<char*>(out), sizeof out));
  return true;
}

ContentIndex::ContentIndex(std::string root, std::string db_path, size_t max_watches)
    : root_(std::move(root)),
      db_path_(std::move(db_path)),
      rows_(std::make_unique<FileRows>(db_path_)),
      watch_(std::make_unique<FolderWatch>(max_watches)) {}

ContentIndex::~ContentIndex() {
  std::thread walker;
  {
    MutexLock lock(mu_);
    closing_ = true;
    turn_.Close(mu_);
    closed_.NotifyAll();
    walker = std::move(walker_);
  }
  // It stops at its next step and stands down.
  if (walker.joinable()) walker.join();
}

std::string ContentIndex::Abs(const std::string& rel) const {
  return rel.empty() ? root_ : path::Join(root_, rel);
}

// ---- the checks ------------------------------------------------------------

Result<std::optional<std::string>> ContentIndex::Find(const std::string& sum, int64_t size) {
  WaitersFirst::Lock lock(mu_, turn_);
  auto got = Check(sum, size);
  if (got) return got;
  // Events taken from the queue may not have been applied: walk next time.
  walk_.synced = false;
  if (FileRows::Busy(got.error())) return got;
  // A statement failed: the file is not to be trusted any more. Start over
  // from the tree, once.
  logger::Warn("[WORKSPACE] 内容索引出错，重建", "path", db_path_, "error", got.error().message());
  if (auto r = Reset(); !r) return Fail(r.error());
  return Check(sum, size);
}

Result<std::optional<std::string>> ContentIndex::Check(const std::string& sum, int64_t size) {
  if (!rows_->is_open()) {
    // During the walk of a start, the walk checks the file.
    if (auto o = rows_->Open(!walk_.walking); !o) return Fail(o.error());
  }
  // For looking at the tree and the files; the rows' file, once open, is
  // quick.
  DuplicateCheck check(sum, size, Clock());
  bool overflow = false;
  if (walk_.synced || walk_.walking) ReadQueue(&overflow);
  if (!walk_.walking && (!walk_.synced || !watch_->is_watching())) {
    // Not walked yet (and no walk of a start promised), or past what can be
    // watched: the walk here, as far as the check's time goes, so the answer
    // is exact when the tree is small; the walker walks the rest.
    if (auto r = Reconcile(check.Deadline()); !r) return Fail(r.error());
  } else {
    // What it walked may have changed unseen: the walker walks again, and
    // the answer comes from the rows as they stand. A few changes are made
    // here, so a small change is known at once; more are left whole to the
    // walker (a part of them would not make the answer exact either).
    if (overflow) BeginWalk();
    if (!walk_.queue_left && walk_.changes.size() <= kCheckWork) {
      if (auto c = CatchUp(kCheckWork); !c) return Fail(c.error());
    }
  }
  auto found = Lookup(check);
  if (!found) return found;
  quiet_until_ = SteadyClock::now() + kHeadStart;
  if (auto h = HandOff(); !h) return Fail(h.error());
  return found;
}

// The first candidate in walk order that holds the upload's content, each
// looked at as far as the check lets it (duplicate_check.h); the size of one
// passed over or left unread is owed to the walker.
Result<std::optional<std::string>> ContentIndex::Lookup(DuplicateCheck& check) {
  auto candidates = Candidates(check);
  if (!candidates) return Fail(candidates.error());
  auto tx = rows_->Begin();
  if (!tx) return Fail(tx.error());
  std::optional<std::string> found;
  for (const Candidate& c : *candidates) {
    const DuplicateCheck::Look look = check.Plan(c.hash, Clock());
    if (look == DuplicateCheck::Look::kPass) {
      walk_.owed.insert(check.Size());
      continue;
    }
    bool read = false;
    auto seen = LookAt(c, check.Sum(), check.Size(), look == DuplicateCheck::Look::kRead, &read);
    if (!seen) return Fail(seen.error());
    if (read) check.Read();
    if (*seen == Seen::kUnread) walk_.owed.insert(check.Size());
    if (*seen == Seen::kSame) {
      found = c.rel;
      break;
    }
  }
  // What was hashed is kept, whatever the answer.
  if (auto cm = tx->Commit(); !cm) return Fail(cm.error());
  return found;
}

// The rows of the size that claim the upload's hash and, unless the size is
// owed to the walker already, those whose hash is unsure, taken a page at a
// time while the check's time lasts (when it runs out first, the size is
// owed).
Result<std::vector<Candidate>> ContentIndex::Candidates(const DuplicateCheck& check) {
  const int64_t size = check.Size();
  auto out = rows_->Claimed(check.Sum(), size);
  if (!out) return out;
  std::optional<std::string> after;
  while (!walk_.owed.contains(size)) {
    if (!check.Within(Clock())) {
      walk_.owed.insert(size);
      break;
    }
    auto page = rows_->Unsure(size, after, kCheckRows);
    if (!page) return page;
    for (Candidate& c : *page) {
      if (c.hash != check.Sum()) out->push_back(c);  // the others are claimed
    }
    if (page->size() < kCheckRows) break;
    after = page->back().rel;
  }
  std::sort(out->begin(), out->end(),
            [](const Candidate& a, const Candidate& b) { return WalkLess(a.rel, b.rel); });
  return out;
}

Result<ContentIndex::Seen> ContentIndex::LookAt(const Candidate& c, const std::string& sum,
                                                int64_t size, bool may_read, bool* read) {
  const std::string abs = Abs(c.rel);
  auto now = FileStat::Lstat(abs);
  if (!now || !S_ISREG(now->mode) || now->size != size) {
    if (auto r = Refresh(c.rel, true, false); !r) return Fail(r.error());
    return Seen::kOther;
  }
  if (!c.hash.empty() && c.st.Same(*now) && c.hashed_ns > now->mtime_ns + kSettleNanos) {
    return c.hash == sum ? Seen::kSame : Seen::kOther;
  }
  // Not known, or not known for sure: read it.
  if (!may_read) return Seen::kUnread;
  *read = true;
  const Read r = HashAt(abs);
  if (!r.ok) return Seen::kOther;
  if (r.stable) {
    if (auto v = Record(c.rel, r.st, r.sum, r.started); !v) return Fail(v.error());
  }
  return r.sum == sum && r.st.size == size ? Seen::kSame : Seen::kOther;
}

void ContentIndex::Added(const std::string& rel, const std::string& sum) {
  WaitersFirst::Lock lock(mu_, turn_);
  if (!rows_->is_open()) return;
  auto st = FileStat::Lstat(Abs(rel));
  if (!st || !S_ISREG(st->mode)) return;
  // Hashed as it was written, but not yet settled: a check that needs it
  // before a second has passed reads it once more.
  (void)Record(rel, *st, sum, st->mtime_ns);
}

Status ContentIndex::Sync() {
  {
    MutexLock lock(mu_);
    // One walker at a time: the thread's walk, if one is under way, first.
    walker_off_.Wait(mu_, [&]() REQUIRES(mu_) { return !walker_on_; });
    if (closing_) return OK();
    walker_on_ = true;
  }
  return RunWalker();
}

void ContentIndex::BeginSync() {
  MutexLock lock(mu_);
  if (!walk_.synced && !walk_.walking) BeginWalk();
}

// ---- the rows and the tree -------------------------------------------------

Status ContentIndex::Reset() {
  walk_.Forget();
  return rows_->Reset();
}

void ContentIndex::BeginWalk() {
  watch_->Restart();
  walk_.Begin();
}

Status ContentIndex::Reconcile(std::optional<SteadyTime> until) {
  BeginWalk();
  Status st = [&]() REQUIRES(mu_) -> Status {
    auto tx = rows_->Begin();
    if (!tx) return Fail(tx.error());
    while (!walk_.pending.empty() && !(until && Clock() >= *until)) {
      const std::string dir = walk_.pending.back();
      // Watched before it is read, so nothing that changes after the read
      // goes unnoticed.
      const std::string abs = Abs(dir);
      watch_->Watch(dir, abs);
      const Listing listing = ListDir(abs, until ? kCheckFolderEntries : SIZE_MAX);
      if (listing.too_big) break;  // the walker's, in slices
      walk_.pending.pop_back();
      if (!listing.ok) continue;  // gone or unreadable: its rows go with the sweep
      walk_.visited.insert(dir);
      for (const std::string& name : listing.dirs) walk_.pending.push_back(JoinRel(dir, name));
      if (auto r = rows_->Align(dir, listing, 0, listing.files.size(), nullptr); !r) return r;
    }
    while (walk_.pending.empty()) {
      auto done = rows_->Sweep(walk_.visited, &walk_.swept_to, SIZE_MAX);
      if (!done) return Fail(done.error());
      if (*done) break;
    }
    return tx->Commit();
  }();
  if (!st || walk_.pending.empty()) {
    walk_.walking = false;
    walk_.synced = static_cast<bool>(st);
  }
  return st;
}

void ContentIndex::ReadQueue(bool* overflow) {
  // A long queue is the walker's, read in parts: reading it whole takes tens
  // of milliseconds. Once it has one, it has the rest too.
  if (!watch_->is_watching() || walk_.queue_left) return;
  walk_.queue_left = watch_->Read(kDrainBytes, &walk_.changes, overflow);
}

Status ContentIndex::RefreshQueued(size_t budget, size_t* used) {
  while (*used < budget && !walk_.changes.empty()) {
    auto it = walk_.changes.begin();
    const std::string rel = it->first;
    const Change c = it->second;
    walk_.changes.erase(it);
    if (auto st = Refresh(rel, c.content, c.fresh_dir); !st) return st;
    ++*used;
  }
  return OK();
}

// Queued events first, then (outside a walk, whose own they are otherwise)
// folders that came in, each only when it fits what is left of the budget.
Status ContentIndex::CatchUp(size_t budget) {
  if (walk_.changes.empty() && (walk_.walking || walk_.pending.empty())) return OK();
  auto tx = rows_->Begin();
  if (!tx) return Fail(tx.error());
  size_t used = 0;
  if (auto st = RefreshQueued(budget, &used); !st) return st;
  while (!walk_.walking && used < budget && !walk_.pending.empty()) {
    const std::string dir = walk_.pending.back();
    const std::string abs = Abs(dir);
    watch_->Watch(dir, abs);
    const Listing listing = ListDir(abs, budget - used);
    if (listing.too_big) break;  // the walker's, in slices
    walk_.pending.pop_back();
    used += 1 + listing.files.size() + listing.dirs.size();
    if (!listing.ok) continue;
    for (const std::string& name : listing.dirs) walk_.pending.push_back(JoinRel(dir, name));
    if (auto st = rows_->Align(dir, listing, 0, listing.files.size(), nullptr); !st) return st;
  }
  return tx->Commit();
}

// A folder that came in is left to the walk (the check's own budget, or the
// walker).
Status ContentIndex::Refresh(const std::string& rel, bool content_changed, bool fresh_dir) {
  walk_.Touched(rel);
  auto st = FileStat::Lstat(Abs(rel));
  if (!st || !(S_ISREG(st->mode) || S_ISDIR(st->mode))) return Purge(rel);
  auto [dir, name] = SplitRel(rel);
  if (S_ISDIR(st->mode)) {
    if (!fresh_dir && watch_->Watches(rel)) return OK();
    if (auto p = Purge(rel); !p) return p;
    walk_.pending.push_back(rel);
    return OK();
  }
  if (watch_->Watches(rel)) {
    if (auto p = Purge(rel); !p) return p;
  }
  if (name.starts_with(".")) return Purge(rel);
  return rows_->Upsert(dir, name, *st, content_changed);
}

Status ContentIndex::Purge(const std::string& rel) {
  walk_.Dropped(rel);
  if (auto st = rows_->Purge(rel); !st) return st;
  watch_->Unwatch(rel);
  return OK();
}

Status ContentIndex::Record(const std::string& rel, const FileStat& st, const std::string& sum,
                            int64_t hashed_ns) {
  walk_.Touched(rel);
  return rows_->Record(rel, st, sum, hashed_ns);
}

// ---- the walker ------------------------------------------------------------

bool ContentIndex::Backlog() const {
  return walk_.Backlog() || (walk_.queue_left && watch_->is_watching()) || rows_->CheckpointDue();
}

Status ContentIndex::HandOff() {
  if (!Backlog() || walker_on_ || closing_) return OK();
  // The thread of a walker that stood down has no more use for the lock.
  if (walker_.joinable()) walker_.join();
  walker_on_ = true;
  auto t = StartThread("workspace index", [this] {
    {
      // The check that handed the work over goes on with its request (an
      // upload is moved into place, its memory document written and synced
      // to disk): the walker's writes beside that sync would slow it down
      // twofold, so the request gets a head start.
      MutexLock lock(mu_);
      closed_.WaitFor(mu_, kHeadStart, [&]() REQUIRES(mu_) { return closing_; });
      if (closing_) {  // closed within the head start: nothing is opened for it
        walker_on_ = false;
        walker_off_.NotifyAll();
        return;
      }
    }
    if (auto st = RunWalker(); !st) {
      logger::Warn("[WORKSPACE] 内容索引后台遍历失败", "error", st.error().message());
    }
  });
  if (t) {
    walker_ = std::move(*t);
    return OK();
  }
  walker_on_ = false;
  // No thread to be had: the work is done here, as before there was one,
  // but for the hashing, which is left to later checks.
  logger::Warn("[WORKSPACE] 内容索引后台遍历无法启动", "error", t.error().message());
  walk_.owed.clear();
  walk_.hashed_to.reset();
  if (rows_->CheckpointDue()) {
    rows_->CheckpointTaken();
    FileRows::Checkpoint(db_path_);
  }
  if (walk_.queue_left && watch_->is_watching()) {
    bool overflow = false;
    walk_.queue_left = false;
    watch_->ReadAll(&walk_.changes, &overflow);
    if (overflow) BeginWalk();
  }
  if (walk_.walking) return Reconcile();
  while (!walk_.changes.empty() || !walk_.pending.empty()) {
    if (auto st = CatchUp(SIZE_MAX); !st) return st;
  }
  return OK();
}

Status ContentIndex::RunWalker() {
  bool reset = false;
  for (;;) {
    Status st = WalkInSteps();
    MutexLock lock(mu_);
    if (!st && !reset && !closing_ && !FileRows::Busy(st.error())) {
      // A statement failed: the file is not to be trusted any more. Start
      // over from the tree, once.
      logger::Warn("[WORKSPACE] 内容索引不可用，重建", "path", db_path_, "error",
                   st.error().message());
      reset = true;
      if (auto r = Reset(); !r) st = r;
      if (st) continue;
    }
    // Work handed over while the last step ended is still this walker's.
    if (st && !closing_ && Backlog()) continue;
    walker_on_ = false;
    walker_off_.NotifyAll();
    return st;
  }
}

// What the walker does next, chosen under the lock.
struct ContentIndex::Step {
  enum Kind {
    kDone,        // no work left, or closing, or a failure (status)
    kAgain,       // a step was done under the lock
    kCheckpoint,  // the write-ahead log is to be copied into the file
    kQueuePart,   // a part of the event queue is to be read from fd
    kFolder,      // the folder dir is to be read and brought in line
    kHash,        // the files of rows are to be hashed
  };
  Kind kind = kDone;
  Status status;
  uint64_t gen = 0;
  int fd = -1;
  std::string dir;
  std::vector<Candidate> rows;
};

// The walk in steps: each folder is read and stat-ed without the lock, then
// brought in line a slice of files per hold of it; queued events and the
// sweep likewise. Before each hold the walker lets every waiting check in
// first. A check in between answers from the rows as they stand.
Status ContentIndex::WalkInSteps() {
  if (auto st = OpenForWalk(); !st) return st;
  SteadyTime busy_until;
  for (;;) {
    GiveWay(&busy_until);
    if (walk_pause_) walk_pause_();
    Step step = NextStep();
    switch (step.kind) {
      case Step::kDone:
        return step.status;
      case Step::kAgain:
        break;
      case Step::kCheckpoint:
        FileRows::Checkpoint(db_path_);
        break;
      case Step::kQueuePart:
        TakeQueuePart(step.gen, step.fd);
        break;
      case Step::kFolder:
        if (auto st = WalkFolder(step.dir, step.gen); !st) return st;
        break;
      case Step::kHash:
        if (auto st = HashRows(step.rows); !st) return st;
        break;
    }
  }
}

// The request of the last check goes on after it (an upload is moved into
// place, its memory document written and synced to disk), and the walker's
// writes beside it would slow it down: it waits until the request's head
// start is over. Having waited, it works as long before it waits again, so
// that checks in a row slow the walker down but never stop it.
void ContentIndex::GiveWay(SteadyTime* busy_until) {
  MutexLock lock(mu_);
  const SteadyTime now = SteadyClock::now();
  if (now < *busy_until || quiet_until_ <= now) return;
  closed_.WaitUntil(mu_, quiet_until_, [&]() REQUIRES(mu_) { return closing_; });
  *busy_until = SteadyClock::now() + kHeadStart;
}

// Opens the rows and starts the walk when none is under way. Their file's
// integrity is checked beside them, on a connection of its own: reading the
// whole file under the lock would hold up the first upload.
Status ContentIndex::OpenForWalk() {
  {
    MutexLock lock(mu_);
    if (!rows_->is_open()) {
      if (auto o = rows_->Open(false); !o) return o;
    }
    if (!walk_.synced && !walk_.walking) BeginWalk();
    if (rows_->is_checked()) return OK();
  }
  Status sound = FileRows::CheckFile(db_path_);
  MutexLock lock(mu_);
  if (sound || FileRows::Busy(sound.error())) {
    rows_->set_checked();
    return OK();
  }
  logger::Warn("[WORKSPACE] 内容索引不可用，重建", "path", db_path_, "error",
               sound.error().message());
  return Reset();
}

ContentIndex::Step ContentIndex::NextStep() {
  MutexLock lock(mu_);
  if (!turn_.Await(mu_) || closing_) return {};
  if (rows_->CheckpointDue()) {
    rows_->CheckpointTaken();
    return {.kind = Step::kCheckpoint};
  }
  if (walk_.queue_left && watch_->is_watching()) {
    return {.kind = Step::kQueuePart, .gen = walk_.gen, .fd = watch_->Dup()};
  }
  if (!rows_->is_open()) {
    if (auto o = rows_->Open(true); !o) return {.status = o};
  }
  if (!walk_.synced && !walk_.walking) BeginWalk();  // after a reset: from the start
  if (!walk_.changes.empty()) {
    // The folders that come in with them are read as any other, without the
    // lock (kFolder).
    auto tx = rows_->Begin();
    size_t used = 0;
    Status st = tx ? RefreshQueued(kSliceChanges, &used) : Status(Fail(tx.error()));
    if (st) st = tx->Commit();
    if (!st) return {.status = st};
    return {.kind = Step::kAgain};
  }
  if (walk_.pending.empty()) {
    if (!walk_.walking) return HashStep();
    auto done = rows_->Sweep(walk_.visited, &walk_.swept_to, kSweepDirs);
    if (done && !*done) return {.kind = Step::kAgain};
    walk_.walking = false;
    walk_.synced = static_cast<bool>(done);
    return {.status = done ? OK() : Fail(done.error())};
  }
  std::string dir = std::move(walk_.pending.back());
  walk_.pending.pop_back();
  watch_->Watch(dir, Abs(dir));
  walk_.TakeInHand(dir);
  return {.kind = Step::kFolder, .gen = walk_.gen, .dir = std::move(dir)};
}

// The next slice of the rows of a size owed, in the order of folder and
// name; the size is done with once none is left past the last slice (rows
// that stay unsure, of files changed within the second or unreadable, are
// a later check's).
ContentIndex::Step ContentIndex::HashStep() {
  if (walk_.owed.empty()) return {};
  // A size owed meanwhile waits for the one begun: the place is in its rows.
  const int64_t size = walk_.hashed_to ? walk_.hashed_to->first : *walk_.owed.begin();
  const int64_t per_slice = std::clamp<int64_t>(kHashSliceBytes / std::max<int64_t>(size, 1), 1,
                                                static_cast<int64_t>(kSliceFiles));
  std::optional<std::string> after;
  if (walk_.hashed_to) after = walk_.hashed_to->second;
  auto rows = rows_->Unsure(size, after, static_cast<size_t>(per_slice));
  if (!rows) return {.status = Fail(rows.error())};
  if (rows->empty()) {
    walk_.owed.erase(size);
    walk_.hashed_to.reset();
    return {.kind = Step::kAgain};
  }
  walk_.hashed_to = {size, rows->back().rel};
  return {.kind = Step::kHash, .rows = std::move(*rows)};
}

// A slice of the rows of a size owed, read without the lock. Their hashes
// are kept under it where the rows still read as the files did (a file
// changed since it was recorded is for the folder events to tell), a row at
// a time until a check waits: it waits for one row's write at most.
Status ContentIndex::HashRows(const std::vector<Candidate>& rows) {
  std::vector<std::pair<const Candidate*, Read>> hashed;
  for (const Candidate& c : rows) {
    Read r = HashAt(Abs(c.rel));
    if (r.ok && r.stable && r.st.Same(c.st)) hashed.emplace_back(&c, std::move(r));
  }
  for (size_t i = 0; i < hashed.size();) {
    MutexLock lock(mu_);
    if (!turn_.Await(mu_) || closing_) return OK();
    auto tx = rows_->Begin();
    if (!tx) return Fail(tx.error());
    do {
      const auto& [c, r] = hashed[i];
      if (auto st = rows_->SetHash(c->rel, r.st, r.sum, r.started); !st) return st;
    } while (++i < hashed.size() && turn_.waiting_count() == 0);
    if (auto st = tx->Commit(); !st) return st;
  }
  return OK();
}

// A part of the queue, read without the lock (from a copy of the
// descriptor, which a new walk may close meanwhile), taken in under it.
void ContentIndex::TakeQueuePart(uint64_t gen, int fd) {
  const FolderWatch::Part part = FolderWatch::ReadPart(fd);
  MutexLock lock(mu_);
  if (!turn_.Await(mu_)) return;
  if (walk_.gen == gen && watch_->is_watching()) {
    bool overflow = false;
    watch_->Take(part.bytes, &walk_.changes, &overflow);
    if (overflow) {
      BeginWalk();
    } else if (!part.more || part.failed) {
      walk_.queue_left = false;
    }
  }
  if (!watch_->is_watching()) walk_.queue_left = false;
}

// The folder in hand, read without the lock and brought in line a slice of
// files per hold of it. When the walk starts over meanwhile (events were
// lost), or the folder is dropped, it is left to what replaced it; names
// whose rows were written since the read are left as they are.
Status ContentIndex::WalkFolder(const std::string& dir, uint64_t gen) {
  const Listing listing = ListDir(Abs(dir));
  const size_t n = listing.files.size();
  for (size_t from = 0; from == 0 || from < n; from += kSliceFiles) {
    if (from > 0 && walk_pause_) walk_pause_();
    MutexLock lock(mu_);
    if (!turn_.Await(mu_) || closing_ || walk_.gen != gen || walk_.in_hand_gone || !listing.ok) {
      break;
    }
    if (from == 0) {
      if (walk_.walking) walk_.visited.insert(dir);
      for (const std::string& name : listing.dirs) walk_.pending.push_back(JoinRel(dir, name));
    }
    auto tx = rows_->Begin();
    Status st =
        tx ? rows_->Align(dir, listing, from, std::min(n, from + kSliceFiles), &walk_.in_hand_since)
           : Status(Fail(tx.error()));
    if (st) st = tx->Commit();
    if (!st) {
      walk_.walking = false;
      walk_.LetGo();
      return st;
    }
  }
  MutexLock lock(mu_);
  walk_.LetGo();
  return OK();
}

}  // namespace talven::workspace
