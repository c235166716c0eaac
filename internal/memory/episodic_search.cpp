// Scored search, recall accounting and pruning of EpisodicMemory. Everything
// here runs under the store's write lock (a blank-query search only reads).

#include <algorithm>
#include <mutex>

#include "internal/memory/episodic.h"
#include "pkg/base/text.h"

namespace talven::memory {

RetrievalConfig EpisodicMemory::retrievalCfgLocked() const {
  auto src = rcfgSrc_.load();
  if (src && *src) return (*src)().normalized();
  return rcfg_.normalized();
}

std::vector<EpisodicMemory::candidate> EpisodicMemory::gatherCandidatesLocked(
    const std::vector<std::string>& terms, int64_t limit) {
  const int64_t cap = candidateLimit(limit);
  const preparedTerms q = prepareTerms(terms);
  std::vector<std::string_view> tags;
  auto signals_of = [&](size_t slot, double rank) {
    corpus_.tags(slot, &tags);
    return signalsPrepared(q, corpus_.task(slot), tags, rank);
  };
  std::vector<candidate> out;
  std::vector<char> taken(episodes_.size(), 0);
  if (indexUsableLocked()) {
    auto hits = idx_->search(terms, cap);
    if (!hits) {
      markUnhealthyLocked();
      log_->Warn("episodic index search failed, degrading to substring scan", "error",
                 hits.error());
    } else {
      for (const auto& [id, rank] : *hits) {
        auto it = byID_.find(id);
        if (it == byID_.end()) continue;
        taken[it->second] = 1;
        out.push_back({static_cast<uint32_t>(it->second), signals_of(it->second, rank)});
      }
    }
  }
  // The default tokenizer keeps a run of CJK characters as one token, so the
  // index alone misses most CJK matches: those always get the scan.
  if (static_cast<int64_t>(out.size()) >= cap && !hasCJK(text::Join(terms, " "))) return out;

  // Only an episode whose task text or tags hold a term, or a character pair
  // of a CJK term, can have coverage or a tag hit; the corpus finds those.
  std::vector<std::string> needles = q.terms;
  for (const auto& pairs : q.pairs) needles.insert(needles.end(), pairs.begin(), pairs.end());
  for (uint32_t slot : corpus_.slotsContaining(needles)) {
    // Skips ids already taken, empty ids and older records of a re-used id.
    if (taken[slot] || !latest_[slot]) continue;
    matchSignals s = signals_of(slot, 0);
    if (s.Coverage > 0 || s.TagHits > 0) out.push_back({slot, s});
  }
  return out;
}

std::vector<ScoredEpisode> EpisodicMemory::SearchScored(std::string_view query, int64_t limit) {
  std::vector<ScoredEpisode> out;
  if (limit <= 0) return out;
  if (text::TrimSpace(query).empty()) {
    for (Episode& ep : Recent(limit)) out.push_back({std::move(ep), 1, 0});
    return out;
  }
  const std::vector<std::string> terms = queryTerms(query, maxQueryTerms);
  if (terms.empty()) return out;

  const Time t = now();
  std::unique_lock lock(mu_);
  const RetrievalConfig cfg = retrievalCfgLocked();
  struct kept {
    const Episode* ep;
    double score;
    double coverage;
  };
  std::vector<kept> ranked;
  for (const candidate& c : gatherCandidatesLocked(terms, limit)) {
    const Episode* ep = episodes_[c.slot].get();
    recallState state = stateLocked(ep->ID);
    if (state.Archived) continue;
    double score = cfg.score(c.signals, *ep, state, t);
    if (score > 0) ranked.push_back({ep, score, c.signals.Coverage});
  }
  auto better = [](const kept& a, const kept& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.ep->Timestamp != b.ep->Timestamp) return a.ep->Timestamp > b.ep->Timestamp;
    return a.ep->ID < b.ep->ID;
  };
  const size_t n = std::min(ranked.size(), static_cast<size_t>(limit));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    better);
  ranked.resize(n);

  std::vector<recalled> results;
  results.reserve(ranked.size());
  for (const kept& k : ranked) results.push_back({k.ep->ID, k.score});
  noteRecallLocked(results, query, t, cfg);

  out.reserve(ranked.size());
  for (const kept& k : ranked) out.push_back({cloneWithRecallLocked(*k.ep), k.score, k.coverage});
  return out;
}

std::vector<Episode> EpisodicMemory::Search(std::string_view query, int64_t limit) {
  std::vector<Episode> out;
  for (ScoredEpisode& s : SearchScored(query, limit)) out.push_back(std::move(s.Episode));
  return out;
}

void EpisodicMemory::NoteSemanticRecall(const std::vector<ScoredEpisode>& items,
                                        std::string_view query) {
  if (items.empty()) return;
  std::unique_lock lock(mu_);
  const Time t = now();
  const RetrievalConfig cfg = retrievalCfgLocked();
  std::vector<recalled> results;
  for (const ScoredEpisode& item : items) {
    // Only held episodes: a ledger row for anything else would never be
    // purged, since deletion only purges the rows of held ids.
    if (!item.Episode.ID.empty() && byID_.count(item.Episode.ID)) {
      results.push_back({item.Episode.ID, item.Score});
    }
  }
  noteRecallLocked(results, query, t, cfg);
}

void EpisodicMemory::noteRecallLocked(const std::vector<recalled>& results, std::string_view query,
                                      Time t, const RetrievalConfig& cfg) {
  if (results.empty() || !indexUsableLocked()) return;
  const std::string hash = queryHash(query);
  for (const recalled& r : results) {
    auto fresh = idx_->recordRecall(r.id, hash, t);
    if (!fresh) {
      markUnhealthyLocked();
      log_->Warn("episodic recall ledger write failed, retrieval stays read-only", "error",
                 fresh.error());
      return;
    }
    recallState s = stateLocked(r.id);
    ++s.Count;
    s.LastRecalledAt = t;
    if (*fresh) ++s.UniqueQueries;
    if (cfg.shouldPromote(s, r.score)) {
      auto written = idx_->markPromoted(r.id, t);
      if (!written) {
        markUnhealthyLocked();
        log_->Warn("episodic promotion write failed, retrieval stays read-only", "error",
                   written.error());
        return;
      }
      if (*written) {
        s.Promoted = true;
        s.PromotedAt = t;
      }
    }
    recall_[r.id] = s;
  }
}

void EpisodicMemory::pruneLocked() {
  const RetrievalConfig cfg = retrievalCfgLocked();
  if (cfg.MaxEntries <= 0 || !indexUsableLocked()) return;
  const Time t = now();
  std::vector<evictionEntry> entries;
  entries.reserve(episodes_.size());
  for (size_t i = 0; i < episodes_.size(); ++i) {
    const Episode& ep = *episodes_[i];
    if (!latest_[i]) continue;  // one entry per id, none for an empty one
    recallState state = stateLocked(ep.ID);
    if (state.Archived) continue;
    entries.push_back({ep.ID, cfg.standing(ep, state, t), ep.Timestamp, state});
  }
  const int64_t active = static_cast<int64_t>(entries.size());
  const int64_t excess = active - cfg.MaxEntries;
  if (excess <= 0) return;
  std::vector<std::string> victims = cfg.evictionPlan(entries, cfg.lossQuota(active));
  if (static_cast<int64_t>(victims.size()) > excess) victims.resize(static_cast<size_t>(excess));
  if (victims.empty()) {
    log_->Warn("episodic memory over capacity but eviction is blocked by safety valve", "active",
               active, "max_entries", cfg.MaxEntries, "max_loss_fraction",
               cfg.MaxPriorEntryLossFraction);
    return;
  }
  if (auto st = idx_->setArchived(victims, true); !st) {
    markUnhealthyLocked();
    log_->Warn("episodic archive write failed, pruning skipped", "error", st.error());
    return;
  }
  for (const std::string& id : victims) recall_[id].Archived = true;
  log_->Info("episodic memory pruned", "archived", victims.size(), "active_before", active,
             "max_entries", cfg.MaxEntries);
}

}  // namespace talven::memory
