/*
 * Gathers candidates from episodes, notes and documents, puts them on one scale and returns the
 * best few. Search reads the clock once, lets each source append its hits, then has ApplySemantic
 * reweigh them and add records that only the vector index found. Blending must come before sorting
 * and cutting, and the report to episodic memory comes last, so that it covers only hits really
 * returned. A hit and an index entry are the same record when "source:ref" equals the entry's id.
 * A source that is null or cannot be read just contributes nothing.
 */
#include "internal/memory/recall.h"

#include <algorithm>
#include <unordered_map>

#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/retrieval_terms.h"
#include "internal/memory/vectors/vector_index.h"
#include "pkg/base/context.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// Title and content are both cut from the task description, to 80 and 300 characters. The
// episode's own offset goes along so that ToJSON can print its time in it.
RecallHit EpisodeHit(const Episode& ep, double score) {
  return RecallHit{"episode",
                   "任务: " + ClipRunes(ep.task_desc, kMaxRecallTitle),
                   ClipRunes(ep.task_desc, kMaxRecallContent),
                   score,
                   ep.timestamp,
                   ep.id,
                   false,
                   ep.timestamp_offset};
}

RecallHit NoteHit(const Note& n, double score) {
  return RecallHit{"note",
                   n.source.empty() ? "笔记" : "笔记（" + n.source + "）",
                   ClipRunes(n.content, kMaxRecallContent),
                   score,
                   n.created_at,
                   n.id,
                   false};
}

// The time is passed in because it comes from the document listing, not from the body.
RecallHit DocHit(const std::string& name, std::string_view text, double score, Time at) {
  return RecallHit{"doc",
                   "文档: " + ClipRunes(name, kMaxRecallTitle),
                   ClipRunes(text, kMaxRecallContent),
                   score,
                   at,
                   name,
                   false};
}

}  // namespace

// With top_k unset, a limit of 3 gives 6, raised to 10; 20 gives 40; 50 gives 100, cut to 50. A
// top_k that is set is not clamped here.
int SemanticTopK(const SemanticConfig& cfg, int a) {
  if (cfg.top_k > 0) return static_cast<int>(cfg.top_k);
  return std::clamp(2 * a, kSemanticMinTopK, kMaxSemanticTopK);
}

json::Object RecallHit::ToJSON() const {
  json::Object o;
  o["source"] = source;
  o["title"] = title;
  o["content"] = content;
  o["score"] = score;
  o["at"] = FormatRFC3339NanoIn(at, at_offset);
  return o;
}

// Hits equal in all four keys keep the order in which they were gathered, because the sort is
// stable.
void SortRecallHits(std::vector<RecallHit>* hits) {
  std::stable_sort(hits->begin(), hits->end(), [](const RecallHit& a, const RecallHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.at != b.at) return a.at > b.at;
    if (a.source != b.source) return a.source < b.source;
    return a.title < b.title;
  });
}

Recall::Recall(EpisodicMemory* episodic, NoteStore* notes, DocReader* docs, RetrievalConfig cfg)
    : episodic_(episodic), notes_(notes), docs_(docs), cfg_(cfg.normalized()) {}

std::unique_ptr<Recall> NewRecall(EpisodicMemory* episodic, NoteStore* notes, DocReader* docs,
                                  RetrievalConfig cfg) {
  return std::make_unique<Recall>(episodic, notes, docs, cfg);
}

void Recall::SetConfigSource(RetrievalConfigSource fn) {
  // An empty function is stored as null, which sends CfgNow back to the fixed settings.
  cfg_src_.store(fn ? std::make_shared<const RetrievalConfigSource>(std::move(fn)) : nullptr);
}

RetrievalConfig Recall::CfgNow() const {
  // The loaded pointer holds its own reference, so the source stays alive through the call even if
  // another one is stored meanwhile.
  auto src = cfg_src_.load();
  if (src) return (*src)().normalized();
  return cfg_;
}

std::vector<RecallHit> Recall::Search(std::string_view query, int limit) {
  if (limit <= 0) return {};
  const Time now = now_ ? now_() : Now();
  const int a = std::min(limit, kMaxRecallLimit);
  // Asks each source for more than the limit, so that blending has spare candidates to move up: a
  // limit of 10 asks for 20, a limit of 30 for 50.
  const int per = std::min(2 * a, kMaxRecallPerSource);
  std::vector<RecallHit> hits;
  EpisodeHits(query, per, now, &hits);
  NoteHits(query, per, now, &hits);
  DocHits(query, per, now, &hits);
  // A blank query has no meaning to compare, so it is ranked by age alone.
  if (!text::TrimSpace(query).empty() && semantic_ && semantic_->Ready()) {
    ApplySemantic(query, &hits, a, now);
  }
  SortRecallHits(&hits);
  if (std::ssize(hits) > a) hits.resize(static_cast<size_t>(a));
  NoteSemanticRecalls(hits, query);
  return hits;
}

void Recall::EpisodeHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out) {
  if (!episodic_) return;
  // With no words to match, the newest episodes are taken at full strength and only their age sets
  // the score.
  if (text::TrimSpace(query).empty()) {
    for (const Episode& ep : episodic_->Recent(per)) {
      out->push_back(EpisodeHit(ep, Decay(ep.timestamp, now)));
    }
    return;
  }
  for (const ScoredEpisode& se : episodic_->SearchScored(query, per)) {
    if (!(se.coverage > 0)) continue;  // matched by tags or rank only
    out->push_back(EpisodeHit(se.episode, se.coverage * Decay(se.episode.timestamp, now)));
  }
}

void Recall::NoteHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out) {
  if (!notes_) return;
  const bool blank = text::TrimSpace(query).empty();
  for (const ScoredNote& sn : notes_->Search(query, per)) {
    double strength = blank ? 1.0 : sn.coverage;
    if (!(strength > 0)) continue;
    out->push_back(NoteHit(*sn.note, strength * Decay(sn.note->created_at, now)));
  }
}

void Recall::DocHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out) {
  if (!docs_) return;
  auto list = docs_->List();
  if (!list || list->empty()) return;
  const bool blank = text::TrimSpace(query).empty();
  // The terms are split once and reused for every document; a blank query does not look at them.
  const std::vector<std::string> terms = QueryTerms(query, kMaxQueryTerms);
  int found = 0;
  int scanned = 0;
  for (const DocInfo& d : *list) {
    // The post-increment lets exactly 100 documents through. One that cannot be read or does not
    // match uses up a scan but does not count as found.
    if (scanned++ >= kMaxDocScanCount || found >= per) break;
    auto body = docs_->Get(d.name);
    if (!body) continue;
    // Only the first 65536 bytes are matched, so a term that occurs solely after them adds
    // nothing.
    std::string text = ClipBytes(*body, kMaxDocScan);
    double strength = blank ? 1.0 : MeanCoverage(terms, text);
    if (!(strength > 0)) continue;
    out->push_back(DocHit(d.name, text, strength * Decay(d.modified_at, now), d.modified_at));
    ++found;
  }
}

void Recall::ApplySemantic(std::string_view query, std::vector<RecallHit>* hits, int a, Time now) {
  const SemanticConfig cfg = semantic_->Config();
  const double w = cfg.weight;
  // A deadline of its own: the caller's cancellation does not shorten it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSemanticQueryTimeout);
  auto matches = semantic_->Search(ctx, query, SemanticTopK(cfg, a));
  cancel();
  // Returns before any score is touched, so a failed or empty lookup leaves the text scores at
  // full size instead of scaled by 1 - w.
  if (!matches || matches->empty()) return;
  std::unordered_map<std::string, double> cosine;
  for (const SemanticHit& m : *matches) cosine.emplace(m.id, m.score);
  for (RecallHit& h : *hits) {
    auto it = cosine.find(h.source + ":" + h.ref);
    if (it == cosine.end()) {
      h.score = (1 - w) * h.score;
      continue;
    }
    // The old score already contains decay, so only the cosine is decayed here. With w 0.5, score
    // 0.8, cosine 0.6 and decay 0.9 the result is 0.4 + 0.27 = 0.67; without an index match it
    // would be 0.4.
    h.score = (1 - w) * h.score + it->second * w * Decay(h.at, now);
    // Whatever is left in the map after this loop was found by the index alone, so no record can
    // be added twice.
    cosine.erase(it);
  }
  std::optional<std::map<std::string, Time>> doc_times;
  // Lists the documents at most once, and only if a document is among the leftovers. If listing
  // fails, doc_times stays empty and those documents are skipped.
  for (const auto& [id, cos] : cosine) {
    if (id.starts_with("doc:") && docs_) {
      auto list = docs_->List();
      if (list) {
        doc_times.emplace();
        for (const DocInfo& d : *list) doc_times->emplace(d.name, d.modified_at);
      }
      break;
    }
  }
  for (const auto& [id, cos] : cosine) {
    std::string kind, ref;
    if (!SplitVecID(id, &kind, &ref)) continue;
    auto hit = SemanticOnlyHit(kind, ref, cos, w, now, doc_times ? &*doc_times : nullptr);
    if (hit) hits->push_back(std::move(*hit));
  }
}

// Loads the record behind an index entry and builds its hit. The index can name a record that its
// store no longer returns, so a failed lookup yields no hit; archived episodes are left out too.
std::optional<RecallHit> Recall::SemanticOnlyHit(const std::string& kind, const std::string& ref,
                                                 double cosine, double weight, Time now,
                                                 const std::map<std::string, Time>* doc_times) {
  std::optional<RecallHit> hit;
  if (kind == "doc") {
    if (!docs_ || !doc_times) return std::nullopt;
    auto at = doc_times->find(ref);
    if (at == doc_times->end()) return std::nullopt;
    auto body = docs_->Get(ref);
    if (!body) return std::nullopt;
    hit = DocHit(ref, ClipBytes(*body, kMaxDocScan), 0, at->second);
  } else if (kind == "note") {
    NotePtr n = notes_ ? notes_->Get(ref) : nullptr;
    if (!n) return std::nullopt;
    hit = NoteHit(*n, 0);
  } else if (kind == "episode") {
    auto ep = episodic_ ? episodic_->Get(ref) : std::nullopt;
    if (!ep || ep->archived) return std::nullopt;
    hit = EpisodeHit(*ep, 0);
  } else {
    return std::nullopt;
  }
  // There is no text score to blend in, so just the semantic share counts: weight 0.5, cosine 0.6
  // and decay 0.9 give 0.27.
  hit->score = weight * cosine * Decay(hit->at, now);
  hit->semantic_only = true;
  return hit;
}

void Recall::NoteSemanticRecalls(const std::vector<RecallHit>& kept, std::string_view query) {
  if (!episodic_) return;
  std::vector<ScoredEpisode> items;
  for (const RecallHit& h : kept) {
    if (h.source != "episode" || !h.semantic_only || h.ref.empty()) continue;
    // The hit holds only clipped text, so the full episode is fetched again; one that has since
    // gone is skipped.
    auto ep = episodic_->Get(h.ref);
    if (!ep) continue;
    items.push_back(ScoredEpisode{std::move(*ep), h.score, 0});
  }
  if (!items.empty()) episodic_->NoteSemanticRecall(items, query);
}

}  // namespace talven::memory
