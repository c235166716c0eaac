#include "internal/memory/vectors/vector_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <queue>
#include <thread>
#include <type_traits>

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
CREATE TABLE IF NOT EXISTS memory_vector_writes (
  k INTEGER PRIMARY KEY CHECK (k = 1),
  n INTEGER NOT NULL,
  epoch TEXT NOT NULL
);
INSERT OR IGNORE INTO memory_vector_writes (k, n, epoch) VALUES (1, 0, lower(hex(randomblob(16))));
CREATE TRIGGER IF NOT EXISTS memory_vectors_wi AFTER INSERT ON memory_vectors BEGIN
  UPDATE memory_vector_writes SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS memory_vectors_wu AFTER UPDATE ON memory_vectors BEGIN
  UPDATE memory_vector_writes SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS memory_vectors_wd AFTER DELETE ON memory_vectors BEGIN
  UPDATE memory_vector_writes SET n = n + 1;
END;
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

// Offers the rows [first, last) of a run of code rows to b, as the slots
// from slot0 on. With code c and scale s for the row and k, t for the query,
// the exact product differs from s t (c . k) by at most s / 2 (|q|_1 + t
// |c|_1): each component is off by at most half a step on either side. The
// margin on top covers the rounding of the doubles involved (the exact
// scan's own included).
void ScanSlice(const int8_t* codes, const RowCode* forms, size_t dim, const CodedQuery& q,
               size_t first, size_t last, size_t slot0, Bounds* b) {
  for (size_t i = first; i < last; ++i) {
    const auto slot = static_cast<uint32_t>(slot0 + i);
    const RowCode f = forms[i];
    if (f.scale == 0) continue;  // a zero row: every product is 0
    if (!std::isfinite(f.scale)) {
      b->Offer(-HUGE_VAL, HUGE_VAL, slot);
      continue;
    }
    const double s = f.scale;
    const double mid = s * q.scale * DotCodes(codes + i * dim, q.code.data(), dim);
    const double half =
        s * (0.5 * (q.l1 + q.scale * f.l1) * (1 + 1e-6) + 128 * q.l1 * 1e-9) + 1e-300;
    b->Offer(mid - half, mid + half, slot);
  }
}

// ---- the mirror file ----
//
// Native byte order (a file written elsewhere is refused by its order mark),
// laid out so that it can be used where it is mapped:
//   MirrorHeader
//   per segment: MirrorSegment, its model name, padding to 8 bytes
//   per segment: its rows' names (u32 length and bytes of the id, then of
//     the hash, slot by slot), padding; its RowCodes; its codes (dim bytes
//     a slot); padding
// It is written whole to a temporary file, synced and renamed over the old
// one, so a reader finds the old file or the new, never a part of one.

constexpr char kMirrorMagic[24] = "talven vector mirror";
constexpr uint32_t kMirrorVersion = 1;
constexpr uint32_t kByteOrderMark = 0x01020304;
constexpr size_t kEpochBytes = 32;

struct MirrorHeader {
  char magic[24];
  uint32_t version;
  uint32_t order;
  int64_t writes;
  char epoch[kEpochBytes];
  uint64_t segments;
  uint64_t size;  // of the whole file
};

struct MirrorSegment {
  uint32_t dim;
  uint32_t model_len;
  uint64_t rows;
  uint64_t names_at;
  uint64_t names_len;
  uint64_t forms_at;
  uint64_t codes_at;
};

static_assert(std::is_trivially_copyable_v<RowCode> && sizeof(RowCode) == 8 &&
              alignof(RowCode) <= 8);
static_assert(std::is_trivially_copyable_v<MirrorHeader> &&
              std::is_trivially_copyable_v<MirrorSegment>);

constexpr uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Reads what the file holds at an offset, within its bounds.
class MirrorReader {
 public:
  MirrorReader(const char* data, uint64_t size) : data_(data), size_(size) {}
  bool Has(uint64_t at, uint64_t n) const { return at <= size_ && n <= size_ - at; }
  template <class T>
  bool Get(uint64_t at, T* out) const {
    if (!Has(at, sizeof(T))) return false;
    std::memcpy(out, data_ + at, sizeof(T));
    return true;
  }
  // A u32 length and that many bytes at *at, which moves past them.
  bool Text(uint64_t* at, uint64_t end, std::string_view* out) const {
    uint32_t n = 0;
    if (*at > end || end - *at < 4 || !Get(*at, &n) || end - *at - 4 < n) return false;
    *out = std::string_view(data_ + *at + 4, n);
    *at += 4 + uint64_t{n};
    return true;
  }

 private:
  const char* data_;
  uint64_t size_;
};

}  // namespace

// The mirror file, mapped privately for reading and writing: what is written
// into it stays in this process, the file never changes.
class VectorStore::Mapping {
 public:
  static std::unique_ptr<Mapping> Of(const std::string& path, std::string* why) {
    auto f = os::File::Open(path, O_RDONLY);
    if (!f) {
      *why = Is(f.error(), ErrNotExist) ? "missing" : f.error().message();
      return nullptr;
    }
    auto info = f->Stat();
    if (!info || !info->is_regular() || info->size < static_cast<int64_t>(sizeof(MirrorHeader))) {
      *why = "damaged";
      return nullptr;
    }
    const auto size = static_cast<size_t>(info->size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, f->fd(), 0);
    if (p == MAP_FAILED) {
      *why = ErrnoError("mmap", path, errno).message();
      return nullptr;
    }
    return std::unique_ptr<Mapping>(new Mapping(static_cast<char*>(p), size));
  }
  ~Mapping() { munmap(data_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Mapping(char* data, size_t size) : data_(data), size_(size) {}
  char* data_;
  size_t size_;
};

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

namespace {

// "memory/vectors.db" -> "memory/vectors.mirror".
std::string MirrorPathOf(const std::string& db_path) {
  std::string_view stem = db_path;
  if (stem.ends_with(".db")) stem.remove_suffix(3);
  return std::string(stem) + ".mirror";
}

}  // namespace

Result<std::unique_ptr<VectorStore>> OpenVectorStore(const std::string& path,
                                                     std::shared_ptr<logger::Logger> log,
                                                     VectorStoreOptions opts) {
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
  const std::string mirror = MirrorPathOf(path);
  (void)os::Remove(mirror + ".tmp");  // a save cut short
  std::unique_ptr<VectorStore> s(
      new VectorStore(std::move(*db), log ? std::move(log) : logger::Get(), mirror));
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

VectorStore::VectorStore(std::unique_ptr<sqlite::SqliteDB> db, std::shared_ptr<logger::Logger> log,
                         std::string mirror_path)
    : db_(std::move(db)), log_(std::move(log)), mirror_path_(std::move(mirror_path)) {}

VectorStore::~VectorStore() { (void)Close(); }

void VectorStore::StartLoad(std::function<void()> before) {
  MutexLock lock(load_mu_);
  loading_ = true;
  auto run = [this, before = std::move(before)] {
    if (before) before();
    auto made = Load();
    if (!made && !stop_load_.load()) {
      log_->Warn("vector store: load failed, semantic search unavailable", "error", made.error());
    }
    {
      MutexLock done(load_mu_);
      loading_ = false;
      load_status_ = made ? OK() : Status(Fail(made.error()));
      load_done_.NotifyAll();
    }
    // Saved once searches are served: it takes a while at a million rows.
    if (made && *made) SaveMadeMirror();
  };
  auto t = StartThread("vector load", run);
  if (t) {
    loader_ = std::move(*t);
    return;
  }
  // Loaded here instead: slower to open, the same store.
  lock.Unlock();
  run();
}

bool VectorStore::Loading() const {
  MutexLock lock(load_mu_);
  return loading_;
}

Status VectorStore::WaitLoaded() const {
  MutexLock lock(load_mu_);
  load_done_.Wait(load_mu_, [&]() REQUIRES(load_mu_) { return !loading_; });
  return load_status_;
}

Result<VectorStore::Stamp> VectorStore::ReadStamp() {
  MutexLock db_lock(db_mu_);
  auto stmt = db_->Prepare("SELECT n, epoch FROM memory_vector_writes WHERE k = 1");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error::New("no count of writes"));
  return Stamp{stmt->Int(0), stmt->Text(1)};
}

namespace {
double MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

Result<bool> VectorStore::Load() {
  const auto t0 = std::chrono::steady_clock::now();
  auto stamp = ReadStamp();
  if (!stamp) return Fail(stamp.error());
  std::optional<Mirror> m = ReadMirrorFile(*stamp);
  const bool from_file = m.has_value();
  if (!from_file) {
    m.emplace();
    if (auto st = LoadTable(&*m); !st) return Fail(st.error());
  }
  const auto rows = static_cast<int64_t>(m->rows.size());
  {
    MutexLock w(write_mu_);
    MutexLock lock(mu_);
    mirror_ = std::move(*m);
    saveable_ = true;
    dirty_ = !from_file;
  }
  log_->Info("vector store loaded", "rows", rows, "from", from_file ? "mirror" : "table", "ms",
             MillisSince(t0));
  return !from_file;
}

void VectorStore::SaveMadeMirror() {
  const auto t0 = std::chrono::steady_clock::now();
  MutexLock w(write_mu_);
  if (!dirty_ || !saveable_) return;
  if (auto st = SaveMirror(); !st) {
    log_->Warn("vector store: mirror not saved", "error", st.error());  // tried again at close
    return;
  }
  log_->Info("vector store: mirror saved", "ms", MillisSince(t0));
}

std::optional<VectorStore::Mirror> VectorStore::ReadMirrorFile(const Stamp& stamp) const {
  auto unusable = [&](std::string_view why) -> std::optional<Mirror> {
    log_->Info("vector store: mirror not usable, reading the table", "reason", why);
    return std::nullopt;
  };
  std::string why;
  auto map = Mapping::Of(mirror_path_, &why);
  if (!map) return unusable(why);
  const MirrorReader r(map->data(), map->size());
  MirrorHeader h{};
  if (!r.Get(0, &h) || std::memcmp(h.magic, kMirrorMagic, sizeof h.magic) != 0 ||
      h.order != kByteOrderMark || h.version != kMirrorVersion) {
    return unusable("another version");
  }
  if (h.writes != stamp.writes || std::string_view(h.epoch, kEpochBytes) != stamp.epoch) {
    return unusable("stale");
  }
  if (h.size != map->size() || h.segments > 1u << 20) return unusable("damaged");
  Mirror m;
  uint64_t at = sizeof h;
  for (uint64_t i = 0; i < h.segments; ++i) {
    MirrorSegment d{};
    if (!r.Get(at, &d) || !r.Has(at + sizeof d, d.model_len)) return unusable("damaged");
    Segment sg;
    sg.model.assign(map->data() + at + sizeof d, d.model_len);
    sg.dim = d.dim;
    at = Align8(at + sizeof d + d.model_len);
    if (d.dim == 0 || d.rows > UINT32_MAX || d.forms_at % alignof(RowCode) != 0 ||
        !r.Has(d.forms_at, d.rows * sizeof(RowCode)) || !r.Has(d.codes_at, d.rows * d.dim) ||
        !r.Has(d.names_at, d.names_len)) {
      return unusable("damaged");
    }
    sg.base_rows = d.rows;
    sg.base_forms = reinterpret_cast<RowCode*>(map->data() + d.forms_at);
    sg.base_codes = reinterpret_cast<int8_t*>(map->data() + d.codes_at);
    const auto seg = static_cast<uint32_t>(m.segs.size());
    sg.ids.reserve(d.rows);
    m.rows.reserve(m.rows.size() + d.rows);  // a million ids rehashed as they come cost a second
    uint64_t name = d.names_at;
    const uint64_t end = d.names_at + d.names_len;
    for (uint64_t slot = 0; slot < d.rows; ++slot) {
      std::string_view id, hash;
      if (!r.Text(&name, end, &id) || !r.Text(&name, end, &hash)) return unusable("damaged");
      auto [it, fresh] =
          m.rows.try_emplace(std::string(id), Row{seg, static_cast<uint32_t>(slot), {}});
      if (!fresh || id.empty()) return unusable("damaged");
      it->second.hash = hash;
      sg.ids.push_back(&it->first);
    }
    if (name != end) return unusable("damaged");
    m.segs.push_back(std::move(sg));
  }
  m.map = std::move(map);
  return m;
}

Status VectorStore::LoadTable(Mirror* out) {
  MutexLock db_lock(db_mu_);
  auto stmt = db_->Prepare("SELECT id, model, hash, dim, vec FROM memory_vectors");
  if (!stmt) return Fail(stmt.error());
  int64_t skipped = 0;
  for (int64_t n = 0;; ++n) {
    if (n % 4096 == 0 && stop_load_.load()) return Fail(Error::New("stopped"));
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
    SetRow(*out, id, model, stmt->Text(2), vec);
  }
  if (skipped > 0) {
    log_->Warn("vector store: skipped corrupt rows", "skipped", skipped, "loaded",
               out->rows.size());
  }
  return OK();
}

Status VectorStore::SaveMirror() {
  auto stamp = ReadStamp();
  if (!stamp) return Fail(stamp.error());
  if (stamp->epoch.size() != kEpochBytes) return Fail(Error::New("unexpected epoch"));
  ReaderLock lock(mu_);
  const std::vector<Segment>& segs = mirror_.segs;
  // Where everything goes.
  std::vector<MirrorSegment> dir(segs.size());
  uint64_t at = sizeof(MirrorHeader);
  for (const Segment& sg : segs) at = Align8(at + sizeof(MirrorSegment) + sg.model.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& sg = segs[i];
    MirrorSegment& d = dir[i];
    d.dim = sg.dim;
    d.model_len = static_cast<uint32_t>(sg.model.size());
    d.rows = sg.size();
    d.names_at = at;
    for (const std::string* id : sg.ids)
      d.names_len += 8 + id->size() + mirror_.rows.at(*id).hash.size();
    d.forms_at = Align8(d.names_at + d.names_len);
    d.codes_at = d.forms_at + d.rows * sizeof(RowCode);
    at = Align8(d.codes_at + d.rows * sg.dim);
  }
  MirrorHeader h{};
  std::memcpy(h.magic, kMirrorMagic, sizeof h.magic);
  h.version = kMirrorVersion;
  h.order = kByteOrderMark;
  h.writes = stamp->writes;
  std::memcpy(h.epoch, stamp->epoch.data(), kEpochBytes);
  h.segments = segs.size();
  h.size = at;

  const std::string tmp = mirror_path_ + ".tmp";
  auto f = os::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (!f) return Fail(f.error());
  std::string buf;
  uint64_t written = 0;
  auto put = [&](std::string_view bytes) -> Status {
    buf.append(bytes);
    if (buf.size() < (size_t{1} << 20)) return OK();
    auto w = f->Write(buf);
    written += buf.size();
    buf.clear();
    return w ? OK() : Status(Fail(w.error()));
  };
  auto pad_to = [&](uint64_t to) { return put(std::string(to - written - buf.size(), '\0')); };
  auto raw = [](const auto& v) {
    return std::string_view(reinterpret_cast<const char*>(&v), sizeof v);
  };
  Status st = put(raw(h));
  for (size_t i = 0; st && i < segs.size(); ++i) {
    st = put(raw(dir[i]));
    if (st) st = put(segs[i].model);
    if (st) st = pad_to(Align8(written + buf.size()));
  }
  for (size_t i = 0; st && i < segs.size(); ++i) {
    const Segment& sg = segs[i];
    for (size_t slot = 0; st && slot < sg.size(); ++slot) {
      const std::string& id = *sg.ids[slot];
      const std::string& hash = mirror_.rows.at(id).hash;
      st = put(raw(static_cast<uint32_t>(id.size())));
      if (st) st = put(id);
      if (st) st = put(raw(static_cast<uint32_t>(hash.size())));
      if (st) st = put(hash);
    }
    if (st) st = pad_to(dir[i].forms_at);
    for (size_t slot = 0; st && slot < sg.size(); ++slot) st = put(raw(sg.FormAt(slot)));
    // The codes in two runs at most: the mapped slots, then the others.
    const size_t mapped = std::min(sg.size(), sg.base_rows);
    if (st)
      st = put(std::string_view(reinterpret_cast<const char*>(sg.base_codes), mapped * sg.dim));
    if (st) {
      st = put(std::string_view(reinterpret_cast<const char*>(sg.codes.data()),
                                (sg.size() - mapped) * sg.dim));
    }
    if (st) st = pad_to(Align8(written + buf.size()));
  }
  if (st && !buf.empty()) {
    auto w = f->Write(buf);
    if (!w) st = Fail(w.error());
  }
  if (st) st = f->Sync();
  if (st) st = f->Close();
  if (st) st = os::Rename(tmp, mirror_path_);
  // The rename is durable only once the folder entry is on disk.
  if (st) st = os::SyncDir(path::Dir(mirror_path_));
  if (!st) {
    (void)os::Remove(tmp);
    return st;
  }
  dirty_ = false;
  return OK();
}

uint32_t VectorStore::SegmentOf(std::vector<Segment>& segs, const std::string& model,
                                uint32_t dim) {
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].dim == dim && segs[i].model == model) return static_cast<uint32_t>(i);
  }
  segs.push_back(Segment{.model = model, .dim = dim});
  return static_cast<uint32_t>(segs.size() - 1);
}

void VectorStore::Segment::Grow() {
  if (size() < base_rows) return;  // a slot of the mapped file given back before
  codes.resize(codes.size() + dim);
  forms.emplace_back();
}

void VectorStore::Segment::ShrinkLast() {
  if (size() < base_rows) return;
  codes.resize(codes.size() - dim);
  forms.pop_back();
}

// Moves the segment's last row into the freed slot, so slots stay dense.
void VectorStore::FreeSlot(std::unordered_map<std::string, Row>& rows, std::vector<Segment>& segs,
                           const Row& r) {
  Segment& sg = segs[r.seg];
  const auto last = static_cast<uint32_t>(sg.size() - 1);
  if (r.slot != last) {
    std::memcpy(sg.CodeAt(r.slot), sg.CodeAt(last), sg.dim);
    sg.FormAt(r.slot) = sg.FormAt(last);
    sg.ids[r.slot] = sg.ids[last];
    rows.find(*sg.ids[r.slot])->second.slot = r.slot;
  }
  sg.ids.pop_back();
  sg.ShrinkLast();
}

void VectorStore::SetRow(Mirror& m, const std::string& id, const std::string& model,
                         const std::string& hash, const std::vector<float>& vec) {
  const uint32_t seg = SegmentOf(m.segs, model, static_cast<uint32_t>(vec.size()));
  auto it = m.rows.find(id);
  if (it != m.rows.end()) {
    if (it->second.seg == seg) {  // same model and size: overwrite in place
      Segment& sg = m.segs[seg];
      it->second.hash = hash;
      sg.FormAt(it->second.slot) = QuantizeRow(vec.data(), sg.dim, sg.CodeAt(it->second.slot));
      return;
    }
    FreeSlot(m.rows, m.segs, it->second);
  } else {
    it = m.rows.emplace(id, Row{}).first;
  }
  Segment& sg = m.segs[seg];
  const auto slot = static_cast<uint32_t>(sg.size());
  sg.Grow();
  sg.ids.push_back(&it->first);
  it->second = Row{seg, slot, hash};
  sg.FormAt(slot) = QuantizeRow(vec.data(), sg.dim, sg.CodeAt(slot));
}

Status VectorStore::Upsert(const std::string& id, const std::string& model, const std::string& hash,
                           std::vector<float> vector) {
  if (id.empty() || model.empty() || vector.empty()) {
    return Fail("vector store: id/model/vector required");
  }
  NormalizeVec(&vector);
  (void)WaitLoaded();
  MutexLock w(write_mu_);
  {
    MutexLock db_lock(db_mu_);
    auto stmt = db_->Cached(kUpsert);
    Status st = stmt ? stmt->BindAll(id, model, hash, static_cast<int64_t>(vector.size()),
                                     sqlite::SqliteBlob{EncodeVec(vector)})
                     : Fail(stmt.error());
    if (st) st = stmt->Run();
    if (!st) return Fail(st.error().Wrap(fmt::format("vector store: upsert {}", id)));
  }
  dirty_ = true;
  MutexLock lock(mu_);
  SetRow(mirror_, id, model, hash, vector);
  return OK();
}

std::unordered_map<std::string, std::string> VectorStore::Snapshot(std::string_view model) const {
  (void)WaitLoaded();
  ReaderLock lock(mu_);
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, r] : mirror_.rows) {
    if (mirror_.segs[r.seg].model == model) out.emplace(id, r.hash);
  }
  return out;
}

VectorStore::Counts VectorStore::Stats(std::string_view model) const {
  ReaderLock lock(mu_);
  Counts c;
  c.total = std::ssize(mirror_.rows);
  if (model.empty()) return c;
  for (const Segment& sg : mirror_.segs) {
    if (sg.model == model) c.model += std::ssize(sg.ids);
  }
  return c;
}

Result<int64_t> VectorStore::Prune(std::string_view model,
                                   const std::unordered_set<std::string>& live) {
  (void)WaitLoaded();
  MutexLock w(write_mu_);
  std::vector<std::string> victims;
  {
    ReaderLock lock(mu_);
    for (const auto& [id, r] : mirror_.rows) {
      if (mirror_.segs[r.seg].model != model || !live.contains(id)) victims.push_back(id);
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
      if (!st) {
        // The rows deleted so far stay deleted and the mirror keeps them:
        // it no longer stands for the table, so it is not saved.
        if (at > 0) saveable_ = false;
        return Fail(st.error().Wrap("vector store: delete"));
      }
      dirty_ = true;
    }
  }
  MutexLock lock(mu_);
  int64_t removed = 0;
  for (const std::string& id : victims) {
    auto it = mirror_.rows.find(id);
    if (it == mirror_.rows.end()) continue;
    FreeSlot(mirror_.rows, mirror_.segs, it->second);
    mirror_.rows.erase(it);
    ++removed;
  }
  for (Segment& sg : mirror_.segs) {  // give back what a large prune freed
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
    for (const Segment& sg : mirror_.segs) {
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
  const size_t n = sg.size();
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
  // The slots in the mapped file, then the others: a slice may take from both.
  const size_t mapped = std::min(n, sg.base_rows);
  auto work = [&](Bounds* b) {
    for (;;) {
      const size_t first = next.fetch_add(kSliceRows, std::memory_order_relaxed);
      if (first >= n) return;
      const size_t last = std::min(n, first + kSliceRows);
      if (first < mapped) {
        ScanSlice(sg.base_codes, sg.base_forms, dim, q, first, std::min(last, mapped), 0, b);
      }
      if (last > mapped) {
        ScanSlice(sg.codes.data(), sg.forms.data(), dim, q, std::max(first, mapped) - mapped,
                  last - mapped, mapped, b);
      }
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
  stop_load_ = true;
  std::thread loader;
  {
    MutexLock lock(load_mu_);
    loader = std::move(loader_);
  }
  if (loader.joinable()) loader.join();
  {
    MutexLock w(write_mu_);
    if (dirty_ && saveable_) {
      if (auto st = SaveMirror(); !st) {
        log_->Warn("vector store: mirror not saved, the next open reads the table", "error",
                   st.error());
      }
    }
    dirty_ = false;
  }
  MutexLock db_lock(db_mu_);
  return db_->Close();
}

}  // namespace talven::memory
