// The note extractor: distils notes from recent agent runs. One pass reads
// the episodes recorded since a watermark, leaves out those that already gave
// notes, shows at most 20 of them to a language model in one fixed prompt,
// parses the answer line by line into candidate notes, drops what is
// malformed, names an episode outside the batch or is already known, appends
// the rest with the source "episode:<id>" and moves the watermark on.
//
// Built once by the composition root and held in the runtime bundle. Safe
// from any thread: an atomic flag admits one pass at a time and refuses the
// others with ErrExtractorBusy at once; no lock is held while the episode
// store, the model or the note store is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/docs/note_store.h"
#include "internal/memory/episodic/episodic.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

// "memory extractor: run already in progress"
extern const Error ErrExtractorBusy;

inline constexpr size_t kMaxExtractBatch = 20;        // episodes per pass
inline constexpr int kMaxExtractNoteRunes = 80;       // note length the prompt asks for
inline constexpr int64_t kMaxExtractNoteBytes = 512;  // bytes kept of one answer line's note

// The "extractor" section of config.json.
struct ExtractorConfig {
  bool enabled = true;
  int64_t interval_minutes = 60;
  int64_t max_notes_per_run = 5;
  int64_t lookback_hours = 48;

  json::Object ToJSON() const;
  // The section as written: keys without regard to letter case, a missing
  // "enabled" false, missing numbers 0 (not defaulted).
  static ExtractorConfig FromJSON(const json::Map& section);
};

// What the extractor asks of a language model: one answer to one prompt.
class ExtractorModel {
 public:
  virtual ~ExtractorModel() = default;
  virtual Result<std::string> Complete(const Context& ctx, std::string_view prompt) = 0;
};

struct ExtractResult {
  int64_t episodes = 0;        // episodes shown to the model
  std::vector<NotePtr> notes;  // notes appended
  int64_t skipped = 0;         // episodes of the window that already had a note
  int64_t dropped = 0;         // answer lines refused
  int64_t window_start = 0;    // Unix seconds
  int64_t window_end = 0;
};

struct ExtractCandidate {
  std::string episode_id;
  std::string content;
};

struct ExtractorOptions {
  std::string state_path;  // the watermark file; empty: none
  ExtractorConfig cfg;
  std::shared_ptr<logger::Logger> log;  // default: the process-wide logger
  NowFunc clock;                        // default: the system clock
};

class Extractor {
 public:
  // Any of the three may be null; Run then fails with "not configured".
  Extractor(EpisodicStore* episodes, NoteStore* notes, std::shared_ptr<ExtractorModel> model,
            ExtractorOptions opts);
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // One pass. *result is filled on failure too, as far as the pass got.
  Status Run(const Context& ctx, ExtractResult* result);

 private:
  Time now() const { return clock_ ? clock_() : talven::Now(); }
  int64_t WindowStart(Time now) const;
  void PersistState(int64_t last_ts) const;
  Status RunLocked(const Context& ctx, ExtractResult* r);

  EpisodicStore* const episodes_;
  NoteStore* const notes_;
  const std::shared_ptr<ExtractorModel> model_;
  const std::string state_path_;
  const ExtractorConfig cfg_;
  const std::shared_ptr<logger::Logger> log_;
  const NowFunc clock_;
  std::atomic<bool> running_{false};
};

std::unique_ptr<Extractor> NewExtractor(EpisodicStore* episodes, NoteStore* notes,
                                        std::shared_ptr<ExtractorModel> model,
                                        ExtractorOptions opts);

// The fixed prompt for a batch of episodes and the newest notes.
std::string BuildExtractPrompt(const std::vector<EpisodePtr>& batch,
                               const std::vector<NotePtr>& recent, int64_t max_notes);

// The accepted candidates of an answer, in order, and the number of lines
// dropped. notes (may be null) is asked whether a text is already known.
std::vector<ExtractCandidate> ParseExtractOutput(std::string_view answer,
                                                 const std::vector<std::string>& known_ids,
                                                 const NoteStore* notes, int64_t max_notes,
                                                 int64_t* dropped);

// Splits "id || note" at the first separator that fits ("||", "::", "｜").
bool SplitExtractLine(std::string_view line, std::string* id, std::string* note);

// The watermark after a pass over pending episodes whose first `batch` went to
// the model, for the window [start, end].
int64_t WatermarkAfter(const std::vector<EpisodePtr>& pending, size_t batch, int64_t start,
                       int64_t end);

}  // namespace talven::memory
