// Cross-source recall: finds what in long-term memory is relevant to a text.
// It asks episodic memory, the note store and the Markdown documents in turn,
// turns every match into a RecallHit on one scale (match strength times age
// decay), blends in the semantic vector index when it is ready, ranks all of
// it and returns the best hits. Episodes that only the semantic index found
// are reported to the recall ledger, so they count towards promotion.
//
// One per process, built by the composition root over the memory system's
// stores; it owns none of them. Search takes no lock of its own (each source
// guards itself) and may run on several tasks at once; the settings source is
// read through an atomic reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/episodic/episodic.h"
#include "internal/memory/retrieval.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::memory {

class NoteStore;
class DocReader;
class VectorIndex;

inline constexpr int kMaxRecallLimit = 50;      // most hits returned
inline constexpr int kMaxRecallPerSource = 50;  // most hits asked of one source
inline constexpr int kMaxRecallContent = 300;   // characters of a hit's content
inline constexpr int kMaxRecallTitle = 80;      // characters of a name in a title
inline constexpr int kMaxDocScanCount = 100;    // documents read per search
inline constexpr int64_t kMaxDocScan = 65536;   // bytes of a document read
inline constexpr Duration kSemanticQueryTimeout = std::chrono::seconds(8);
inline constexpr int kSemanticMinTopK = 10;
inline constexpr int kMaxSemanticTopK = 50;

struct RecallHit {
  std::string source;  // "episode", "note" or "doc"
  std::string title;
  std::string content;
  double score = 0;
  Time at;
  std::string ref;               // episode id, note id or document name
  bool semantic_only = false;    // found by the semantic index alone
  std::optional<int> at_offset;  // an episode's own offset (see Episode::timestamp_offset)

  // {"source","title","content","score","at"}
  json::Object ToJSON() const;
};

class Recall {
 public:
  // Any source may be null; cfg is normalised.
  Recall(EpisodicMemory* episodic, NoteStore* notes, DocReader* docs, RetrievalConfig cfg);
  Recall(const Recall&) = delete;
  Recall& operator=(const Recall&) = delete;

  // Both are set once, before the first search.
  void SetSemantic(VectorIndex* index) { semantic_ = index; }
  void SetConfigSource(RetrievalConfigSource fn);
  // For tests: the clock read once per search.
  void SetClock(NowFunc now) { now_ = std::move(now); }

  // At most min(limit, 50) hits, best first. Never fails: every problem only
  // narrows the result.
  std::vector<RecallHit> Search(std::string_view query, int limit);

 private:
  RetrievalConfig CfgNow() const;
  double Decay(Time at, Time now) const { return CfgNow().Decay(at, now); }
  void EpisodeHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out);
  void NoteHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out);
  void DocHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out);
  void ApplySemantic(std::string_view query, std::vector<RecallHit>* hits, int a, Time now);
  std::optional<RecallHit> SemanticOnlyHit(const std::string& kind, const std::string& ref,
                                           double cosine, double weight, Time now,
                                           const std::map<std::string, Time>* doc_times);
  void NoteSemanticRecalls(const std::vector<RecallHit>& kept, std::string_view query);

  EpisodicMemory* const episodic_;
  NoteStore* const notes_;
  DocReader* const docs_;
  const RetrievalConfig cfg_;
  std::atomic<std::shared_ptr<const RetrievalConfigSource>> cfg_src_;
  NowFunc now_;
  VectorIndex* semantic_ = nullptr;
};

std::unique_ptr<Recall> NewRecall(EpisodicMemory* episodic, NoteStore* notes, DocReader* docs,
                                  RetrievalConfig cfg);

// The order of hits: score descending, then newer first, then source, then title.
void SortRecallHits(std::vector<RecallHit>* hits);

struct SemanticConfig;
// Matches recall asks of the index for a limit a: top_k when set, else 2a
// within 10..50.
int SemanticTopK(const SemanticConfig& cfg, int a);

}  // namespace talven::memory
