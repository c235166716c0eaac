// The lower-cased task texts and tags of the held episodes, packed into one
// buffer so the substring scan of an episode search is a few fast passes
// over contiguous memory instead of a walk over scattered records. Slot i is
// the i-th held episode; its task text and tags are separate segments, and a
// match never spans two segments.
//
// Owned by EpisodicMemory and used under its lock; not safe for concurrent
// use on its own.
#pragma once

#include <array>
#include <cstdint>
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

  std::string_view task(size_t slot) const { return segment(slotFirstSeg_[slot]); }
  // The slot's tags, into *out (cleared first).
  void tags(size_t slot, std::vector<std::string_view>* out) const;

  // The slots, ascending, whose task text or one of whose tags contains at
  // least one of the needles (byte-exact).
  std::vector<uint32_t> slotsContaining(const std::vector<std::string>& needles) const;

 private:
  std::string_view segment(size_t seg) const {
    return std::string_view(text_).substr(segStart_[seg], segEnd_[seg] - segStart_[seg]);
  }
  size_t lastSeg(size_t slot) const {
    return slot + 1 < slotFirstSeg_.size() ? slotFirstSeg_[slot + 1] - 1 : segStart_.size() - 1;
  }
  void addSegment(std::string_view lowered);
  void markHits(std::string_view needle, std::vector<char>* marks) const;

  std::string text_;
  std::vector<size_t> segStart_, segEnd_;
  std::vector<uint32_t> segSlot_;
  std::vector<uint32_t> slotFirstSeg_;
  std::array<uint64_t, 256> histogram_{};  // byte counts, to search for a needle's rarest byte
};

}  // namespace talven::memory
