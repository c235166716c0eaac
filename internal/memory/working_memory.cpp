/*
 * Holds the agent's sessions in a map guarded by one read-write lock, with JSON encoding and
 * decoding for the copy kept in a database. Every change takes the lock exclusively and renews the
 * session's update time, and the session with the oldest one gives way when a new id finds the
 * table full. A persist works from a copy made under the shared lock and reaches the store after
 * unlocking. Persists and evictions number themselves from one counter, which settles their order
 * in the store. Without a store the same calls work on memory alone.
 */
#include "internal/memory/working_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/memory/episode.h"
#include "internal/memory/session_store.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

void AppendTime(std::string* out, Time t) { json::AppendQuoted(out, FormatRFC3339Nano(t)); }

// The comma goes before each entry but the first, so an empty map needs no special case and comes
// out as {}.
void AppendStringMap(std::string* out, const std::map<std::string, std::string>& m) {
  out->push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {  // std::map: sorted keys
    if (!first) out->push_back(',');
    first = false;
    json::AppendQuoted(out, k);
    out->push_back(':');
    json::AppendQuoted(out, v);
  }
  out->push_back('}');
}

// ---- decoding: missing or null members read as empty, wrong types fail ----

using Obj = json::Object;

// nullptr stands for both a missing member and an explicit null. A found member is returned by
// address inside o, so o has to stay alive while it is used.
const Obj* Member(const Obj& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

Status GetStr(const Obj& o, const char* key, std::string* out) {
  const Obj* v = Member(o, key);
  if (!v) return OK();
  if (!v->is_string()) return Fail(fmt::format("json: {}: want string", key));
  *out = v->get<std::string>();
  return OK();
}

Status GetInt(const Obj& o, const char* key, int64_t* out) {
  const Obj* v = Member(o, key);
  if (!v) return OK();
  if (!v->is_number_integer()) return Fail(fmt::format("json: {}: want integer", key));
  *out = v->get<int64_t>();
  return OK();
}

Status GetTime(const Obj& o, const char* key, Time* out) {
  std::string s;
  // An empty string counts as no time: it returns OK and leaves *out alone, as a missing member
  // does. Only text that isn't empty goes to the parser.
  if (auto st = GetStr(o, key, &s); !st || s.empty()) return st;
  auto t = ParseRFC3339(s);
  if (!t) return Fail(t.error());
  *out = *t;
  return OK();
}

Status GetStringMap(const Obj& o, const char* key, std::map<std::string, std::string>* out,
                    bool* present = nullptr) {
  const Obj* v = Member(o, key);
  // Set before the early return, so the caller learns of a missing map too. It is also true when
  // the type turns out wrong, but then the error decides.
  if (present) *present = v != nullptr;
  if (!v) return OK();
  if (!v->is_object()) return Fail(fmt::format("json: {}: want object", key));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return Fail(fmt::format("json: {}: want string values", key));
    (*out)[it.key()] = it->get<std::string>();
  }
  return OK();
}

// Takes finished results, so the getters in a caller's list have all run even when the first one
// failed. What they filled in is only used if this returns OK.
Status FirstError(std::initializer_list<Status> all) {
  for (const Status& st : all) {
    if (!st) return st;
  }
  return OK();
}

Result<Message> ParseMessage(const Obj& o) {
  if (!o.is_object()) return Fail("json: message: want object");
  Message m;
  if (auto st = FirstError({GetStr(o, "role", &m.Role), GetStr(o, "content", &m.Content),
                            GetTime(o, "timestamp", &m.Timestamp)});
      !st) {
    return Fail(st.error());
  }
  // The value is turned back into text and not interpreted, so Marshal can write it out again.
  if (const Obj* tc = Member(o, "tool_calls")) m.ToolCalls = json::Marshal(*tc);
  return m;
}

Result<Checkpoint> ParseCheckpoint(const Obj& o) {
  if (!o.is_object()) return Fail("json: checkpoint: want object");
  Checkpoint c;
  std::map<std::string, std::string> inter;
  bool present = false;
  if (auto st = FirstError(
          {GetInt(o, "step_index", &c.StepIndex), GetStr(o, "strategy_id", &c.StrategyID),
           GetStringMap(o, "intermediate", &inter, &present), GetTime(o, "saved_at", &c.SavedAt)});
      !st) {
    return Fail(st.error());
  }
  // Without the flag, null and {} would both end up as an empty map. This keeps null as nullopt,
  // and Marshal writes it as null again.
  if (present) c.Intermediate = std::move(inter);
  return c;
}

// Keeps the last cap messages, lowering the folded count by those dropped.
void CapMessages(Session* s) {
  if (s->Messages.size() <= workingMessageCap) return;
  // For 203 messages drop is 3: a folded count of 10 becomes 7, and one of 2 becomes 0. The
  // subtraction is done in signed numbers so that max can catch the negative result.
  size_t drop = s->Messages.size() - workingMessageCap;
  s->Messages.erase(s->Messages.begin(), s->Messages.begin() + static_cast<ptrdiff_t>(drop));
  s->ContextFolded = std::max<int64_t>(0, s->ContextFolded - static_cast<int64_t>(drop));
}

Error NotFound(std::string_view id) { return Errorf("working memory: session {} not found", id); }

}  // namespace

// Writes the members in a fixed order with sorted map keys, so equal sessions give equal text. The
// one failure is a message whose tool calls aren't valid JSON; the text built so far is then
// discarded.
Result<std::string> Session::Marshal() const {
  std::string out = "{\"id\":";
  json::AppendQuoted(&out, ID);
  out += ",\"messages\":";
  if (Messages.empty()) out += "null";
  for (size_t i = 0; i < Messages.size(); ++i) {
    const Message& m = Messages[i];
    out += i == 0 ? "[{\"role\":" : ",{\"role\":";
    json::AppendQuoted(&out, m.Role);
    out += ",\"content\":";
    json::AppendQuoted(&out, m.Content);
    if (!m.ToolCalls.empty()) {
      auto raw = CompactJSON(m.ToolCalls);
      if (!raw) return Fail(raw.error());
      out += ",\"tool_calls\":" + *raw;
    }
    out += ",\"timestamp\":";
    AppendTime(&out, m.Timestamp);
    out += '}';
  }
  // Closes the bracket that the first message opened; an empty list was written as null and has
  // none.
  if (!Messages.empty()) out += ']';
  out += ",\"variables\":";
  AppendStringMap(&out, Variables);
  if (Checkpoint) {
    out += ",\"checkpoint\":{\"step_index\":" + std::to_string(Checkpoint->StepIndex) +
           ",\"strategy_id\":";
    json::AppendQuoted(&out, Checkpoint->StrategyID);
    out += ",\"intermediate\":";
    if (Checkpoint->Intermediate) {
      AppendStringMap(&out, *Checkpoint->Intermediate);
    } else {
      out += "null";
    }
    out += ",\"saved_at\":";
    AppendTime(&out, Checkpoint->SavedAt);
    out += '}';
  }
  out += ",\"created_at\":";
  AppendTime(&out, CreatedAt);
  out += ",\"updated_at\":";
  AppendTime(&out, UpdatedAt);
  if (!ContextDigest.empty()) {
    out += ",\"context_digest\":";
    json::AppendQuoted(&out, ContextDigest);
  }
  if (ContextFolded != 0) out += ",\"context_folded\":" + std::to_string(ContextFolded);
  out += '}';
  return out;
}

// Fails as a whole on the first problem found, so a caller never gets part of a session. Missing
// members are no problem and keep their defaults.
Result<Session> Session::Parse(std::string_view doc) {
  auto v = json::ParseOrdered(doc);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("json: session: want object");
  Session s;
  if (auto st = FirstError({GetStr(*v, "id", &s.ID), GetStringMap(*v, "variables", &s.Variables),
                            GetTime(*v, "created_at", &s.CreatedAt),
                            GetTime(*v, "updated_at", &s.UpdatedAt),
                            GetStr(*v, "context_digest", &s.ContextDigest),
                            GetInt(*v, "context_folded", &s.ContextFolded)});
      !st) {
    return Fail(st.error());
  }
  if (const Obj* msgs = Member(*v, "messages")) {
    if (!msgs->is_array()) return Fail("json: messages: want array");
    for (const Obj& m : *msgs) {
      auto msg = ParseMessage(m);
      if (!msg) return Fail(msg.error());
      s.Messages.push_back(std::move(*msg));
    }
  }
  if (const Obj* cp = Member(*v, "checkpoint")) {
    auto c = ParseCheckpoint(*cp);
    if (!c) return Fail(c.error());
    s.Checkpoint = std::move(*c);
  }
  return s;
}

// The fixed widths and the UTC date make the text sort by time. Seconds without a fraction are
// followed by a blank, which sorts before the dot, so 12:00:00 comes ahead of 12:00:00.5.
std::string storedUTCTime(Time t) {
  CivilTime c = ToUTC(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    // For 500000000 the last digit other than 0 is at index 0, so all from index 1 on is erased
    // and 5 remains. The test for zero above guarantees that there is such a digit.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

WorkingMemory::WorkingMemory(int maxSessions) : maxSize_(maxSessions) {}

WorkingMemory::~WorkingMemory() = default;

// Fills sessions_ without taking mu_, so it must finish before any other thread can reach this
// object. On failure neither store_ nor log_ is set, and the sessions stay in memory only.
Status WorkingMemory::EnablePersistence(const std::string& dbPath,
                                        std::shared_ptr<logger::Logger> log) {
  auto store = openWorkingStore(dbPath, log);
  if (!store) return Fail(store.error());
  auto loaded = (*store)->loadAll(maxSize_);
  if (!loaded) {
    (void)(*store)->close();
    return Fail(loaded.error());
  }
  for (Session& s : *loaded) {
    // The id is the map key, so a document without one is left out.
    if (s.ID.empty()) continue;
    CapMessages(&s);
    std::string id = s.ID;
    sessions_[id] = std::move(s);
  }
  store_ = std::move(*store);
  log_ = std::move(log);
  if (log_) log_->Info("working memory ready", "restored_sessions", loaded->size(), "db", dbPath);
  return OK();
}

std::optional<Session> WorkingMemory::GetSession(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;  // value members: the copy is deep
}

// Returns a reference into the map, valid only while the caller holds the lock exclusively. A new
// session gets the same created and updated time.
Session& WorkingMemory::ensureLocked(const std::string& id) {
  auto it = sessions_.find(id);
  if (it != sessions_.end()) return it->second;
  // Runs only for an id not yet held, so changing a known session in a full table evicts nothing.
  // The limit counts when it is above 0.
  if (maxSize_ > 0 && std::ssize(sessions_) >= maxSize_) evictOldestLocked();
  Session& s = sessions_[id];
  s.ID = id;
  s.CreatedAt = s.UpdatedAt = now();
  return s;
}

void WorkingMemory::evictOldestLocked() {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // The strict comparison keeps the first of several equally old sessions. Which one that is
    // depends on the map's order, so it can't be relied on.
    if (oldest == sessions_.end() || it->second.UpdatedAt < oldest->second.UpdatedAt) oldest = it;
  }
  if (oldest == sessions_.end()) return;
  // Copied because erase destroys the key, which the store still needs.
  std::string id = oldest->first;
  sessions_.erase(oldest);
  if (!store_) return;
  // The number is taken after those of all earlier snapshots of this session, so a persist still
  // on its way to the store counts as older than the removal.
  if (auto st = store_->remove(id, ++version_); !st && log_) {
    log_->Warn("working memory: evicted session row delete failed", "session_id", id, "error",
               st.error());
  }
}

Status WorkingMemory::AppendMessage(std::string_view sessionID, Message msg) {
  std::unique_lock lock(mu_);
  Session& s = ensureLocked(std::string(sessionID));
  Time t = now();
  msg.Timestamp = t;
  s.Messages.push_back(std::move(msg));
  s.UpdatedAt = t;
  // Runs after the push, so the newest message is kept and the list is back at the cap before the
  // lock is released.
  CapMessages(&s);
  return OK();
}

Status WorkingMemory::SetVariable(std::string_view sessionID, std::string_view key,
                                  std::string_view value) {
  std::unique_lock lock(mu_);
  Session& s = ensureLocked(std::string(sessionID));
  s.Variables[std::string(key)] = std::string(value);
  s.UpdatedAt = now();
  return OK();
}

Status WorkingMemory::SetContextDigest(std::string_view sessionID, std::string_view digest,
                                       int64_t folded) {
  std::unique_lock lock(mu_);
  // Looks the session up without creating it: a digest for an unknown id is an error.
  auto it = sessions_.find(std::string(sessionID));
  if (it == sessions_.end()) return Fail(NotFound(sessionID));
  Session& s = it->second;
  s.ContextDigest = text::CutRunes(digest, contextDigestCap, "");
  s.ContextFolded = std::clamp<int64_t>(folded, 0, std::ssize(s.Messages));
  s.UpdatedAt = now();
  return OK();
}

Result<bool> WorkingMemory::CompareAndSetContextDigest(std::string_view sessionID, int64_t expect,
                                                       std::string_view digest, int64_t folded) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(std::string(sessionID));
  if (it == sessions_.end()) return Fail(NotFound(sessionID));
  Session& s = it->second;
  // Leaves digest, count and update time alone when the count has moved. If two callers both read
  // 0 and the first stores 2, the second finds 2 where it expects 0 and gets false.
  if (s.ContextFolded != expect) return false;
  s.ContextDigest = text::CutRunes(digest, contextDigestCap, "");
  s.ContextFolded = std::clamp<int64_t>(folded, 0, std::ssize(s.Messages));
  s.UpdatedAt = now();
  return true;
}

// Copying and encoding happen under the shared lock, so readers and other persists can go on
// meanwhile. Several persists may thus draw versions at once, which is why the counter is atomic.
Status WorkingMemory::PersistSession(std::string_view id) {
  std::string key(id);
  std::shared_ptr<workingStore> store;
  std::string data;
  Time updated;
  uint64_t version;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return Fail(NotFound(id));
    // The version is taken while the content cannot change, so a higher
    // version never holds older content.
    version = ++version_;
    Session doc = it->second;
    // Only the copy gets the new time, and the same value goes to the store for its own column.
    // The held session doesn't count as changed.
    doc.UpdatedAt = updated = now();
    CapMessages(&doc);
    auto encoded = doc.Marshal();
    if (!encoded) {
      return Fail(encoded.error().Wrap(fmt::format("working memory: marshal session {}", key)));
    }
    data = std::move(*encoded);
    store = store_;
  }
  // Tested after encoding, so an unknown id or invalid tool calls are reported even when there is
  // no database.
  if (!store) return OK();
  return store->upsert(key, data, updated, version);
}

Status WorkingMemory::Close() {
  std::unique_lock lock(mu_);
  if (!store_) return OK();
  // Emptying store_ under the lock means that evictions and persists starting later see no store.
  // A persist that copied the pointer earlier still has a live object to call.
  std::shared_ptr<workingStore> store = std::move(store_);
  store_.reset();
  return store->close();
}

}  // namespace talven::memory
