// Memory document endpoints: list, read, save and delete Markdown documents
// (a deleted upload document is set aside so the backfill does not file its
// file again), the wiki view over them, and the promotion of a note into a
// document.
#include "internal/gateway/memory_api.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/ingest/ingest.h"
#include "internal/memory/docs/wiki.h"
#include "internal/memory/system.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

// Serves memory documents, the wiki view and note promotion over HTTP. A handler first passes
// RequireDocStore, which sends the 503 itself and returns false when there is no store, then reads
// the path or body, calls the store and turns a failed result into an error reply. Promotion also
// needs the note store, and renders the note with RenderPromotedDoc before writing it.
// MemoryDocRoutes binds the handlers to their paths; the body limits here are used both in its
// rows and in the handlers' reads, so the two must stay shared.
constexpr int64_t kDocBodyLimit = 524288;
constexpr int64_t kPromoteBodyLimit = 8192;
// Automatic names taken by a concurrent writer are tried again this often.
constexpr int kPromoteNameAttempts = 5;

// A text member of a JSON object body: "" when absent or null, none when of
// another type.
std::optional<std::string> TextMember(const json::Map& body, std::string_view key) {
  // The empty string and none must be kept apart by callers: for a save, {} reaches the store with
  // empty content, while {"content":5} gives none and ends in a 400.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string RenderPromotedDoc(const memory::Note& note) {
  std::string content(text::TrimSpace(note.content));
  // Without a line break find gives npos and the whole text becomes the title. The content is
  // already trimmed, so "\n Buy milk\nsoon" gives "Buy milk", not a blank first line.
  std::string title(text::TrimSpace(std::string_view(content).substr(0, content.find('\n'))));
  std::string source = note.source.empty() ? "manual" : note.source;
  // The full content follows the heading, so the note's first line appears twice: as the title and
  // again in the text.
  std::string out = "# " + title + "\n\n" + content + "\n\n---\n";
  out += "> 来源：" + source + "（" + FormatRFC3339(note.created_at) + "）\n";
  out += "> 由 AI 笔记升级为记忆文档（P1-1）：可直接编辑，编辑后即为用户指令/长期记忆。\n";
  return out;
}

namespace {

bool RequireDocStore(const MemoryDeps& svc, ResponseWriter& w) {
  // Handlers dereference DocStoreOf right after this check, so it has to stay their first step.
  if (DocStoreOf(svc.memory_sys) != nullptr) return true;
  WriteError(w, 503, "memory doc store not available");
  return false;
}

void HandleListMemoryDocs(const MemoryDeps& svc, ResponseWriter& w, Request&) {
  if (!RequireDocStore(svc, w)) return;
  auto docs = DocStoreOf(svc.memory_sys)->List();
  if (!docs) return WriteError(w, 500, docs.error().message());
  json::Object list = json::Object::array();
  for (const memory::DocInfo& d : *docs) list.push_back(d.ToJSON());
  json::Map body;
  body["docs"] = std::move(list);
  WriteJson(w, 200, body);
}

void HandleGetMemoryDoc(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireDocStore(svc, w)) return;
  std::string name(r.PathValue("name"));
  auto content = DocStoreOf(svc.memory_sys)->Get(name);
  if (!content) return WriteFailure(w, Failure::kDocRead, content.error());
  json::Map body;
  body["name"] = name;
  body["content"] = std::move(*content);
  WriteJson(w, 200, body);
}

void HandleSaveMemoryDoc(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireDocStore(svc, w)) return;
  auto body = ReadJSONBody(r, kDocBodyLimit);
  // Stays empty for an unreadable body, a body that is no object and a content of another type, so
  // one check answers 400 for all three.
  std::optional<std::string> content;
  if (body && body->is_object()) content = TextMember(*body, "content");
  if (!content) return WriteError(w, 400, "invalid request body");
  std::string name(r.PathValue("name"));
  if (auto st = DocStoreOf(svc.memory_sys)->Put(name, *content); !st)
    return WriteFailure(w, Failure::kDocWrite, st.error());
  json::Map out;
  out["status"] = "saved";
  out["name"] = name;
  WriteJson(w, 200, out);
}

void HandleDeleteMemoryDoc(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireDocStore(svc, w)) return;
  memory::DocStore& docs = *DocStoreOf(svc.memory_sys);
  std::string name(r.PathValue("name"));
  if (auto st = docs.Delete(name); !st) return WriteFailure(w, Failure::kDocRead, st.error());
  // Runs after the delete has succeeded, so a failed delete leaves no ignore mark for a document
  // that still exists.
  if (ingest::IsIngestDoc(name)) {
    // Under the name the backfill will look for, however it was written here.
    if (auto st = docs.IgnoreIngest(ingest::CanonicalDocName(docs, name)); !st) {
      // The document is already gone at this point, so a failed mark is logged and the client
      // still gets its 204.
      logger::Warn("[GATEWAY] 记录入档忽略失败（该页可能在重启后被回填）", "doc", name, "error",
                   st.error());
    }
  }
  w.WriteHeader(204);
}

void HandleGetMemoryWiki(const MemoryDeps& svc, ResponseWriter& w, Request&) {
  if (!RequireDocStore(svc, w)) return;
  auto view = DocStoreOf(svc.memory_sys)->WikiView(ingest::kIngestPageType);
  if (!view) return WriteError(w, 500, view.error().message());
  WriteJson(w, 200, view->ToJSON());
}

void HandlePromoteMemoryNote(const MemoryDeps& svc, ResponseWriter& w, Request& r) {
  // The || stops at the first missing store, so a second refusal is not written onto the same
  // response.
  if (!RequireNoteStore(svc.memory_sys, w) || !RequireDocStore(svc, w)) return;
  memory::DocStore& docs = *DocStoreOf(svc.memory_sys);
  auto body = ReadJSONBody(r, kPromoteBodyLimit);
  std::optional<std::string> note_id, wanted;
  if (body && body->is_object()) {
    note_id = TextMember(*body, "note_id");
    wanted = TextMember(*body, "name");
  }
  // An absent member counts as "": a missing name asks for an automatic one, and a missing note_id
  // goes on to the lookup as an empty id.
  if (!note_id || !wanted) return WriteError(w, 400, "invalid request body");
  memory::NotePtr note = svc.memory_sys->notes->Get(text::TrimSpace(*note_id));
  if (!note) return WriteError(w, 404, "memory note not found");
  std::string doc = RenderPromotedDoc(*note);
  std::string name(text::TrimSpace(*wanted));
  Status st;
  if (!name.empty()) {
    st = docs.Put(name, doc);  // a name the client chose replaces that document
  } else {
    // An automatic name never replaces a document, not even one another
    // request creates between choosing the name and writing it.
    std::string base = memory::AutoDocName("AI 笔记", note->content);
    // A name taken between UniqueName and Create gives ErrDocExists and another round with a fresh
    // name. Success or any other error leaves at once. After the fifth collision st still holds
    // ErrDocExists, which the check below reports as a failed write.
    for (int i = 0; i < kPromoteNameAttempts; ++i) {
      name = docs.UniqueName(base);
      st = docs.Create(name, doc);
      if (st || !Is(st.error(), memory::ErrDocExists)) break;
    }
  }
  if (!st) return WriteFailure(w, Failure::kDocWrite, st.error());
  json::Object out;
  out["status"] = "promoted";
  // Comes from the stored note, not from the request, whose id may carry spaces around it.
  out["note_id"] = note->id;
  out["name"] = name;
  WriteJson(w, 200, out);
}

}  // namespace

Routes MemoryDocRoutes(const MemoryDeps& svc) {
  static constexpr AreaRoute<MemoryDeps> kRows[] = {
      {"GET", "/api/v1/memory/docs", HandleListMemoryDocs, kSession},
      {"GET", "/api/v1/memory/docs/{name}", HandleGetMemoryDoc, kSession},
      {"PUT", "/api/v1/memory/docs/{name}", HandleSaveMemoryDoc, kSession, kKeepsServing,
       BodyUpTo(kDocBodyLimit)},
      {"DELETE", "/api/v1/memory/docs/{name}", HandleDeleteMemoryDoc, kSession},
      {"GET", "/api/v1/memory/wiki", HandleGetMemoryWiki, kSession},
      {"POST", "/api/v1/memory/notes/promote", HandlePromoteMemoryNote, kSession, kKeepsServing,
       BodyUpTo(kPromoteBodyLimit)},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
