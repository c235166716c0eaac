// The vector index: the semantic channel of memory. It keeps one embedding
// for every episode, note and Markdown document in the vector store, brings
// the store in line with those sources in a background refresh (embedding only
// texts whose content hash changed), and answers "what is closest in meaning
// to this text" for cross-source recall.
//
// Owned by the memory system. Safe from any thread: one read-write lock
// guards the sources, the embedder, the settings function and the refresh
// progress; the store guards its own mirror. At most one refresh runs at a
// time; Close cancels and joins it before the database closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/memory/vectors/vector_store.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

class EpisodicMemory;
class NoteStore;
class DocReader;

extern const Error ErrSemanticDisabled;  // "semantic retrieval not enabled"
extern const Error ErrSemanticBusy;      // "semantic index refresh already running"
// "semantic index still loading": the stored vectors are not in yet.
extern const Error ErrSemanticLoading;

inline constexpr size_t kMaxEmbedBatch = 32;     // texts per embedding request of a refresh
inline constexpr int64_t kMaxEmbedRunes = 2000;  // characters of a text sent for embedding
inline constexpr Duration kSemanticRefreshTimeout = std::chrono::minutes(15);
inline constexpr double kSemanticMinScore = 0.3;  // weakest match an index search keeps

// The "semantic" section of config.json.
struct SemanticConfig {
  bool enabled = false;
  std::string provider;  // empty: the router's default provider
  std::string model;     // empty: the index is not ready
  double weight = 0;     // share of semantic similarity in recall
  int64_t top_k = 0;     // 0: recall chooses

  // Weight 0 or less -> 0.5, then within 0.05..1; top_k within 0..50;
  // provider and model trimmed.
  SemanticConfig Normalized() const;
  bool Ready() const { return enabled && !model.empty(); }

  // The section as written: provider, model, weight and top_k left out when empty.
  json::Object ToJSON() const;
  // Keys matched without regard to letter case; missing or mistyped ones read as empty.
  static SemanticConfig FromJSON(const json::Map& section);
};

// The embedding service: one vector per text, in the order of the texts.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual Result<std::vector<std::vector<float>>> Embed(const Context& ctx,
                                                        std::string_view provider,
                                                        std::string_view model,
                                                        const std::vector<std::string>& texts) = 0;
};

using SemanticSettingsFunc = std::function<SemanticConfig()>;

struct SemanticHit {
  std::string id;  // vector id
  double score = 0;
};

struct RefreshStats {
  int64_t sources = 0;
  int64_t embedded = 0;
  int64_t reused = 0;
  int64_t deleted = 0;
};

struct SemanticStatus {
  bool enabled = false;
  std::string provider;
  std::string model;
  double weight = 0;
  int64_t top_k = 0;
  bool ready = false;
  int64_t indexed = 0;  // rows of the current model
  int64_t total = 0;    // rows of all models
  bool running = false;
  bool loading = false;  // the stored vectors are still being loaded
  int64_t done = 0;
  int64_t planned = 0;
  int64_t sources = 0;
  int64_t embedded = 0;
  int64_t deleted = 0;
  Time last_run_at;  // zero before the first successful refresh
  std::string last_error;
};

// One text to embed under its vector id.
struct VecItem {
  std::string id;
  std::string text;
};

// "episode:<id>", "note:<id>", "doc:<name>" -> (kind, reference); false for
// anything else.
bool SplitVecID(std::string_view id, std::string* kind, std::string* ref);
// SHA-256 of model, a zero byte and text; the first 16 bytes in lower-case hex.
std::string VecHash(std::string_view model, std::string_view text);

class VectorIndex {
 public:
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // Installed during assembly, before any refresh or search. Any may be null.
  void SetSources(EpisodicMemory* episodic, NoteStore* notes, DocReader* docs);
  void SetEmbedder(std::shared_ptr<Embedder> embedder);
  void SetSettings(SemanticSettingsFunc fn);

  // Cancels and joins a running refresh, then closes the database. Safe twice.
  talven::Status Close();

  // The settings in force (normalised); switched off without a settings function.
  SemanticConfig Config() const;
  // Enabled, a model named and an embedder installed (and not closed).
  bool Ready() const;
  SemanticStatus Status() const;

  // The stored records closest to query, best first, each with a cosine of
  // at least 0.3. ErrSemanticDisabled when not ready, ErrSemanticLoading
  // while the stored vectors are loaded.
  Result<std::vector<SemanticHit>> Search(const Context& ctx, std::string_view query, int top_k);

  // Starts one background refresh (which waits for the stored vectors to
  // be loaded first); ErrSemanticDisabled, ErrSemanticBusy.
  talven::Status StartRefresh();
  // Blocks until no refresh runs (for tests and orderly shutdown).
  void WaitRefresh();

  VectorStore& store() { return *store_; }

 private:
  friend Result<std::unique_ptr<VectorIndex>> NewVectorIndex(const std::string& data_dir,
                                                             std::shared_ptr<logger::Logger> log,
                                                             VectorStoreOptions opts);
  VectorIndex(std::unique_ptr<VectorStore> store, std::shared_ptr<logger::Logger> log)
      : store_(std::move(store)), log_(std::move(log)) {}

  void RunRefresh(Context ctx, SemanticConfig cfg, std::shared_ptr<Embedder> embedder);
  std::vector<VecItem> CollectItems();
  Result<RefreshStats> Reconcile(const Context& ctx, const SemanticConfig& cfg, Embedder& embedder,
                                 RefreshStats* progress);
  void SetPlan(int64_t n);
  void AddDone(int64_t n);
  void NoteError(const Error& err);

  const std::unique_ptr<VectorStore> store_;
  const std::shared_ptr<logger::Logger> log_;

  mutable SharedMutex mu_;
  std::condition_variable_any idle_;  // signalled when a refresh ends
  EpisodicMemory* episodic_ GUARDED_BY(mu_) = nullptr;
  NoteStore* notes_ GUARDED_BY(mu_) = nullptr;
  DocReader* docs_ GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<Embedder> embedder_ GUARDED_BY(mu_);
  std::shared_ptr<const SemanticSettingsFunc> settings_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  int64_t plan_ GUARDED_BY(mu_) = 0;
  int64_t done_ GUARDED_BY(mu_) = 0;
  Time last_at_ GUARDED_BY(mu_);
  std::string last_err_ GUARDED_BY(mu_);
  int64_t last_embed_ GUARDED_BY(mu_) = 0;
  int64_t last_del_ GUARDED_BY(mu_) = 0;
  int64_t last_src_ GUARDED_BY(mu_) = 0;
  CancelFunc cancel_ GUARDED_BY(mu_);   // ends the running refresh's context
  std::thread worker_ GUARDED_BY(mu_);  // the running (or last) refresh
};

// Opens the store on "memory/vectors.db" under the data directory.
Result<std::unique_ptr<VectorIndex>> NewVectorIndex(const std::string& data_dir,
                                                    std::shared_ptr<logger::Logger> log,
                                                    VectorStoreOptions opts = {});

}  // namespace talven::memory
