// See header_spill.h.
#include "pkg/httpserver/header_spill.h"

#include <algorithm>
#include <cstring>

namespace talven::httpserver::internal {

namespace {

// Four bytes, so up to three of them may have arrived in an earlier read; EndFinder keeps a tail
// for that reason.
constexpr std::string_view kEnd = "\r\n\r\n";

}  // namespace

BlockPool::Block BlockPool::Take() {
  // A block's contents are unspecified: new ones are not zeroed, and reused ones keep their old
  // bytes.
  if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kBlockBytes);
  Block b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BlockPool::Give(Block b) {
  if (b && free_.size() < most_kept_) free_.push_back(std::move(b));
}

void EndFinder::Reset(std::string_view before) {
  tail_len_ = std::min<size_t>(before.size(), tail_.size());
  if (tail_len_ > 0) {
    std::memcpy(tail_.data(), before.data() + before.size() - tail_len_, tail_len_);
  }
  seen_ = 0;
}

std::optional<size_t> EndFinder::Add(std::string_view fresh) {
  // Across the seam: the tail kept and the first new bytes.
  std::array<char, 6> seam{};
  std::copy_n(tail_.data(), tail_len_, seam.data());
  const size_t head = std::min<size_t>(fresh.size(), 3);
  std::copy_n(fresh.data(), head, seam.data() + tail_len_);
  const std::string_view joined(seam.data(), tail_len_ + head);
  if (size_t at = joined.find(kEnd); at != std::string_view::npos) {
    // Counts only bytes added since Reset, not the tail. With "\r\n\r" kept and "\nabc" new, the
    // match is at 0 and the result is 0 + 4 - 3 = 1: one new byte still belongs to the header.
    return seen_ + at + kEnd.size() - tail_len_;
  }
  if (size_t at = fresh.find(kEnd); at != std::string_view::npos) {
    return seen_ + at + kEnd.size();
  }
  // Keep the last three bytes seen, which may begin the end.
  const std::string_view last =
      fresh.size() >= 3 ? fresh.substr(fresh.size() - 3)
                        : joined.substr(joined.size() - std::min<size_t>(joined.size(), 3));
  tail_len_ = last.size();
  std::copy_n(last.data(), tail_len_, tail_.data());
  seen_ += fresh.size();
  return std::nullopt;
}

void HeaderSpill::Begin(std::string_view before) {
  // Clear must come first, as it also switches active_ off and resets the finder.
  Clear();
  active_ = true;
  end_.Reset(before);
}

std::span<char> HeaderSpill::Room() {
  if (blocks_.empty() || last_used_ == BlockPool::kBlockBytes) {
    blocks_.push_back(pool_.Take());
    last_used_ = 0;
  }
  return {blocks_.back().get() + last_used_, BlockPool::kBlockBytes - last_used_};
}

std::optional<size_t> HeaderSpill::Added(size_t n) {
  // Reads the bytes where Room pointed, so n must not exceed the span it returned, and last_used_
  // may move only afterwards.
  const std::string_view fresh(blocks_.back().get() + last_used_, n);
  last_used_ += n;
  size_ += n;
  return end_.Add(fresh);
}

void HeaderSpill::Take(size_t len, std::string& header, std::string& rest) {
  len = std::min(len, size_);
  // Every block but the last is full, so block i starts at i * kBlockBytes. If blocks had 8 bytes,
  // size_ 12 and len 10 would give 8 bytes of block 0 and 2 of block 1 to header, and the last 2
  // to rest.
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const size_t from = i * BlockPool::kBlockBytes;
    const size_t to = std::min(size_, from + BlockPool::kBlockBytes);
    const char* data = blocks_[i].get();
    if (len > from) header.append(data, std::min(len, to) - from);
    if (to > len) {
      const size_t skip = len > from ? len - from : 0;
      rest.append(data + skip, to - from - skip);
    }
  }
  Clear();
}

void HeaderSpill::Clear() {
  for (auto& b : blocks_) pool_.Give(std::move(b));
  blocks_.clear();
  size_ = 0;
  last_used_ = 0;
  active_ = false;
  end_.Reset();
}

}  // namespace talven::httpserver::internal
