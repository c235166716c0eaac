// Scored search, recall accounting and pruning of EpisodicMemory. Everything
// here runs under the store's write lock (a blank-query search only reads).

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>

#include "internal/memory/episodic.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// Upper bounds of RetrievalConfig::decay(), one pow per whole day of age met
// instead of one per candidate. Decay falls with age, so its value at the
// start of the day an age falls in is never below it; the margin covers a
// last-place rounding difference of pow and of the age's conversion.
class decayCeiling {
 public:
  decayCeiling(const RetrievalConfig& cfg, Time now) : halfLife_(cfg.HalfLifeDays), now_(now) {}
  double of(Time timestamp) {
    if (IsZero(timestamp) || timestamp >= now_) return 1;  // decay() is 1 there
    const int64_t days = (now_ - timestamp) / std::chrono::hours(24);
    if (days >= kMaxDays) return 1;  // decay() never exceeds 1
    if (static_cast<size_t>(days) >= byDay_.size())
      byDay_.resize(static_cast<size_t>(days) + 1, -1);
    double& c = byDay_[static_cast<size_t>(days)];
    if (c < 0) c = std::pow(0.5, static_cast<double>(days) / halfLife_) * (1 + 1e-9);
    return c;
  }

 private:
  static constexpr int64_t kMaxDays = int64_t{1} << 16;
  double halfLife_;
  Time now_;
  std::vector<double> byDay_;  // -1 until computed
};

}  // namespace

RetrievalConfig EpisodicMemory::retrievalCfgLocked() const {
  auto src = rcfgSrc_.load();
  if (src && *src) return (*src)().normalized();
  return rcfg_.normalized();
}

template <class F>
void EpisodicMemory::gatherCandidatesLocked(const std::vector<std::string>& terms, int64_t limit,
                                            F&& emit) {
  const int64_t cap = candidateLimit(limit);
  const preparedTerms q = prepareTerms(terms);
  std::vector<std::string_view> tags;
  auto signals_of = [&](size_t slot, double rank) {
    corpus_.tags(slot, &tags);
    return signalsPrepared(q, corpus_.task(slot), tags, rank);
  };
  int64_t fromIndex = 0;
  // Scratch kept across searches (all zero and -1 between them): fresh
  // arrays this size would cost page faults on every search.
  std::vector<char>& taken = scratchTaken_;
  std::vector<int32_t>& candOf = scratchCandOf_;
  taken.resize(episodes_.size(), 0);
  candOf.resize(episodes_.size(), -1);
  std::vector<uint32_t> takenSlots, slots;  // where taken and candOf were set
  struct reset {
    std::vector<char>& taken;
    std::vector<int32_t>& candOf;
    const std::vector<uint32_t>& takenSlots;
    const std::vector<uint32_t>& slots;
    ~reset() {
      for (uint32_t s : takenSlots) taken[s] = 0;
      for (uint32_t s : slots) candOf[s] = -1;
    }
  } cleanup{taken, candOf, takenSlots, slots};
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
        takenSlots.push_back(static_cast<uint32_t>(it->second));
        ++fromIndex;
        emit(candidate{static_cast<uint32_t>(it->second), signals_of(it->second, rank)});
      }
    }
  }
  // The default tokenizer keeps a run of CJK characters as one token, so the
  // index alone misses most CJK matches: those always get the scan.
  if (fromIndex >= cap && !hasCJK(text::Join(terms, " "))) return;

  // Only an episode whose task text or tags hold a term, or a character pair
  // of a CJK term, can have coverage or a tag hit; the corpus finds those.
  // Each distinct needle is searched once, and what it found in the task
  // texts adds up to the same coverage signalsPrepared() measures, so no
  // candidate's text is searched again. An episode with a term in a tag
  // goes through signalsPrepared() itself.
  struct use {
    size_t term;
    bool whole;  // the term itself, not one of its pairs
  };
  std::vector<std::pair<std::string_view, std::vector<use>>> needles;
  auto addNeedle = [&](std::string_view needle, use u) {
    auto it = std::find_if(needles.begin(), needles.end(),
                           [&](const auto& n) { return n.first == needle; });
    if (it == needles.end()) {
      needles.push_back({needle, {u}});
    } else {
      it->second.push_back(u);
    }
  };
  const size_t nTerms = q.terms.size();
  for (size_t t = 0; t < nTerms; ++t) {
    addNeedle(q.terms[t], {t, true});
    for (const std::string& pair : q.pairs[t]) addNeedle(pair, {t, false});
  }
  static_assert(maxQueryTerms <= 8, "one bit per term");
  if (nTerms > maxQueryTerms) return;  // queryTerms() never gives more
  std::vector<needleHits>& acc = scratchHits_;
  acc.clear();
  for (const auto& [needle, uses] : needles) {
    corpus_.eachHit(
        needle, [&](uint32_t slot, bool inTask) __attribute__((always_inline)) {
          // Skips ids already taken, empty ids and older records of a re-used id.
          if (taken[slot] || !latest_[slot]) return;
          int32_t& c = candOf[slot];
          if (c < 0) {
            c = static_cast<int32_t>(slots.size());
            slots.push_back(slot);
            acc.emplace_back();
          }
          needleHits& f = acc[static_cast<size_t>(c)];
          for (const use& u : uses) {
            if (!inTask) {
              if (u.whole) f.tagHit = true;
            } else if (u.whole) {
              f.whole |= static_cast<uint8_t>(1u << u.term);
            } else {
              ++f.pairs[u.term];
            }
          }
        });
  }
  for (size_t c = 0; c < slots.size(); ++c) {
    const needleHits& f = acc[c];
    matchSignals s;
    if (f.tagHit) {
      s = signals_of(slots[c], 0);
    } else {
      // CoverageWithPairs() term by term, summed in the same order.
      double sum = 0;
      for (size_t t = 0; t < nTerms; ++t) {
        if (f.whole & (1u << t)) {
          sum += 1;
        } else if (!q.pairs[t].empty()) {
          sum += static_cast<double>(f.pairs[t]) / static_cast<double>(q.pairs[t].size());
        }
      }
      s.Coverage = sum / static_cast<double>(nTerms);
    }
    if (s.Coverage > 0 || s.TagHits > 0) emit(candidate{slots[c], s});
  }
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
    uint32_t slot;
    double score;
    double coverage;
  };
  auto better = [this](const kept& a, const kept& b) {
    if (a.score != b.score) return a.score > b.score;
    const Time ta = facts_[a.slot].timestamp, tb = facts_[b.slot].timestamp;
    if (ta != tb) return ta > tb;
    return episodes_[a.slot]->ID < episodes_[b.slot]->ID;
  };
  // The best limit candidates so far, a heap whose front is the worst of
  // them. Once it is full, a candidate whose score cannot beat that one is
  // skipped on a bound instead of being scored: most of a common word's
  // thousands of candidates.
  const auto want = static_cast<size_t>(limit);
  std::vector<kept> ranked;
  decayCeiling ceiling(cfg, t);
  gatherCandidatesLocked(terms, limit, [&](const candidate& c) {
    const slotFacts& f = facts_[c.slot];
    recallState state;
    if (f.mayHaveRecall) {
      // The record itself is read only for an id the ledger may know.
      state = stateLocked(episodes_[c.slot]->ID);
      if (state.Archived) return;
    } else if (ranked.size() == want &&
               cfg.scoreCeiling(c.signals, f.statusWeight, ceiling.of(f.timestamp)) <
                   ranked.front().score) {
      return;
    }
    const double score = cfg.scoreOf(c.signals, f.statusWeight, f.timestamp, state, t);
    if (!(score > 0)) return;
    const kept k{c.slot, score, c.signals.Coverage};
    if (ranked.size() < want) {
      ranked.push_back(k);
      std::push_heap(ranked.begin(), ranked.end(), better);
    } else if (better(k, ranked.front())) {
      std::pop_heap(ranked.begin(), ranked.end(), better);
      ranked.back() = k;
      std::push_heap(ranked.begin(), ranked.end(), better);
    }
  });
  std::sort_heap(ranked.begin(), ranked.end(), better);

  std::vector<recalled> results;
  results.reserve(ranked.size());
  for (const kept& k : ranked) results.push_back({episodes_[k.slot]->ID, k.score});
  noteRecallLocked(results, query, t, cfg);

  out.reserve(ranked.size());
  for (const kept& k : ranked) {
    out.push_back({cloneWithRecallLocked(*episodes_[k.slot]), k.score, k.coverage});
  }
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
  std::vector<std::string_view> ids;
  ids.reserve(results.size());
  for (const recalled& r : results) ids.push_back(r.id);
  auto fresh = idx_->recordRecalls(ids, hash, t);
  if (!fresh) {
    markUnhealthyLocked();
    log_->Warn("episodic recall ledger write failed, retrieval stays read-only", "error",
               fresh.error());
    return;
  }
  // Every count is in the ledger now, so each is held even when a promotion
  // write fails (which ends the promotions).
  bool promoting = true;
  for (size_t i = 0; i < results.size(); ++i) {
    const recalled& r = results[i];
    recallState s = stateLocked(r.id);
    ++s.Count;
    s.LastRecalledAt = t;
    if ((*fresh)[i]) ++s.UniqueQueries;
    if (promoting && cfg.shouldPromote(s, r.score)) {
      auto written = idx_->markPromoted(r.id, t);
      if (!written) {
        markUnhealthyLocked();
        log_->Warn("episodic promotion write failed, retrieval stays read-only", "error",
                   written.error());
        promoting = false;
      } else if (*written) {
        s.Promoted = true;
        s.PromotedAt = t;
      }
    }
    recall_[r.id] = s;
    noteRecallHeldLocked(r.id);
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
  for (const std::string& id : victims) {
    recall_[id].Archived = true;
    noteRecallHeldLocked(id);
  }
  log_->Info("episodic memory pruned", "archived", victims.size(), "active_before", active,
             "max_entries", cfg.MaxEntries);
}

}  // namespace talven::memory
