// Memory endpoints: episodes (list, search, delete, clear), preferences,
// notes (list, delete) and a manual extraction run. The stores do the work
// and guard themselves; the long-term-memory switch refuses only extraction
// (and the semantic rebuild, semantic.cpp).
#include <charconv>

#include "internal/config/manager.h"
#include "internal/gateway/memory_api.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/memory/extractor.h"
#include "internal/memory/system.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/errors.h"

namespace talven::gateway {

namespace {

constexpr int64_t kDefaultListLimit = 50;
constexpr int64_t kMaxListLimit = 200;
// The cap counts the ids as sent, duplicates and blanks included, because the handler checks it
// before the store sees the list: 200 ids pass and 201 are refused.
constexpr size_t kMaxEpisodeDeleteBatch = 200;
// Used both where the body is read and in the route's row, so the two caps move together when this
// value changes.
constexpr int64_t kDeleteBatchBodyLimit = 65536;
constexpr int64_t kPreferencesBodyLimit = 65536;

// Builds one entry of the episode list. An empty strategy_id leaves its key out, while unset tags
// keep their key with a null value, so a reader of the answer must handle both forms of absence.
json::Object EpisodeInfo(const memory::Episode& ep) {
  json::Object o;
  o["id"] = ep.id;
  o["task_desc"] = ep.task_desc;
  if (!ep.strategy_id.empty()) o["strategy_id"] = ep.strategy_id;
  o["status"] = ep.status;
  o["tags"] = ep.tags ? json::Object(*ep.tags) : json::Object(nullptr);
  o["timestamp"] = FormatRFC3339Nano(ep.timestamp);
  o["duration_ms"] = Millis(ep.duration);
  o["recall_count"] = ep.recall_count;
  o["unique_queries"] = ep.unique_queries;
  o["promoted"] = ep.promoted;
  o["archived"] = ep.archived;
  return o;
}

json::Object StatsJSON(const memory::RetrievalStats& s) {
  json::Object o;
  o["entries"] = s.entries;
  o["indexed"] = s.indexed;
  o["index_ok"] = s.index_ok;
  o["recall_tracked"] = s.recall_tracked;
  o["promoted"] = s.promoted;
  o["archived"] = s.archived;
  return o;
}

// The list size asked for: 50 when absent or not an integer, else 1 to 200.
int64_t ListLimit(const Request& r) {
  std::string_view v = r.Query().Get("limit");
  // from_chars accepts no leading plus, so one is dropped here: "+2" gives 2. "+-4" keeps its plus
  // and therefore fails to parse instead of passing as -4, and a lone "+" fails the same way.
  if (v.starts_with('+') && v.size() > 1 && v[1] != '-') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check refuses a number with anything after it, such as "12abc". A value too large for
  // int64_t sets ec and so gives the default of 50, not the maximum of 200.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return kDefaultListLimit;
  return std::clamp<int64_t>(n, 1, kMaxListLimit);
}

// The ids of a batch deletion, or none when the body is not that request.
std::optional<std::vector<std::string>> ReadIDs(Request& r) {
  auto body = ReadJSONBody(r, kDeleteBatchBodyLimit);
  if (!body || !body->is_object()) return std::nullopt;
  std::vector<std::string> ids;
  auto it = body->find("ids");
  // A missing or null "ids" yields an empty list rather than nullopt, so the caller answers "ids
  // required" and keeps "invalid request body" for a body of the wrong shape.
  if (it == body->end() || it->is_null()) return ids;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    // One element that is not a string refuses the whole request, so no part of a malformed batch
    // is deleted.
    if (!v.is_string()) return std::nullopt;
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

}  // namespace

// The pointer is borrowed: the memory system keeps ownership, so it must not be used after that
// system is gone.
memory::DocStore* DocStoreOf(memory::System* memory_sys) {
  return memory_sys != nullptr ? memory_sys->docs.get() : nullptr;
}

// On false the answer is already written, so the caller must return at once without writing
// another.
bool RequireNoteStore(memory::System* memory_sys, ResponseWriter& w) {
  if (memory_sys != nullptr && memory_sys->notes) return true;
  WriteError(w, 503, "memory note store not available");
  return false;
}

// Without a configuration manager the result is false, so long-term memory counts as on. The
// setting is read at each call, which lets a change take effect on the next request.
bool LongTermMemoryOff(config::Manager* config_mgr) {
  return config_mgr != nullptr && !config_mgr->Get().LongTermMemoryEnabled();
}

namespace {

bool RequireEpisodic(const MemoryDeps& svc, ResponseWriter& w) {
  if (svc.memory_sys != nullptr && svc.memory_sys->episodic) return true;
  WriteError(w, 503, "memory system not available");
  return false;
}

void HandleGetMemory(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireEpisodic(svc, w)) return;
  memory::EpisodicMemory& em = *svc.memory_sys->episodic;
  int64_t limit = ListLimit(r);
  // Trimming comes before the choice below, so a query of blanks lists recent episodes instead of
  // searching. A search also feeds the recall figures of the episodes it finds, so this GET is not
  // a pure read.
  std::string q(text::TrimSpace(r.Query().Get("q")));
  std::vector<memory::Episode> found = q.empty() ? em.Recent(limit) : em.Search(q, limit);
  json::Object list = json::Object::array();
  for (const memory::Episode& ep : found) list.push_back(EpisodeInfo(ep));
  json::Object body;
  body["episodes"] = std::move(list);
  body["count"] = found.size();
  // "count" above is the number of episodes returned under the limit. The stats come from the
  // store as a whole and are taken after the search.
  body["stats"] = StatsJSON(em.Stats());
  WriteJson(w, 200, body);
}

void HandleDeleteMemoryEpisode(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireEpisodic(svc, w)) return;
  std::string id(text::TrimSpace(r.PathValue("id")));
  if (auto st = svc.memory_sys->episodic->Delete(id); !st) {
    // Only an unknown id becomes 404. Other failures of the store answer 500 with the store's own
    // message.
    if (Is(st.error(), memory::ErrEpisodeNotFound)) {
      return WriteError(w, 404, "memory episode not found");
    }
    return WriteError(w, 500, st.error().message());
  }
  json::Object body;
  body["status"] = "deleted";
  body["id"] = id;
  WriteJson(w, 200, body);
}

void HandleDeleteMemoryEpisodes(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireEpisodic(svc, w)) return;
  auto ids = ReadIDs(r);
  if (!ids) return WriteError(w, 400, "invalid request body");
  if (ids->empty()) return WriteError(w, 400, "ids required");
  if (ids->size() > kMaxEpisodeDeleteBatch) {
    return WriteError(
        w, 400, fmt::format("too many ids: {} (max {})", ids->size(), kMaxEpisodeDeleteBatch));
  }
  // Ids that match nothing are no failure: they come back under "missing" with status 200, even
  // when nothing was deleted.
  auto res = svc.memory_sys->episodic->DeleteMany(*ids);
  if (!res) return WriteError(w, 500, res.error().message());
  json::Object body;
  body["status"] = "deleted";
  body["deleted"] = json::Object(res->deleted);
  body["missing"] = json::Object(res->missing);
  body["deleted_count"] = res->deleted.size();
  WriteJson(w, 200, body);
}

void HandleClearMemoryEpisodes(const MemoryDeps& svc, ResponseWriter& w, Request&) {
  if (!RequireEpisodic(svc, w)) return;
  auto n = svc.memory_sys->episodic->ClearAll();
  if (!n) return WriteError(w, 500, n.error().message());
  json::Object body;
  body["status"] = "cleared";
  body["deleted_count"] = *n;
  WriteJson(w, 200, body);
}

void HandleGetPreferences(const MemoryDeps& svc, ResponseWriter& w, Request&) {
  if (svc.memory_sys == nullptr || !svc.memory_sys->semantic) {
    return WriteError(w, 503, "memory system not available");
  }
  WriteJson(w, 200, svc.memory_sys->semantic->GetPreferences().ToJSON());
}

void HandleUpdatePreferences(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.memory_sys == nullptr || !svc.memory_sys->semantic) {
    return WriteError(w, 503, "memory system not available");
  }
  // The limit must be set before the body is read, or the read would not be held to it. Unlike the
  // batch deletion, an oversized body here gets its own answer that names the cap.
  r.SetBodyLimit(kPreferencesBodyLimit);
  auto raw = r.ReadBody();
  if (!raw && Is(raw.error(), httpserver::ErrBodyTooLarge)) {
    return WriteBodyTooLarge(w, kPreferencesBodyLimit);
  }
  if (!raw) return WriteError(w, 400, "invalid request body");
  // The first JSON value counts, as a streaming decoder reads it.
  auto first = DecodeFirstJSON(*raw);
  if (!first) return WriteError(w, 400, "invalid request body");
  // Only the first value is marshalled again, so text after it never reaches the preferences
  // parser. A field of the wrong type fails here, before the stored preferences are touched.
  auto prefs = memory::UserPreferences::FromJSON(json::Marshal(*first));
  if (!prefs) return WriteError(w, 400, "invalid request body");
  if (auto st = svc.memory_sys->semantic->UpdatePreferences(std::move(*prefs)); !st) {
    return WriteError(w, 500, st.error().message());
  }
  json::Map body;
  body["status"] = "updated";
  WriteJson(w, 200, body);
}

void HandleListMemoryNotes(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireNoteStore(svc.memory_sys, w)) return;
  std::vector<memory::NotePtr> notes = svc.memory_sys->notes->List(ListLimit(r));
  json::Object list = json::Object::array();
  for (const memory::NotePtr& n : notes) list.push_back(n->ToJSON());
  json::Object body;
  body["notes"] = std::move(list);
  body["count"] = notes.size();
  WriteJson(w, 200, body);
}

void HandleDeleteMemoryNote(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireNoteStore(svc.memory_sys, w)) return;
  std::string id(text::TrimSpace(r.PathValue("id")));
  if (auto st = svc.memory_sys->notes->Delete(id); !st) {
    if (Is(st.error(), memory::ErrNoteNotFound)) return WriteError(w, 404, "memory note not found");
    return WriteError(w, 500, st.error().message());
  }
  json::Object body;
  body["status"] = "deleted";
  body["id"] = id;
  WriteJson(w, 200, body);
}

void HandleExtractMemory(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  // A missing extractor is reported before the switch is looked at, so the answer is then 503
  // whether long-term memory is on or off.
  if (svc.extractor == nullptr) return WriteError(w, 503, "memory extractor not available");
  if (LongTermMemoryOff(svc.config_mgr)) return WriteError(w, 403, kLongTermMemoryOff);
  memory::ExtractResult res;
  if (auto st = svc.extractor->Run(r.context(), &res); !st) {
    // A run already in progress is a conflict the client can retry later, hence 409. Any other
    // failure of the run is a 500.
    return WriteError(w, Is(st.error(), memory::ErrExtractorBusy) ? 409 : 500,
                      st.error().message());
  }
  json::Object body;
  body["status"] = "ok";
  body["episodes"] = res.episodes;
  body["notes_added"] = res.notes.size();
  body["skipped"] = res.skipped;
  body["dropped"] = res.dropped;
  WriteJson(w, 200, body);
}

}  // namespace

Routes MemoryRoutes(const MemoryDeps& svc) {
  // The two rows that take a body state the same constant their handler enforces while reading. A
  // new body route needs its cap in both places.
  static constexpr AreaRoute<MemoryDeps> kRows[] = {
      {"GET", "/api/v1/memory", HandleGetMemory, kSession},
      {"DELETE", "/api/v1/memory/episodes/{id}", HandleDeleteMemoryEpisode, kSession},
      {"POST", "/api/v1/memory/episodes/delete", HandleDeleteMemoryEpisodes, kSession,
       kKeepsServing, BodyUpTo(kDeleteBatchBodyLimit)},
      {"DELETE", "/api/v1/memory/episodes", HandleClearMemoryEpisodes, kSession},
      {"GET", "/api/v1/memory/preferences", HandleGetPreferences, kSession},
      {"PUT", "/api/v1/memory/preferences", HandleUpdatePreferences, kSession, kKeepsServing,
       BodyUpTo(kPreferencesBodyLimit)},
      {"GET", "/api/v1/memory/notes", HandleListMemoryNotes, kSession},
      {"DELETE", "/api/v1/memory/notes/{id}", HandleDeleteMemoryNote, kSession},
      {"POST", "/api/v1/memory/extract", HandleExtractMemory, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
