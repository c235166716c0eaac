// The sessions database of working memory: table working_sessions in
// "memory/sessions.db", one JSON document per session id. Internal to working
// memory.
//
// Safe from any thread: one mutex serialises the connection. Every write
// carries the version of the snapshot it writes; a write older than the last
// one applied to that id (or than a delete of it) is dropped, so concurrent
// persists of one session cannot move the database backwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/memory/working/working_memory.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {

class WorkingStore {
 public:
  WorkingStore(std::unique_ptr<sqlite::SqliteDB> db, std::shared_ptr<logger::Logger> log)
      : db_(std::move(db)), log_(std::move(log)) {}

  // Inserts or replaces the row, unless a newer version was applied already.
  // A closed store writes nothing and succeeds.
  Status Upsert(const std::string& id, std::string_view data, Time updated_at, uint64_t version);
  // Deletes the row and remembers version as the id's latest.
  Status Remove(const std::string& id, uint64_t version);
  // The newest max sessions by updated_at (all when max <= 0).
  Result<std::vector<Session>> LoadAll(int64_t max);
  Status Close();

 private:
  Mutex mu_;
  std::unique_ptr<sqlite::SqliteDB> db_ GUARDED_BY(mu_);
  std::shared_ptr<logger::Logger> log_;
  // id -> version last written or deleted
  std::unordered_map<std::string, uint64_t> applied_ GUARDED_BY(mu_);
  int64_t un_checkpointed_ GUARDED_BY(mu_) = 0;  // bytes written since the log was last emptied
};

// Creates the folder, opens the database (write-ahead journal, busy time-out
// 5000 ms) and the schema.
Result<std::shared_ptr<WorkingStore>> OpenWorkingStore(const std::string& db_path,
                                                       std::shared_ptr<logger::Logger> log);

}  // namespace talven::memory
