// Scored search, recall accounting and pruning of EpisodicMemory. Everything
// here runs under the store's write lock (a blank-query search only reads).

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>

#include "internal/memory/episodic/episodic.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// Upper bounds of RetrievalConfig::decay(), one pow per whole day of age met
// instead of one per candidate. Decay falls with age, so its value at the
// start of the day an age falls in is never below it; the margin covers a
// last-place rounding difference of pow and of the age's conversion.
class DecayCeiling {
 public:
  DecayCeiling(const RetrievalConfig& cfg, Time now) : half_life_(cfg.half_life_days), now_(now) {}
  double Of(Time timestamp) {
    if (IsZero(timestamp) || timestamp >= now_) return 1;  // decay() is 1 there
    const int64_t days = (now_ - timestamp) / std::chrono::hours(24);
    if (days >= kMaxDays) return 1;  // decay() never exceeds 1
    if (static_cast<size_t>(days) >= by_day_.size())
      by_day_.resize(static_cast<size_t>(days) + 1, -1);
    double& c = by_day_[static_cast<size_t>(days)];
    if (c < 0) c = std::pow(0.5, static_cast<double>(days) / half_life_) * (1 + 1e-9);
    return c;
  }

 private:
  static constexpr int64_t kMaxDays = int64_t{1} << 16;
  double half_life_;
  Time now_;
  std::vector<double> by_day_;  // -1 until computed
};

}  // namespace

RetrievalConfig EpisodicMemory::RetrievalCfgLocked() const {
  auto src = rcfg_src_.load();
  if (src && *src) return (*src)().normalized();
  return rcfg_.normalized();
}

namespace {

// A needle the trigram table answers exactly for texts that fold plainly:
// at least three characters, each printable ASCII or CJK.
bool TrigramServes(std::string_view needle) {
  size_t chars = 0;
  for (size_t i = 0; i < needle.size();) {
    size_t n = 0;
    const char32_t r = text::DecodeRune(needle, i, &n);
    i += n;
    ++chars;
    if (r >= 0x20 && r < 0x7F) continue;
    if ((r >= 0x3400 && r <= 0x9FFF) || (r >= 0x20000 && r <= 0x2FA1F)) continue;
    return false;
  }
  return chars >= 3;
}

// signals() from a record read back: its texts lower-cased here.
MatchSignals SignalsOfRecord(const PreparedTerms& q, const Episode& ep, double rank) {
  std::vector<std::string> lowered;
  std::vector<std::string_view> tags;
  for (const std::string& t : ep.TagList()) lowered.push_back(LowerText(t));
  tags.assign(lowered.begin(), lowered.end());
  return SignalsPrepared(q, LowerText(ep.task_desc), tags, rank);
}

}  // namespace

Status EpisodicMemory::LoadScanTextsLocked(std::vector<ScanText>* out, bool from_index) const {
  out->clear();
  if (from_index) {
    // The index holds the last record of each id: its texts, without a
    // record read. Its tags are joined by blanks, which no needle holds, so
    // a needle found there lies inside one tag.
    return idx_->EachRow([&](int64_t rowid, const std::string& task, const std::string& tags)
                             NO_THREAD_SAFETY_ANALYSIS {
                               const uint32_t slot = SlotOfRowLocked(rowid);
                               if (slot == EpisodeIDs::kNone) return;
                               out->push_back({slot, LowerText(task), {LowerText(tags)}});
                             });
  }
  std::vector<uint32_t> slots;
  for (size_t i = 0; i < latest_.size(); ++i) {
    if (latest_[i]) slots.push_back(static_cast<uint32_t>(i));
  }
  std::vector<std::optional<Episode>> records = ReadSlotsLocked(slots);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!records[i]) continue;
    ScanText t{slots[i], LowerText(records[i]->task_desc), {}};
    for (const std::string& tag : records[i]->TagList()) t.tags.push_back(LowerText(tag));
    out->push_back(std::move(t));
  }
  return OK();
}

template <class F>
void EpisodicMemory::EachSubstringHitLocked(std::string_view needle, bool tags_only,
                                            std::optional<std::vector<ScanText>>* texts, F& fn) {
  auto check = [&](uint32_t slot, std::string_view task, const std::vector<std::string>& tags) {
    if (!tags_only && task.find(needle) != std::string_view::npos) fn(slot, true);
    for (const std::string& tag : tags) {
      if (tag.find(needle) != std::string_view::npos) {
        fn(slot, false);
        break;
      }
    }
  };
  if (EpisodePairs::Serves(needle)) {
    pairs_.EachHit(needle, fn);
    return;
  }
  if (IndexTextsLocked() && TrigramServes(needle)) {
    // A CJK needle's pairs tell where it cannot be, without a query. They
    // come from every held text, the ones the table folds otherwise too:
    // when neither side can hold it, there is nothing to look for.
    const bool task_may = !tags_only && pairs_.MayHold(needle, false);
    const bool tags_may = pairs_.MayHold(needle, true);
    if (!task_may && !tags_may) return;
    using Rows = Result<std::vector<int64_t>>;
    Rows in_task = std::vector<int64_t>{};
    Rows in_tags = std::vector<int64_t>{};
    if (task_may) in_task = idx_->SubstringRows(needle, false);
    if (in_task && tags_may) in_tags = idx_->SubstringRows(needle, true);
    if (in_task && in_tags) {
      for (const auto* rows : {&*in_task, &*in_tags}) {
        const bool task = rows == &*in_task;
        for (int64_t rowid : *rows) {
          const uint32_t slot = SlotOfRowLocked(rowid);
          if (slot != EpisodeIDs::kNone && !(text_flags_[slot] & kOddFold)) fn(slot, task);
        }
      }
      // The few texts the table may fold otherwise are checked as they are.
      std::vector<uint32_t> odd;
      for (const uint32_t slot : odd_slots_) {
        if (latest_[slot]) odd.push_back(slot);
      }
      if (odd.empty()) return;
      std::vector<std::optional<Episode>> records = ReadSlotsLocked(odd);
      std::vector<std::string> tags;
      for (size_t i = 0; i < odd.size(); ++i) {
        if (!records[i]) continue;
        tags.clear();
        for (const std::string& tag : records[i]->TagList()) tags.push_back(LowerText(tag));
        check(odd[i], LowerText(records[i]->task_desc), tags);
      }
      return;
    }
    log_->Warn("episodic substring search failed, scanning the texts", "error",
               (in_task ? in_tags : in_task).error());
  }
  if (!*texts) {
    texts->emplace();
    if (auto st = LoadScanTextsLocked(&**texts, IndexTextsLocked()); !st) {
      log_->Warn("episodic texts unreadable, scanning the day files", "error", st.error());
      (void)LoadScanTextsLocked(&**texts, false);
    }
  }
  for (const ScanText& t : **texts) check(t.slot, t.task, t.tags);
}

template <class F, class H>
void EpisodicMemory::GatherCandidatesLocked(const std::vector<std::string>& terms, int64_t limit,
                                            F&& emit, H&& hopeless) {
  const int64_t cap = CandidateLimit(limit);
  const PreparedTerms q = PrepareTerms(terms);
  // Emits the slots with signals from their records, read back in one go;
  // a record that cannot be read is left out.
  auto emit_read = [&](const std::vector<uint32_t>& slots, const std::vector<double>& ranks)
                       REQUIRES(mu_) {
                         std::vector<std::optional<Episode>> records = ReadSlotsLocked(slots);
                         for (size_t i = 0; i < slots.size(); ++i) {
                           if (records[i])
                             emit(Candidate{slots[i], SignalsOfRecord(q, *records[i], ranks[i])});
                         }
                       };
  int64_t from_index = 0;
  // Scratch kept across searches (all -1 between them): a fresh array this
  // size would cost page faults on every search. Per slot: its candidate's
  // place in slots and acc, kTaken for one the index gave, -1 for neither.
  constexpr int32_t kTaken = -2;
  std::vector<int32_t>& cand_of = scratch_cand_of_;
  cand_of.resize(ids_.size(), -1);
  std::vector<uint32_t>& slots = scratch_slots_;  // the candidates' slots
  slots.clear();
  std::vector<uint32_t> taken_slots;  // the index's
  struct Reset {
    std::vector<int32_t>& cand_of;
    const std::vector<uint32_t>& taken_slots;
    const std::vector<uint32_t>& slots;
    ~Reset() {
      for (uint32_t s : taken_slots) cand_of[s] = -1;
      for (uint32_t s : slots) cand_of[s] = -1;
    }
  } cleanup{cand_of, taken_slots, slots};
  if (IndexUsableLocked()) {
    auto hits = idx_->SearchRows(terms, cap);
    if (!hits) {
      // A search only reads: its failure costs this search the index, not
      // the index itself (writes and the ledger go on, the next search asks
      // again).
      log_->Warn("episodic index search failed, degrading to substring scan", "error",
                 hits.error());
    } else {
      // The rows hold the last record's texts: signals come from them,
      // unless a tag holds a blank (the joined tags do not tell the tags
      // apart); those records are read back.
      std::vector<uint32_t> read;
      std::vector<double> read_ranks;
      std::vector<std::string> lowered;
      std::vector<std::string_view> tags;
      for (const IndexHit& hit : *hits) {
        const uint32_t slot = SlotOfLocked(hit.id);
        if (slot == EpisodeIDs::kNone) continue;
        cand_of[slot] = kTaken;
        taken_slots.push_back(slot);
        ++from_index;
        if (text_flags_[slot] & kSpacedTag) {
          read.push_back(slot);
          read_ranks.push_back(hit.rank);
          continue;
        }
        lowered.clear();
        for (std::string_view rest = hit.tags;;) {
          const size_t blank = rest.find(' ');
          lowered.push_back(LowerText(rest.substr(0, blank)));
          if (blank == std::string_view::npos) break;
          rest.remove_prefix(blank + 1);
        }
        tags.assign(lowered.begin(), lowered.end());
        emit(Candidate{slot, SignalsPrepared(q, LowerText(hit.task), tags, hit.rank)});
      }
      emit_read(read, read_ranks);
    }
  }
  // The default tokenizer keeps a run of CJK characters as one token, so the
  // index alone misses most CJK matches: those always get the scan.
  if (from_index >= cap && !HasCjk(text::Join(terms, " "))) return;

  // Only an episode whose task text or tags hold a term, or a character pair
  // of a CJK term, can have coverage or a tag hit; the substring search
  // finds those. Each distinct needle is searched once, and what it found in
  // the task texts adds up to the same coverage SignalsPrepared() measures,
  // so no candidate's text is searched again. An episode with a term in a
  // tag goes through SignalsPrepared() itself, its record read back.
  struct Use {
    size_t term;
    bool whole;  // the term itself, not one of its pairs
  };
  std::vector<std::pair<std::string_view, std::vector<Use>>> needles;
  auto add_needle = [&](std::string_view needle, Use u) {
    auto it = std::find_if(needles.begin(), needles.end(),
                           [&](const auto& n) { return n.first == needle; });
    if (it == needles.end()) {
      needles.push_back({needle, {u}});
    } else {
      it->second.push_back(u);
    }
  };
  const size_t n_terms = q.terms.size();
  for (size_t t = 0; t < n_terms; ++t) {
    add_needle(q.terms[t], {t, true});
    for (const std::string& pair : q.pairs[t]) add_needle(pair, {t, false});
  }
  static_assert(kMaxQueryTerms <= 8, "one bit per term");
  if (n_terms > kMaxQueryTerms) return;  // QueryTerms() never gives more
  // One term with pairs: a slot without its rarest pair (the anchor) in its
  // task text covers it at most bound, and one without it in a tag has no
  // tag holding the term. So the first round makes candidates only of the
  // slots holding the anchor (in either) and of ones recall may lift (the
  // others' hits are skipped); when bound is hopeless by then, no other
  // slot can be kept, else a second round takes the rest.
  size_t anchor = needles.size();
  double bound = 0;
  if (n_terms == 1 && !q.pairs[0].empty()) {
    size_t least = SIZE_MAX, total = 0;
    for (size_t n = 0; n < needles.size(); ++n) {
      const auto& [needle, uses] = needles[n];
      const bool pairs_only =
          std::none_of(uses.begin(), uses.end(), [](const Use& u) { return u.whole; });
      if (!pairs_only || !EpisodePairs::Serves(needle)) continue;
      const size_t held = pairs_.TaskCount(needle);
      total += held;
      if (held < least) {
        least = held;
        anchor = n;
      }
    }
    if (anchor < needles.size() && least * 4 <= total) {
      std::swap(needles[0], needles[anchor]);  // its candidates first
      anchor = 0;
      const size_t all = q.pairs[0].size();
      // CoverageWithPairs() of a slot with every pair but the anchor's.
      const double sum =
          static_cast<double>(all - needles[0].second.size()) / static_cast<double>(all);
      bound = sum / static_cast<double>(n_terms);
    } else {
      anchor = needles.size();
    }
  }
  std::vector<NeedleHits>& acc = scratch_hits_;
  std::vector<uint32_t> tagged;
  std::optional<std::vector<ScanText>> texts;  // loaded by the first needle that needs them
  std::optional<std::vector<uint32_t>> lifts;  // the slots recall may lift, once needed
  size_t emitted = 0;
  auto gather_round = [&](bool anchored) REQUIRES(mu_) {
    acc.clear();
    for (size_t n = 0; n < needles.size(); ++n) {
      const auto& [needle, uses] = needles[n];
      if (needle.empty()) continue;
      const bool makes = !anchored || n == anchor;
      // Not checked: called within this function, which holds the lock.
      auto on_hit = [&](uint32_t slot, bool in_task) NO_THREAD_SAFETY_ANALYSIS
          __attribute__((always_inline)) {
        // Skips ids already taken, empty ids and older records of a re-used id.
        int32_t& c = cand_of[slot];
        if (c == kTaken) return;
        if (c < 0) {
          if (!latest_[slot]) return;
          if (!makes && !may_have_recall_[slot]) return;
          c = static_cast<int32_t>(slots.size());
          slots.push_back(slot);
          acc.emplace_back();
        }
        NeedleHits& f = acc[static_cast<size_t>(c)];
        for (const Use& u : uses) {
          if (!in_task) {
            if (u.whole) f.tag_hit = true;
          } else if (u.whole) {
            f.whole |= static_cast<uint8_t>(1u << u.term);
          } else {
            ++f.pairs[u.term];
          }
        }
      };
      // A term with pairs covers a task text fully exactly when every one of
      // its pairs is there (they are all inside it), so the pairs alone give
      // its coverage: the term itself is looked for in the tags only.
      const bool tags_only = std::all_of(uses.begin(), uses.end(), [&](const Use& u) {
        return u.whole && !q.pairs[u.term].empty();
      });
      // Past the anchor only the candidates and the slots recall may lift
      // take hits: when they are few beside a long pair list (a common pair
      // at a million episodes), each is looked up in it instead.
      if (!makes && EpisodePairs::Serves(needle) &&
          pairs_.Entries(needle) > 8 * (slots.size() + recall_.size())) {
        const EpisodePairs::Bits* bits = pairs_.BitsOf(needle);
        if (bits == nullptr) continue;
        if (!lifts) {
          // The latest slot of each id the ledger knows: few, or this path
          // is not taken.
          lifts.emplace();
          for (const auto& [id, state] : recall_) {
            const uint32_t slot = SlotOfLocked(id);
            if (slot != EpisodeIDs::kNone) lifts->push_back(slot);
          }
        }
        auto test = [&](uint32_t slot) NO_THREAD_SAFETY_ANALYSIS {
          if (EpisodePairs::Bits::Has(bits->task, slot)) on_hit(slot, true);
          if (EpisodePairs::Bits::Has(bits->tags, slot)) on_hit(slot, false);
        };
        const size_t known = slots.size();
        for (size_t c = 0; c < known; ++c) test(slots[c]);
        for (uint32_t slot : *lifts) {
          if (cand_of[slot] == -1) test(slot);
        }
        continue;
      }
      EachSubstringHitLocked(needle, tags_only, &texts, on_hit);
    }
    double top = 0;  // the best coverage not emitted yet
    for (size_t c = 0; c < slots.size(); ++c) {
      NeedleHits& f = acc[c];
      if (f.tag_hit) {
        tagged.push_back(slots[c]);
        continue;
      }
      // CoverageWithPairs() term by term, summed in the same order.
      double sum = 0;
      for (size_t t = 0; t < n_terms; ++t) {
        if (f.whole & (1u << t)) {
          sum += 1;
        } else if (!q.pairs[t].empty()) {
          sum += static_cast<double>(f.pairs[t]) / static_cast<double>(q.pairs[t].size());
        }
      }
      f.coverage = sum / static_cast<double>(n_terms);
      top = std::max(top, f.coverage);
    }
    // The candidates go out best coverage first, a tier at a time, the later
    // slots (the newer records) first within one: once the best of them fill
    // the result, the rest are mostly ruled out by their coverage alone,
    // without a look at their facts. Which are kept does not depend on this
    // order. After a few tiers, or once a full result has gone out, the rest
    // go in one last pass.
    constexpr int kMaxTiers = 4;
    std::vector<uint32_t> lifted;  // below the tier: the ones recall may lift
    auto emit_at = [&](size_t c) REQUIRES(mu_) {
      MatchSignals s;
      s.coverage = acc[c].coverage;
      emit(Candidate{slots[c], s});
      ++emitted;
    };
    for (int tier = 1; top > 0; ++tier) {
      const bool last = tier == kMaxTiers || emitted >= static_cast<size_t>(limit);
      double next = 0;  // the best coverage below top
      lifted.clear();
      for (size_t c = slots.size(); c-- > 0;) {
        const NeedleHits& f = acc[c];
        if (f.tag_hit || f.coverage > top || !(f.coverage > 0)) continue;  // not here, or gone out
        if (f.coverage < top && !last) {
          next = std::max(next, f.coverage);
          if (may_have_recall_[slots[c]]) lifted.push_back(static_cast<uint32_t>(c));
          continue;
        }
        emit_at(c);
      }
      if (last) break;
      MatchSignals bar;
      bar.coverage = next;
      if (next > 0 && hopeless(bar)) {
        // No coverage left is above next: only recall can still lift one.
        for (uint32_t c : lifted) emit_at(c);
        break;
      }
      top = next;
    }
  };
  gather_round(anchor < needles.size());
  MatchSignals bar;
  bar.coverage = bound;
  if (anchor < needles.size() && !hopeless(bar)) {
    // The candidates so far are done with: the second round skips them.
    for (uint32_t slot : slots) {
      cand_of[slot] = kTaken;
      taken_slots.push_back(slot);
    }
    slots.clear();
    gather_round(false);
  }
  if (tagged.empty()) return;
  std::vector<std::optional<Episode>> records = ReadSlotsLocked(tagged);
  for (size_t i = 0; i < tagged.size(); ++i) {
    if (!records[i]) continue;
    const MatchSignals s = SignalsOfRecord(q, *records[i], 0);
    if (s.coverage > 0 || s.tag_hits > 0) emit(Candidate{tagged[i], s});
  }
}

std::vector<ScoredEpisode> EpisodicMemory::SearchScored(std::string_view query, int64_t limit) {
  std::vector<ScoredEpisode> out;
  if (limit <= 0) return out;
  if (text::TrimSpace(query).empty()) {
    for (Episode& ep : Recent(limit)) out.push_back({std::move(ep), 1, 0});
    return out;
  }
  const std::vector<std::string> terms = QueryTerms(query, kMaxQueryTerms);
  if (terms.empty()) return out;

  const Time t = now();
  MutexLock lock(mu_);
  const RetrievalConfig cfg = RetrievalCfgLocked();
  struct Kept {
    uint32_t slot;
    double score;
    double coverage;
  };
  auto better = [this](const Kept& a, const Kept& b) REQUIRES(mu_) {
    if (a.score != b.score) return a.score > b.score;
    const Time ta = facts_[a.slot].timestamp, tb = facts_[b.slot].timestamp;
    if (ta != tb) return ta > tb;
    return ids_.ID(a.slot) < ids_.ID(b.slot);
  };
  // The best limit candidates so far, a heap whose front is the worst of
  // them. Once it is full, a candidate whose score cannot beat that one is
  // skipped on a bound instead of being scored: most of a common word's
  // thousands of candidates.
  const auto want = static_cast<size_t>(limit);
  std::vector<Kept> ranked;
  DecayCeiling ceiling(cfg, t);
  // True once even the best weight and no decay cannot lift a candidate
  // without recall above the worst one kept.
  const double max_weight = MaxStatusWeight();
  auto hopeless = [&](const MatchSignals& s) {
    return ranked.size() == want && cfg.ScoreCeiling(s, max_weight, 1) < ranked.front().score;
  };
  auto consider = [&](const Candidate& c) REQUIRES(mu_) {
    const SlotFacts& f = facts_[c.slot];
    RecallState state;
    if (may_have_recall_[c.slot]) {
      // The id is looked up only for one the ledger may know.
      state = StateLocked(std::string(ids_.ID(c.slot)));
      if (state.archived) return;
    } else if (ranked.size() == want) {
      // First the bound from the signals alone, then the one with the
      // slot's facts (a cache miss each on a large store).
      if (hopeless(c.signals)) return;
      if (cfg.ScoreCeiling(c.signals, f.status_weight, ceiling.Of(f.timestamp)) <
          ranked.front().score) {
        return;
      }
    }
    const double score = cfg.ScoreOf(c.signals, f.status_weight, f.timestamp, state, t);
    if (!(score > 0)) return;
    const Kept k{c.slot, score, c.signals.coverage};
    if (ranked.size() < want) {
      ranked.push_back(k);
      std::push_heap(ranked.begin(), ranked.end(), better);
    } else if (better(k, ranked.front())) {
      std::pop_heap(ranked.begin(), ranked.end(), better);
      ranked.back() = k;
      std::push_heap(ranked.begin(), ranked.end(), better);
    }
  };
  GatherCandidatesLocked(terms, limit, consider, hopeless);
  std::sort_heap(ranked.begin(), ranked.end(), better);

  // The records are read back before the ledger counts them: one that
  // cannot be read is neither returned nor counted.
  std::vector<uint32_t> slots;
  slots.reserve(ranked.size());
  for (const Kept& k : ranked) slots.push_back(k.slot);
  std::vector<std::optional<Episode>> records = ReadSlotsLocked(slots);
  std::vector<Recalled> results;
  results.reserve(ranked.size());
  out.reserve(ranked.size());
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (!records[i]) continue;
    results.push_back({records[i]->id, ranked[i].score});
    out.push_back({std::move(*records[i]), ranked[i].score, ranked[i].coverage});
  }
  NoteRecallLocked(results, query, t, cfg);
  for (ScoredEpisode& s : out) AddRecallLocked(&s.episode);
  return out;
}

std::vector<Episode> EpisodicMemory::Search(std::string_view query, int64_t limit) {
  std::vector<Episode> out;
  for (ScoredEpisode& s : SearchScored(query, limit)) out.push_back(std::move(s.episode));
  return out;
}

void EpisodicMemory::NoteSemanticRecall(const std::vector<ScoredEpisode>& items,
                                        std::string_view query) {
  if (items.empty()) return;
  MutexLock lock(mu_);
  const Time t = now();
  const RetrievalConfig cfg = RetrievalCfgLocked();
  std::vector<Recalled> results;
  for (const ScoredEpisode& item : items) {
    // Only held episodes: a ledger row for anything else would never be
    // purged, since deletion only purges the rows of held ids.
    if (!item.episode.id.empty() && SlotOfLocked(item.episode.id) != EpisodeIDs::kNone) {
      results.push_back({item.episode.id, item.score});
    }
  }
  NoteRecallLocked(results, query, t, cfg);
}

void EpisodicMemory::NoteRecallLocked(const std::vector<Recalled>& results, std::string_view query,
                                      Time t, const RetrievalConfig& cfg) {
  if (results.empty() || !IndexUsableLocked()) return;
  const std::string hash = QueryHash(query);
  std::vector<std::string_view> ids;
  ids.reserve(results.size());
  for (const Recalled& r : results) ids.push_back(r.id);
  auto fresh = idx_->RecordRecalls(ids, hash, t);
  if (!fresh) {
    MarkUnhealthyLocked();
    log_->Warn("episodic recall ledger write failed, retrieval stays read-only", "error",
               fresh.error());
    return;
  }
  // Every count is in the ledger now, so each is held even when a promotion
  // write fails (which ends the promotions).
  bool promoting = true;
  for (size_t i = 0; i < results.size(); ++i) {
    const Recalled& r = results[i];
    RecallState s = StateLocked(r.id);
    ++s.count;
    s.last_recalled_at = t;
    if ((*fresh)[i]) ++s.unique_queries;
    if (promoting && cfg.ShouldPromote(s, r.score)) {
      auto written = idx_->MarkPromoted(r.id, t);
      if (!written) {
        MarkUnhealthyLocked();
        log_->Warn("episodic promotion write failed, retrieval stays read-only", "error",
                   written.error());
        promoting = false;
      } else if (*written) {
        s.promoted = true;
        s.promoted_at = t;
      }
    }
    SetRecallLocked(r.id, s);
  }
}

void EpisodicMemory::PruneLocked() {
  const RetrievalConfig cfg = RetrievalCfgLocked();
  if (cfg.max_entries <= 0 || !IndexUsableLocked()) return;
  const Time t = now();
  std::vector<EvictionEntry> entries;
  entries.reserve(ids_.size());
  std::string id;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (!latest_[i]) continue;  // one entry per id, none for an empty one
    id.assign(ids_.ID(i));
    RecallState state = may_have_recall_[i] ? StateLocked(id) : RecallState{};
    if (state.archived) continue;
    const SlotFacts& f = facts_[i];
    entries.push_back(
        {id, cfg.StandingOf(f.status_weight, f.timestamp, state, t), f.timestamp, state});
  }
  const int64_t active = static_cast<int64_t>(entries.size());
  const int64_t excess = active - cfg.max_entries;
  if (excess <= 0) return;
  std::vector<std::string> victims = cfg.EvictionPlan(entries, cfg.LossQuota(active));
  if (static_cast<int64_t>(victims.size()) > excess) victims.resize(static_cast<size_t>(excess));
  if (victims.empty()) {
    log_->Warn("episodic memory over capacity but eviction is blocked by safety valve", "active",
               active, "max_entries", cfg.max_entries, "max_loss_fraction",
               cfg.max_prior_entry_loss_fraction);
    return;
  }
  if (auto st = idx_->SetArchived(victims, true); !st) {
    MarkUnhealthyLocked();
    log_->Warn("episodic archive write failed, pruning skipped", "error", st.error());
    return;
  }
  for (const std::string& id : victims) {
    RecallState s = StateLocked(id);
    s.archived = true;
    SetRecallLocked(id, s);
  }
  log_->Info("episodic memory pruned", "archived", victims.size(), "active_before", active,
             "max_entries", cfg.max_entries);
}

}  // namespace talven::memory
