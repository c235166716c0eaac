/*
 * Keeps a bounded table of conversation sessions in memory and turns each one into a JSON document
 * that a store can save and load. Changes run under the exclusive lock and stamp the update time,
 * which decides who is evicted when the table is full. Persisting copies and encodes a session
 * under the shared lock, takes a number from a common version counter, and writes once the lock is
 * released. Eviction draws from the same counter, so a late write can be told from a current one.
 * Persistence has to be enabled before other threads use the table.
 */
#include "internal/memory/working/working_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/memory/episodic/episode.h"
#include "internal/memory/working/session_store.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

void AppendTime(std::string* out, Time t) { json::AppendQuoted(out, FormatRFC3339Nano(t)); }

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

// Treats a missing member and a JSON null alike, so the getters below leave the caller's default
// in place for both. The pointer refers into o and must not outlive it.
const Obj* Member(const Obj& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

Status GetStr(const Obj& o, const char* key, std::string* out) {
  const Obj* v = Member(o, key);
  if (!v) return OK();
  if (!v->is_string()) return Fail(json::MistypedField(*v, key, "string"));
  *out = v->get<std::string>();
  return OK();
}

Status GetInt(const Obj& o, const char* key, int64_t* out) {
  const Obj* v = Member(o, key);
  if (!v) return OK();
  if (!v->is_number_integer()) return Fail(json::MistypedField(*v, key, "int"));
  *out = v->get<int64_t>();
  return OK();
}

Status GetTime(const Obj& o, const char* key, Time* out) {
  std::string s;
  // Two cases leave here: a mistyped member returns its error, while an absent, null or empty
  // string returns OK with *out untouched.
  if (auto st = GetStr(o, key, &s); !st || s.empty()) return st;
  auto t = ParseRFC3339(s);
  if (!t) return Fail(t.error());
  *out = *t;
  return OK();
}

// present tells an absent or null map from an empty one, which out alone can't show: null gives
// false, {} gives true with no entries. ParseCheckpoint needs this to restore a nullopt.
Status GetStringMap(const Obj& o, const char* key, std::map<std::string, std::string>* out,
                    bool* present = nullptr) {
  const Obj* v = Member(o, key);
  if (present) *present = v != nullptr;
  if (!v) return OK();
  if (!v->is_object()) return Fail(json::MistypedField(*v, key, "map[string]string"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) {
      return Fail(json::MistypedField(*it, fmt::format("{}.{}", key, it.key()), "string"));
    }
    (*out)[it.key()] = it->get<std::string>();
  }
  return OK();
}

// The getters listed in the braces have all run, in that order, before this is entered. Later
// fields may thus be filled although an earlier one failed, which is why callers drop the
// half-read object on error. The first failure in the list is the one reported.
Status FirstError(std::initializer_list<Status> all) {
  for (const Status& st : all) {
    if (!st) return st;
  }
  return OK();
}

Result<Message> ParseMessage(const Obj& o) {
  if (!o.is_object()) return Fail(json::MistypedField(o, "messages", "Message"));
  Message m;
  if (auto st = FirstError({GetStr(o, "role", &m.role), GetStr(o, "content", &m.content),
                            GetTime(o, "timestamp", &m.timestamp)});
      !st) {
    return Fail(st.error());
  }
  // Tool calls are kept as JSON text whatever their shape. A null counts as absent and leaves the
  // text empty, which Marshal then omits.
  if (const Obj* tc = Member(o, "tool_calls")) m.tool_calls = json::Marshal(*tc);
  return m;
}

Result<Checkpoint> ParseCheckpoint(const Obj& o) {
  if (!o.is_object()) return Fail(json::MistypedField(o, "checkpoint", "Checkpoint"));
  Checkpoint c;
  std::map<std::string, std::string> inter;
  bool present = false;
  if (auto st = FirstError(
          {GetInt(o, "step_index", &c.step_index), GetStr(o, "strategy_id", &c.strategy_id),
           GetStringMap(o, "intermediate", &inter, &present), GetTime(o, "saved_at", &c.saved_at)});
      !st) {
    return Fail(st.error());
  }
  if (present) c.intermediate = std::move(inter);
  return c;
}

// Keeps the last cap messages, lowering the folded count by those dropped.
void CapMessages(Session* s) {
  if (s->messages.size() <= kWorkingMessageCap) return;
  // With 250 messages and a folded count of 60, drop is 50: the 50 oldest go and the count becomes
  // 10. A count of 30 would stop at 0 instead of going negative.
  size_t drop = s->messages.size() - kWorkingMessageCap;
  s->messages.erase(s->messages.begin(), s->messages.begin() + static_cast<ptrdiff_t>(drop));
  s->context_folded = std::max<int64_t>(0, s->context_folded - static_cast<int64_t>(drop));
}

Error NotFound(std::string_view id) { return Errorf("working memory: session {} not found", id); }

}  // namespace

Result<std::string> Session::Marshal() const {
  std::string out = "{\"id\":";
  json::AppendQuoted(&out, id);
  out += ",\"messages\":";
  // An empty list becomes null and the loop doesn't run. Otherwise the first message brings the
  // opening bracket, and the closing one is added after the loop under the matching test.
  if (messages.empty()) out += "null";
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    out += i == 0 ? "[{\"role\":" : ",{\"role\":";
    json::AppendQuoted(&out, m.role);
    out += ",\"content\":";
    json::AppendQuoted(&out, m.content);
    if (!m.tool_calls.empty()) {
      // The text goes into the document unquoted, so an invalid value would spoil the whole of it;
      // compacting it first catches that.
      auto raw = CompactJSON(m.tool_calls);
      if (!raw) return Fail(raw.error());
      out += ",\"tool_calls\":" + *raw;
    }
    out += ",\"timestamp\":";
    AppendTime(&out, m.timestamp);
    out += '}';
  }
  if (!messages.empty()) out += ']';
  out += ",\"variables\":";
  AppendStringMap(&out, variables);
  if (checkpoint) {
    out += ",\"checkpoint\":{\"step_index\":" + std::to_string(checkpoint->step_index) +
           ",\"strategy_id\":";
    json::AppendQuoted(&out, checkpoint->strategy_id);
    out += ",\"intermediate\":";
    if (checkpoint->intermediate) {
      AppendStringMap(&out, *checkpoint->intermediate);
    } else {
      out += "null";
    }
    out += ",\"saved_at\":";
    AppendTime(&out, checkpoint->saved_at);
    out += '}';
  }
  out += ",\"created_at\":";
  AppendTime(&out, created_at);
  out += ",\"updated_at\":";
  AppendTime(&out, updated_at);
  if (!context_digest.empty()) {
    out += ",\"context_digest\":";
    json::AppendQuoted(&out, context_digest);
  }
  if (context_folded != 0) out += ",\"context_folded\":" + std::to_string(context_folded);
  out += '}';
  return out;
}

// Absent members keep the defaults of Session and unknown ones are ignored, so {} gives a session
// with an empty id. The message cap isn't applied here; EnablePersistence does that after loading.
Result<Session> Session::Parse(std::string_view doc) {
  auto v = json::ParseOrdered(doc);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(json::MistypedValue(*v, "a session"));
  Session s;
  if (auto st = FirstError({GetStr(*v, "id", &s.id), GetStringMap(*v, "variables", &s.variables),
                            GetTime(*v, "created_at", &s.created_at),
                            GetTime(*v, "updated_at", &s.updated_at),
                            GetStr(*v, "context_digest", &s.context_digest),
                            GetInt(*v, "context_folded", &s.context_folded)});
      !st) {
    return Fail(st.error());
  }
  if (const Obj* msgs = Member(*v, "messages")) {
    if (!msgs->is_array()) return Fail(json::MistypedField(*msgs, "messages", "[]Message"));
    for (const Obj& m : *msgs) {
      auto msg = ParseMessage(m);
      if (!msg) return Fail(msg.error());
      s.messages.push_back(std::move(*msg));
    }
  }
  if (const Obj* cp = Member(*v, "checkpoint")) {
    auto c = ParseCheckpoint(*cp);
    if (!c) return Fail(c.error());
    s.checkpoint = std::move(*c);
  }
  return s;
}

std::string StoredUtcTime(Time t) {
  CivilTime c = ToUTC(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    // nanos isn't zero here, so a digit other than 0 is found: 450000000 is cut to 45. The padding
    // to nine digits has to come first, or 7 nanoseconds would read as .7 and not .000000007.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

WorkingMemory::WorkingMemory(int max_sessions) : max_size_(max_sessions) {}

WorkingMemory::~WorkingMemory() = default;

// The store is kept only after both opening and loading have worked. If either fails, store_ and
// the table stay as they were, and the object goes on working in memory alone.
Status WorkingMemory::EnablePersistence(const std::string& db_path,
                                        std::shared_ptr<logger::Logger> log) {
  auto store = OpenWorkingStore(db_path, log);
  if (!store) return Fail(store.error());
  auto loaded = (*store)->LoadAll(max_size_);
  if (!loaded) {
    (void)(*store)->Close();
    return Fail(loaded.error());
  }
  {
    MutexLock lock(mu_);
    for (Session& s : *loaded) {
      if (s.id.empty()) continue;
      // A stored document may hold more messages than the cap, so it is trimmed before it enters
      // the table.
      CapMessages(&s);
      std::string id = s.id;
      sessions_[id] = std::move(s);
    }
  }
  store_ = std::move(*store);
  log_ = std::move(log);
  if (log_) log_->Info("working memory ready", "restored_sessions", loaded->size(), "db", db_path);
  return OK();
}

std::optional<Session> WorkingMemory::GetSession(std::string_view id) const {
  ReaderLock lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;  // value members: the copy is deep
}

Session& WorkingMemory::EnsureLocked(const std::string& id) {
  auto it = sessions_.find(id);
  if (it != sessions_.end()) return it->second;
  // Making room before the insert means the new session can't be the one evicted: with a limit of
  // 3 and 3 held, the table goes to 2 and back to 3. A limit of 0 or less turns eviction off.
  if (max_size_ > 0 && std::ssize(sessions_) >= max_size_) EvictOldestLocked();
  Session& s = sessions_[id];
  s.id = id;
  s.created_at = s.updated_at = now();
  return s;
}

void WorkingMemory::EvictOldestLocked() {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (oldest == sessions_.end() || it->second.updated_at < oldest->second.updated_at) oldest = it;
  }
  if (oldest == sessions_.end()) return;
  std::string id = oldest->first;
  sessions_.erase(oldest);
  if (!store_) return;
  // With the exclusive lock held, any snapshot already taken of this session has a lower version,
  // so its late write doesn't bring the row back. A failed delete is only logged, as the session
  // has already left memory.
  if (auto st = store_->Remove(id, ++version_); !st && log_) {
    log_->Warn("working memory: evicted session row delete failed", "session_id", id, "error",
               st.error());
  }
}

Status WorkingMemory::AppendMessage(std::string_view session_id, Message msg) {
  MutexLock lock(mu_);
  Session& s = EnsureLocked(std::string(session_id));
  Time t = now();
  msg.timestamp = t;
  s.messages.push_back(std::move(msg));
  s.updated_at = t;
  CapMessages(&s);
  return OK();
}

Status WorkingMemory::SetVariable(std::string_view session_id, std::string_view key,
                                  std::string_view value) {
  MutexLock lock(mu_);
  Session& s = EnsureLocked(std::string(session_id));
  s.variables[std::string(key)] = std::string(value);
  s.updated_at = now();
  return OK();
}

Status WorkingMemory::SetContextDigest(std::string_view session_id, std::string_view digest,
                                       int64_t folded) {
  MutexLock lock(mu_);
  // An unknown id is an error here and creates nothing, unlike in AppendMessage and SetVariable.
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return Fail(NotFound(session_id));
  Session& s = it->second;
  s.context_digest = text::CutRunes(digest, kContextDigestCap, "");
  // Keeps the count within the messages held: with 3 messages, 500 becomes 3 and -3 becomes 0.
  s.context_folded = std::clamp<int64_t>(folded, 0, std::ssize(s.messages));
  s.updated_at = now();
  return OK();
}

Result<bool> WorkingMemory::CompareAndSetContextDigest(std::string_view session_id, int64_t expect,
                                                       std::string_view digest, int64_t folded) {
  MutexLock lock(mu_);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return Fail(NotFound(session_id));
  Session& s = it->second;
  // The comparison and the update share one exclusive lock, so once one caller has moved the
  // count, another that read the old value gets false. An append past the message cap lowers the
  // count too, and has the same effect on a caller that read it earlier.
  if (s.context_folded != expect) return false;
  s.context_digest = text::CutRunes(digest, kContextDigestCap, "");
  s.context_folded = std::clamp<int64_t>(folded, 0, std::ssize(s.messages));
  s.updated_at = now();
  return true;
}

Status WorkingMemory::PersistSession(std::string_view id) {
  std::string key(id);
  std::shared_ptr<WorkingStore> store;
  std::string data;
  Time updated;
  uint64_t version;
  {
    ReaderLock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return Fail(NotFound(id));
    // The version is taken while the content cannot change, so a higher
    // version never holds older content.
    version = ++version_;
    // The save time goes into the copy only. The held session keeps its updated_at, so persisting
    // doesn't shield it from EvictOldestLocked.
    Session doc = it->second;
    doc.updated_at = updated = now();
    CapMessages(&doc);
    auto encoded = doc.Marshal();
    if (!encoded) {
      return Fail(encoded.error().Wrap(fmt::format("working memory: marshal session {}", key)));
    }
    data = std::move(*encoded);
    // This copy keeps the store object alive if Close clears store_ before the write below.
    store = store_;
  }
  if (!store) return OK();
  return store->Upsert(key, data, updated, version);
}

// Taking the pointer out of store_ makes a second call return OK at once, and lets later persists
// succeed without writing.
Status WorkingMemory::Close() {
  MutexLock lock(mu_);
  if (!store_) return OK();
  std::shared_ptr<WorkingStore> store = std::move(store_);
  store_.reset();
  return store->Close();
}

}  // namespace talven::memory
