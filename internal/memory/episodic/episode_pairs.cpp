/*
 * Builds and reads compressed slot lists keyed by two adjacent characters, at least one of them
 * CJK. Of collects a slot's sorted pairs, Add appends them to the lists, and Retain rewrites the
 * lists after slots are dropped. A search checks Serves before using a needle's list, while
 * MayHold rules out longer needles by their pairs. PairsOf and MayHold must choose pairs by the
 * same rule, or a needle would be rejected although a text holds it.
 */
#include "internal/memory/episodic/episode_pairs.h"

#include <algorithm>

#include "internal/memory/retrieval.h"
#include "internal/memory/retrieval_terms.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// Covers ideographs only: kana lies below the first range and Hangul syllables above it.
bool IsCjkRune(char32_t r) {
  return (r >= 0x3400 && r <= 0x9FFF) || (r >= 0x20000 && r <= 0x2FA1F);
}

// Lies above the highest Unicode code point, so no decoded character can equal it.
constexpr char32_t kBroken = 0xFFFFFFFF;

// The character at s[*at], advancing past it; kBroken (advancing one byte)
// for a byte that starts no well-formed character.
char32_t NextRune(std::string_view s, size_t* at) {
  size_t n = 0;
  const char32_t r = text::DecodeRune(s, *at, &n);
  // A real U+FFFD in the text takes three bytes, so a length of at most one tells a bad byte from
  // it. Stepping one byte keeps the callers' loops moving.
  if (r == 0xFFFD && n <= 1 && static_cast<unsigned char>(s[*at]) >= 0x80) {
    ++*at;
    return kBroken;
  }
  *at += n;
  return r;
}

// The first character fills the high half, so a pair and its reverse have different keys.
uint64_t Key(char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

void PairsOf(std::string_view lowered, std::vector<uint64_t>* out) {
  if (!HasCjk(lowered)) return;
  size_t at = 0;
  char32_t prev = kBroken;
  while (at < lowered.size()) {
    const char32_t c = NextRune(lowered, &at);
    // "a数据" gives the pairs a数 and 数据. A broken byte becomes prev, so no pair reaches across it.
    if (prev != kBroken && c != kBroken && (IsCjkRune(prev) || IsCjkRune(c))) {
      out->push_back(Key(prev, c));
    }
    prev = c;
  }
}

void SortUnique(std::vector<uint64_t>* v) {
  // Add merges the two vectors of a slot and relies on both being sorted and free of duplicates.
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

void PutVarint(std::string* out, uint32_t v) { ByteWriter(out).Varint(v); }

}  // namespace

EpisodePairs::SlotPairs EpisodePairs::Of(std::string_view lowered_task,
                                         const std::vector<std::string>& lowered_tags) {
  SlotPairs out;
  PairsOf(lowered_task, &out.task);
  SortUnique(&out.task);
  // Each tag is read on its own, so no pair spans two tags.
  for (const std::string& tag : lowered_tags) PairsOf(tag, &out.tags);
  SortUnique(&out.tags);
  return out;
}

// Reads up to three characters; a third one makes n 3 and refuses the needle.
bool EpisodePairs::Serves(std::string_view needle) {
  size_t at = 0;
  char32_t r[3];
  int n = 0;
  while (at < needle.size() && n < 3) r[n++] = NextRune(needle, &at);
  return n == 2 && at == needle.size() && r[0] != kBroken && r[1] != kBroken &&
         (IsCjkRune(r[0]) || IsCjkRune(r[1]));
}

uint64_t EpisodePairs::KeyOf(std::string_view needle) {
  size_t at = 0;
  const char32_t a = NextRune(needle, &at);
  const char32_t b = at < needle.size() ? NextRune(needle, &at) : kBroken;
  return Key(a, b);
}

void EpisodePairs::Add(uint32_t slot, const SlotPairs& pairs) {
  auto put = [&](uint64_t key, uint32_t where) {
    List& l = lists_[key];
    const bool first = l.bytes.empty();
    // Slots 3 and 10, both in the task, are stored as 3<<2|1 = 13 and 7<<2|1 = 29. The distance is
    // unsigned, hence the need for ascending slots.
    PutVarint(&l.bytes, (slot - (first ? 0 : l.last)) << 2 | where);
    l.last = slot;
    l.in_task += (where & kInTask) ? 1 : 0;
    l.in_tags += (where & kInTag) ? 1 : 0;
    // Bits already made must follow the list, or BitsOf would return them without the new slot.
    if (l.bits) {
      if (where & kInTask) SetBit(&l.bits->task, slot);
      if (where & kInTag) SetBit(&l.bits->tags, slot);
    }
  };
  // Both sorted: one entry per pair, saying where it stands.
  size_t i = 0, j = 0;
  // Task pairs {5, 9} and tag pairs {9} give key 5 the mark 1 and key 9 the mark 3.
  while (i < pairs.task.size() || j < pairs.tags.size()) {
    if (j == pairs.tags.size() || (i < pairs.task.size() && pairs.task[i] < pairs.tags[j])) {
      put(pairs.task[i++], kInTask);
    } else if (i == pairs.task.size() || pairs.tags[j] < pairs.task[i]) {
      put(pairs.tags[j++], kInTag);
    } else {
      put(pairs.task[i++], kInTask | kInTag);
      ++j;
    }
  }
}

void EpisodePairs::Retain(const std::vector<char>& keep) {
  // new_slot[s]: the number slot s gets when kept.
  std::vector<uint32_t> new_slot(keep.size());
  uint32_t next = 0;
  // keep {1,0,1,1} numbers the slots 0, 0, 1, 2; the 0 of a dropped slot is never used.
  for (size_t s = 0; s < keep.size(); ++s) new_slot[s] = keep[s] ? next++ : 0;
  with_bits_.clear();
  for (auto it = lists_.begin(); it != lists_.end();) {
    List& l = it->second;
    l.bits.reset();  // the slots are renumbered
    std::string kept;
    const auto* p = reinterpret_cast<const unsigned char*>(l.bytes.data());
    const auto* end = p + l.bytes.size();
    uint32_t slot = 0, last = 0;
    bool any = false;
    while (p < end) {
      uint32_t v = 0;
      p = Next(p, &v);
      // Distances of dropped entries must be added too, since the next entry counts from them.
      slot += v >> 2;
      if (slot >= keep.size() || !keep[slot]) continue;
      const uint32_t ns = new_slot[slot];
      // Counts restart at the first kept entry. A list without one is erased, so its old counts do
      // not matter.
      if (!any) l.in_task = l.in_tags = 0;
      l.in_task += (v & kInTask) ? 1 : 0;
      l.in_tags += (v & kInTag) ? 1 : 0;
      PutVarint(&kept, (ns - (any ? last : 0)) << 2 | (v & 3));
      last = ns;
      any = true;
    }
    if (!any) {
      it = lists_.erase(it);
      continue;
    }
    l.bytes = std::move(kept);
    l.last = last;
    ++it;
  }
}

// A true answer is no proof: the pairs may stand in different slots, and the counts include
// removed slots until Retain.
bool EpisodePairs::MayHold(std::string_view needle, bool in_tags) const {
  size_t at = 0;
  char32_t prev = kBroken;
  while (at < needle.size()) {
    const char32_t c = NextRune(needle, &at);
    if (prev != kBroken && c != kBroken && (IsCjkRune(prev) || IsCjkRune(c))) {
      auto it = lists_.find(Key(prev, c));
      if (it == lists_.end() || (in_tags ? it->second.in_tags : it->second.in_task) == 0) {
        return false;
      }
    }
    prev = c;
  }
  return true;
}

// Bits are not written; BitsOf makes them again on demand.
void EpisodePairs::Encode(ByteWriter* w) const {
  w->Varint(lists_.size());
  for (const auto& [key, l] : lists_) {
    w->Fixed64(key);
    w->Varint(l.last);
    w->Varint(l.in_task);
    w->Varint(l.in_tags);
    w->Bytes(l.bytes);
  }
}

bool EpisodePairs::Decode(ByteReader* r, uint32_t slots) {
  clear();
  const uint64_t n = r->Varint();
  // Each list takes more than ten bytes: a count beyond that is damage.
  if (!r->ok() || n > r->left() / 10) return false;
  lists_.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t key = r->Fixed64();
    List l;
    l.last = static_cast<uint32_t>(r->Varint());
    l.in_task = static_cast<uint32_t>(r->Varint());
    l.in_tags = static_cast<uint32_t>(r->Varint());
    l.bytes = std::string(r->Bytes());
    if (!r->ok() || l.bytes.empty()) break;
    // Walked once, so that a search never reads a list that ends inside an
    // entry or names a slot not held.
    ByteReader walk(l.bytes);
    uint64_t slot = 0;
    bool fits = true;
    while (fits && walk.ok() && !walk.Done()) {
      const uint64_t v = walk.Varint();
      // Next decodes into 32 bits, so a wider entry is refused here.
      fits = v <= UINT32_MAX;
      slot += v >> 2;
    }
    // The distances must add up to last, because Add measures the next slot from it.
    if (!fits || !walk.ok() || slot != l.last || slot >= slots) break;
    if (!lists_.emplace(key, std::move(l)).second) break;
  }
  // Any break above, a repeated key included, leaves fewer than n lists, so a partial read ends
  // here with none held.
  if (!r->ok() || lists_.size() != n) {
    lists_.clear();
    return false;
  }
  return true;
}

// with_bits_ runs from the least to the most recently asked key. The pointer holds until the list
// is pushed out by later requests, or until Retain, clear or Decode.
const EpisodePairs::Bits* EpisodePairs::BitsOf(std::string_view needle) {
  auto it = lists_.find(KeyOf(needle));
  if (it == lists_.end()) return nullptr;
  List& l = it->second;
  if (l.bits) {
    auto at = std::find(with_bits_.begin(), with_bits_.end(), it->first);
    // Moves the key to the end: asking for a in {a, b, c} gives {b, c, a}.
    if (at != with_bits_.end()) std::rotate(at, at + 1, with_bits_.end());
  } else {
    if (with_bits_.size() >= kMaxBitLists) {
      // Only the bits go; the list stays and can give them again.
      if (auto old = lists_.find(with_bits_.front()); old != lists_.end()) old->second.bits.reset();
      with_bits_.erase(with_bits_.begin());
    }
    with_bits_.push_back(it->first);
    auto bits = std::make_unique<Bits>();
    EachHit(needle, [&](uint32_t slot, bool in_task) {
      SetBit(in_task ? &bits->task : &bits->tags, slot);
    });
    l.bits = std::move(bits);
  }
  return l.bits.get();
}

size_t EpisodePairs::ListsWithBits() const {
  return static_cast<size_t>(std::count_if(
      lists_.begin(), lists_.end(), [](const auto& kv) { return kv.second.bits != nullptr; }));
}

void EpisodePairs::Shrink() {
  for (auto& [key, l] : lists_) l.bytes.shrink_to_fit();
}

}  // namespace talven::memory
