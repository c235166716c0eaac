/*
 * Keeps embedding vectors in an SQLite table and mirrors them in memory, where a search scores
 * every row of the matching model and size. Opening loads the table into the mirror; afterwards a
 * write goes to the database under db_mu_ first and to memory under mu_ second, and reads use
 * memory alone. Rows are grouped into segments by model and dimension, in the block layout
 * DotBlock expects. rows_ maps an id to its segment and slot, and the segment's ids point back at
 * the keys of rows_, so both sides must change together.
 */
#include "internal/memory/vector_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <queue>

#include "internal/memory/vector_kernel.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// The id alone is the key, so an id has one vector at a time, and storing it under another model
// replaces the old row.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS memory_vectors (
  id TEXT PRIMARY KEY,
  model TEXT NOT NULL,
  hash TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vec BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_vectors_model ON memory_vectors(model);
)";

constexpr std::string_view kUpsert =
    "INSERT INTO memory_vectors (id, model, hash, dim, vec, updated_at) "
    "VALUES (?, ?, ?, ?, ?, CAST(strftime('%s','now') AS INTEGER)) "
    "ON CONFLICT(id) DO UPDATE SET model = excluded.model, hash = excluded.hash, "
    "dim = excluded.dim, vec = excluded.vec, updated_at = excluded.updated_at";

// Bounds the placeholders in one DELETE: 258 ids go out as 100, 100 and 58.
constexpr size_t kDeleteBatch = 100;

// Vectors are stored as raw 4-byte floats, so another float format would make the blobs
// unreadable.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// A candidate of the top-k selection: "better" is a higher score, then a
// smaller id.
struct Candidate {
  double score;
  // Points at a key of rows_, so it is valid only while the lock is held.
  const std::string* id;
};
// priority_queue keeps its greatest element on top. With "better" used as "less", that is the
// worst kept candidate, the one to replace.
struct WorseOnTop {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.score != b.score) return a.score > b.score;
    return *a.id < *b.id;
  }
};
bool Better(const Candidate& a, const Candidate& b) { return WorseOnTop{}(a, b); }

// Keeps the best k candidates seen.
class TopK {
 public:
  // k must be at least 1, or Offer would look at the top of an empty heap. Search returns early
  // for k <= 0.
  explicit TopK(size_t k) : k_(k) {}
  void Offer(double product, const std::string* id) {
    // Written as a negation so that NaN is dropped along with zero and negative products.
    if (!(product > 0)) return;
    // Rounding can lift the product of two unit vectors just above 1. Clamping before the
    // comparison makes such rows tie at 1, and the id then decides.
    Candidate c{std::min(product, 1.0), id};
    if (heap_.size() < k_) {
      heap_.push(c);
    } else if (Better(c, heap_.top())) {
      heap_.pop();
      heap_.push(c);
    }
  }
  // Empties the heap and returns the hits best first. Ids are unique, so the order does not depend
  // on the order of the offers.
  std::vector<VecHit> Take() {
    std::vector<Candidate> all;
    all.reserve(heap_.size());
    while (!heap_.empty()) {
      all.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(all.begin(), all.end(), Better);
    std::vector<VecHit> out;
    out.reserve(all.size());
    for (const Candidate& c : all) out.push_back({*c.id, c.score});
    return out;
  }

 private:
  size_t k_;
  std::priority_queue<Candidate, std::vector<Candidate>, WorseOnTop> heap_;
};

}  // namespace

void NormalizeVec(std::vector<float>* v) {
  // Summing in double keeps the squares of large floats from overflowing. For {3, 4} the sum is 25
  // and the scale 0.2, giving {0.6, 0.8}. A zero vector is left as it is.
  double s = 0;
  for (float x : *v) s += static_cast<double>(x) * static_cast<double>(x);
  if (s == 0) return;
  const float scale = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : *v) x *= scale;
}

// The blob is little-endian on any host, so a database file can move between machines.
std::string EncodeVec(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), v.data(), out.size());
  } else {
    for (size_t i = 0; i < v.size(); ++i) {
      uint32_t bits = std::byteswap(std::bit_cast<uint32_t>(v[i]));
      std::memcpy(out.data() + 4 * i, &bits, 4);
    }
  }
  return out;
}

std::vector<float> DecodeVec(std::string_view blob) {
  // An empty result marks a malformed blob, which Load counts as corrupt.
  if (blob.empty() || blob.size() % 4 != 0) return {};
  std::vector<float> v(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    // A copy rather than a cast, since the blob's bytes need not be aligned for float.
    std::memcpy(v.data(), blob.data(), blob.size());
  } else {
    for (size_t i = 0; i < v.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, blob.data() + 4 * i, 4);
      v[i] = std::bit_cast<float>(std::byteswap(bits));
    }
  }
  return v;
}

Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                     std::shared_ptr<logger::Logger> log) {
  // SQLite creates a missing file but not a missing directory.
  if (auto st = os::MkdirAll(path::Dir(path), 0750); !st) {
    return Fail(st.error().Wrap("vector store: create dir"));
  }
  // The vectors are derived data: a commit lost to a power cut costs one
  // embedding, so the journal is not synced on every write.
  static const SqliteOptions kOpts = [] {
    SqliteOptions o;
    o.pragmas.emplace_back(std::string_view("PRAGMA synchronous=NORMAL"));
    return o;
  }();
  auto db = SqliteDB::Open(path, kOpts);
  if (!db) return Fail(db.error().Wrap("vector store: open"));
  if (auto st = (*db)->Exec(kSchema); !st) {
    (void)(*db)->Close();
    return Fail(st.error().Wrap("vector store: init schema"));
  }
  std::unique_ptr<VectorStore> s(
      new VectorStore(std::move(*db), log ? std::move(log) : logger::Get()));
  if (auto st = s->Load(); !st) {
    (void)s->Close();
    return Fail(st.error().Wrap("vector store: load"));
  }
  return s;
}

VectorStore::~VectorStore() { (void)Close(); }

Status VectorStore::Load() {
  // Runs before the store is shared; the locks only keep the analysis simple.
  MutexLock db_lock(db_mu_);
  MutexLock lock(mu_);
  auto stmt = db_->Prepare("SELECT id, model, hash, dim, vec FROM memory_vectors");
  if (!stmt) return Fail(stmt.error());
  int64_t skipped = 0;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string id = stmt->Text(0), model = stmt->Text(1);
    std::vector<float> vec = DecodeVec(stmt->Blob(4));
    // A skipped row stays in the table, where a later Upsert of the same id overwrites it.
    if (id.empty() || model.empty() || vec.empty() ||
        static_cast<int64_t>(vec.size()) != stmt->Int(3)) {
      ++skipped;
      continue;
    }
    SetRowLocked(id, model, stmt->Text(2), vec);
  }
  if (skipped > 0) {
    log_->Warn("vector store: skipped corrupt rows", "skipped", skipped, "loaded", rows_.size());
  }
  return OK();
}

uint32_t VectorStore::SegmentLocked(const std::string& model, uint32_t dim) {
  // Rows refer to a segment by index, so segments are kept even when empty. Adding one may move
  // the others in memory: hold the index across this call, not a reference.
  for (size_t i = 0; i < segs_.size(); ++i) {
    if (segs_[i].dim == dim && segs_[i].model == model) return static_cast<uint32_t>(i);
  }
  segs_.push_back(Segment{model, dim, {}, {}});
  return static_cast<uint32_t>(segs_.size() - 1);
}

void VectorStore::WriteSlotLocked(Segment& sg, uint32_t slot, const float* v) {
  // Components of a row lie kBlockRows apart. With dim 2, slot 37 is row 5 of block 1, so its
  // floats are at 64 + 5 = 69 and at 101.
  float* base = sg.data.data() + (slot / kBlockRows) * kBlockRows * sg.dim + slot % kBlockRows;
  for (uint32_t i = 0; i < sg.dim; ++i) base[i * kBlockRows] = v[i];
}

// Moves the segment's last row into the freed slot, so slots stay dense, and
// gives back a block that became empty.
void VectorStore::FreeSlotLocked(const Row& r) {
  // On return r is stale: the caller must erase the row or give it a new slot.
  Segment& sg = segs_[r.seg];
  const uint32_t last = static_cast<uint32_t>(sg.ids.size() - 1);
  const size_t block_floats = kBlockRows * sg.dim;
  float* const data = sg.data.data();
  auto at = [&](uint32_t slot, uint32_t i) -> float& {
    return data[(slot / kBlockRows) * block_floats + i * kBlockRows + slot % kBlockRows];
  };
  if (r.slot != last) {
    // The data, the id pointer and the moved row's slot change together. Missing one would return
    // hits under the wrong id.
    for (uint32_t i = 0; i < sg.dim; ++i) at(r.slot, i) = at(last, i);
    sg.ids[r.slot] = sg.ids[last];
    rows_.find(*sg.ids[r.slot])->second.slot = r.slot;
  }
  for (uint32_t i = 0; i < sg.dim; ++i) at(last, i) = 0;
  sg.ids.pop_back();
  // Going from 33 rows to 32 drops the second block. SetRowLocked relies on this when it appends a
  // block at a multiple of 32.
  if (sg.ids.size() % kBlockRows == 0) sg.data.resize(sg.ids.size() / kBlockRows * block_floats);
}

void VectorStore::SetRowLocked(const std::string& id, const std::string& model,
                               const std::string& hash, const std::vector<float>& vec) {
  const uint32_t seg = SegmentLocked(model, static_cast<uint32_t>(vec.size()));
  auto it = rows_.find(id);
  if (it != rows_.end()) {
    if (it->second.seg == seg) {  // same model and size: overwrite in place
      it->second.hash = hash;
      WriteSlotLocked(segs_[seg], it->second.slot, vec.data());
      return;
    }
    // The id changes its model or size, so its old slot is released before it joins the new
    // segment.
    FreeSlotLocked(it->second);
  } else {
    // The entry must exist before its slot is filled, because ids stores the address of its key.
    // This needs a map that never moves its keys.
    it = rows_.emplace(id, Row{}).first;
  }
  Segment& sg = segs_[seg];
  const uint32_t slot = static_cast<uint32_t>(sg.ids.size());
  // Slots 0, 32, 64 and so on open a new zero-filled block.
  if (slot % kBlockRows == 0) sg.data.resize(sg.data.size() + kBlockRows * sg.dim, 0.0f);
  sg.ids.push_back(&it->first);
  it->second = Row{seg, slot, hash};
  WriteSlotLocked(sg, slot, vec.data());
}

Status VectorStore::Upsert(const std::string& id, const std::string& model, const std::string& hash,
                           std::vector<float> vector) {
  if (id.empty() || model.empty() || vector.empty()) {
    return Fail("vector store: id/model/vector required");
  }
  // Done before both writes, so the table and memory hold the same floats.
  NormalizeVec(&vector);
  {
    // The scope releases the database lock before mu_ is taken, so searches do not wait for the
    // disk. A failed write returns with memory unchanged.
    MutexLock db_lock(db_mu_);
    auto stmt = db_->Cached(kUpsert);
    Status st = stmt ? stmt->BindAll(id, model, hash, static_cast<int64_t>(vector.size()),
                                     SqliteBlob{EncodeVec(vector)})
                     : Fail(stmt.error());
    if (st) st = stmt->Run();
    if (!st) return Fail(st.error().Wrap(fmt::format("vector store: upsert {}", id)));
  }
  MutexLock lock(mu_);
  SetRowLocked(id, model, hash, vector);
  return OK();
}

std::unordered_map<std::string, std::string> VectorStore::Snapshot(std::string_view model) const {
  ReaderLock lock(mu_);
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, r] : rows_) {
    if (segs_[r.seg].model == model) out.emplace(id, r.hash);
  }
  return out;
}

VectorStore::Counts VectorStore::Stats(std::string_view model) const {
  ReaderLock lock(mu_);
  Counts c;
  c.total = std::ssize(rows_);
  if (model.empty()) return c;
  // One model may have several segments, one for each vector size.
  for (const Segment& sg : segs_) {
    if (sg.model == model) c.model += std::ssize(sg.ids);
  }
  return c;
}

Result<int64_t> VectorStore::Prune(std::string_view model,
                                   const std::unordered_set<std::string>& live) {
  std::vector<std::string> victims;
  {
    ReaderLock lock(mu_);
    for (const auto& [id, r] : rows_) {
      // A row of another model goes even if its id is live, so live ids must be stored under the
      // new model before this runs.
      if (segs_[r.seg].model != model || !live.contains(id)) victims.push_back(id);
    }
  }
  if (victims.empty()) return 0;
  {
    MutexLock db_lock(db_mu_);
    for (size_t at = 0; at < victims.size(); at += kDeleteBatch) {
      size_t n = std::min(kDeleteBatch, victims.size() - at);
      std::string sql = "DELETE FROM memory_vectors WHERE id IN (";
      for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
      sql += ")";
      auto stmt = db_->Prepare(sql);
      Status st = stmt ? OK() : Fail(stmt.error());
      for (size_t i = 0; st && i < n; ++i)
        st = stmt->Bind(static_cast<int>(i + 1), victims[at + i]);
      if (st) st = stmt->Run();
      if (!st) return Fail(st.error().Wrap("vector store: delete"));
    }
  }
  MutexLock lock(mu_);
  int64_t removed = 0;
  for (const std::string& id : victims) {
    auto it = rows_.find(id);
    // No lock was held between collecting and removing, so the row may be gone already; only real
    // removals are counted.
    if (it == rows_.end()) continue;
    // Must come before the erase, since it reads the row and the segment still points at its key.
    FreeSlotLocked(it->second);
    rows_.erase(it);
    ++removed;
  }
  return removed;
}

std::vector<VecHit> VectorStore::Search(std::string_view model, const std::vector<float>& query,
                                        int k) const {
  if (model.empty() || query.empty() || k <= 0) return {};
  // The query is used at the length given. Scores are cosines only if the caller passes a unit
  // vector.
  const std::vector<double> q(query.begin(), query.end());
  const size_t dim = q.size();
  TopK best(static_cast<size_t>(k));
  ReaderLock lock(mu_);
  for (const Segment& sg : segs_) {
    // A query of another size matches nothing rather than failing.
    if (sg.dim != dim || sg.model != model) continue;
    double dots[kBlockRows];
    for (size_t first = 0; first < sg.ids.size(); first += kBlockRows) {
      DotBlock(sg.data.data() + first * dim, dim, q.data(), dots);
      // The last block may be partly filled: 70 rows are read as 32, 32 and 6.
      const size_t used = std::min(kBlockRows, sg.ids.size() - first);
      for (size_t s = 0; s < used; ++s) best.Offer(dots[s], sg.ids[first + s]);
    }
  }
  return best.Take();  // copies the ids while the lock is held
}

Status VectorStore::Close() {
  // Closes only the database; the rows in memory are left as they are.
  MutexLock db_lock(db_mu_);
  return db_->Close();
}

}  // namespace talven::memory
