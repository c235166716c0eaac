// The vector store's face (vector_store.h).

#include "internal/memory/vectors/vector_store.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/memory/vectors/held_search.h"
#include "internal/memory/vectors/held_vectors.h"
#include "internal/memory/vectors/vector_mirror.h"
#include "internal/memory/vectors/vector_table.h"
#include "pkg/base/exception.h"
#include "pkg/base/heap.h"
#include "pkg/base/os.h"
#include "pkg/base/thread.h"

namespace talven::memory {

namespace {

// Keeps a table of vectors and a held copy of them in step, and runs their loading, searching,
// saving and closing. A load takes the table's stamp, tries the mirror, falls back to a scan of
// the table, and installs the result under write_mu_ and mu_. Writers hold write_mu_, change the
// table first and the copy second. A search picks candidates under mu_, lets it go, and scores
// them with vectors read under db_mu_. load_mu_ guards the state of the background load, whose
// thread Close stops and joins before it saves the mirror and closes the table.
double MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// "memory/vectors.db" -> "memory/vectors.mirror"; a database held in memory
// has no file beside it, and no mirror.
std::string MirrorPathOf(const std::string& db_path) {
  if (db_path.empty() || db_path == ":memory:") return "";
  std::string_view stem = db_path;
  // A name with another ending keeps it: "vectors" gives "vectors.mirror".
  if (stem.ends_with(".db")) stem.remove_suffix(3);
  return std::string(stem) + ".mirror";
}

// Gives the heap's free pages back to the system: a read of every row
// leaves hundreds of megabytes of them behind.
void GiveBackFreedMemory() { heap::GiveBackFreed(); }

}  // namespace

Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                     std::shared_ptr<logger::Logger> log,
                                                     VectorStoreOptions opts) {
  auto table = VectorTable::Open(path);
  if (!table) return Fail(table.error().Wrap("vector store"));
  const std::string mirror = MirrorPathOf(path);
  if (!mirror.empty()) (void)os::Remove(mirror + ".tmp");  // a save of an older build cut short
  // The constructor is private and this function a friend, so make_unique could not call it.
  std::unique_ptr<VectorStore> s(
      new VectorStore(std::move(*table), log ? std::move(log) : logger::Get(), mirror));
  if (opts.load_in_background) {
    s->StartLoad(std::move(opts.before_load));
    return s;
  }
  if (opts.before_load) opts.before_load();
  auto made = s->Load();
  if (!made) {
    (void)s->Close();
    return Fail(made.error().Wrap("vector store: load"));
  }
  // Made from the table: kept, so that the next open need not read it.
  if (*made) s->SaveMadeMirror();
  return s;
}

// held_ starts as an empty copy and the pointer is never replaced; a load moves its rows into it,
// so a search that comes early finds nothing rather than a null.
VectorStore::VectorStore(std::unique_ptr<VectorTable> table, std::shared_ptr<logger::Logger> log,
                         std::string mirror_path)
    : table_(std::move(table)),
      log_(std::move(log)),
      mirror_path_(std::move(mirror_path)),
      held_(std::make_unique<HeldVectors>()) {}

// Close joins the loader, whose work uses this object; a thread still joinable when destroyed
// would end the process.
VectorStore::~VectorStore() { (void)Close(); }

void VectorStore::StartLoad(std::function<void()> before) {
  // Held until loader_ is set. A fast loader blocks in FinishLoad meanwhile, so its loading_ =
  // false comes after the true set here.
  MutexLock lock(load_mu_);
  loading_ = true;
  auto run = [this, before = std::move(before)] {
    if (before) before();
    auto made = Load();
    FinishLoad(made);
    // Saved once searches are served: it takes a while at a million rows.
    if (made && *made) SaveMadeMirror();
  };
  // Passed as a copy, since run is called below when no thread can be had.
  auto t = StartThread("vector load", run);
  if (t) {
    loader_ = std::move(*t);
    return;
  }
  // Loaded here instead: slower to open, the same store.
  lock.Unlock();
  // FinishLoad takes load_mu_ itself, so the lock has to be released before this call.
  run();
}

void VectorStore::FinishLoad(const Result<bool>& made) {
  // A load cut short by Close is no reason to warn, though load_status_ still records the error.
  if (!made && !Stopping()) {
    log_->Warn("vector store: load failed, semantic search unavailable", "error", made.error());
  }
  MutexLock done(load_mu_);
  loading_ = false;
  load_status_ = made ? OK() : Status(Fail(made.error()));
  load_done_.NotifyAll();
}

bool VectorStore::Loading() const {
  MutexLock lock(load_mu_);
  return loading_;
}

Status VectorStore::WaitLoaded() const {
  // Returns at once when no background load was started, as loading_ is then false from the start.
  MutexLock lock(load_mu_);
  load_done_.Wait(load_mu_, [&]() REQUIRES(load_mu_) { return !loading_; });
  return load_status_;
}

Result<bool> VectorStore::Load() {
  try {
    return LoadOrThrow();
  } catch (...) {
    return Fail(Error::New(CurrentExceptionText()));
  }
}

Result<bool> VectorStore::LoadOrThrow() {
  const auto t0 = std::chrono::steady_clock::now();
  // db_mu_ is held for the stamp alone, because FromMirror and FromTable lock it again. The stamp
  // stays right during a background load, since Upsert and Prune wait for the load to end.
  Result<sidefile::Stamp> stamp = [&] {
    MutexLock db(db_mu_);
    return table_->Stamp();
  }();
  if (!stamp) return Fail(stamp.error());
  std::optional<HeldVectors> held = FromMirror(*stamp);
  const bool from_file = held.has_value();
  if (!from_file) {
    auto read = FromTable();
    if (!read) return Fail(read.error());
    held.emplace(std::move(*read));
  }
  // Counted now, because held is moved from below.
  const int64_t rows = std::ssize(held->rows);
  {
    // write_mu_ comes before mu_, as in Upsert and Prune. Both are held so that the copy and its
    // two flags change together.
    MutexLock w(write_mu_);
    MutexLock lock(mu_);
    *held_ = std::move(*held);
    saveable_ = true;
    // A copy made from the table has no file yet, so it counts as changed and is saved by
    // SaveMadeMirror or, failing that, by Close.
    dirty_ = !from_file;
  }
  log_->Info("vector store loaded", "rows", rows, "from", from_file ? "mirror" : "table", "ms",
             MillisSince(t0));
  return !from_file;
}

std::optional<HeldVectors> VectorStore::FromMirror(const sidefile::Stamp& stamp) {
  auto unusable = [&](std::string_view why) -> std::optional<HeldVectors> {
    log_->Info("vector store: mirror not usable, reading the table", "reason", why);
    return std::nullopt;
  };
  if (mirror_path_.empty()) return std::nullopt;
  Result<HeldVectors> held = Fail(Error::New("not read"));
  try {
    held = ReadMirror(mirror_path_, stamp, [this] { return Stopping(); });
  } catch (...) {
    return unusable("damaged: " + CurrentExceptionText());
  }
  // A stop during the read ends up here as well; FromTable is then handed the same stop check.
  if (!held) return unusable(sidefile::Reason(held.error()));
  Result<int64_t> rows = [&] {
    MutexLock db(db_mu_);
    return table_->Count();
  }();
  if (!rows) return unusable(rows.error().message());
  // Stamped right and whole, yet not the table's rows: never trusted.
  if (*rows != held->TableRows()) return unusable("damaged");
  return std::move(*held);
}

Result<HeldVectors> VectorStore::FromTable() {
  HeldVectors held;
  // Held for the whole scan. The callbacks run under it and touch just the local copy, so they
  // need no other lock.
  MutexLock db(db_mu_);
  Status st = table_->Scan([&](TableRow&& r) { held.Set(r.id, r.model, r.hash, r.vec); },
                           [&](std::string&& id) { held.Skip(std::move(id)); },
                           [this] { return Stopping(); });
  if (!st) return Fail(st.error());
  if (!held.skipped.empty()) {
    log_->Warn("vector store: skipped corrupt rows", "skipped", held.skipped.size(), "loaded",
               held.rows.size());
  }
  return held;
}

void VectorStore::SaveMadeMirror() {
  const auto t0 = std::chrono::steady_clock::now();
  MutexLock w(write_mu_);
  // Looked at again under write_mu_: once the load is finished, an Upsert or Prune may get in
  // first, and a Prune that failed halfway clears saveable_.
  if (!dirty_ || !saveable_ || mirror_path_.empty()) return;
  Status st = SaveMirror(/*adopt=*/true, [this] { return Stopping(); });
  if (!st && Is(st.error(), sidefile::ErrStopped)) {
    save_cut_ = true;  // the next open reads the table again
    return;
  }
  if (!st) {
    log_->Warn("vector store: mirror not saved", "error", st.error());  // tried again at close
    return;
  }
  log_->Info("vector store: mirror saved", "ms", MillisSince(t0));
}

Status VectorStore::SaveMirror(bool adopt, const std::function<bool()>& stopped) {
  try {
    return SaveMirrorOrThrow(adopt, stopped);
  } catch (...) {
    return Fail(Error::New(CurrentExceptionText()));
  }
}

Status VectorStore::SaveMirrorOrThrow(bool adopt, const std::function<bool()>& stopped) {
  if (mirror_path_.empty()) {
    dirty_ = false;
    return OK();
  }
  // The caller holds write_mu_, so no Upsert or Prune can come between this stamp and the copy
  // written below.
  Result<sidefile::Stamp> stamp = [&] {
    MutexLock db(db_mu_);
    return table_->Stamp();
  }();
  if (!stamp) return Fail(stamp.error());
  Result<SavedMirror> saved = Fail(Error::New("not written"));
  {
    // A shared lock, so searches go on while the file is written.
    ReaderLock lock(mu_);
    saved = WriteMirror(mirror_path_, *stamp, *held_, stopped);
  }
  if (!saved) return Fail(saved.error());
  // The file stands for the table from here on, whether or not the codes move into it.
  dirty_ = false;
  if (!adopt) return OK();
  // The codes a table read made now lie in the file, paged in by use: the
  // open ends as an open from the file does.
  {
    // Exclusive, because searches read the codes being moved. The offsets in placed still fit:
    // write_mu_ has kept the segments unchanged since they were written.
    MutexLock lock(mu_);
    held_->MoveInto(std::move(saved->map), saved->placed);
  }
  {
    MutexLock db(db_mu_);
    table_->ReleaseMemory();
  }
  GiveBackFreedMemory();
  return OK();
}

Status VectorStore::Upsert(const std::string& id, const std::string& model, const std::string& hash,
                           std::vector<float> vector) {
  if (id.empty() || model.empty() || vector.empty()) {
    return Fail("vector store: id/model/vector required");
  }
  // Done before either write, so the table and the held copy get the same unit vector.
  NormalizeVec(&vector);
  (void)WaitLoaded();
  // Taken after the wait, not before: the load needs write_mu_ to install its rows, and holding it
  // here would block both for good.
  MutexLock w(write_mu_);
  {
    MutexLock db(db_mu_);
    // The table goes first; when it fails, the copy and dirty_ are left as they were.
    if (auto st = table_->Upsert(id, model, hash, vector); !st) {
      return Fail(st.error().Wrap(fmt::format("vector store: upsert {}", id)));
    }
  }
  // After a failed load saveable_ is still false, so this does not lead to a mirror of an
  // incomplete copy being saved.
  dirty_ = true;
  MutexLock lock(mu_);
  held_->Set(id, model, hash, vector);
  return OK();
}

std::unordered_map<std::string, std::string> VectorStore::Snapshot(std::string_view model) const {
  (void)WaitLoaded();
  ReaderLock lock(mu_);
  return held_->HashesOf(model);
}

VectorStore::Counts VectorStore::Stats(std::string_view model) const {
  // Does not wait for a load, unlike Snapshot: the counts are 0 until the rows are installed.
  ReaderLock lock(mu_);
  Counts c;
  c.total = std::ssize(held_->rows);
  if (!model.empty()) c.model = held_->RowsOf(model);
  return c;
}

Result<int64_t> VectorStore::Prune(std::string_view model,
                                   const std::unordered_set<std::string>& live) {
  (void)WaitLoaded();
  MutexLock w(write_mu_);
  std::vector<std::string> victims;
  {
    ReaderLock lock(mu_);
    for (const auto& [id, r] : held_->rows) {
      // With model "a" and live {x}, row x of "a" stays, while y of "a" and a row of "b" go, even
      // one whose id is in live. The ids are copied, as the entries they come from are removed
      // later.
      if (held_->segs[r.seg].model != model || !live.contains(id)) victims.push_back(id);
    }
  }
  if (victims.empty()) return 0;
  size_t deleted = 0;
  Status st = [&] {
    MutexLock db(db_mu_);
    return table_->Delete(victims, &deleted);
  }();
  // Set before the error check, since a Delete that fails may have removed some rows already.
  if (deleted > 0) dirty_ = true;
  if (!st) {
    // The rows deleted so far stay deleted and the copy keeps them: it no
    // longer stands for the table, so it is not saved.
    if (deleted > 0) saveable_ = false;
    return Fail(st.error().Wrap("vector store: delete"));
  }
  MutexLock lock(mu_);
  int64_t removed = 0;
  for (const std::string& id : victims) removed += held_->Remove(id) ? 1 : 0;
  held_->Compact();
  return removed;
}

std::vector<VecHit> VectorStore::Search(std::string_view model, const std::vector<float>& query,
                                        int k) const {
  if (model.empty() || query.empty() || k <= 0) return {};
  // Reset here, so a search without candidates reports 0 rows read; the early return above leaves
  // the former number.
  last_rescored_.store(0, std::memory_order_relaxed);
  std::vector<Candidate> cands;
  {
    ReaderLock lock(mu_);
    // The dimension is part of the lookup, so a query of another length gets no candidates.
    if (const Segment* sg = held_->Find(model, query.size())) {
      cands = Candidates(*sg, query, static_cast<size_t>(k));
    }
  }
  if (cands.empty()) return {};
  Status failed = OK();
  int64_t read = 0;
  std::vector<VecHit> hits;
  {
    MutexLock db(db_mu_);
    VectorTable& table = *table_;
    auto exact = [&](const std::string& id) -> std::optional<std::vector<float>> {
      auto v = table.VectorOf(id, model, query.size());
      if (!v) {
        // Keeps the last error for one warning after the lock is released; the hits found are
        // still returned.
        failed = Fail(v.error());
        return std::nullopt;
      }
      return std::move(*v);
    };
    hits = ExactTopK(cands, query, static_cast<size_t>(k), exact, &read);
  }
  last_rescored_.store(read, std::memory_order_relaxed);
  if (!failed) log_->Warn("vector store: search read failed", "error", failed.error());
  return hits;
}

Status VectorStore::Close() {
  stop_load_ = true;
  std::thread loader;
  {
    MutexLock lock(load_mu_);
    // Moved out under the lock but joined outside it, as the loader needs load_mu_ in FinishLoad.
    // A second Close finds nothing to join.
    loader = std::move(loader_);
  }
  if (loader.joinable()) loader.join();
  {
    MutexLock w(write_mu_);
    if (dirty_ && saveable_ && !save_cut_) {
      // No stop check is passed: stop_load_ is already true and would cut this save short at once.
      Status st = SaveMirror(/*adopt=*/false, {});
      if (!st) {
        log_->Warn("vector store: mirror not saved, the next open reads the table", "error",
                   st.error());
      }
    }
    // Cleared even after a failed save, so that the destructor's Close does not try again on a
    // closed table.
    dirty_ = false;
  }
  // The table closes last, because the save above reads its stamp.
  MutexLock db(db_mu_);
  return table_->Close();
}

}  // namespace talven::memory
