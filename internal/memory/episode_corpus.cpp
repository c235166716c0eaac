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
  for (size_t seg = slotFirstSeg_[slot] + 1; seg <= lastSeg(slot); ++seg) {
    out->push_back(all_.segment(seg));
  }
}

void episodeCorpus::eachHit(std::string_view needle,
                            const std::function<void(uint32_t, bool)>& fn) const {
  const packed& p = HasHighByte(needle) ? wide_ : all_;
  const size_t n = needle.size();
  if (n == 0 || n > p.text.size()) return;
  // memchr for the needle's rarest byte, then compare the whole needle there.
  size_t k = 0;
  for (size_t i = 1; i < n; ++i) {
    if (p.histogram[static_cast<unsigned char>(needle[i])] <
        p.histogram[static_cast<unsigned char>(needle[k])]) {
      k = i;
    }
  }
  if (p.histogram[static_cast<unsigned char>(needle[k])] == 0) return;
  const char* base = p.text.data();
  const size_t last_start = p.text.size() - n;
  size_t from = 0;
  while (from <= last_start) {
    const void* q = memchr(base + from + k, needle[k], last_start - from + 1);
    if (!q) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(q) - base) - k;
    if (memcmp(base + start, needle.data(), n) == 0) {
      const size_t i = static_cast<size_t>(std::upper_bound(p.start.begin(), p.start.end(), start) -
                                           p.start.begin() - 1);
      if (start + n <= p.end[i]) {
        const uint32_t seg = p.seg[i];
        const uint32_t slot = segSlot_[seg];
        fn(slot, seg == slotFirstSeg_[slot]);
        from = p.end[i];  // the segment is reported: go on after it
        continue;
      }
    }
    from = start + 1;
  }
}

}  // namespace talven::memory
