/*
 * Builds the packed, lower-cased buffers behind the episode substring search and answers from a
 * pair index which segments may hold a needle. Add and AddLowered open a slot and pass its texts
 * to AddSegment, which appends them to all_ and, when they hold a byte above ASCII, to wide_ and
 * the pair index as well. Slots and segments are numbered by the order they were pushed, so the
 * parallel arrays must grow together. Dropping slots therefore means rebuilding everything, which
 * Retain does.
 */
#include "internal/memory/episodic/episode_corpus.h"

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

// Larger than anything NextChar can decode, so it never equals a character; it also stands for "no
// previous character" at the start of a text.
constexpr char32_t kBroken = 0xFFFFFFFF;

// The character at s[*at] (advancing *at past it), or kBroken for a byte
// that starts no well-formed one (*at advances by one). Lower-cased texts
// are well-formed, so the segments and the needles cut the same way.
char32_t NextChar(std::string_view s, size_t* at) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[*at + k]); };
  const unsigned char c = b(0);
  size_t len = 1;
  char32_t cp = c;
  if (c >= 0x80) {
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so they all
    // end up in the broken branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      ++*at;
      return kBroken;
    }
    // Checked before any continuation byte is read, since b() does no bounds check of its own.
    if (*at + len > s.size()) {
      ++*at;
      return kBroken;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((b(k) & 0xC0) != 0x80) {
        ++*at;
        return kBroken;
      }
      // For E6 95 B0 the value goes 0x6, 0x195, 0x6570.
      cp = (cp << 6) | (b(k) & 0x3F);
    }
  }
  *at += len;
  return cp;
}

// The pairs worth indexing: those with a character above ASCII.
bool Indexed(char32_t a, char32_t b) {
  return a != kBroken && b != kBroken && (a >= 0x80 || b >= 0x80);
}

// The first character takes the high half, so the same two characters in the other order get
// another key.
uint64_t PairKey(char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }
}  // namespace

void EpisodeCorpus::clear() {
  all_ = Packed{};
  wide_ = Packed{};
  pair_segs_.clear();
  seg_slot_.clear();
  wide_slot_.clear();
  slot_first_seg_.clear();
}

void EpisodeCorpus::Packed::Add(std::string_view lowered, uint32_t segment, bool numbered) {
  start.push_back(text.size());
  if (numbered) seg.push_back(segment);
  text.append(lowered);
  text.push_back(kSeparator);
  // The separator is left out, so a count of zero means that no segment holds the byte as text.
  for (unsigned char c : lowered) ++histogram[c];
}

void EpisodeCorpus::Packed::Shrink() {
  text.shrink_to_fit();
  start.shrink_to_fit();
  seg.shrink_to_fit();
}

void EpisodeCorpus::Shrink() {
  all_.Shrink();
  wide_.Shrink();
  for (auto& [pair, segs] : pair_segs_) segs.shrink_to_fit();
  seg_slot_.shrink_to_fit();
  wide_slot_.shrink_to_fit();
  slot_first_seg_.shrink_to_fit();
}

void EpisodeCorpus::AddSegment(std::string_view lowered) {
  const auto segment = static_cast<uint32_t>(all_.start.size());
  // The caller has already pushed this slot's first segment, so the open slot is the last one.
  const auto slot = static_cast<uint32_t>(slot_first_seg_.size() - 1);
  seg_slot_.push_back(slot);
  all_.Add(lowered, segment, false);
  if (HasHighByte(lowered)) {
    wide_.Add(lowered, segment, true);
    // A task text in slot 5 is stored as 11, one of its tags as 10.
    wide_slot_.push_back(slot << 1 | (segment == slot_first_seg_.back() ? 1u : 0u));
    IndexPairs(lowered, static_cast<uint32_t>(wide_.start.size() - 1));
  }
}

void EpisodeCorpus::IndexPairs(std::string_view lowered, uint32_t wide_seg) {
  size_t at = 0;
  char32_t prev = kBroken;
  while (at < lowered.size()) {
    const char32_t c = NextChar(lowered, &at);
    if (Indexed(prev, c)) {
      std::vector<uint32_t>& segs = pair_segs_[PairKey(prev, c)];
      // Wide segments are indexed in ascending order, so comparing with the last entry keeps a
      // list sorted and free of repeats.
      if (segs.empty() || segs.back() != wide_seg) segs.push_back(wide_seg);
    }
    prev = c;
  }
}

EpisodeCorpus::Lookup EpisodeCorpus::LookUp(std::string_view needle) const {
  Lookup out;
  if (!HasHighByte(needle)) return out;
  size_t at = 0, chars = 0, pairs = 0;
  char32_t prev = kBroken;
  while (at < needle.size()) {
    const char32_t c = NextChar(needle, &at);
    if (c == kBroken) return Lookup{};  // cut unlike any segment: scan
    ++chars;
    if (Indexed(prev, c)) {
      ++pairs;
      auto it = pair_segs_.find(PairKey(prev, c));
      // A pair no segment holds: neither does the needle.
      if (it == pair_segs_.end()) return Lookup{.usable = true};
      // A segment with the needle must hold all its pairs, so the shortest list leaves the fewest
      // candidates.
      if (!out.segs || it->second.size() < out.segs->size()) out.segs = &it->second;
    }
    prev = c;
  }
  // A single wide character forms no pair and is left to the scan.
  out.usable = pairs > 0;
  out.exact = chars == 2;  // the needle is its own pair
  return out;
}

void EpisodeCorpus::Add(std::string_view task, const std::vector<std::string>& tags) {
  slot_first_seg_.push_back(static_cast<uint32_t>(all_.start.size()));
  AddSegment(LowerText(task));
  for (const std::string& tag : tags) AddSegment(LowerText(tag));
}

void EpisodeCorpus::AddLowered(std::string_view task, const std::vector<std::string>& tags) {
  slot_first_seg_.push_back(static_cast<uint32_t>(all_.start.size()));
  AddSegment(task);
  for (const std::string& tag : tags) AddSegment(tag);
}

void EpisodeCorpus::Retain(const std::vector<char>& keep) {
  EpisodeCorpus old = std::move(*this);
  // A moved-from object has no promised content, so it is emptied before being refilled.
  clear();
  for (size_t slot = 0; slot < old.size(); ++slot) {
    if (!keep[slot]) continue;
    slot_first_seg_.push_back(static_cast<uint32_t>(all_.start.size()));
    for (size_t seg = old.slot_first_seg_[slot]; seg <= old.LastSeg(slot); ++seg) {
      // The stored text is lower-cased already and goes in as it is; the view points into old, not
      // into the buffers being written.
      AddSegment(old.all_.Segment(seg));
    }
  }
}

void EpisodeCorpus::Tags(size_t slot, std::vector<std::string_view>* out) const {
  out->clear();
  for (size_t seg = slot_first_seg_[slot] + 1; seg <= LastSeg(slot); ++seg) {
    out->push_back(all_.Segment(seg));
  }
}

const EpisodeCorpus::Packed& EpisodeCorpus::PackFor(std::string_view needle) const {
  return HasHighByte(needle) ? wide_ : all_;
}

size_t EpisodeCorpus::Packed::RarestByte(std::string_view needle) const {
  size_t k = 0;
  for (size_t i = 1; i < needle.size(); ++i) {
    if (histogram[static_cast<unsigned char>(needle[i])] <
        histogram[static_cast<unsigned char>(needle[k])]) {
      k = i;
    }
  }
  // Ties keep the earliest position. The needle must not be empty.
  return k;
}

}  // namespace talven::memory
