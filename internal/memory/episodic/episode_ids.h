// The ids of the held episodes by slot, packed into one buffer, with an
// open-addressing table from id to the last slot holding it: what a map of
// strings would do at a fraction of its memory (a few bytes beside the id's
// own). Owned by EpisodicMemory and used under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talven::memory {

class EpisodeIDs {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void clear();
  // Adds the next slot with this id; returns the slot that was the id's last
  // one until now, kNone when none (always for an empty id, never looked up).
  uint32_t Add(std::string_view id);
  size_t size() const { return start_.size() - 1; }
  std::string_view ID(size_t slot) const {
    return std::string_view(text_).substr(start_[slot], start_[slot + 1] - start_[slot]);
  }
  // The last slot holding id, kNone when none.
  uint32_t Find(std::string_view id) const;
  // Releases spare capacity (after a bulk load).
  void Shrink();
  // Makes room for slots more ids of text_bytes in all, so a bulk load
  // neither moves the text nor rehashes the table.
  void Reserve(size_t slots, size_t text_bytes);

 private:
  size_t Home(std::string_view id) const;
  void Grow();

  std::string text_;
  std::vector<uint64_t> start_{0};  // slot i is text_[start_[i], start_[i+1])
  std::vector<uint32_t> table_;     // slots by id hash, linear probing; kNone when free
  size_t used_ = 0;                 // table entries in use
};

}  // namespace talven::memory
