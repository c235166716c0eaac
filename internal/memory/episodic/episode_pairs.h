// Which held episodes hold each pair of adjacent characters with a CJK one
// in it, in their lower-cased task text or in a tag: what the substring scan
// of an episode search needs for a CJK term's pairs (and a CJK term of two
// characters) without the texts themselves in memory. A slot's entries are a
// varint each (its distance from the previous slot in the list and where the
// pair stands), so a CJK task of a few dozen characters costs a few dozen
// bytes and a Latin one nothing.
//
// Owned by EpisodicMemory and used under its lock; not safe for concurrent
// use on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/memory/episodic/episode_codec.h"

namespace talven::memory {

class EpisodePairs {
 public:
  // The pairs of one slot: each pair's key, sorted, each once.
  struct SlotPairs {
    std::vector<uint64_t> task, tags;
  };
  // The pairs of a slot's texts, already lower-cased.
  static SlotPairs Of(std::string_view lowered_task, const std::vector<std::string>& lowered_tags);
  // True for a needle this index answers exactly: two well-formed
  // characters, one of them CJK.
  static bool Serves(std::string_view needle);

  void clear() {
    lists_.clear();
    with_bits_.clear();
  }
  // Adds a slot's pairs; slots are added in ascending order.
  void Add(uint32_t slot, const SlotPairs& pairs);
  // Keeps the slots i with keep[i] set, renumbered 0, 1, ... in order.
  void Retain(const std::vector<char>& keep);
  // Releases spare capacity (after a bulk load).
  void Shrink();
  // Writes the lists in a form Decode reads back.
  void Encode(ByteWriter* w) const;
  // Replaces the lists by the ones read; false (holding none) when they do
  // not read back as lists of slots below slots.
  bool Decode(ByteReader* r, uint32_t slots);

  // Calls fn(slot, true) for each slot whose task text holds the needle and
  // fn(slot, false) for each one with a tag holding it (Serves(needle)).
  template <class F>
  void EachHit(std::string_view needle, F&& fn) const;
  // False when no task text (in_tags: no tag) can hold the needle: it has a
  // pair with a CJK character that none holds. True otherwise.
  bool MayHold(std::string_view needle, bool in_tags) const;
  // How many slots' task texts hold the needle (Serves(needle)), removed
  // ones included until they are dropped.
  size_t TaskCount(std::string_view needle) const {
    auto it = lists_.find(KeyOf(needle));
    return it == lists_.end() ? 0 : it->second.in_task;
  }
  // The entries of the needle's list (Serves(needle)).
  size_t Entries(std::string_view needle) const {
    auto it = lists_.find(KeyOf(needle));
    return it == lists_.end() ? 0 : it->second.in_task + it->second.in_tags;
  }

  // The slots of a needle's list as bits, for testing a few slots against a
  // long list without reading all of it: made from the list on first use,
  // kept up as slots are added, dropped when they are renumbered. Each costs
  // a bit per slot held, so only the kMaxBitLists lists asked for last keep
  // theirs: more than the pairs of one term, so a search may hold the bits
  // of every pair of its term at once.
  static constexpr size_t kMaxBitLists = 48;
  struct Bits {
    std::vector<uint64_t> task, tags;
    static bool Has(const std::vector<uint64_t>& bits, uint32_t slot) {
      return slot / 64 < bits.size() && (bits[slot / 64] >> (slot % 64) & 1) != 0;
    }
  };
  // None when no slot holds the needle (Serves(needle)).
  const Bits* BitsOf(std::string_view needle);
  // How many lists hold bits now. For tests only (of the kMaxBitLists cap);
  // no search asks it.
  size_t ListsWithBits() const;

 private:
  static constexpr uint32_t kInTask = 1, kInTag = 2;
  struct List {
    std::string bytes;                  // varint((slot - previous slot) << 2 | where)
    uint32_t last = 0;                  // the last slot added
    uint32_t in_task = 0, in_tags = 0;  // entries with each bit, removed ones included
    std::unique_ptr<Bits> bits;         // once asked for
  };
  static void SetBit(std::vector<uint64_t>* bits, uint32_t slot) {
    if (slot / 64 >= bits->size()) bits->resize(slot / 64 + 1, 0);
    (*bits)[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  static uint64_t KeyOf(std::string_view needle);
  static const unsigned char* Next(const unsigned char* p, uint32_t* v) {
    uint32_t out = *p & 0x7F;
    for (int shift = 7; *p++ & 0x80; shift += 7) out |= static_cast<uint32_t>(*p & 0x7F) << shift;
    *v = out;
    return p;
  }
  std::unordered_map<uint64_t, List> lists_;
  std::vector<uint64_t> with_bits_;  // the keys of the lists with bits, the last asked for last
};

template <class F>
void EpisodePairs::EachHit(std::string_view needle, F&& fn) const {
  auto it = lists_.find(KeyOf(needle));
  if (it == lists_.end()) return;
  const std::string& b = it->second.bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const auto* end = p + b.size();
  uint32_t slot = 0;
  while (p < end) {
    uint32_t v = 0;
    p = Next(p, &v);
    slot += v >> 2;
    if (v & kInTask) fn(slot, true);
    if (v & kInTag) fn(slot, false);
  }
}

}  // namespace talven::memory
