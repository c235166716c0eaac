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

constexpr size_t kDeleteBatch = 100;

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// A candidate of the top-k selection: "better" is a higher score, then a
// smaller id.
struct candidate {
  double score;
  const std::string* id;
};
struct worseOnTop {
  bool operator()(const candidate& a, const candidate& b) const {
    if (a.score != b.score) return a.score > b.score;
    return *a.id < *b.id;
  }
};
bool better(const candidate& a, const candidate& b) { return worseOnTop{}(a, b); }

// Keeps the best k candidates seen.
class topK {
 public:
  explicit topK(size_t k) : k_(k) {}
  void offer(double product, const std::string* id) {
    if (!(product > 0)) return;
    candidate c{std::min(product, 1.0), id};
    if (heap_.size() < k_) {
      heap_.push(c);
    } else if (better(c, heap_.top())) {
      heap_.pop();
      heap_.push(c);
    }
  }
  std::vector<vecHit> take() {
    std::vector<candidate> all;
    all.reserve(heap_.size());
    while (!heap_.empty()) {
      all.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(all.begin(), all.end(), better);
    std::vector<vecHit> out;
    out.reserve(all.size());
    for (const candidate& c : all) out.push_back({*c.id, c.score});
    return out;
  }

 private:
  size_t k_;
  std::priority_queue<candidate, std::vector<candidate>, worseOnTop> heap_;
};

}  // namespace

void normalizeVec(std::vector<float>* v) {
  double s = 0;
  for (float x : *v) s += static_cast<double>(x) * static_cast<double>(x);
  if (s == 0) return;
  const float scale = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : *v) x *= scale;
}

std::string encodeVec(const std::vector<float>& v) {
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

std::vector<float> decodeVec(std::string_view blob) {
  if (blob.empty() || blob.size() % 4 != 0) return {};
  std::vector<float> v(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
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
  if (auto st = os::MkdirAll(path::Dir(path), 0750); !st) {
    return Fail(Wrapf(st.error(), "vector store: create dir: {}", st.error()));
  }
  // The vectors are derived data: a commit lost to a power cut costs one
  // embedding, so the journal is not synced on every write.
  SqliteOptions opts;
  opts.pragmas.push_back("PRAGMA synchronous=NORMAL");
  auto db = SqliteDB::Open(path, opts);
  if (!db) return Fail(Wrapf(db.error(), "vector store: open: {}", db.error()));
  if (auto st = (*db)->Exec(kSchema); !st) {
    (void)(*db)->Close();
    return Fail(Wrapf(st.error(), "vector store: init schema: {}", st.error()));
  }
  std::unique_ptr<VectorStore> s(
      new VectorStore(std::move(*db), log ? std::move(log) : logger::Get()));
  if (auto st = s->load(); !st) {
    (void)s->Close();
    return Fail(Wrapf(st.error(), "vector store: load: {}", st.error()));
  }
  return s;
}

VectorStore::~VectorStore() { (void)Close(); }

Status VectorStore::load() {
  auto stmt = db_->Prepare("SELECT id, model, hash, dim, vec FROM memory_vectors");
  if (!stmt) return Fail(stmt.error());
  int64_t skipped = 0;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string id = stmt->Text(0), model = stmt->Text(1);
    std::vector<float> vec = decodeVec(stmt->Blob(4));
    if (id.empty() || model.empty() || vec.empty() ||
        static_cast<int64_t>(vec.size()) != stmt->Int(3)) {
      ++skipped;
      continue;
    }
    setRowLocked(id, model, stmt->Text(2), vec);
  }
  if (skipped > 0) {
    log_->Warn("vector store: skipped corrupt rows", "skipped", skipped, "loaded", rows_.size());
  }
  return OK();
}

uint32_t VectorStore::internModelLocked(const std::string& model) {
  int at = modelIndexLocked(model);
  if (at >= 0) return static_cast<uint32_t>(at);
  models_.push_back(model);
  return static_cast<uint32_t>(models_.size() - 1);
}

int VectorStore::modelIndexLocked(std::string_view model) const {
  for (size_t i = 0; i < models_.size(); ++i) {
    if (models_[i] == model) return static_cast<int>(i);
  }
  return -1;
}

void VectorStore::setRowLocked(const std::string& id, const std::string& model,
                               const std::string& hash, const std::vector<float>& vec) {
  const uint32_t m = internModelLocked(model);
  const uint32_t dim = static_cast<uint32_t>(vec.size());
  auto it = byID_.find(id);
  if (it != byID_.end()) {
    row& r = rows_[it->second];
    r.model = m;
    r.hash = hash;
    if (r.dim == dim) {  // same size: overwrite in place
      std::copy(vec.begin(), vec.end(), data_.begin() + static_cast<ptrdiff_t>(r.off));
      return;
    }
    garbage_ += r.dim;
    r.dim = dim;
    r.off = data_.size();
    data_.insert(data_.end(), vec.begin(), vec.end());
    if (garbage_ > data_.size() / 2) compactLocked();
    return;
  }
  byID_.emplace(id, rows_.size());
  rows_.push_back(row{id, m, dim, data_.size(), hash});
  data_.insert(data_.end(), vec.begin(), vec.end());
}

// Rewrites data_ in row order without the unused space.
void VectorStore::compactLocked() {
  std::vector<float> packed;
  packed.reserve(data_.size() - garbage_);
  for (row& r : rows_) {
    size_t off = packed.size();
    packed.insert(packed.end(), data_.begin() + static_cast<ptrdiff_t>(r.off),
                  data_.begin() + static_cast<ptrdiff_t>(r.off + r.dim));
    r.off = off;
  }
  data_ = std::move(packed);
  garbage_ = 0;
}

void VectorStore::removeRowsLocked(const std::unordered_set<std::string>& ids) {
  std::vector<row> kept;
  kept.reserve(rows_.size());
  byID_.clear();
  for (row& r : rows_) {
    if (ids.contains(r.id)) {
      garbage_ += r.dim;
      continue;
    }
    byID_.emplace(r.id, kept.size());
    kept.push_back(std::move(r));
  }
  rows_ = std::move(kept);
  compactLocked();
}

Status VectorStore::Upsert(const std::string& id, const std::string& model, const std::string& hash,
                           std::vector<float> vector) {
  if (id.empty() || model.empty() || vector.empty()) {
    return Fail("vector store: id/model/vector required");
  }
  normalizeVec(&vector);
  {
    std::lock_guard db_lock(db_mu_);
    auto stmt = db_->Cached(kUpsert);
    Status st = stmt ? stmt->BindAll(id, model, hash, static_cast<int64_t>(vector.size()),
                                     SqliteBlob{encodeVec(vector)})
                     : Fail(stmt.error());
    if (st) st = stmt->Run();
    if (!st) return Fail(Wrapf(st.error(), "vector store: upsert {}: {}", id, st.error()));
  }
  std::unique_lock lock(mu_);
  setRowLocked(id, model, hash, vector);
  return OK();
}

std::unordered_map<std::string, std::string> VectorStore::Snapshot(std::string_view model) const {
  std::shared_lock lock(mu_);
  std::unordered_map<std::string, std::string> out;
  int m = modelIndexLocked(model);
  if (m < 0) return out;
  for (const row& r : rows_) {
    if (r.model == static_cast<uint32_t>(m)) out.emplace(r.id, r.hash);
  }
  return out;
}

VectorStore::Counts VectorStore::Stats(std::string_view model) const {
  std::shared_lock lock(mu_);
  Counts c;
  c.total = std::ssize(rows_);
  int m = model.empty() ? -1 : modelIndexLocked(model);
  if (m < 0) return c;
  c.model = std::count_if(rows_.begin(), rows_.end(),
                          [&](const row& r) { return r.model == static_cast<uint32_t>(m); });
  return c;
}

Result<int64_t> VectorStore::Prune(std::string_view model,
                                   const std::unordered_set<std::string>& live) {
  std::vector<std::string> victims;
  {
    std::shared_lock lock(mu_);
    int m = modelIndexLocked(model);
    for (const row& r : rows_) {
      if (static_cast<int>(r.model) != m || !live.contains(r.id)) victims.push_back(r.id);
    }
  }
  if (victims.empty()) return 0;
  {
    std::lock_guard db_lock(db_mu_);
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
      if (!st) return Fail(Wrapf(st.error(), "vector store: delete: {}", st.error()));
    }
  }
  std::unique_lock lock(mu_);
  removeRowsLocked(std::unordered_set<std::string>(victims.begin(), victims.end()));
  return static_cast<int64_t>(victims.size());
}

std::vector<vecHit> VectorStore::Search(std::string_view model, const std::vector<float>& query,
                                        int k) const {
  if (model.empty() || query.empty() || k <= 0) return {};
  std::vector<double> q(query.begin(), query.end());
  const size_t n = q.size();
  topK best(static_cast<size_t>(k));
  std::shared_lock lock(mu_);
  const int m = modelIndexLocked(model);
  if (m < 0) return {};
  const float* block[kDotBlock];
  const std::string* ids[kDotBlock];
  double dots[kDotBlock];
  size_t filled = 0;
  for (const row& r : rows_) {
    if (r.model != static_cast<uint32_t>(m) || r.dim != n) continue;
    block[filled] = data_.data() + r.off;
    ids[filled] = &r.id;
    if (++filled == kDotBlock) {
      dotBlock(block, q.data(), n, dots);
      for (size_t i = 0; i < kDotBlock; ++i) best.offer(dots[i], ids[i]);
      filled = 0;
    }
  }
  for (size_t i = 0; i < filled; ++i) best.offer(dotOne(block[i], q.data(), n), ids[i]);
  return best.take();  // copies the ids while the lock is held
}

Status VectorStore::Close() {
  std::lock_guard db_lock(db_mu_);
  return db_->Close();
}

}  // namespace talven::memory
