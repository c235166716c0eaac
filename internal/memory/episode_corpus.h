// The lower-cased task texts and tags of the held episodes, packed into one
// buffer so the substring scan of an episode search is a few fast passes
// over contiguous memory instead of a walk over scattered records. Slot i is
// the i-th held episode; its task text and tags are separate segments, and a
// match never spans two segments. The segments holding a byte above ASCII
// are packed a second time on their own, so a needle with such a byte (every
// CJK one) scans only them.
//
// Owned by EpisodicMemory and used under its lock; not safe for concurrent
// use on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talven::memory {

class episodeCorpus {
 public:
  void clear();
  // Adds the next slot from the episode's original (not lower-cased) texts.
  void add(std::string_view task, const std::vector<std::string>& tags);
  size_t size() const { return slotFirstSeg_.size(); }

  std::string_view task(size_t slot) const { return all_.segment(slotFirstSeg_[slot]); }
  // The slot's tags, into *out (cleared first).
  void tags(size_t slot, std::vector<std::string_view>* out) const;

  // Calls fn(slot, inTask) once for each segment that contains the needle
  // (byte-exact), in ascending slot order; inTask tells the task text from a
  // tag.
  void eachHit(std::string_view needle, const std::function<void(uint32_t, bool)>& fn) const;

 private:
  // Segments laid end to end with a separator between them.
  struct packed {
    std::string text;
    std::vector<size_t> start, end;
    std::vector<uint32_t> seg;              // the segment's number in the whole corpus
    std::array<uint64_t, 256> histogram{};  // byte counts, to search for a needle's rarest byte
    void add(std::string_view lowered, uint32_t segment);
    std::string_view segment(size_t i) const {
      return std::string_view(text).substr(start[i], end[i] - start[i]);
    }
  };

  size_t lastSeg(size_t slot) const {
    return slot + 1 < slotFirstSeg_.size() ? slotFirstSeg_[slot + 1] - 1 : all_.start.size() - 1;
  }
  void addSegment(std::string_view lowered);

  packed all_;   // every segment; all_.seg[i] == i
  packed wide_;  // the segments holding a byte above ASCII
  std::vector<uint32_t> segSlot_;
  std::vector<uint32_t> slotFirstSeg_;
};

}  // namespace talven::memory
