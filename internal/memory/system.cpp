#include "internal/memory/system.h"

#include <vector>

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

Result<std::unique_ptr<System>> NewSystem(const Context& /*ctx*/, const std::string& dataDir,
                                          std::shared_ptr<logger::Logger> log) {
  if (!log) log = logger::Get();
  auto sys = std::make_unique<System>();

  auto episodic = NewEpisodicMemory(dataDir, EpisodicOptions{log, nullptr});
  if (!episodic) return Fail(episodic.error().Wrap("memory: init episodic"));
  sys->Episodic = std::move(*episodic);

  auto semantic = NewSemanticMemory(dataDir, log);
  if (!semantic) return Fail(semantic.error().Wrap("memory: init semantic"));
  sys->Semantic = std::move(*semantic);

  auto docs = NewDocStore(dataDir);
  if (!docs) return Fail(docs.error().Wrap("memory: init docs"));
  sys->Docs = std::move(*docs);

  auto notes = NewNoteStore(dataDir, NoteStoreOptions{log, nullptr});
  if (!notes) return Fail(notes.error().Wrap("memory: init notes"));
  sys->Notes = std::move(*notes);

  sys->Working = std::make_unique<WorkingMemory>(kWorkingSessions);
  if (auto st = sys->Working->EnablePersistence(path::Join(dataDir, "memory", "sessions.db"), log);
      !st) {
    log->Warn("working memory persistence unavailable, sessions are process-local", "error",
              st.error());
  }

  auto index = NewVectorIndex(dataDir, log);
  if (!index) {
    log->Warn("semantic index unavailable, retrieval falls back to lexical channel", "error",
              index.error());
  } else {
    sys->Index = std::move(*index);
    sys->Index->SetSources(sys->Episodic.get(), sys->Notes.get(), sys->Docs.get());
  }
  return sys;
}

System::~System() { (void)Close(); }

Status System::Close() {
  std::vector<Error> errs;
  if (Working) {
    if (auto st = Working->Close(); !st) errs.push_back(st.error());
  }
  if (Episodic) {
    if (auto st = Episodic->Close(); !st) errs.push_back(st.error());
  }
  if (Index) {
    if (auto st = Index->Close(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return OK();
  std::vector<std::string> lines;
  for (const Error& e : errs) lines.push_back(e.message());
  return Fail(Error::Join(text::Join(lines, "\n"), std::move(errs)));
}

}  // namespace talven::memory
