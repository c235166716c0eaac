#include "internal/memory/recall.h"

#include <algorithm>
#include <unordered_map>

#include "internal/memory/doc_store.h"
#include "internal/memory/note_store.h"
#include "internal/memory/vector_index.h"
#include "pkg/base/context.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

RecallHit EpisodeHit(const Episode& ep, double score) {
  return RecallHit{"episode",
                   "任务: " + clipRunes(ep.TaskDesc, maxRecallTitle),
                   clipRunes(ep.TaskDesc, maxRecallContent),
                   score,
                   ep.Timestamp,
                   ep.ID,
                   false,
                   ep.TimestampOffset};
}

RecallHit NoteHit(const Note& n, double score) {
  return RecallHit{"note",
                   n.Source.empty() ? "笔记" : "笔记（" + n.Source + "）",
                   clipRunes(n.Content, maxRecallContent),
                   score,
                   n.CreatedAt,
                   n.ID,
                   false};
}

RecallHit DocHit(const std::string& name, std::string_view text, double score, Time at) {
  return RecallHit{"doc",
                   "文档: " + clipRunes(name, maxRecallTitle),
                   clipRunes(text, maxRecallContent),
                   score,
                   at,
                   name,
                   false};
}

}  // namespace

int semanticTopK(const SemanticConfig& cfg, int a) {
  if (cfg.TopK > 0) return static_cast<int>(cfg.TopK);
  return std::clamp(2 * a, semanticMinTopK, maxSemanticTopK);
}

json::Object RecallHit::ToJSON() const {
  json::Object o;
  o["source"] = Source;
  o["title"] = Title;
  o["content"] = Content;
  o["score"] = Score;
  o["at"] = FormatRFC3339NanoIn(At, AtOffset);
  return o;
}

void sortRecallHits(std::vector<RecallHit>* hits) {
  std::stable_sort(hits->begin(), hits->end(), [](const RecallHit& a, const RecallHit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.At != b.At) return a.At > b.At;
    if (a.Source != b.Source) return a.Source < b.Source;
    return a.Title < b.Title;
  });
}

Recall::Recall(EpisodicMemory* episodic, NoteStore* notes, docReader* docs, RetrievalConfig cfg)
    : episodic_(episodic), notes_(notes), docs_(docs), cfg_(cfg.normalized()) {}

std::unique_ptr<Recall> NewRecall(EpisodicMemory* episodic, NoteStore* notes, docReader* docs,
                                  RetrievalConfig cfg) {
  return std::make_unique<Recall>(episodic, notes, docs, cfg);
}

void Recall::SetConfigSource(RetrievalConfigSource fn) {
  cfgSrc_.store(fn ? std::make_shared<const RetrievalConfigSource>(std::move(fn)) : nullptr);
}

RetrievalConfig Recall::cfgNow() const {
  auto src = cfgSrc_.load();
  if (src) return (*src)().normalized();
  return cfg_;
}

std::vector<RecallHit> Recall::Search(std::string_view query, int limit) {
  if (limit <= 0) return {};
  const Time now = now_ ? now_() : Now();
  const int a = std::min(limit, maxRecallLimit);
  const int per = std::min(2 * a, maxRecallPerSource);
  std::vector<RecallHit> hits;
  episodeHits(query, per, now, &hits);
  noteHits(query, per, now, &hits);
  docHits(query, per, now, &hits);
  if (!text::TrimSpace(query).empty() && semantic_ && semantic_->Ready()) {
    applySemantic(query, &hits, a, now);
  }
  sortRecallHits(&hits);
  if (std::ssize(hits) > a) hits.resize(static_cast<size_t>(a));
  noteSemanticRecalls(hits, query);
  return hits;
}

void Recall::episodeHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out) {
  if (!episodic_) return;
  if (text::TrimSpace(query).empty()) {
    for (const Episode& ep : episodic_->Recent(per)) {
      out->push_back(EpisodeHit(ep, decay(ep.Timestamp, now)));
    }
    return;
  }
  for (const ScoredEpisode& se : episodic_->SearchScored(query, per)) {
    if (!(se.Coverage > 0)) continue;  // matched by tags or rank only
    out->push_back(EpisodeHit(se.Episode, se.Coverage * decay(se.Episode.Timestamp, now)));
  }
}

void Recall::noteHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out) {
  if (!notes_) return;
  const bool blank = text::TrimSpace(query).empty();
  for (const scoredNote& sn : notes_->Search(query, per)) {
    double strength = blank ? 1.0 : sn.Coverage;
    if (!(strength > 0)) continue;
    out->push_back(NoteHit(*sn.Note, strength * decay(sn.Note->CreatedAt, now)));
  }
}

void Recall::docHits(std::string_view query, int per, Time now, std::vector<RecallHit>* out) {
  if (!docs_) return;
  auto list = docs_->List();
  if (!list || list->empty()) return;
  const bool blank = text::TrimSpace(query).empty();
  const std::vector<std::string> terms = queryTerms(query, maxQueryTerms);
  int found = 0;
  int scanned = 0;
  for (const DocInfo& d : *list) {
    if (scanned++ >= maxDocScanCount || found >= per) break;
    auto body = docs_->Get(d.Name);
    if (!body) continue;
    std::string text = clipBytes(*body, maxDocScan);
    double strength = blank ? 1.0 : meanCoverage(terms, text);
    if (!(strength > 0)) continue;
    out->push_back(DocHit(d.Name, text, strength * decay(d.ModifiedAt, now), d.ModifiedAt));
    ++found;
  }
}

void Recall::applySemantic(std::string_view query, std::vector<RecallHit>* hits, int a, Time now) {
  const SemanticConfig cfg = semantic_->Config();
  const double w = cfg.Weight;
  // A deadline of its own: the caller's cancellation does not shorten it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), semanticQueryTimeout);
  auto matches = semantic_->Search(ctx, query, semanticTopK(cfg, a));
  cancel();
  if (!matches || matches->empty()) return;
  std::unordered_map<std::string, double> cosine;
  for (const SemanticHit& m : *matches) cosine.emplace(m.ID, m.Score);
  for (RecallHit& h : *hits) {
    auto it = cosine.find(h.Source + ":" + h.ref);
    if (it == cosine.end()) {
      h.Score = (1 - w) * h.Score;
      continue;
    }
    h.Score = (1 - w) * h.Score + it->second * w * decay(h.At, now);
    cosine.erase(it);
  }
  std::optional<std::map<std::string, Time>> doc_times;
  for (const auto& [id, cos] : cosine) {
    if (id.starts_with("doc:") && docs_) {
      auto list = docs_->List();
      if (list) {
        doc_times.emplace();
        for (const DocInfo& d : *list) doc_times->emplace(d.Name, d.ModifiedAt);
      }
      break;
    }
  }
  for (const auto& [id, cos] : cosine) {
    std::string kind, ref;
    if (!splitVecID(id, &kind, &ref)) continue;
    auto hit = semanticOnlyHit(kind, ref, cos, w, now, doc_times ? &*doc_times : nullptr);
    if (hit) hits->push_back(std::move(*hit));
  }
}

std::optional<RecallHit> Recall::semanticOnlyHit(const std::string& kind, const std::string& ref,
                                                 double cosine, double weight, Time now,
                                                 const std::map<std::string, Time>* docTimes) {
  std::optional<RecallHit> hit;
  if (kind == "doc") {
    if (!docs_ || !docTimes) return std::nullopt;
    auto at = docTimes->find(ref);
    if (at == docTimes->end()) return std::nullopt;
    auto body = docs_->Get(ref);
    if (!body) return std::nullopt;
    hit = DocHit(ref, clipBytes(*body, maxDocScan), 0, at->second);
  } else if (kind == "note") {
    NotePtr n = notes_ ? notes_->Get(ref) : nullptr;
    if (!n) return std::nullopt;
    hit = NoteHit(*n, 0);
  } else if (kind == "episode") {
    auto ep = episodic_ ? episodic_->Get(ref) : std::nullopt;
    if (!ep || ep->Archived) return std::nullopt;
    hit = EpisodeHit(*ep, 0);
  } else {
    return std::nullopt;
  }
  hit->Score = weight * cosine * decay(hit->At, now);
  hit->semanticOnly = true;
  return hit;
}

void Recall::noteSemanticRecalls(const std::vector<RecallHit>& kept, std::string_view query) {
  if (!episodic_) return;
  std::vector<ScoredEpisode> items;
  for (const RecallHit& h : kept) {
    if (h.Source != "episode" || !h.semanticOnly || h.ref.empty()) continue;
    auto ep = episodic_->Get(h.ref);
    if (!ep) continue;
    items.push_back(ScoredEpisode{std::move(*ep), h.Score, 0});
  }
  if (!items.empty()) episodic_->NoteSemanticRecall(items, query);
}

}  // namespace talven::memory
