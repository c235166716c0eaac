// Working memory: the live conversation state of the agent per session (recent
// messages, text variables, an optional checkpoint, and the digest that
// context compression made of older messages). A bounded table of sessions in
// memory, optionally backed by "memory/sessions.db", where each session is one
// JSON document written when its owner persists it and restored at start.
//
// Owned by the memory system (the agent's child runtimes make small ones of
// their own). Safe from any thread: one read-write lock guards the table;
// PersistSession encodes under the read lock and writes after releasing it.
// Persists of one session never let an older snapshot replace a newer one in
// the database, and a session evicted meanwhile is not written back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

inline constexpr size_t kWorkingMessageCap = 200;
inline constexpr size_t kContextDigestCap = 12000;  // characters

// A conversation message as working memory keeps it.
struct Message {
  std::string role;
  std::string content;
  std::string tool_calls;  // a raw JSON value; empty: left out
  Time timestamp;
};

struct Checkpoint {
  int64_t step_index = 0;
  std::string strategy_id;
  std::optional<std::map<std::string, std::string>> intermediate;  // nullopt: JSON null
  Time saved_at;
};

struct Session {
  std::string id;
  std::vector<Message> messages;  // oldest first; JSON null when empty
  std::map<std::string, std::string> variables;
  std::optional<memory::Checkpoint> checkpoint;  // left out when absent
  Time created_at;
  Time updated_at;
  std::string context_digest;  // left out when empty
  int64_t context_folded = 0;  // left out when 0; within 0..Messages.size()

  // The stored document: {"id","messages","variables","checkpoint",
  // "created_at","updated_at","context_digest","context_folded"}. Fails when
  // a message's tool calls are not valid JSON.
  Result<std::string> Marshal() const;
  static Result<Session> Parse(std::string_view doc);
};

class WorkingStore;

class WorkingMemory {
 public:
  explicit WorkingMemory(int max_sessions);
  ~WorkingMemory();
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // Opens the sessions database at db_path and restores the newest sessions.
  // Called once, before the working memory is shared; log may be null.
  Status EnablePersistence(const std::string& db_path, std::shared_ptr<logger::Logger> log);

  // A deep copy of the held session.
  std::optional<Session> GetSession(std::string_view id) const;
  // Appends one message (its time replaced by now), keeping the last 200.
  Status AppendMessage(std::string_view session_id, Message msg);
  Status SetVariable(std::string_view session_id, std::string_view key, std::string_view value);
  // Stores the digest (cut to 12000 characters) and the folded count (clamped).
  Status SetContextDigest(std::string_view session_id, std::string_view digest, int64_t folded);
  // SetContextDigest only while the session's folded count is still expect:
  // false, storing nothing, when another fold moved it first, so two folds
  // racing on one session never lose each other's work.
  Result<bool> CompareAndSetContextDigest(std::string_view session_id, int64_t expect,
                                          std::string_view digest, int64_t folded);
  // Writes the session's current state to the database (success without one).
  Status PersistSession(std::string_view id);
  // Closes the database; sessions stay usable in memory.
  Status Close();

  // For tests: replaces the clock.
  void SetClock(NowFunc clock) { clock_ = std::move(clock); }

 private:
  Time now() const { return clock_ ? clock_() : talven::Now(); }
  Session& EnsureLocked(const std::string& id) REQUIRES(mu_);
  void EvictOldestLocked() REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(mu_);
  const int max_size_;
  std::shared_ptr<WorkingStore> store_;
  std::shared_ptr<logger::Logger> log_;
  NowFunc clock_;
  // Orders the snapshots written to the database (see WorkingStore).
  std::atomic<uint64_t> version_{0};
};

// The text form of a time in the updated_at column: the UTC date, a blank, the
// time of day with up to nine fraction digits (trailing zeros dropped), and
// " +0000 UTC". Rows sort by time as text.
std::string StoredUtcTime(Time t);

}  // namespace talven::memory
