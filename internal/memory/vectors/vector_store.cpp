#include "internal/memory/vectors/vector_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <queue>
#include <thread>

#include "internal/memory/vectors/vector_kernel.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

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

constexpr std::string_view kSelectVec = "SELECT model, dim, vec FROM memory_vectors WHERE id = ?";

constexpr size_t kDeleteBatch = 100;

// A search scans in slices of this many rows; a model with fewer than
// kParallelRows rows is scanned on the caller's thread alone.
constexpr size_t kSliceRows = 8192;
constexpr size_t kParallelRows = 4 * kSliceRows;
// Scan helper threads running at once, over all searches together.
constexpr int kMaxScanHelpers = 8;
std::atomic<int> scan_helpers{0};

// Code rows of more components could overflow the 32-bit code sum: such
// models are always scored exactly.
constexpr size_t kMaxCodedDim = size_t{1} << 17;

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// A candidate of the top-k selection: "better" is a higher score, then a
// smaller id.
struct Scored {
  double score;
  const std::string* id;
};
struct WorseOnTop {
  bool operator()(const Scored& a, const Scored& b) const {
    if (a.score != b.score) return a.score > b.score;
    return *a.id < *b.id;
  }
};
bool Better(const Scored& a, const Scored& b) { return WorseOnTop{}(a, b); }

// Keeps the best k candidates seen.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}
  void Offer(double product, const std::string* id) {
    if (!(product > 0)) return;
    Scored c{std::min(product, 1.0), id};
    if (heap_.size() < k_) {
      heap_.push(c);
    } else if (Better(c, heap_.top())) {
      heap_.pop();
      heap_.push(c);
    }
  }
  bool Full() const { return heap_.size() >= k_; }
  // The score a row must reach to get in once Full.
  double Worst() const { return heap_.top().score; }
  std::vector<VecHit> Take() {
    std::vector<Scored> all;
    all.reserve(heap_.size());
    while (!heap_.empty()) {
      all.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(all.begin(), all.end(), Better);
    std::vector<VecHit> out;
    out.reserve(all.size());
    for (const Scored& c : all) out.push_back({*c.id, c.score});
    return out;
  }

 private:
  size_t k_;
  std::priority_queue<Scored, std::vector<Scored>, WorseOnTop> heap_;
};

// One scan thread's share of a search. A row's exact product lies within
// [lower, upper]. Once k rows have a positive lower end, the k-th largest of
// those ends (capped at 1, as scores are) is a floor: k rows score at least
// that, so a row whose upper end is below it cannot be in the answer. Rows
// with no positive upper end cannot score at all.
class Bounds {
 public:
  explicit Bounds(size_t k) : k_(k), limit_(std::max<size_t>(4 * k, 1024)) {}

  void Offer(double lower, double upper, uint32_t slot) {
    if (!(upper > 0 && upper >= floor_)) return;
    kept_.push_back({upper, slot});
    if (lower > 0 && (lowers_.size() < k_ || lower > lowers_.top())) {
      if (lowers_.size() == k_) lowers_.pop();
      lowers_.push(lower);
      if (lowers_.size() == k_) floor_ = std::min(lowers_.top(), 1.0);
    }
    if (kept_.size() >= limit_) {
      std::erase_if(kept_, [&](const Kept& c) { return c.upper < floor_; });
      limit_ = std::max(limit_, 2 * kept_.size());
    }
  }

  struct Kept {
    double upper;
    uint32_t slot;
  };
  std::vector<Kept>& kept() { return kept_; }
  // Empties the heap of lower ends into out.
  void TakeLowers(std::vector<double>* out) {
    for (; !lowers_.empty(); lowers_.pop()) out->push_back(lowers_.top());
  }

 private:
  size_t k_;
  size_t limit_;
  double floor_ = 0;
  std::vector<Kept> kept_;
  std::priority_queue<double, std::vector<double>, std::greater<>> lowers_;
};

// The query as a scan needs it.
struct CodedQuery {
  std::vector<int8_t> code;
  double scale = 0;  // NaN: not finite, every row is scored exactly
  double l1 = 0;     // sum of |q[i]|
};

// Offers the rows [first, last) of a segment's codes to b. With code c and
// scale s for the row and k, t for the query, the exact product differs
// from s t (c . k) by at most s / 2 (|q|_1 + t |c|_1): each component is off
// by at most half a step on either side. The margin on top covers the
// rounding of the doubles involved (the exact scan's own included).
void ScanSlice(const int8_t* codes, const RowCode* forms, size_t dim, const CodedQuery& q,
               size_t first, size_t last, Bounds* b) {
  for (size_t slot = first; slot < last; ++slot) {
    const RowCode f = forms[slot];
    if (f.scale == 0) continue;  // a zero row: every product is 0
    if (!std::isfinite(f.scale)) {
      b->Offer(-HUGE_VAL, HUGE_VAL, static_cast<uint32_t>(slot));
      continue;
    }
    const double s = f.scale;
    const double mid = s * q.scale * DotCodes(codes + slot * dim, q.code.data(), dim);
    const double half =
        s * (0.5 * (q.l1 + q.scale * f.l1) * (1 + 1e-6) + 128 * q.l1 * 1e-9) + 1e-300;
    b->Offer(mid - half, mid + half, static_cast<uint32_t>(slot));
  }
}

}  // namespace

void NormalizeVec(std::vector<float>* v) {
  double s = 0;
  for (float x : *v) s += static_cast<double>(x) * static_cast<double>(x);
  if (s == 0) return;
  const float scale = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : *v) x *= scale;
}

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
    return Fail(st.error().Wrap("vector store: create dir"));
  }
  // The vectors are derived data: a commit lost to a power cut costs one
  // embedding, so the journal is not synced on every write.
  static const sqlite::SqliteOptions kOpts = [] {
    sqlite::SqliteOptions o;
    o.pragmas.emplace_back(std::string_view("PRAGMA synchronous=NORMAL"));
    return o;
  }();
  auto db = sqlite::SqliteDB::Open(path, kOpts);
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
  for (size_t i = 0; i < segs_.size(); ++i) {
    if (segs_[i].dim == dim && segs_[i].model == model) return static_cast<uint32_t>(i);
  }
  segs_.push_back(Segment{model, dim, {}, {}, {}});
  return static_cast<uint32_t>(segs_.size() - 1);
}

void VectorStore::WriteSlotLocked(Segment& sg, uint32_t slot, const float* v) {
  sg.forms[slot] = QuantizeRow(v, sg.dim, sg.codes.data() + size_t{slot} * sg.dim);
}

// Moves the segment's last row into the freed slot, so slots stay dense.
void VectorStore::FreeSlotLocked(const Row& r) {
  Segment& sg = segs_[r.seg];
  const uint32_t last = static_cast<uint32_t>(sg.ids.size() - 1);
  if (r.slot != last) {
    std::memcpy(sg.codes.data() + size_t{r.slot} * sg.dim, sg.codes.data() + size_t{last} * sg.dim,
                sg.dim);
    sg.forms[r.slot] = sg.forms[last];
    sg.ids[r.slot] = sg.ids[last];
    rows_.find(*sg.ids[r.slot])->second.slot = r.slot;
  }
  sg.ids.pop_back();
  sg.forms.pop_back();
  sg.codes.resize(sg.ids.size() * sg.dim);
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
    FreeSlotLocked(it->second);
  } else {
    it = rows_.emplace(id, Row{}).first;
  }
  Segment& sg = segs_[seg];
  const uint32_t slot = static_cast<uint32_t>(sg.ids.size());
  sg.codes.resize(sg.codes.size() + sg.dim);
  sg.forms.emplace_back();
  sg.ids.push_back(&it->first);
  it->second = Row{seg, slot, hash};
  WriteSlotLocked(sg, slot, vec.data());
}

Status VectorStore::Upsert(const std::string& id, const std::string& model, const std::string& hash,
                           std::vector<float> vector) {
  if (id.empty() || model.empty() || vector.empty()) {
    return Fail("vector store: id/model/vector required");
  }
  NormalizeVec(&vector);
  {
    MutexLock db_lock(db_mu_);
    auto stmt = db_->Cached(kUpsert);
    Status st = stmt ? stmt->BindAll(id, model, hash, static_cast<int64_t>(vector.size()),
                                     sqlite::SqliteBlob{EncodeVec(vector)})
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
    if (it == rows_.end()) continue;
    FreeSlotLocked(it->second);
    rows_.erase(it);
    ++removed;
  }
  for (Segment& sg : segs_) {  // give back what a large prune freed
    if (sg.codes.capacity() > 2 * sg.codes.size() + (size_t{1} << 20)) {
      sg.codes.shrink_to_fit();
      sg.forms.shrink_to_fit();
      sg.ids.shrink_to_fit();
    }
  }
  return removed;
}

std::vector<VecHit> VectorStore::Search(std::string_view model, const std::vector<float>& query,
                                        int k) const {
  if (model.empty() || query.empty() || k <= 0) return {};
  last_rescored_.store(0, std::memory_order_relaxed);
  std::vector<Pending> cands;
  {
    ReaderLock lock(mu_);
    for (const Segment& sg : segs_) {
      if (sg.dim == query.size() && sg.model == model) {
        cands = CandidatesLocked(sg, query, static_cast<size_t>(k));
        break;
      }
    }
  }
  if (cands.empty()) return {};
  return Rescore(model, query, std::move(cands), static_cast<size_t>(k));
}

std::vector<VectorStore::Pending> VectorStore::CandidatesLocked(const Segment& sg,
                                                                const std::vector<float>& query,
                                                                size_t k) const {
  const size_t n = sg.ids.size();
  const size_t dim = sg.dim;
  CodedQuery q;
  q.code.resize(dim);
  q.scale = QuantizeQuery(query.data(), dim, q.code.data());
  if (q.scale == 0) return {};  // a zero query: every product is 0
  std::vector<Pending> out;
  if (std::isnan(q.scale) || dim > kMaxCodedDim) {  // no bound holds: score every row
    out.reserve(n);
    for (const std::string* id : sg.ids) out.push_back({HUGE_VAL, *id});
    return out;
  }
  for (float x : query) q.l1 += std::fabs(static_cast<double>(x));

  // Slices are handed out one at a time to the caller and the helpers it
  // could start; a refused thread only means fewer hands.
  int helpers = 0;
  if (n >= kParallelRows) {
    const int want = static_cast<int>(std::min<size_t>(
                         {static_cast<size_t>(UsableCpus()), (n + kSliceRows - 1) / kSliceRows,
                          static_cast<size_t>(kMaxScanHelpers) + 1})) -
                     1;
    const int before = scan_helpers.fetch_add(want);
    helpers = std::clamp(kMaxScanHelpers - before, 0, want);
    scan_helpers.fetch_sub(want - helpers);
  }
  std::vector<Bounds> shares(static_cast<size_t>(helpers) + 1, Bounds(k));
  std::atomic<size_t> next{0};
  const int8_t* codes = sg.codes.data();
  const RowCode* forms = sg.forms.data();
  auto work = [&](Bounds* b) {
    for (;;) {
      const size_t first = next.fetch_add(kSliceRows, std::memory_order_relaxed);
      if (first >= n) return;
      ScanSlice(codes, forms, dim, q, first, std::min(n, first + kSliceRows), b);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(helpers));
  for (int i = 0; i < helpers; ++i) {
    auto t =
        StartThread("vector scan", [&work, b = &shares[static_cast<size_t>(i) + 1]] { work(b); });
    if (!t) break;
    threads.push_back(std::move(*t));
  }
  work(&shares[0]);
  for (std::thread& t : threads) t.join();
  scan_helpers.fetch_sub(helpers);

  // The floor over all shares, then every row that can still reach it.
  std::vector<double> lowers;
  for (Bounds& b : shares) b.TakeLowers(&lowers);
  double floor = 0;
  if (lowers.size() >= k) {
    std::nth_element(lowers.begin(), lowers.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     lowers.end(), std::greater<>());
    floor = std::min(lowers[k - 1], 1.0);
  }
  std::vector<Bounds::Kept> kept;
  for (Bounds& b : shares) {
    for (const Bounds::Kept& c : b.kept()) {
      if (c.upper > 0 && c.upper >= floor) kept.push_back(c);
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const Bounds::Kept& a, const Bounds::Kept& b) { return a.upper > b.upper; });
  out.reserve(kept.size());
  for (const Bounds::Kept& c : kept) out.push_back({c.upper, *sg.ids[c.slot]});
  return out;
}

// Scores the candidates exactly from the stored floats, best upper end
// first, and stops at the first whose upper end is below the k-th score so
// far: neither it nor any after it can enter. A candidate whose row changed
// model or size since the scan is passed over.
std::vector<VecHit> VectorStore::Rescore(std::string_view model, const std::vector<float>& query,
                                         std::vector<Pending> cands, size_t k) const {
  const std::vector<double> q(query.begin(), query.end());
  TopK best(k);
  int64_t read = 0;
  Status st = OK();
  {
    MutexLock db_lock(db_mu_);
    auto stmt = db_->Cached(kSelectVec);
    if (!stmt) st = Fail(stmt.error());
    for (size_t i = 0; st && i < cands.size(); ++i) {
      const Pending& c = cands[i];
      if (best.Full() && c.upper < best.Worst()) break;
      st = stmt->Reset();
      if (st) st = stmt->Bind(1, c.id);
      if (!st) break;
      auto row = stmt->Step();
      if (!row) {
        st = Fail(row.error());
        break;
      }
      ++read;
      if (!*row || stmt->Text(0) != model || stmt->Int(1) != static_cast<int64_t>(q.size())) {
        continue;
      }
      const std::vector<float> v = DecodeVec(stmt->Blob(2));
      if (v.size() != q.size()) continue;
      best.Offer(DotOne(v.data(), q.data(), q.size()), &c.id);
    }
  }
  last_rescored_.store(read, std::memory_order_relaxed);
  if (!st) log_->Warn("vector store: search read failed", "error", st.error());
  return best.Take();
}

Status VectorStore::Close() {
  MutexLock db_lock(db_mu_);
  return db_->Close();
}

}  // namespace talven::memory
