// The memory system: the one object through which the program gets the
// agent's memory. It opens every store on the data directory in a fixed
// order, decides which failures end start-up (a memory folder that cannot be
// made, preferences that cannot be read, parsed or written) and which only
// cost a feature (session persistence, the vector index), hands the stores
// out as plain fields and closes the ones holding databases.
//
// Owned by the composition root. The fields are set once before the system
// is handed out and never change, so reading them needs no lock; each store
// guards itself.
#pragma once

#include <memory>
#include <string>

#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/vectors/vector_index.h"
#include "internal/memory/working/preferences.h"
#include "internal/memory/working/working_memory.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

// Sessions the daemon's working memory holds.
inline constexpr int kWorkingSessions = 100;

class System {
 public:
  System() = default;
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Closes working memory, episodic memory and the vector index, each whatever
  // the others returned; the failures joined one per line. Safe twice.
  Status Close();

  std::unique_ptr<WorkingMemory> working;
  std::unique_ptr<EpisodicMemory> episodic;
  std::unique_ptr<SemanticMemory> semantic;
  std::unique_ptr<DocStore> docs;
  std::unique_ptr<NoteStore> notes;
  std::unique_ptr<VectorIndex> index;  // null when vectors.db could not be opened
};

struct SystemOptions {
  // The stored vectors are loaded on a thread of their own: the system opens
  // without waiting for them, and semantic search says it is loading until
  // they are in (a million of them take seconds even from their mirror).
  bool vectors_in_background = false;
};

// Opens every store under data_dir. ctx is not consulted while opening. A null
// log means the process-wide logger.
Result<std::unique_ptr<System>> NewSystem(const Context& ctx, const std::string& data_dir,
                                          std::shared_ptr<logger::Logger> log,
                                          SystemOptions opts = {});

}  // namespace talven::memory
