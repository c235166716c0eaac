#include "internal/memory/episodic/held_slots.h"

#include <utf8proc.h>

#include <algorithm>
#include <unordered_set>

#include "internal/memory/retrieval.h"
#include "internal/memory/retrieval_terms.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// True when the trigram table's case folding may disagree with LowerText()
// about the text: a character that folds into ASCII or is lowered into it
// from outside (the dotted capital I, the Kelvin sign, the long s, ...), or
// bytes that are not UTF-8. Needles are ASCII and CJK only, and CJK has no
// case, so for any other text the table finds exactly the substrings of
// the lower-cased text.
bool FoldsOddly(std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = text::DecodeRune(raw, i, &n);
    if (r == 0xFFFD && n == 1) return true;
    i += n;
    const auto c = static_cast<utf8proc_int32_t>(r);
    if (utf8proc_tolower(c) < 0x80 || utf8proc_toupper(c) < 0x80) return true;
  }
  return false;
}

}  // namespace

void HeldRecord::Describe() {
  // Only a text with a CJK character has pairs: the others are not lowered.
  std::string lowered_task;
  std::vector<std::string> lowered_tags;
  odd = FoldsOddly(task);
  if (HasCjk(task)) lowered_task = LowerText(task);
  for (const std::string& tag : tags) {
    odd = odd || FoldsOddly(tag);
    spaced_tag = spaced_tag || tag.find(' ') != std::string::npos;
    lowered_tags.push_back(HasCjk(tag) ? LowerText(tag) : std::string());
  }
  pairs = EpisodePairs::Of(lowered_task, lowered_tags);
}

uint32_t HeldSlots::FileIndex(const std::string& name) {
  auto [it, fresh] = file_index.try_emplace(name, static_cast<uint32_t>(files.size()));
  if (fresh) {
    files.push_back(name);
    held_end.push_back(0);
  }
  return it->second;
}

void HeldSlots::HoldSlot(std::string_view id, const SlotFacts& slot_facts, const EpisodeWhere& at,
                         char flags, bool recalled) {
  const uint32_t before = ids.Add(id);
  if (before != EpisodeIDs::kNone) latest[before] = 0;
  latest.push_back(id.empty() ? 0 : 1);
  may_have_recall.push_back(0);
  if (!id.empty() && recalled) MarkRecall(static_cast<uint32_t>(may_have_recall.size() - 1));
  facts.push_back(slot_facts);
  NoteNewest(facts.size() - 1);
  where.push_back(at);
  if (flags & kOddFold) odd_slots.push_back(static_cast<uint32_t>(text_flags.size()));
  text_flags.push_back(flags);
}

void HeldSlots::MarkRecall(uint32_t slot) {
  if (may_have_recall[slot]) return;
  may_have_recall[slot] = 1;
  recall_slots.push_back(slot);
}

void HeldSlots::NoteNewest(size_t slot) {
  const Time t = facts[slot].timestamp;
  const Time newest = IsZero(t) ? Time::max() : t;
  const size_t run = slot / kRunSlots;
  if (run == run_newest.size()) {
    run_newest.push_back(newest);
    newest_through.push_back(run == 0 ? newest : std::max(newest_through.back(), newest));
  } else {
    run_newest[run] = std::max(run_newest[run], newest);
    newest_through[run] = std::max(newest_through[run], newest);
  }
}

void HeldSlots::Hold(const HeldRecord& rec, bool recalled) {
  HoldSlot(rec.id, {rec.timestamp, rec.status_weight}, rec.where,
           static_cast<char>((rec.odd ? kOddFold : 0) | (rec.spaced_tag ? kSpacedTag : 0)),
           recalled);
  pairs.Add(static_cast<uint32_t>(ids.size() - 1), rec.pairs);
}

void HeldSlots::MapRow(int64_t rowid, uint32_t slot) {
  if (!rows_known) return;
  // Rowids are dense (SQLite gives the next one above the largest); one far
  // beyond the slots held would cost a table this size.
  if (rowid <= 0 || static_cast<uint64_t>(rowid) > 2 * static_cast<uint64_t>(ids.size()) + 65536) {
    rows_known = false;
    slot_of_row = {};
    return;
  }
  const auto r = static_cast<size_t>(rowid);
  if (r >= slot_of_row.size()) slot_of_row.resize(r + 1, EpisodeIDs::kNone);
  slot_of_row[r] = slot;
}

void HeldSlots::Remove(const std::vector<std::string>& gone_ids) {
  std::unordered_set<std::string_view> gone(gone_ids.begin(), gone_ids.end());
  // Positions shift: every per-slot table is rebuilt from the kept slots
  // (deletions are rare, and this is linear like the list filter itself).
  std::vector<char> keep(ids.size());
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = gone.count(ids.ID(i)) ? 0 : 1;
  HeldSlots kept;
  std::vector<uint32_t> new_slot(keep.size(), EpisodeIDs::kNone);
  for (size_t i = 0; i < keep.size(); ++i) {
    if (!keep[i]) continue;
    const uint32_t before = kept.ids.Add(ids.ID(i));
    if (before != EpisodeIDs::kNone) kept.latest[before] = 0;
    new_slot[i] = static_cast<uint32_t>(kept.latest.size());
    kept.latest.push_back(latest[i]);
    kept.may_have_recall.push_back(may_have_recall[i]);
    kept.text_flags.push_back(text_flags[i]);
    kept.facts.push_back(facts[i]);
    kept.where.push_back(where[i]);
  }
  pairs.Retain(keep);
  for (uint32_t& slot : slot_of_row) {
    if (slot != EpisodeIDs::kNone) slot = new_slot[slot];
  }
  odd_slots.clear();
  for (size_t i = 0; i < kept.text_flags.size(); ++i) {
    if (kept.text_flags[i] & kOddFold) odd_slots.push_back(static_cast<uint32_t>(i));
  }
  ids = std::move(kept.ids);
  where = std::move(kept.where);
  latest = std::move(kept.latest);
  may_have_recall = std::move(kept.may_have_recall);
  text_flags = std::move(kept.text_flags);
  facts = std::move(kept.facts);
  recall_slots.clear();
  for (size_t i = 0; i < may_have_recall.size(); ++i) {
    if (may_have_recall[i]) recall_slots.push_back(static_cast<uint32_t>(i));
  }
  run_newest.clear();
  newest_through.clear();
  for (size_t i = 0; i < facts.size(); ++i) NoteNewest(i);
}

void HeldSlots::Clear() { *this = HeldSlots{}; }

void HeldSlots::Shrink() {
  ids.Shrink();
  pairs.Shrink();
  for (auto* v : {&latest, &may_have_recall, &text_flags}) v->shrink_to_fit();
  where.shrink_to_fit();
  facts.shrink_to_fit();
  recall_slots.shrink_to_fit();
  run_newest.shrink_to_fit();
  newest_through.shrink_to_fit();
}

}  // namespace talven::memory
