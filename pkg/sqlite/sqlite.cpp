/*
 * Wraps SQLite's C interface in owning handles that report failures as Status or Result. A
 * SqliteDB holds the connection and hands out statements, prepared fresh or from its cache, and
 * transactions; these keep a plain pointer back to it, so it has to outlive their use. Error text
 * is copied out of the connection before a further call can replace it.
 */
#include "pkg/sqlite/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::sqlite {

namespace {

Error CodeError(int rc) { return Error::New(sqlite3_errstr(rc)); }

}  // namespace

// ---- SqliteStmt ----

SqliteStmt::SqliteStmt(SqliteStmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_) {
  // The emptied source then skips Release, so the statement is not finalized or reset twice.
  o.stmt_ = nullptr;
}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = o.db_;
    stmt_ = o.stmt_;
    owned_ = o.owned_;
    o.stmt_ = nullptr;
  }
  return *this;
}

SqliteStmt::~SqliteStmt() { Release(); }

void SqliteStmt::Release() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // A cached statement goes back to the cache ready for its next use.
    sqlite3_reset(stmt_);
    // A reset keeps the bound values; without this the next user of the same SQL would inherit
    // them.
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

static Status BindResult(SqliteDB* db, int rc) {
  if (rc == SQLITE_OK) return OK();
  return Fail(db->LastError(rc));
}

Status SqliteStmt::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away right after the
  // call. Parameter indexes count from 1, while the column numbers of the readers below count from
  // 0.
  return BindResult(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                             SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status SqliteStmt::Bind(int index, int64_t v) {
  return BindResult(db_, sqlite3_bind_int64(stmt_, index, v));
}

Status SqliteStmt::Bind(int index, double v) {
  return BindResult(db_, sqlite3_bind_double(stmt_, index, v));
}

Status SqliteStmt::Bind(int index, SqliteBlob v) {
  return BindResult(
      db_, sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Status SqliteStmt::Bind(int index, std::nullptr_t) {
  return BindResult(db_, sqlite3_bind_null(stmt_, index));
}

// True means a row is ready to read, false that the statement has finished. On failure the message
// is taken first, then the statement is reset so that it can be bound and run again.
Result<bool> SqliteStmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = db_->LastError(rc);
  sqlite3_reset(stmt_);
  return Fail(err);
}

// Steps to the end and drops any rows. The statement is not reset on success, so call Reset before
// binding new values.
Status SqliteStmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return OK();
  }
}

// Bound values survive, so only the parameters that change need binding again.
Status SqliteStmt::Reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return Fail(db_->LastError(rc));
  return OK();
}

int64_t SqliteStmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqliteStmt::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SqliteStmt::Text(int column) const {
  // The text is fetched before its length, because the fetch may convert the value and so change
  // its byte count. Taking the length from SQLite also keeps any NUL bytes inside the text.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string SqliteStmt::Blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  // SQLite gives a null pointer for an empty blob as well as for NULL, so both come back empty;
  // IsNull tells them apart.
  if (!p) return {};
  return std::string(static_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool SqliteStmt::IsNull(int column) const {
  // Ask before reading the column as another type: SQLite leaves the type undefined after a
  // conversion.
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// ---- SqliteTx ----

SqliteTx::~SqliteTx() { (void)Rollback(); }

// A non-null db_ means the transaction is unfinished. Success clears it here and failure clears it
// through Rollback, so a second Commit is refused and the destructor has nothing left to do.
Status SqliteTx::Commit() {
  if (!db_) return Fail("sqlite: transaction already finished");
  Status st = db_->Exec("COMMIT");
  if (!st) {
    // A failed COMMIT can leave the transaction open; end it so the
    // connection is usable again.
    (void)Rollback();
    return st;
  }
  db_ = nullptr;
  return OK();
}

Status SqliteTx::Rollback() {
  if (!db_ || db_->closed()) {
    db_ = nullptr;
    return OK();
  }
  SqliteDB* db = db_;
  // Cleared before the ROLLBACK runs, so a failing one is not tried again by the destructor.
  db_ = nullptr;
  return db->Exec("ROLLBACK");
}

// ---- SqliteDB ----

Result<std::unique_ptr<SqliteDB>> SqliteDB::Open(const std::string& path,
                                                 const SqliteOptions& opts) {
  // In memory, or named by a URI: no file of ours to make.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    // Creates the file first so that it gets opts.file_mode, less the umask, and not SQLite's
    // default. O_EXCL leaves an existing file and its mode as they are, which is why ErrExist is
    // no failure.
    auto made = os::File::Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, opts.file_mode);
    if (!made && !Is(made.error(), ErrExist)) return Fail(made.error());
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when SQLite could not allocate one.
    Error err = raw ? Error::New(sqlite3_errmsg(raw)) : CodeError(rc);
    sqlite3_close_v2(raw);
    return Fail(err);
  }
  sqlite3_extended_result_codes(raw, 1);
  std::unique_ptr<SqliteDB> db(new SqliteDB(raw, path));
  for (const std::string& pragma : opts.pragmas) {
    if (auto st = db->Exec(pragma); !st) {
      Error err = st.error().Wrap(fmt::format("pragma {}", text::Quote(pragma)));
      (void)db->Close();
      return Fail(err);
    }
  }
  return db;
}

SqliteDB::~SqliteDB() { (void)Close(); }

Error SqliteDB::LastError(int rc) const {
  if (!db_) return Error::New("sqlite: database is closed");
  const char* msg = sqlite3_errmsg(db_);
  // errmsg describes the most recent failing call; when that is not this one
  // ("not an error"), the code's own text is more telling.
  if (!msg || sqlite3_errcode(db_) == SQLITE_OK) return CodeError(rc);
  return Error::New(msg);
}

// The text may hold several statements; they run in order up to the first that fails, and any rows
// are dropped.
Status SqliteDB::Exec(std::string_view sql) {
  if (!db_) return Fail("sqlite: database is closed");
  char* errmsg = nullptr;
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string owned(sql);
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return OK();
  Error err = errmsg ? Error::New(errmsg) : LastError(rc);
  sqlite3_free(errmsg);
  return Fail(err);
}

Result<SqliteStmt> SqliteDB::Prepare(std::string_view sql) {
  if (!db_) return Fail("sqlite: database is closed");
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; the null last argument discards where the rest
  // begins.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    sqlite3_finalize(stmt);
    return Fail(err);
  }
  return SqliteStmt(this, stmt, true);
}

Result<SqliteStmt> SqliteDB::Cached(std::string_view sql) {
  if (!db_) return Fail("sqlite: database is closed");
  // The key is the exact text: "SELECT 1" and "select 1" make two entries. Entries stay until
  // Close, so pass changing values as parameters, not inside the SQL.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      Error err = LastError(rc);
      sqlite3_finalize(stmt);
      return Fail(err);
    }
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  // Not owned, so Release resets it and the cache keeps it. Handles for the same text share one
  // statement; finish with one before asking for the next.
  return SqliteStmt(this, it->second, false);
}

Result<SqliteTx> SqliteDB::Begin(bool immediate) {
  // BEGIN IMMEDIATE takes the write lock now, while plain BEGIN waits for the first statement that
  // needs a lock. SQLite does not nest transactions, so a second Begin inside one fails.
  if (auto st = Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !st) return Fail(st.error());
  return SqliteTx(this);
}

int64_t SqliteDB::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

int64_t SqliteDB::LastInsertRowID() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

Status SqliteDB::Close() {
  if (!db_) return OK();
  // Statements from Prepare are not in the cache and stay with their holders.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  // close_v2 defers the real close until any statement the caller still holds
  // is finalized, so a forgotten handle cannot crash the process.
  int rc = sqlite3_close_v2(db_);
  Error err = rc == SQLITE_OK ? Error() : Error::New(sqlite3_errmsg(db_));
  // Cleared even when the close failed, so later calls report a closed database and another Close
  // returns OK.
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(err);
  return OK();
}

}  // namespace talven::sqlite
