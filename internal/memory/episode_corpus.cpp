/*
 * Builds and reads packed segments of lower-cased text. Each add opens a slot, then appends its
 * task segment followed by its tags, so a slot is a run of consecutive segment numbers and only
 * the first is stored. Segments with a non-ASCII byte are also put in a second pack under the same
 * numbers.
 */
#include "internal/memory/episode_corpus.h"

#include <string.h>

#include <algorithm>

#include "internal/memory/retrieval.h"

namespace talven::memory {

namespace {
// Between segments; a match across it is rejected by the segment bounds.
constexpr char kSeparator = '\x1f';

bool HasHighByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}
}  // namespace

void episodeCorpus::clear() {
  all_ = packed{};
  wide_ = packed{};
  segSlot_.clear();
  slotFirstSeg_.clear();
}

void episodeCorpus::packed::add(std::string_view lowered, uint32_t segment) {
  start.push_back(text.size());
  seg.push_back(segment);
  text.append(lowered);
  end.push_back(text.size());
  text.push_back(kSeparator);
  for (unsigned char c : lowered) ++histogram[c];
}

void episodeCorpus::addSegment(std::string_view lowered) {
  const auto segment = static_cast<uint32_t>(all_.start.size());
  // This is the slot add opened last, so add must push it before any segment.
  segSlot_.push_back(static_cast<uint32_t>(slotFirstSeg_.size() - 1));
  all_.add(lowered, segment);
  if (HasHighByte(lowered)) wide_.add(lowered, segment);
}

void episodeCorpus::add(std::string_view task, const std::vector<std::string>& tags) {
  slotFirstSeg_.push_back(static_cast<uint32_t>(all_.start.size()));
  addSegment(lowerText(task));
  for (const std::string& tag : tags) addSegment(lowerText(tag));
}

void episodeCorpus::tags(size_t slot, std::vector<std::string_view>* out) const {
  out->clear();
  // The task comes first: a slot with segments 3 to 5 yields 4 and 5. The views point into the
  // packed text, so a later add or clear invalidates them.
  for (size_t seg = slotFirstSeg_[slot] + 1; seg <= lastSeg(slot); ++seg) {
    out->push_back(all_.segment(seg));
  }
}

const episodeCorpus::packed& episodeCorpus::packFor(std::string_view needle) const {
  return HasHighByte(needle) ? wide_ : all_;
}

size_t episodeCorpus::packed::rarestByte(std::string_view needle) const {
  size_t k = 0;
  for (size_t i = 1; i < needle.size(); ++i) {
    // The strict comparison keeps the earliest position on a tie.
    if (histogram[static_cast<unsigned char>(needle[i])] <
        histogram[static_cast<unsigned char>(needle[k])]) {
      k = i;
    }
  }
  return k;
}

}  // namespace talven::memory
