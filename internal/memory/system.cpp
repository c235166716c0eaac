/*
 * Builds the system store by store and closes it again. Episodic memory, preferences, docs and
 * notes must all open, or the call returns the wrapped error; session persistence and the vector
 * index may fail with only a warning. The index comes last because it is given pointers to the
 * stores opened before it.
 */
#include "internal/memory/system.h"

#include <vector>

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

Result<std::unique_ptr<System>> NewSystem(const Context& /*ctx*/, const std::string& data_dir,
                                          std::shared_ptr<logger::Logger> log, SystemOptions opts) {
  if (!log) log = logger::Get();
  auto sys = std::make_unique<System>();

  auto episodic = NewEpisodicMemory(data_dir, EpisodicOptions{log, nullptr});
  // Returning early destroys the half-built system. Its destructor runs Close, which skips the
  // fields still null.
  if (!episodic) return Fail(episodic.error().Wrap("memory: init episodic"));
  sys->episodic = std::move(*episodic);

  auto semantic = NewSemanticMemory(data_dir, log);
  if (!semantic) return Fail(semantic.error().Wrap("memory: init semantic"));
  sys->semantic = std::move(*semantic);

  auto docs = NewDocStore(data_dir);
  if (!docs) return Fail(docs.error().Wrap("memory: init docs"));
  sys->docs = std::move(*docs);

  auto notes = NewNoteStore(data_dir, NoteStoreOptions{log, nullptr});
  if (!notes) return Fail(notes.error().Wrap("memory: init notes"));
  sys->notes = std::move(*notes);

  // Working memory exists before its database is attached, so a failed attach leaves it usable in
  // this process.
  sys->working = std::make_unique<WorkingMemory>(kWorkingSessions);
  if (auto st = sys->working->EnablePersistence(path::Join(data_dir, "memory", "sessions.db"), log);
      !st) {
    log->Warn("working memory persistence unavailable, sessions are process-local", "error",
              st.error());
  }

  auto index = NewVectorIndex(data_dir, log, {.load_in_background = opts.vectors_in_background});
  if (!index) {
    log->Warn("semantic index unavailable, retrieval falls back to lexical channel", "error",
              index.error());
  } else {
    sys->index = std::move(*index);
    // The index borrows these pointers. It is the last field declared, so it is destroyed before
    // the stores it reads.
    sys->index->SetSources(sys->episodic.get(), sys->notes.get(), sys->docs.get());
  }
  return sys;
}

System::~System() { (void)Close(); }

Status System::Close() {
  std::vector<Error> errs;
  if (working) {
    if (auto st = working->Close(); !st) errs.push_back(st.error());
  }
  if (episodic) {
    if (auto st = episodic->Close(); !st) errs.push_back(st.error());
  }
  if (index) {
    if (auto st = index->Close(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return OK();
  std::vector<std::string> lines;
  // The messages are copied out before the errors themselves are moved into the joined one.
  for (const Error& e : errs) lines.push_back(e.message());
  return Fail(Error::Join(text::Join(lines, "\n"), std::move(errs)));
}

}  // namespace talven::memory
