// A small RAII layer over one SQLite connection, shared by the memory stores
// ("episodes/index.db", "memory/sessions.db", "memory/vectors.db"):
//
//   SqliteDB    one open connection, its pragmas run once at open, a cache of
//               prepared statements, and a mutex that makes the connection a
//               pool of one (Acquire) for stores whose callers may overlap.
//   SqliteStmt  a prepared statement with bound parameters; owned ones are
//               finalized, cached ones are reset and unbound when they go.
//   SqliteTx    a transaction rolled back unless Commit succeeded.
//
// Every value reaches SQL as a bound parameter; nothing here splices text into
// a statement. Errors carry SQLite's own message ("no such table: x").
//
// Thread safety: SqliteDB's methods are not synchronised among themselves; a
// caller that shares the connection between tasks holds Acquire() for each
// whole operation (statements and transactions included). Statements and
// transactions must not outlive the SqliteDB that made them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace talven::sqlite {

// The pragmas every memory database runs with: write-ahead journal and a busy
// time-out of 5000 ms.
inline const std::vector<std::string> kSqliteDefaultPragmas = {"PRAGMA journal_mode=WAL",
                                                               "PRAGMA busy_timeout=5000"};

struct SqliteOptions {
  // Run in order right after the file is opened; a failure closes it again and
  // reads "pragma %q: <cause>".
  std::vector<std::string> pragmas = kSqliteDefaultPragmas;
  // The permission bits of a database file that does not exist yet: it is
  // made with them before SQLite opens it, and SQLite gives its -wal, -shm
  // and journal files the mode of the database file. Owner only by default.
  mode_t file_mode = 0600;
};

// A blob parameter (text parameters are plain string_views).
struct SqliteBlob {
  std::string_view bytes;
};

class SqliteDB;

class SqliteStmt {
 public:
  SqliteStmt() = default;
  SqliteStmt(SqliteStmt&& o) noexcept;
  SqliteStmt& operator=(SqliteStmt&& o) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();

  // Parameters are numbered from 1, as in SQL.
  Status Bind(int index, std::string_view text);
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, int64_t v);
  Status Bind(int index, int v) { return Bind(index, static_cast<int64_t>(v)); }
  Status Bind(int index, double v);
  Status Bind(int index, SqliteBlob v);
  Status Bind(int index, std::nullptr_t);

  // Binds the arguments to parameters 1..n.
  template <class... Args>
  Status BindAll(const Args&... args) {
    int i = 0;
    Status st;
    ((st = st ? Bind(++i, args) : st), ...);
    return st;
  }

  // Advances one row: true while a row is ready, false when done.
  Result<bool> Step();
  // Steps until done, ignoring rows (INSERT, UPDATE, DELETE).
  Status Run();
  // Back to the first row, bindings kept.
  Status Reset();

  int64_t Int(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  std::string Blob(int column) const;
  bool IsNull(int column) const;

 private:
  friend class SqliteDB;
  SqliteStmt(SqliteDB* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  void Release();

  SqliteDB* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
};

class SqliteTx {
 public:
  SqliteTx(SqliteTx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  SqliteTx& operator=(SqliteTx&&) = delete;
  SqliteTx(const SqliteTx&) = delete;
  ~SqliteTx();

  Status Commit();
  // Explicit roll-back; the destructor does the same for an open transaction.
  Status Rollback();

 private:
  friend class SqliteDB;
  explicit SqliteTx(SqliteDB* db) : db_(db) {}
  SqliteDB* db_;
};

class SqliteDB {
 public:
  // Opens (creating when missing) the database file at path, by its plain path.
  static Result<std::unique_ptr<SqliteDB>> Open(const std::string& path,
                                                const SqliteOptions& opts = {});
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;
  ~SqliteDB();

  // Exclusive use of the connection for one operation.
  std::unique_lock<Mutex> Acquire() { return std::unique_lock<Mutex>(mu_); }

  // Runs one or more statements without parameters (schema, pragmas).
  Status Exec(std::string_view sql);
  // A statement the caller owns.
  Result<SqliteStmt> Prepare(std::string_view sql);
  // A statement prepared once per connection and reused; the returned handle
  // resets it when it goes out of scope.
  Result<SqliteStmt> Cached(std::string_view sql);
  // BEGIN (deferred), or BEGIN IMMEDIATE to take the write lock at once.
  Result<SqliteTx> Begin(bool immediate = false);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  int64_t LastInsertRowID() const;

  // Finalizes cached statements and closes the connection. Safe twice.
  Status Close();
  bool closed() const { return db_ == nullptr; }
  const std::string& path() const { return path_; }
  // The C handle, for extension interfaces this layer does not wrap; only
  // under Acquire().
  sqlite3* Handle() const { return db_; }

  // The connection's current error as an Error (for this layer and its tests).
  Error LastError(int rc) const;

 private:
  SqliteDB(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  sqlite3* db_;
  std::string path_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  // Serialises the callers' whole operations (Acquire); the connection's
  // state is theirs to keep under it, so it guards no member here.
  Mutex mu_;
};

}  // namespace talven::sqlite
