// The vector table (vector_table.h).

#include "internal/memory/vectors/vector_table.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"

namespace talven::memory {

namespace {

// IF NOT EXISTS lets this run at each open without touching rows already there. The id alone is
// the primary key, so an id has one row whatever its model: storing it under another model
// replaces the earlier vector. dim repeats the number of floats in vec, which lets a reader detect
// a damaged blob.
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
constexpr std::string_view kCounter = "memory_vector_writes";
constexpr std::string_view kTable = "memory_vectors";

constexpr std::string_view kUpsert =
    "INSERT INTO memory_vectors (id, model, hash, dim, vec, updated_at) "
    "VALUES (?, ?, ?, ?, ?, CAST(strftime('%s','now') AS INTEGER)) "
    "ON CONFLICT(id) DO UPDATE SET model = excluded.model, hash = excluded.hash, "
    "dim = excluded.dim, vec = excluded.vec, updated_at = excluded.updated_at";

constexpr std::string_view kSelectVec = "SELECT model, dim, vec FROM memory_vectors WHERE id = ?";

// Bounds the placeholders in one DELETE: 260 ids go out as 100, 100 and 60.
constexpr size_t kDeleteBatch = 100;

// The codec below copies each float's bits as four bytes, so stored blobs depend on this layout.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

}  // namespace

void NormalizeVec(std::vector<float>* v) {
  // Summed in doubles, because the square of a large float such as 3e38 would overflow a float.
  // For {3, 4} the sum is 25 and the scale 0.2, giving {0.6, 0.8}.
  double s = 0;
  for (float x : *v) s += static_cast<double>(x) * static_cast<double>(x);
  // A zero vector has no direction and stays as it is; dividing by its length would turn it into
  // NaNs.
  if (s == 0) return;
  const float scale = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : *v) x *= scale;
}

std::string EncodeVec(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  // Blobs are little-endian on every host, so 1.0f is stored as the bytes 00 00 80 3f.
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
  // An empty result stands for an unreadable blob, for example one of 6 bytes; Scan relies on this
  // to tell corrupt rows.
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

Result<std::unique_ptr<VectorTable>> VectorTable::Open(const std::string& path) {
  if (auto st = os::MkdirAll(path::Dir(path), fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("create dir"));
  }
  // The vectors are derived data: a commit lost to a power cut costs one
  // embedding, so the journal is not synced on every write.
  static const sqlite::SqliteOptions kOpts = [] {
    sqlite::SqliteOptions o;
    o.pragmas.emplace_back(std::string_view("PRAGMA synchronous=NORMAL"));
    return o;
  }();
  auto db = sqlite::SqliteDB::Open(path, kOpts);
  if (!db) return Fail(db.error().Wrap("open"));
  Status st = (*db)->Exec(kSchema);
  // Runs only once the table exists, since the counter is set up for that table by name.
  if (st) st = sidefile::EnsureCounter(**db, kCounter, kTable);
  if (!st) {
    (void)(*db)->Close();
    return Fail(st.error().Wrap("init schema"));
  }
  return std::unique_ptr<VectorTable>(new VectorTable(std::move(*db)));
}

// Stores the floats as given; scaling to unit length is left to the caller.
Status VectorTable::Upsert(const std::string& id, const std::string& model, const std::string& hash,
                           const std::vector<float>& unit) {
  auto stmt = db_->Cached(kUpsert);
  Status st = stmt ? stmt->BindAll(id, model, hash, static_cast<int64_t>(unit.size()),
                                   sqlite::SqliteBlob{EncodeVec(unit)})
                   : Fail(stmt.error());
  if (st) st = stmt->Run();
  // The cached statement will be used again, so it is reset even when binding or running failed.
  if (stmt) (void)stmt->Reset();
  return st;
}

// Each batch is a statement of its own, with no transaction opened here. If a later batch fails,
// the earlier ones stay done and *deleted holds the number of ids in them. An empty list runs
// nothing and succeeds.
Status VectorTable::Delete(const std::vector<std::string>& ids, size_t* deleted) {
  *deleted = 0;
  for (size_t at = 0; at < ids.size(); at += kDeleteBatch) {
    const size_t n = std::min(kDeleteBatch, ids.size() - at);
    std::string sql = "DELETE FROM memory_vectors WHERE id IN (";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto stmt = db_->Prepare(sql);
    Status st = stmt ? OK() : Fail(stmt.error());
    // SQLite numbers parameters from 1.
    for (size_t i = 0; st && i < n; ++i) st = stmt->Bind(static_cast<int>(i + 1), ids[at + i]);
    if (st) st = stmt->Run();
    if (!st) return st;
    *deleted += n;
  }
  return OK();
}

Status VectorTable::Scan(const std::function<void(TableRow&&)>& row,
                         const std::function<void(std::string&&)>& bad,
                         const std::function<bool()>& stopped) {
  auto stmt = db_->Prepare("SELECT id, model, hash, dim, vec FROM memory_vectors");
  if (!stmt) return Fail(stmt.error());
  for (int64_t n = 0;; ++n) {
    // Asked before the first row and then once per 4096 rows, so a stop is noticed soon without a
    // call for each row.
    if (n % 4096 == 0 && stopped && stopped()) return Fail(sidefile::ErrStopped);
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) return OK();
    TableRow r{stmt->Text(0), stmt->Text(1), stmt->Text(2), DecodeVec(stmt->Blob(4))};
    // The length check catches blobs that decode but disagree with dim: 4 bytes stored with dim 3
    // give one float, so the row goes to bad and the scan carries on.
    if (r.id.empty() || r.model.empty() || r.vec.empty() ||
        static_cast<int64_t>(r.vec.size()) != stmt->Int(3)) {
      bad(std::move(r.id));
      continue;
    }
    row(std::move(r));
  }
}

// An empty vector is a successful answer meaning no usable row: the id is absent, its model or dim
// differs, or its blob does not decode to dim floats. Errors are kept for database failures.
Result<std::vector<float>> VectorTable::VectorOf(const std::string& id, std::string_view model,
                                                 size_t dim) {
  auto stmt = db_->Cached(kSelectVec);
  if (!stmt) return Fail(stmt.error());
  Status st = stmt->Bind(1, id);
  // A failed bind is carried in row, so both failures pass through the reset below before being
  // returned.
  auto row = st ? stmt->Step() : Result<bool>(Fail(st.error()));
  std::vector<float> v;
  if (row && *row && stmt->Text(0) == model && stmt->Int(1) == static_cast<int64_t>(dim)) {
    // Decoding copies the floats out while the statement still stands on the row; the reset ends
    // access to the blob.
    v = DecodeVec(stmt->Blob(2));
    if (v.size() != dim) v.clear();
  }
  (void)stmt->Reset();
  if (!row) return Fail(row.error());
  return v;
}

Result<sidefile::Stamp> VectorTable::Stamp() { return sidefile::ReadStamp(*db_, kCounter); }

Result<int64_t> VectorTable::Count() {
  auto stmt = db_->Cached("SELECT count(*) FROM memory_vectors");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  const int64_t n = row && *row ? stmt->Int(0) : 0;
  (void)stmt->Reset();
  if (!row) return Fail(row.error());
  return n;
}

// Asks SQLite to give back what heap memory it can, such as cached pages. The result is dropped
// because nothing depends on it.
void VectorTable::ReleaseMemory() { (void)db_->Exec("PRAGMA shrink_memory"); }

Status VectorTable::Close() { return db_->Close(); }

}  // namespace talven::memory
