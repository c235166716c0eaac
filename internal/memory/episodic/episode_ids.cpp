/*
 * Maps episode ids to slots with linear probing over a table of slot numbers; the id texts stay in
 * one buffer and are compared there. Add appends a slot and points its id at it, and Grow refills
 * the table from the buffer. Ids are not removed singly, so a free entry ends a probe.
 */
#include "internal/memory/episodic/episode_ids.h"

#include <functional>

namespace talven::memory {

void EpisodeIDs::clear() {
  text_.clear();
  // A single boundary means zero slots, since size() is one less than the number of boundaries.
  start_.assign(1, 0);
  table_.clear();
  used_ = 0;
}

size_t EpisodeIDs::Home(std::string_view id) const {
  // The mask works as a modulo because the table size is a power of two: 1024, then doubled.
  return std::hash<std::string_view>{}(id) & (table_.size() - 1);
}

uint32_t EpisodeIDs::Find(std::string_view id) const {
  if (id.empty() || table_.empty()) return kNone;
  for (size_t i = Home(id);; i = (i + 1) & (table_.size() - 1)) {
    const uint32_t slot = table_[i];
    if (slot == kNone) return kNone;
    if (ID(slot) == id) return slot;
  }
}

void EpisodeIDs::Grow() {
  const size_t size = table_.empty() ? 1024 : table_.size() * 2;
  table_.assign(size, kNone);
  used_ = 0;
  // Later slots replace earlier ones of the same id, as Add does.
  for (size_t slot = 0; slot < this->size(); ++slot) {
    const std::string_view id = ID(slot);
    if (id.empty()) continue;
    for (size_t i = Home(id);; i = (i + 1) & (table_.size() - 1)) {
      if (table_[i] == kNone) {
        table_[i] = static_cast<uint32_t>(slot);
        ++used_;
        break;
      }
      if (ID(table_[i]) == id) {
        table_[i] = static_cast<uint32_t>(slot);
        break;
      }
    }
  }
}

uint32_t EpisodeIDs::Add(std::string_view id) {
  // At most half full, so probes stay short; grown before this slot exists.
  if (!id.empty() && (used_ + 1) * 2 > table_.size()) Grow();
  const auto slot = static_cast<uint32_t>(size());
  text_.append(id);
  // An empty id takes a slot too, so numbering stays in step, but it stays out of the table.
  start_.push_back(text_.size());
  if (id.empty()) return kNone;
  for (size_t i = Home(id);; i = (i + 1) & (table_.size() - 1)) {
    const uint32_t held = table_[i];
    if (held == kNone) {
      table_[i] = slot;
      ++used_;
      return kNone;
    }
    if (ID(held) == id) {
      table_[i] = slot;
      return held;
    }
  }
}

void EpisodeIDs::Reserve(size_t slots, size_t text_bytes) {
  text_.reserve(text_.size() + text_bytes);
  start_.reserve(start_.size() + slots);
  // 3000 more ids on an empty table need 3001 * 2 = 6002 entries, so want goes from 1024 to 8192.
  size_t want = table_.empty() ? 1024 : table_.size();
  while ((used_ + slots + 1) * 2 > want) want *= 2;
  if (want > table_.size()) {
    table_.resize(want / 2);  // Grow() doubles it and refills it
    Grow();
  }
}

void EpisodeIDs::Shrink() {
  text_.shrink_to_fit();
  start_.shrink_to_fit();
}

}  // namespace talven::memory
