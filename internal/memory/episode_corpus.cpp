#include "internal/memory/episode_corpus.h"

#include <string.h>

#include <algorithm>

#include "internal/memory/retrieval.h"

namespace talven::memory {

namespace {
// Between segments; a match across it is rejected by the segment bounds.
constexpr char kSeparator = '\x1f';
}  // namespace

void episodeCorpus::clear() {
  text_.clear();
  segStart_.clear();
  segEnd_.clear();
  segSlot_.clear();
  slotFirstSeg_.clear();
  histogram_.fill(0);
}

void episodeCorpus::addSegment(std::string_view lowered) {
  segStart_.push_back(text_.size());
  segSlot_.push_back(static_cast<uint32_t>(slotFirstSeg_.size() - 1));
  text_.append(lowered);
  segEnd_.push_back(text_.size());
  text_.push_back(kSeparator);
  for (unsigned char c : lowered) ++histogram_[c];
}

void episodeCorpus::add(std::string_view task, const std::vector<std::string>& tags) {
  slotFirstSeg_.push_back(static_cast<uint32_t>(segStart_.size()));
  addSegment(lowerText(task));
  for (const std::string& tag : tags) addSegment(lowerText(tag));
}

void episodeCorpus::tags(size_t slot, std::vector<std::string_view>* out) const {
  out->clear();
  for (size_t seg = slotFirstSeg_[slot] + 1; seg <= lastSeg(slot); ++seg) {
    out->push_back(segment(seg));
  }
}

void episodeCorpus::markHits(std::string_view needle, std::vector<char>* marks) const {
  const size_t n = needle.size();
  if (n == 0 || n > text_.size()) return;
  // memchr for the needle's rarest byte, then compare the whole needle there.
  size_t k = 0;
  for (size_t i = 1; i < n; ++i) {
    if (histogram_[static_cast<unsigned char>(needle[i])] <
        histogram_[static_cast<unsigned char>(needle[k])]) {
      k = i;
    }
  }
  if (histogram_[static_cast<unsigned char>(needle[k])] == 0) return;
  const char* base = text_.data();
  const size_t last_start = text_.size() - n;
  size_t from = 0;
  while (from <= last_start) {
    const void* q = memchr(base + from + k, needle[k], last_start - from + 1);
    if (!q) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(q) - base) - k;
    if (memcmp(base + start, needle.data(), n) == 0) {
      size_t seg = static_cast<size_t>(std::upper_bound(segStart_.begin(), segStart_.end(), start) -
                                       segStart_.begin() - 1);
      if (start + n <= segEnd_[seg]) {
        const uint32_t slot = segSlot_[seg];
        (*marks)[slot] = 1;
        from = segEnd_[lastSeg(slot)];  // the slot is marked: go on after it
        continue;
      }
    }
    from = start + 1;
  }
}

std::vector<uint32_t> episodeCorpus::slotsContaining(
    const std::vector<std::string>& needles) const {
  std::vector<char> marks(size(), 0);
  for (const std::string& needle : needles) markHits(needle, &marks);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i]) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

}  // namespace talven::memory
