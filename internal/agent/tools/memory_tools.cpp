// The memory tools: "search_memory" over the run's session and long-term
// memory, "save_memory" for one short fact, "save_memory_doc" for a Markdown
// document the agent may add but never replace; and the persistence of the
// working-memory session after a run's changes.
#include <fmt/format.h>

#include <cmath>

#include "internal/agent/runtime_core.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/agent/tools/file_tools.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/recall.h"
#include "internal/memory/working/working_memory.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Each tool function checks its arguments and the long-term switch, then hands the work to a store
// from MemoryDeps and returns either text for the model or a failure that starts with the tool's
// name. A search merges session messages and long-term hits into one answer. A short fact goes to
// the note store or, without one, into a session variable. A document takes a longer path: name,
// store path, file policy, rendered Markdown, exclusive creation. The store pointers may be null,
// so each is tested before use.
constexpr int kMemorySearchDefaultLimit = 10;
constexpr int kMemorySearchMaxLimit = 50;
constexpr size_t kMemoryLineMax = 200;
constexpr size_t kMemoryNoteMaxRunes = 200;
constexpr size_t kMemoryDocMaxBytes = 16384;
// Automatic names taken by a concurrent save are chosen again this often.
constexpr int kAutoNameAttempts = 3;
constexpr std::string_view kAutoDocPrefix = "AI 文档";

// A missing, non-numeric, zero or negative limit gives the default 10, and anything above 50 gives
// 50. Fractions are cut toward zero: 2.9 asks for 2, while 0.5 becomes 0 and so falls back to 10.
int MemorySearchLimit(const ToolArgs& args) {
  int64_t n = kMemorySearchDefaultLimit;
  if (args.is_object()) {
    auto it = args.find("limit");
    if (it != args.end() && it->is_number_integer()) {
      n = it->get<int64_t>();
    } else if (it != args.end() && it->is_number_float()) {
      double d = std::trunc(it->get<double>());
      // Huge values are replaced before the cast, since converting a double beyond the int64_t
      // range is undefined: 1e12 ends as 50, -1e12 as 0 and then as the default.
      n = d > 1e9 ? kMemorySearchMaxLimit : d < -1e9 ? 0 : static_cast<int64_t>(d);
    }
  }
  if (n <= 0) return kMemorySearchDefaultLimit;
  return static_cast<int>(std::min<int64_t>(n, kMemorySearchMaxLimit));
}

// "run:<id>" inside a run, else "session:<session>".
std::string MemoryNoteSource(const Context& ctx) {
  if (RunStatePtr run = RunStateFrom(ctx); run && !run->id.empty()) return "run:" + run->id;
  return "session:" + SessionFrom(ctx);
}

// Shared by the early check of a given name and by the end of the creation loop, so the model
// reads the same advice whichever of them finds the name taken.
std::string ExistsRefusal(std::string_view name) {
  return fmt::format(
      "save_memory_doc: 同名文档 {} "
      "已存在（文档层对模型只增不改：换一个更具体的名字另存新篇，或请用户在记忆页更新既有文档）",
      text::Quote(name));
}

}  // namespace

std::string RenderMemoryDoc(std::string_view name, std::string_view content,
                            std::string_view source, Time at) {
  std::string out;
  // Content that starts with "#" keeps its own heading. Otherwise the trimmed first line becomes
  // the heading and also stays in the body: "a\nb" gives "# a", a blank line, then "a\nb". A blank
  // first line falls back to the document's name.
  if (!content.starts_with("#")) {
    std::string_view first = content.substr(0, content.find('\n'));
    first = text::TrimSpace(first);
    out += fmt::format("# {}\n\n", first.empty() ? name : first);
  }
  out += content;
  // The blank line before "---" is needed: directly under a line of text, Markdown would read the
  // dashes as marking that text as a heading.
  out += "\n\n---\n";
  out += fmt::format("> 来源：{}（{}）\n", source, FormatRFC3339(at));
  out += "> 由 Agent 写入记忆文档（save_memory_doc）：可直接编辑，编辑后即为用户指令/长期记忆。\n";
  return out;
}

// A failure is logged and not returned, so the caller can't tell from this call whether the
// session was written.
void RuntimeCore::PersistWorkingSession(std::string_view session_id) {
  memory::WorkingMemory* wm = deps_.working_memory;
  if (wm == nullptr) return;
  if (auto st = wm->PersistSession(session_id); !st) {
    logger::Warn("[AGENT] working session persist failed", "session_id", session_id, "error",
                 st.error());
  }
}

Result<std::string> SearchMemoryTool(const MemoryDeps& mem, const Context& ctx,
                                     const ToolArgs& args) {
  const std::string keyword = json::GetString(args, "keyword").value_or("");
  // Trimming serves this emptiness test alone; both searches below get the keyword with its outer
  // blanks.
  if (text::TrimSpace(keyword).empty()) {
    return Fail("search_memory: missing required argument \"keyword\"");
  }
  const int limit = MemorySearchLimit(args);
  memory::Recall* recall = mem.recall;
  memory::WorkingMemory* wm = mem.working_memory;
  const bool on = mem.long_term_on;
  std::vector<std::string> lines;
  const std::string needle = text::ToLower(keyword);
  // The session is searched even when long-term memory is off, and its matches don't count against
  // the limit, which goes to the recall search alone.
  if (wm != nullptr) {
    if (auto session = wm->GetSession(SessionFrom(ctx))) {
      for (const memory::Message& m : session->messages) {
        if (text::ToLower(m.content).find(needle) == std::string::npos) continue;
        CivilTime t = ToLocal(m.timestamp);
        lines.push_back(fmt::format("[会话 {:02d}:{:02d}:{:02d}] {}: {}", t.hour, t.minute,
                                    t.second, m.role, text::CutRunes(m.content, kMemoryLineMax)));
      }
    }
  }
  if (recall != nullptr && on) {
    for (const memory::RecallHit& h : recall->Search(keyword, limit)) {
      // A hit is shown in the offset stored with it, whereas session messages use local time and
      // carry no date.
      CivilTime t = ToZone(h.at, h.at_offset);
      lines.push_back(fmt::format("[{} {:02d}-{:02d} {:02d}:{:02d}] {}: {}", h.source, t.month,
                                  t.day, t.hour, t.minute, h.title,
                                  text::CutRunes(h.content, kMemoryLineMax)));
    }
  }
  if (lines.empty()) {
    // With the switch off the answer says so, so that the model doesn't take a miss in the session
    // for a miss in all memory.
    return on ? std::string("No matching entries found.")
              : std::string("No matching entries found.（长期记忆已关闭，仅检索了当前会话）");
  }
  std::string out = text::Join(lines, "\n");
  if (!on) out += "\n（长期记忆已关闭，以上仅来自当前会话）";
  return out;
}

Result<std::string> SaveMemoryTool(const MemoryDeps& mem, const Context& ctx,
                                   const ToolArgs& args) {
  if (!mem.long_term_on) {
    return Fail("save_memory: 长期记忆已关闭（设置 → 记忆 中开启后可写入）");
  }
  // Splitting into fields and joining with one blank puts the fact on a single line. The length is
  // checked after this, so surplus white space doesn't count.
  const std::string content =
      text::Join(text::Fields(json::GetString(args, "content").value_or("")), " ");
  if (content.empty()) return Fail("save_memory: missing required argument \"content\"");
  // Counted in characters, not bytes: 200 Chinese characters take 600 bytes in UTF-8 and still
  // pass.
  const size_t runes = text::RuneCount(content);
  if (runes > kMemoryNoteMaxRunes) {
    return Fail(fmt::format(
        "save_memory: content too long ({} 字 > 上限 {} 字)——记忆条目是一句话的原子事实，请拆分为多"
        "条分别调用；整篇长文请用 save_memory_doc 写入记忆文档",
        runes, kMemoryNoteMaxRunes));
  }
  memory::NoteStore* notes = mem.notes;
  memory::WorkingMemory* wm = mem.working_memory;
  if (notes != nullptr) {
    auto note = notes->Append(content, MemoryNoteSource(ctx));
    if (!note) return Fail(note.error().Wrap("save_memory"));
    return "Memory saved (note " + (*note)->id + ").";
  }
  // Without a note store the fact goes into the session under a fixed variable name, so the reply
  // has no note id to give.
  if (wm == nullptr) return Fail("save_memory: 记忆存储未装配，该能力不可用");
  if (auto st = wm->SetVariable(SessionFrom(ctx), "saved_note", content); !st) {
    return Fail(st.error().Wrap("save_memory"));
  }
  return std::string("Memory saved.");
}

Result<std::string> SaveMemoryDocTool(const MemoryDeps& mem, const Context& ctx,
                                      const ToolArgs& args) {
  if (!mem.long_term_on) {
    return Fail("save_memory_doc: 长期记忆已关闭（设置 → 记忆 中开启后可写入）");
  }
  // The trimmed view points into a temporary, so it is copied into a string within the same
  // statement.
  const std::string content(text::TrimSpace(json::GetString(args, "content").value_or("")));
  if (content.empty()) return Fail("save_memory_doc: missing required argument \"content\"");
  // The limit is in bytes and covers the trimmed content alone; the heading and footer added later
  // may take the stored document past it.
  if (content.size() > kMemoryDocMaxBytes) {
    return Fail(fmt::format(
        "save_memory_doc: content too large ({} 字节 > 上限 {} 字节)——单篇是一篇知识文档而不是数据"
        "转储，请拆分为多篇分别调用",
        content.size(), kMemoryDocMaxBytes));
  }
  memory::DocStore* docs = mem.docs;
  if (docs == nullptr) return Fail("save_memory_doc: 记忆文档库未装配，该能力不可用");
  auto wrap = [](const Error& e) { return Fail(e.Wrap("save_memory_doc")); };

  const std::string given(text::TrimSpace(json::GetString(args, "name").value_or("")));
  if (!given.empty()) {
    auto existing = docs->Get(given);
    if (existing) return Fail(ExistsRefusal(given));
    // Not found is the one error that lets a given name through; any other failure of the lookup
    // ends the call here.
    if (!Is(existing.error(), memory::ErrDocNotFound)) return wrap(existing.error());
  }
  const std::string source = MemoryNoteSource(ctx);
  // The document is created exclusively: a name taken meanwhile is refused
  // (or, for an automatic name, chosen again), never overwritten.
  for (int attempt = 0;; ++attempt) {
    std::string name =
        !given.empty() ? given : docs->UniqueName(memory::AutoDocName(kAutoDocPrefix, content));
    auto path = docs->WritePath(name);
    if (!path) return wrap(path.error());
    // The check runs again on each pass, because a newly chosen automatic name means a different
    // path.
    if (auto st = CheckFilePath(mem.files, ctx, policy::kFileWrite, *path, policy::kRiskHigh);
        !st) {
      return Fail(st.error().Wrap(fmt::format("save_memory_doc: {}", *path)));
    }
    std::string body = RenderMemoryDoc(name, content, source, mem.now());
    auto st = docs->Create(name, body);
    if (st) {
      return fmt::format(
          "Memory doc saved：{}（{} 字节）。可在记忆页编辑；已进入 search_memory 的 doc "
          "源，后续任务可召回。",
          text::Quote(name), body.size());
    }
    if (!Is(st.error(), memory::ErrDocExists)) return wrap(st.error());
    // A given name is refused at its first collision. An automatic one is tried on attempts 0, 1
    // and 2, and the collision on attempt 2 ends the loop because 2 + 1 reaches kAutoNameAttempts.
    if (!given.empty() || attempt + 1 >= kAutoNameAttempts) return Fail(ExistsRefusal(name));
  }
}

}  // namespace talven::agent
