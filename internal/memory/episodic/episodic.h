// Episodic memory: one Episode per finished agent run, kept in day files
// with tombstones for deletions, a full-text index and recall ledger beside
// them, and a snapshot of what is held for the next start. This is the face
// callers use; the work is done by three parts under its one lock:
//   - the store (episode_store.h): day files, held slots, tombstones,
//     recording, reading back, deleting, the ledger and archiving;
//   - the searcher (episode_searcher.h): candidates from the index and the
//     substring search, scored and ranked;
//   - the snapshot codec (episode_snapshot.h): the held slots to and from
//     the snapshot file.
//
// When the index cannot be opened, or one of its operations fails, the store
// goes on without it: searches fall back to a substring scan over the held
// episodes and the ledger stops changing, with one warning.
//
// Owned by the memory system; safe from any thread. One read-write lock
// guards the store and the searcher; every index and ledger operation runs
// under it, a search under it for writing (its scratch and the ledger
// change).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/memory/episodic/episode.h"
#include "internal/memory/retrieval.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

class EpisodeStore;     // episode_store.h
class EpisodeSearcher;  // episode_searcher.h

// "memory episode: not found" (the gateway answers 404 for it).
extern const Error ErrEpisodeNotFound;

struct EpisodicOptions {
  std::shared_ptr<logger::Logger> log;  // default: the process-wide logger
  NowFunc clock;                        // default: the system clock
};

using RetrievalConfigSource = std::function<RetrievalConfig()>;

class EpisodicMemory {
 public:
  ~EpisodicMemory();
  EpisodicMemory(const EpisodicMemory&) = delete;
  EpisodicMemory& operator=(const EpisodicMemory&) = delete;

  // Installs the function that yields the live retrieval settings; called
  // under the store's lock, so it must not call back into this store.
  void SetRetrievalConfigSource(RetrievalConfigSource fn);

  // Stamps the episode with the current time, appends it to today's day file,
  // then holds, indexes and prunes. Only the file append can fail it.
  Status Record(Episode ep);

  // Held episodes whose timestamp in whole Unix seconds lies in [start, end],
  // as stored (without ledger counters), in held order; a record that can no
  // longer be read back from its day file is left out, with a warning.
  std::vector<EpisodePtr> List(int64_t start, int64_t end) const;
  // A copy with ledger counters; none for an empty or unknown id.
  std::optional<Episode> Get(std::string_view id) const;
  int64_t Count() const;
  // The last limit held episodes, newest first, with ledger counters.
  std::vector<Episode> Recent(int64_t limit) const;
  RetrievalStats Stats() const;

  // The best-scoring episodes for a query, best first, at most limit; counts
  // the recall of each returned episode. A blank query gives Recent(limit)
  // with score 1 and leaves the ledger alone.
  std::vector<ScoredEpisode> SearchScored(std::string_view query, int64_t limit);
  std::vector<Episode> Search(std::string_view query, int64_t limit);
  // Counts the recall of episodes that another channel found for query
  // (each item's episode.id and score are read).
  void NoteSemanticRecall(const std::vector<ScoredEpisode>& items, std::string_view query);

  using DeleteResult = EpisodeDeleteResult;
  // ErrEpisodeNotFound when the trimmed id is empty or nothing was deleted.
  Status Delete(std::string_view id);
  Result<DeleteResult> DeleteMany(const std::vector<std::string>& ids);
  // The number of distinct ids deleted.
  Result<int64_t> ClearAll();

  // Closes the index; episodes stay held, recorded and returned.
  Status Close();
  // Returns once the index's in-memory ranking, filled in the background
  // after open, is ready (or its fill ended otherwise). Searches do not need
  // it; tests and benchmarks that time them do.
  void WaitIndexWarm();

  // The folder "episodes" (tests open its files beside the store).
  const std::string& DataDir() const { return data_dir_; }

 private:
  friend Result<std::unique_ptr<EpisodicMemory>> NewEpisodicMemory(const std::string& data_dir,
                                                                   EpisodicOptions opts);
  EpisodicMemory(std::string dir, EpisodicOptions opts);

  Time now() const { return clock_ ? clock_() : talven::Now(); }
  RetrievalConfig RetrievalCfgLocked() const REQUIRES_SHARED(mu_);
  std::vector<Episode> RecentLocked(int64_t limit) const REQUIRES_SHARED(mu_);

  const std::string data_dir_;
  const std::shared_ptr<logger::Logger> log_;
  const NowFunc clock_;

  mutable SharedMutex mu_;
  const std::unique_ptr<EpisodeStore> store_ PT_GUARDED_BY(mu_);
  const std::unique_ptr<EpisodeSearcher> searcher_ PT_GUARDED_BY(mu_);
  const RetrievalConfig rcfg_ = DefaultRetrievalConfig();
  std::atomic<std::shared_ptr<const RetrievalConfigSource>> rcfg_src_;
};

// Opens episodic memory under the data directory (creating "episodes", owner only).
// Load and index problems are logged, not returned; the only error is
// "episodic memory: create dir: %w".
Result<std::unique_ptr<EpisodicMemory>> NewEpisodicMemory(const std::string& data_dir,
                                                          EpisodicOptions opts = {});

// The view of episodes given to the note extractor and the failure reflector.
class EpisodicStore {
 public:
  virtual ~EpisodicStore() = default;
  virtual Status Append(const Context& ctx, const Episode& ep) = 0;
  virtual Result<int64_t> Count(const Context& ctx) = 0;
  // Bounds in Unix seconds, both included.
  virtual Result<std::vector<EpisodePtr>> List(const Context& ctx, int64_t start, int64_t end) = 0;
  virtual Result<std::vector<Episode>> Search(const Context& ctx, std::string_view query,
                                              int64_t limit) = 0;
};

// EpisodicStore over an EpisodicMemory (may be absent: every call then fails
// with "episodic store not configured"). Adds no locking of its own.
class EpisodicAdapter : public EpisodicStore {
 public:
  explicit EpisodicAdapter(EpisodicMemory* em) : em_(em) {}
  Status Append(const Context& ctx, const Episode& ep) override;
  Result<int64_t> Count(const Context& ctx) override;
  Result<std::vector<EpisodePtr>> List(const Context& ctx, int64_t start, int64_t end) override;
  Result<std::vector<Episode>> Search(const Context& ctx, std::string_view query,
                                      int64_t limit) override;

 private:
  Status Ready(const Context& ctx) const;
  EpisodicMemory* em_;
};

std::unique_ptr<EpisodicAdapter> NewEpisodicAdapter(EpisodicMemory* em);

}  // namespace talven::memory
