// The lower-cased task texts and tags of the held episodes, packed into one
// buffer so the substring scan of an episode search is a few fast passes
// over contiguous memory instead of a walk over scattered records. Slot i is
// the i-th held episode; its task text and tags are separate segments, and a
// match never spans two segments. The segments holding a byte above ASCII
// are packed a second time on their own, so a needle with such a byte (every
// CJK one) scans only them. Their adjacent character pairs are also indexed,
// so a needle of two or more characters, one of them above ASCII, is looked
// up instead of scanned: a CJK query on a large store touches only the
// segments holding its rarest pair.
//
// Owned by EpisodicMemory and used under its lock; not safe for concurrent
// use on its own.
#pragma once

#include <string.h>
#include <array>
#include <cstdint>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talven::memory {

class EpisodeCorpus {
 public:
  void clear();
  // Adds the next slot from the episode's original (not lower-cased) texts.
  void Add(std::string_view task, const std::vector<std::string>& tags);
  // The same from texts already lower-cased by LowerText.
  void AddLowered(std::string_view task, const std::vector<std::string>& tags);
  // Keeps the slots i with keep[i] set, in order, as slots 0, 1, ...
  void Retain(const std::vector<char>& keep);
  // Releases spare capacity (after a bulk load).
  void Shrink();
  size_t size() const { return slot_first_seg_.size(); }

  std::string_view Task(size_t slot) const { return all_.Segment(slot_first_seg_[slot]); }
  // The slot's tags, into *out (cleared first).
  void Tags(size_t slot, std::vector<std::string_view>* out) const;

  // Calls fn(slot, in_task) once for each segment that contains the needle
  // (byte-exact), in ascending slot order; in_task tells the task text from a
  // tag.
  template <class F>
  void EachHit(std::string_view needle, F&& fn) const;

 private:
  // Segments laid end to end, each followed by a separator.
  struct Packed {
    std::string text;
    std::vector<size_t> start;
    // The segment's number in the whole corpus; empty when it is i itself.
    std::vector<uint32_t> seg;
    std::array<uint64_t, 256> histogram{};  // byte counts, to search for a needle's rarest byte
    void Add(std::string_view lowered, uint32_t segment, bool numbered);
    void Shrink();
    // The needle's byte that occurs least often here.
    size_t RarestByte(std::string_view needle) const;
    // Where segment i ends: at its separator.
    size_t End(size_t i) const { return (i + 1 < start.size() ? start[i + 1] : text.size()) - 1; }
    uint32_t Seg(size_t i) const { return seg.empty() ? static_cast<uint32_t>(i) : seg[i]; }
    std::string_view Segment(size_t i) const {
      return std::string_view(text).substr(start[i], End(i) - start[i]);
    }
  };

  size_t LastSeg(size_t slot) const {
    return slot + 1 < slot_first_seg_.size() ? slot_first_seg_[slot + 1] - 1
                                             : all_.start.size() - 1;
  }
  void AddSegment(std::string_view lowered);
  const Packed& PackFor(std::string_view needle) const;
  template <class F>
  void Report(uint32_t seg, F& fn) const {
    const uint32_t slot = seg_slot_[seg];
    fn(slot, seg == slot_first_seg_[slot]);
  }
  void IndexPairs(std::string_view lowered, uint32_t wide_seg);
  // What the pair index knows of a needle with a byte above ASCII.
  struct Lookup {
    bool usable = false;                     // false: the needle has no indexed pair, scan
    const std::vector<uint32_t>* segs = {};  // the wide segments that may hold it; none when null
    bool exact = false;                      // every one of segs holds it
  };
  Lookup LookUp(std::string_view needle) const;

  Packed all_;   // every segment
  Packed wide_;  // the segments holding a byte above ASCII
  // Character pair (first << 32 | second) to the wide segments holding it,
  // ascending, each once.
  std::unordered_map<uint64_t, std::vector<uint32_t>> pair_segs_;
  std::vector<uint32_t> seg_slot_;
  // Per wide segment: its slot << 1, | 1 for a task text. A looked-up needle
  // reports its hits from this one array instead of three lookups each.
  std::vector<uint32_t> wide_slot_;
  std::vector<uint32_t> slot_first_seg_;
};

template <class F>
void EpisodeCorpus::EachHit(std::string_view needle, F&& fn) const {
  const size_t n = needle.size();
  if (n == 0) return;
  if (const Lookup l = LookUp(needle); l.usable) {
    if (!l.segs) return;
    for (uint32_t i : *l.segs) {
      if (l.exact || wide_.Segment(i).find(needle) != std::string_view::npos) {
        fn(wide_slot_[i] >> 1, (wide_slot_[i] & 1) != 0);
      }
    }
    return;
  }
  const Packed& p = PackFor(needle);
  if (n > p.text.size()) return;
  // memchr for the needle's rarest byte, then compare the whole needle there.
  const size_t k = p.RarestByte(needle);
  if (p.histogram[static_cast<unsigned char>(needle[k])] == 0) return;
  const char* base = p.text.data();
  const size_t last_start = p.text.size() - n;
  const size_t segs = p.start.size();
  size_t i = 0;  // the segment of the last match: matches only move forward
  size_t from = 0;
  while (from <= last_start) {
    const void* q = memchr(base + from + k, needle[k], last_start - from + 1);
    if (!q) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(q) - base) - k;
    if (memcmp(base + start, needle.data(), n) == 0) {
      // The last segment starting at or before the match: gallop from the
      // previous one, then search the bracket.
      size_t step = 1;
      while (i + step < segs && p.start[i + step] <= start) step *= 2;
      const auto first = p.start.begin() + static_cast<std::ptrdiff_t>(i);
      const auto past = p.start.begin() + static_cast<std::ptrdiff_t>(std::min(i + step, segs));
      i = static_cast<size_t>(std::upper_bound(first, past, start) - p.start.begin() - 1);
      if (const size_t end = p.End(i); start + n <= end) {
        Report(p.Seg(i), fn);
        from = end;  // the segment is reported: go on after it
        continue;
      }
    }
    from = start + 1;
  }
}

}  // namespace talven::memory
