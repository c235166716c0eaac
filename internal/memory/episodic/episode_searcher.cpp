#include "internal/memory/episodic/episode_searcher.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <optional>

#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// Upper bounds of RetrievalConfig::Decay(), one pow per whole day of age met
// instead of one per candidate. Decay falls with age, so its value at the
// start of the day an age falls in is never below it; the margin covers a
// last-place rounding difference of pow and of the age's conversion.
class DecayCeiling {
 public:
  DecayCeiling(const RetrievalConfig& cfg, Time now) : half_life_(cfg.half_life_days), now_(now) {}
  double Of(Time timestamp) {
    if (IsZero(timestamp) || timestamp >= now_) return 1;  // Decay() is 1 there
    const int64_t days = (now_ - timestamp) / std::chrono::hours(24);
    // Not cached, and still falling with age, so that a newer timestamp
    // never has a lower ceiling.
    if (days >= kMaxDays) return Ceiling(days);
    if (static_cast<size_t>(days) >= by_day_.size())
      by_day_.resize(static_cast<size_t>(days) + 1, -1);
    double& c = by_day_[static_cast<size_t>(days)];
    if (c < 0) c = Ceiling(days);
    return c;
  }

 private:
  double Ceiling(int64_t days) const {
    return std::pow(0.5, static_cast<double>(days) / half_life_) * (1 + 1e-9);
  }
  static constexpr int64_t kMaxDays = int64_t{1} << 16;
  double half_life_;
  Time now_;
  std::vector<double> by_day_;  // -1 until computed
};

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

// The lower-cased texts of every slot a scan looks at (the last record of
// each id), read once per search when a needle needs them.
struct ScanText {
  uint32_t slot;
  std::string task;
  std::vector<std::string> tags;
};

// From the index's rows (from_index, IndexTexts()) or from the day files.
Status LoadScanTexts(const EpisodeView& store, std::vector<ScanText>* out, bool from_index) {
  out->clear();
  const HeldSlots& held = store.held();
  if (from_index) {
    // The index holds the last record of each id: its texts, without a
    // record read. Its tags are joined by blanks, which no needle holds, so
    // a needle found there lies inside one tag.
    return store.EachRow([&](int64_t rowid, const std::string& task, const std::string& tags) {
      const uint32_t slot = held.SlotOfRow(rowid);
      if (slot == EpisodeIDs::kNone) return;
      out->push_back({slot, LowerText(task), {LowerText(tags)}});
    });
  }
  std::vector<uint32_t> slots;
  for (size_t i = 0; i < held.latest.size(); ++i) {
    if (held.latest[i]) slots.push_back(static_cast<uint32_t>(i));
  }
  std::vector<std::optional<Episode>> records = store.ReadSlots(slots);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!records[i]) continue;
    ScanText t{slots[i], LowerText(records[i]->task_desc), {}};
    for (const std::string& tag : records[i]->TagList()) t.tags.push_back(LowerText(tag));
    out->push_back(std::move(t));
  }
  return OK();
}

// Calls fn(slot, in_task) once for each slot whose lower-cased task text
// holds the needle (unless tags_only) and once for each one with a tag
// holding it.
template <class F>
class SubstringHits {
 public:
  SubstringHits(const EpisodeView& store, std::string_view needle, bool tags_only, F& fn)
      : store_(store), held_(store.held()), needle_(needle), tags_only_(tags_only), fn_(fn) {}

  // texts: the scan's texts, loaded by the first needle that needs them.
  void Run(std::optional<std::vector<ScanText>>* texts) {
    if (EpisodePairs::Serves(needle_)) {
      held_.pairs.EachHit(needle_, fn_);
      return;
    }
    if (store_.IndexTexts() && TrigramServes(needle_) && FromIndex()) return;
    if (!*texts) {
      texts->emplace();
      if (auto st = LoadScanTexts(store_, &**texts, store_.IndexTexts()); !st) {
        store_.Log().Warn("episodic texts unreadable, scanning the day files", "error", st.error());
        (void)LoadScanTexts(store_, &**texts, false);
      }
    }
    for (const ScanText& t : **texts) Check(t.slot, t.task, t.tags);
  }

 private:
  void Check(uint32_t slot, std::string_view task, const std::vector<std::string>& tags) {
    if (!tags_only_ && task.find(needle_) != std::string_view::npos) fn_(slot, true);
    for (const std::string& tag : tags) {
      if (tag.find(needle_) != std::string_view::npos) {
        fn_(slot, false);
        break;
      }
    }
  }

  // Through the trigram table; false when its query failed (a scan then).
  bool FromIndex() {
    // A CJK needle's pairs tell where it cannot be, without a query. They
    // come from every held text, the ones the table folds otherwise too:
    // when neither side can hold it, there is nothing to look for.
    const bool task_may = !tags_only_ && held_.pairs.MayHold(needle_, false);
    const bool tags_may = held_.pairs.MayHold(needle_, true);
    if (!task_may && !tags_may) return true;
    using Rows = Result<std::vector<int64_t>>;
    Rows in_task = std::vector<int64_t>{};
    Rows in_tags = std::vector<int64_t>{};
    if (task_may) in_task = store_.SubstringRows(needle_, false);
    if (in_task && tags_may) in_tags = store_.SubstringRows(needle_, true);
    if (!in_task || !in_tags) {
      store_.Log().Warn("episodic substring search failed, scanning the texts", "error",
                        (in_task ? in_tags : in_task).error());
      return false;
    }
    for (const auto* rows : {&*in_task, &*in_tags}) {
      const bool task = rows == &*in_task;
      for (int64_t rowid : *rows) {
        const uint32_t slot = held_.SlotOfRow(rowid);
        if (slot != EpisodeIDs::kNone && !(held_.text_flags[slot] & HeldSlots::kOddFold))
          fn_(slot, task);
      }
    }
    CheckOddSlots();
    return true;
  }

  // The few texts the table may fold otherwise are checked as they are.
  void CheckOddSlots() {
    std::vector<uint32_t> odd;
    for (const uint32_t slot : held_.odd_slots) {
      if (held_.latest[slot]) odd.push_back(slot);
    }
    if (odd.empty()) return;
    std::vector<std::optional<Episode>> records = store_.ReadSlots(odd);
    std::vector<std::string> tags;
    for (size_t i = 0; i < odd.size(); ++i) {
      if (!records[i]) continue;
      tags.clear();
      for (const std::string& tag : records[i]->TagList()) tags.push_back(LowerText(tag));
      Check(odd[i], LowerText(records[i]->task_desc), tags);
    }
  }

  const EpisodeView& store_;
  const HeldSlots& held_;
  const std::string_view needle_;
  const bool tags_only_;
  F& fn_;
};

// A slot that may match, with its signals.
struct GatherCandidate {
  uint32_t slot;
  MatchSignals signals;
};

// One search's candidate gathering: calls emit(candidate) for each episode
// that may match the terms, except ones hopeless(signals) rules out: it is
// true when no candidate with those signals or weaker ones can be kept any
// more, unless recall raises its score (may_have_recall).
template <class F, class H>
class Gathering {
 public:
  using NeedleHits = EpisodeSearcher::NeedleHits;

  Gathering(const EpisodeView& store, EpisodeSearcher::Scratch& scratch,
            const std::vector<std::string>& terms, int64_t limit, F& emit, H& hopeless)
      : store_(store),
        held_(store.held()),
        cand_of_(scratch.cand_of),
        slots_(scratch.slots),
        acc_(scratch.hits),
        terms_(terms),
        limit_(limit),
        cap_(CandidateLimit(limit)),
        q_(PrepareTerms(terms)),
        emit_(emit),
        hopeless_(hopeless) {
    // Scratch kept across searches (all -1 between them): per slot, its
    // candidate's place in slots and acc, kTaken for one the index gave,
    // -1 for neither.
    cand_of_.resize(held_.size(), -1);
    slots_.clear();
  }
  ~Gathering() {
    for (uint32_t s : taken_slots_) cand_of_[s] = -1;
    for (uint32_t s : slots_) cand_of_[s] = -1;
  }
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

  void Run() {
    const int64_t from_index = store_.IndexUsable() ? FromIndex() : 0;
    // The default tokenizer keeps a run of CJK characters as one token, so
    // the index alone misses most CJK matches: those always get the scan.
    if (from_index >= cap_ && !HasCjk(text::Join(terms_, " "))) return;
    BuildNeedles();
    static_assert(kMaxQueryTerms <= 8, "one bit per term");
    if (q_.terms.size() > kMaxQueryTerms) return;  // QueryTerms() never gives more
    FindAnchor();
    if (anchor_ < needles_.size() && NewestFirstServes()) {
      NewestFirst();
    } else {
      Round(anchor_ < needles_.size());
    }
    MatchSignals bar;
    bar.coverage = bound_;
    if (anchor_ < needles_.size() && !hopeless_(bar)) {
      // The candidates so far are done with: the second round skips them.
      for (uint32_t slot : slots_) {
        cand_of_[slot] = kTaken;
        taken_slots_.push_back(slot);
      }
      slots_.clear();
      Round(false);
    }
    EmitTagged();
  }

 private:
  static constexpr int32_t kTaken = -2;
  struct Use {
    size_t term;
    bool whole;  // the term itself, not one of its pairs
  };
  using Needle = std::pair<std::string_view, std::vector<Use>>;

  int64_t FromIndex();
  void EmitRead(const std::vector<uint32_t>& slots, const std::vector<double>& ranks);
  void BuildNeedles();
  void FindAnchor();
  bool NewestFirstServes() const;
  void NewestFirst();
  NeedleHits* CandidateOf(uint32_t slot);
  bool PairHits(
      const std::vector<std::pair<const EpisodePairs::Bits*, const std::vector<Use>*>>& pairs,
      uint32_t slot, NeedleHits* f) const;
  void EmitNow(size_t c);
  double CoverageOf(const NeedleHits& f) const;
  void Round(bool anchored);
  void CollectHits(bool anchored);
  template <class OnHit>
  void HitsFromBits(std::string_view needle, OnHit& on_hit);
  double Coverages();
  void EmitTiers(double top);
  void EmitTagged();

  const EpisodeView& store_;
  const HeldSlots& held_;
  std::vector<int32_t>& cand_of_;
  std::vector<uint32_t>& slots_;  // the candidates' slots
  std::vector<NeedleHits>& acc_;  // per candidate
  const std::vector<std::string>& terms_;
  const int64_t limit_;
  const int64_t cap_;
  const PreparedTerms q_;
  F& emit_;
  H& hopeless_;
  std::vector<uint32_t> taken_slots_;  // the index's
  std::vector<Needle> needles_;
  size_t anchor_ = 0;
  double bound_ = 0;
  std::vector<uint32_t> tagged_;
  std::optional<std::vector<ScanText>> texts_;  // loaded by the first needle that needs them
  std::optional<std::vector<uint32_t>> lifts_;  // the slots recall may lift, once needed
  size_t emitted_ = 0;
};

// Emits the slots with signals from their records, read back in one go;
// a record that cannot be read is left out.
template <class F, class H>
void Gathering<F, H>::EmitRead(const std::vector<uint32_t>& slots,
                               const std::vector<double>& ranks) {
  std::vector<std::optional<Episode>> records = store_.ReadSlots(slots);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (records[i]) emit_(GatherCandidate{slots[i], SignalsOfRecord(q_, *records[i], ranks[i])});
  }
}

// The index's candidates; their count.
template <class F, class H>
int64_t Gathering<F, H>::FromIndex() {
  auto hits = store_.SearchRows(terms_, cap_);
  if (!hits) {
    // A search only reads: its failure costs this search the index, not
    // the index itself (writes and the ledger go on, the next search asks
    // again).
    store_.Log().Warn("episodic index search failed, degrading to substring scan", "error",
                      hits.error());
    return 0;
  }
  // The rows hold the last record's texts: signals come from them, unless a
  // tag holds a blank (the joined tags do not tell the tags apart); those
  // records are read back.
  int64_t from_index = 0;
  std::vector<uint32_t> read;
  std::vector<double> read_ranks;
  std::vector<std::string> lowered;
  std::vector<std::string_view> tags;
  for (const IndexHit& hit : *hits) {
    const uint32_t slot = held_.SlotOf(hit.id);
    if (slot == EpisodeIDs::kNone) continue;
    cand_of_[slot] = kTaken;
    taken_slots_.push_back(slot);
    ++from_index;
    if (held_.text_flags[slot] & HeldSlots::kSpacedTag) {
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
    emit_(GatherCandidate{slot, SignalsPrepared(q_, LowerText(hit.task), tags, hit.rank)});
  }
  EmitRead(read, read_ranks);
  return from_index;
}

// Only an episode whose task text or tags hold a term, or a character pair
// of a CJK term, can have coverage or a tag hit; the substring search finds
// those. Each distinct needle is searched once, and what it found in the
// task texts adds up to the same coverage SignalsPrepared() measures, so no
// candidate's text is searched again. An episode with a term in a tag goes
// through SignalsPrepared() itself, its record read back.
template <class F, class H>
void Gathering<F, H>::BuildNeedles() {
  auto add_needle = [&](std::string_view needle, Use u) {
    auto it = std::find_if(needles_.begin(), needles_.end(),
                           [&](const auto& n) { return n.first == needle; });
    if (it == needles_.end()) {
      needles_.push_back({needle, {u}});
    } else {
      it->second.push_back(u);
    }
  };
  for (size_t t = 0; t < q_.terms.size(); ++t) {
    add_needle(q_.terms[t], {t, true});
    for (const std::string& pair : q_.pairs[t]) add_needle(pair, {t, false});
  }
}

// One term with pairs: a slot without its rarest pair (the anchor) in its
// task text covers it at most bound, and one without it in a tag has no tag
// holding the term. So the first round makes candidates only of the slots
// holding the anchor (in either) and of ones recall may lift (the others'
// hits are skipped); when bound is hopeless by then, no other slot can be
// kept, else a second round takes the rest.
template <class F, class H>
void Gathering<F, H>::FindAnchor() {
  anchor_ = needles_.size();
  const size_t n_terms = q_.terms.size();
  if (n_terms != 1 || q_.pairs[0].empty()) return;
  size_t least = SIZE_MAX, total = 0, anchor = needles_.size();
  for (size_t n = 0; n < needles_.size(); ++n) {
    const auto& [needle, uses] = needles_[n];
    const bool pairs_only =
        std::none_of(uses.begin(), uses.end(), [](const Use& u) { return u.whole; });
    if (!pairs_only || !EpisodePairs::Serves(needle)) continue;
    const size_t held = held_.pairs.TaskCount(needle);
    total += held;
    if (held < least) {
      least = held;
      anchor = n;
    }
  }
  if (anchor >= needles_.size() || least * 4 > total) return;
  std::swap(needles_[0], needles_[anchor]);  // its candidates first
  anchor_ = 0;
  const size_t all = q_.pairs[0].size();
  // CoverageWithPairs() of a slot with every pair but the anchor's.
  const double sum =
      static_cast<double>(all - needles_[0].second.size()) / static_cast<double>(all);
  bound_ = sum / static_cast<double>(n_terms);
}

// Every needle but the anchor is another pair of the term, or the term
// itself, looked for in the tags only.
template <class F, class H>
bool Gathering<F, H>::NewestFirstServes() const {
  for (size_t n = 0; n < needles_.size(); ++n) {
    const auto& [needle, uses] = needles_[n];
    const bool pairs_only =
        std::none_of(uses.begin(), uses.end(), [](const Use& u) { return u.whole; });
    const bool term_only = std::all_of(uses.begin(), uses.end(), [&](const Use& u) {
      return u.whole && !q_.pairs[u.term].empty();
    });
    if (n != anchor_ && !term_only && !(pairs_only && EpisodePairs::Serves(needle))) return false;
  }
  return true;
}

// The anchored round, the newest slots first, for a common anchor on a large
// store: the candidates are the slots whose task text holds the anchor,
// taken from its bits from the last slot down, and each goes out as soon as
// the other pairs' bits give its coverage. A run of slots none of which
// could beat the worst one kept (its newest time, the best weight, full
// coverage) is passed over, and once none below can, the walk ends: what
// is left goes to the second round's bar, like every slot without the
// anchor in its task. The slots with the term in a tag (their records
// read, EmitTagged) and the ones recall may lift are taken whole first.
template <class F, class H>
void Gathering<F, H>::NewestFirst() {
  acc_.clear();
  using PairBits = std::vector<std::pair<const EpisodePairs::Bits*, const std::vector<Use>*>>;
  PairBits pairs;
  const EpisodePairs::Bits* anchor = nullptr;
  for (size_t n = 0; n < needles_.size(); ++n) {
    const auto& [needle, uses] = needles_[n];
    if (!uses.front().whole) {
      pairs.push_back({store_.PairBits(needle), &uses});
      if (n == anchor_) anchor = pairs.back().first;
      continue;
    }
    auto in_tag = [&](uint32_t slot, bool in_task) {
      if (in_task) return;
      NeedleHits* f = CandidateOf(slot);
      if (f == nullptr || f->tag_hit) return;
      f->tag_hit = true;
      tagged_.push_back(slot);
    };
    SubstringHits<decltype(in_tag)>(store_, needle, true, in_tag).Run(&texts_);
  }
  for (uint32_t slot : held_.recall_slots) {
    if (cand_of_[slot] != -1 || !held_.latest[slot]) continue;
    NeedleHits hits;
    if (!PairHits(pairs, slot, &hits)) continue;
    *CandidateOf(slot) = hits;
    EmitNow(slots_.size() - 1);
  }
  if (anchor == nullptr) return;
  MatchSignals full;
  full.coverage = 1;
  static_assert(HeldSlots::kRunSlots % 64 == 0, "a run is whole words of bits");
  constexpr size_t kRunWords = HeldSlots::kRunSlots / 64;
  for (size_t w = anchor->task.size(); w-- > 0;) {
    if (w % kRunWords == kRunWords - 1 || w + 1 == anchor->task.size()) {
      // Entering a run: none below it may be new enough, or none in it.
      const auto first = static_cast<uint32_t>(w * 64);
      if (hopeless_(full, held_.NewestUpTo(first))) return;
      if (hopeless_(full, held_.NewestInRun(first))) {
        w -= w % kRunWords;
        continue;
      }
    }
    for (uint64_t word = anchor->task[w]; word != 0;) {
      const int bit = 63 - std::countl_zero(word);
      word &= ~(uint64_t{1} << bit);
      const auto slot = static_cast<uint32_t>(w * 64 + static_cast<size_t>(bit));
      if (cand_of_[slot] != -1 || !held_.latest[slot]) continue;
      (void)PairHits(pairs, slot, CandidateOf(slot));
      EmitNow(slots_.size() - 1);
    }
  }
}

// The candidate of a slot, made when new; null for a slot taken or not the
// last of its id.
template <class F, class H>
EpisodeSearcher::NeedleHits* Gathering<F, H>::CandidateOf(uint32_t slot) {
  int32_t& c = cand_of_[slot];
  if (c == kTaken) return nullptr;
  if (c < 0) {
    if (!held_.latest[slot]) return nullptr;
    c = static_cast<int32_t>(slots_.size());
    slots_.push_back(slot);
    acc_.emplace_back();
  }
  return &acc_[static_cast<size_t>(c)];
}

// Adds the pairs the slot's task text holds to f; false when it holds none.
template <class F, class H>
bool Gathering<F, H>::PairHits(
    const std::vector<std::pair<const EpisodePairs::Bits*, const std::vector<Use>*>>& pairs,
    uint32_t slot, NeedleHits* f) const {
  bool any = false;
  for (const auto& [bits, uses] : pairs) {
    if (bits == nullptr || !EpisodePairs::Bits::Has(bits->task, slot)) continue;
    any = true;
    for (const Use& u : *uses) ++f->pairs[u.term];
  }
  return any;
}

// Candidate c goes out with its coverage, unless it has none.
template <class F, class H>
void Gathering<F, H>::EmitNow(size_t c) {
  NeedleHits& f = acc_[c];
  f.coverage = CoverageOf(f);
  if (!(f.coverage > 0)) return;
  MatchSignals s;
  s.coverage = f.coverage;
  emit_(GatherCandidate{slots_[c], s});
  ++emitted_;
}

template <class F, class H>
void Gathering<F, H>::Round(bool anchored) {
  acc_.clear();
  CollectHits(anchored);
  EmitTiers(Coverages());
}

template <class F, class H>
void Gathering<F, H>::CollectHits(bool anchored) {
  for (size_t n = 0; n < needles_.size(); ++n) {
    const auto& [needle, uses] = needles_[n];
    if (needle.empty()) continue;
    const bool makes = !anchored || n == anchor_;
    auto on_hit = [&](uint32_t slot, bool in_task) __attribute__((always_inline)) {
      // Skips ids already taken, empty ids and older records of a re-used id.
      int32_t& c = cand_of_[slot];
      if (c == kTaken) return;
      if (c < 0) {
        if (!held_.latest[slot]) return;
        if (!makes && !held_.may_have_recall[slot]) return;
        c = static_cast<int32_t>(slots_.size());
        slots_.push_back(slot);
        acc_.emplace_back();
      }
      NeedleHits& f = acc_[static_cast<size_t>(c)];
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
      return u.whole && !q_.pairs[u.term].empty();
    });
    // Past the anchor only the candidates and the slots recall may lift
    // take hits: when they are few beside a long pair list (a common pair
    // at a million episodes), each is looked up in it instead.
    if (!makes && EpisodePairs::Serves(needle) &&
        held_.pairs.Entries(needle) > 8 * (slots_.size() + store_.Ledger().States().size())) {
      HitsFromBits(needle, on_hit);
      continue;
    }
    SubstringHits<decltype(on_hit)>(store_, needle, tags_only, on_hit).Run(&texts_);
  }
}

template <class F, class H>
template <class OnHit>
void Gathering<F, H>::HitsFromBits(std::string_view needle, OnHit& on_hit) {
  const EpisodePairs::Bits* bits = store_.PairBits(needle);
  if (bits == nullptr) return;
  if (!lifts_) {
    // The latest slot of each id the ledger knows: few, or this path is
    // not taken.
    lifts_.emplace();
    for (const auto& [id, state] : store_.Ledger().States()) {
      const uint32_t slot = held_.SlotOf(id);
      if (slot != EpisodeIDs::kNone) lifts_->push_back(slot);
    }
  }
  auto test = [&](uint32_t slot) {
    if (EpisodePairs::Bits::Has(bits->task, slot)) on_hit(slot, true);
    if (EpisodePairs::Bits::Has(bits->tags, slot)) on_hit(slot, false);
  };
  const size_t known = slots_.size();
  for (size_t c = 0; c < known; ++c) test(slots_[c]);
  for (uint32_t slot : *lifts_) {
    if (cand_of_[slot] == -1) test(slot);
  }
}

// Each candidate's coverage (a tagged one is set aside for its record);
// the best of them.
template <class F, class H>
double Gathering<F, H>::Coverages() {
  double top = 0;
  for (size_t c = 0; c < slots_.size(); ++c) {
    NeedleHits& f = acc_[c];
    if (f.tag_hit) {
      tagged_.push_back(slots_[c]);
      continue;
    }
    f.coverage = CoverageOf(f);
    top = std::max(top, f.coverage);
  }
  return top;
}

// CoverageWithPairs() term by term, summed in the same order.
template <class F, class H>
double Gathering<F, H>::CoverageOf(const NeedleHits& f) const {
  const size_t n_terms = q_.terms.size();
  double sum = 0;
  for (size_t t = 0; t < n_terms; ++t) {
    if (f.whole & (1u << t)) {
      sum += 1;
    } else if (!q_.pairs[t].empty()) {
      sum += static_cast<double>(f.pairs[t]) / static_cast<double>(q_.pairs[t].size());
    }
  }
  return sum / static_cast<double>(n_terms);
}

// The candidates go out best coverage first, a tier at a time, the later
// slots (the newer records) first within one: once the best of them fill
// the result, the rest are mostly ruled out by their coverage alone,
// without a look at their facts. Which are kept does not depend on this
// order. After a few tiers, or once a full result has gone out, the rest
// go in one last pass.
template <class F, class H>
void Gathering<F, H>::EmitTiers(double top) {
  constexpr int kMaxTiers = 4;
  std::vector<uint32_t> lifted;  // below the tier: the ones recall may lift
  auto emit_at = [&](size_t c) {
    MatchSignals s;
    s.coverage = acc_[c].coverage;
    emit_(GatherCandidate{slots_[c], s});
    ++emitted_;
  };
  for (int tier = 1; top > 0; ++tier) {
    const bool last = tier == kMaxTiers || emitted_ >= static_cast<size_t>(limit_);
    double next = 0;  // the best coverage below top
    lifted.clear();
    for (size_t c = slots_.size(); c-- > 0;) {
      const NeedleHits& f = acc_[c];
      if (f.tag_hit || f.coverage > top || !(f.coverage > 0)) continue;  // not here, or gone out
      if (f.coverage < top && !last) {
        next = std::max(next, f.coverage);
        if (held_.may_have_recall[slots_[c]]) lifted.push_back(static_cast<uint32_t>(c));
        continue;
      }
      emit_at(c);
    }
    if (last) break;
    MatchSignals bar;
    bar.coverage = next;
    if (next > 0 && hopeless_(bar)) {
      // No coverage left is above next: only recall can still lift one.
      for (uint32_t c : lifted) emit_at(c);
      break;
    }
    top = next;
  }
}

template <class F, class H>
void Gathering<F, H>::EmitTagged() {
  if (tagged_.empty()) return;
  std::vector<std::optional<Episode>> records = store_.ReadSlots(tagged_);
  for (size_t i = 0; i < tagged_.size(); ++i) {
    if (!records[i]) continue;
    const MatchSignals s = SignalsOfRecord(q_, *records[i], 0);
    if (s.coverage > 0 || s.tag_hits > 0) emit_(GatherCandidate{tagged_[i], s});
  }
}

template <class F, class H>
void GatherCandidates(const EpisodeView& store, EpisodeSearcher::Scratch& scratch,
                      const std::vector<std::string>& terms, int64_t limit, F& emit, H& hopeless) {
  Gathering<F, H>(store, scratch, terms, limit, emit, hopeless).Run();
}

// The best limit candidates so far, a heap whose front is the worst of
// them. Once it is full, a candidate whose score cannot beat that one is
// skipped on a bound instead of being scored: most of a common word's
// thousands of candidates.
class TopKept {
 public:
  TopKept(const HeldSlots& held, int64_t limit) : held_(held), want_(static_cast<size_t>(limit)) {}
  bool Full() const { return ranked_.size() == want_; }
  double Worst() const { return ranked_.front().score; }
  void Offer(const RankedSlot& k) {
    if (ranked_.size() < want_) {
      ranked_.push_back(k);
      std::push_heap(ranked_.begin(), ranked_.end(), Better{held_});
    } else if (Better{held_}(k, ranked_.front())) {
      std::pop_heap(ranked_.begin(), ranked_.end(), Better{held_});
      ranked_.back() = k;
      std::push_heap(ranked_.begin(), ranked_.end(), Better{held_});
    }
  }
  std::vector<RankedSlot> Sorted() {
    std::sort_heap(ranked_.begin(), ranked_.end(), Better{held_});
    return std::move(ranked_);
  }

 private:
  // Higher score first, then the newer record, then the smaller id.
  struct Better {
    const HeldSlots& held;
    bool operator()(const RankedSlot& a, const RankedSlot& b) const {
      if (a.score != b.score) return a.score > b.score;
      const Time ta = held.facts[a.slot].timestamp, tb = held.facts[b.slot].timestamp;
      if (ta != tb) return ta > tb;
      return held.ids.ID(a.slot) < held.ids.ID(b.slot);
    }
  };

  const HeldSlots& held_;
  const size_t want_;
  std::vector<RankedSlot> ranked_;
};

}  // namespace

std::vector<RankedSlot> EpisodeSearcher::Rank(const EpisodeView& store,
                                              const std::vector<std::string>& terms, int64_t limit,
                                              const RetrievalConfig& cfg, Time t) {
  const HeldSlots& held = store.held();
  TopKept top(held, limit);
  DecayCeiling ceiling(cfg, t);
  // True once even the best weight and no decay cannot lift a candidate
  // without recall above the worst one kept.
  const double max_weight = MaxStatusWeight();
  // newest: the newest timestamp such a candidate may have.
  auto hopeless = [&](const MatchSignals& s, Time newest = Time::max()) {
    return top.Full() && cfg.ScoreCeiling(s, max_weight, ceiling.Of(newest)) < top.Worst();
  };
  auto consider = [&](const GatherCandidate& c) {
    const SlotFacts& f = held.facts[c.slot];
    RecallState state;
    if (held.may_have_recall[c.slot]) {
      // The id is looked up only for one the ledger may know.
      state = store.Ledger().State(std::string(held.ids.ID(c.slot)));
      if (state.archived) return;
    } else if (top.Full()) {
      // First the bound from the signals alone, then the one with the
      // slot's facts (a cache miss each on a large store).
      if (hopeless(c.signals)) return;
      if (cfg.ScoreCeiling(c.signals, f.status_weight, ceiling.Of(f.timestamp)) < top.Worst()) {
        return;
      }
    }
    const double score = cfg.ScoreOf(c.signals, f.status_weight, f.timestamp, state, t);
    if (!(score > 0)) return;
    top.Offer({c.slot, score, c.signals.coverage});
  };
  GatherCandidates(store, scratch_, terms, limit, consider, hopeless);
  return top.Sorted();
}

}  // namespace talven::memory
