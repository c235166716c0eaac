/*
 * Queues bytes at the back and drops them from the front. size_ counts only unsent bytes, while
 * head_offset_ marks how far into the front piece sending has got, so a partial send moves no
 * bytes. Both kinds of append skip empty input, so no empty piece is queued.
 */
#include "pkg/httpserver/payload.h"

#include <algorithm>
#include <iterator>

namespace talven::httpserver::internal {

void Payload::Append(std::string_view data) {
  if (data.empty()) return;
  if (pieces_.empty() || pieces_.back().is_static) pieces_.emplace_back();
  pieces_.back().owned.append(data);
  size_ += data.size();
}

void Payload::AppendStatic(std::string_view data) {
  if (data.empty()) return;
  pieces_.push_back(Piece{.owned = {}, .fixed = data, .is_static = true});
  size_ += data.size();
}

void Payload::Append(Payload&& other) {
  if (other.empty()) return;
  // head_offset_ holds for the front piece only, and other's front may land mid-queue here, so its
  // sent bytes are cut off first.
  if (other.head_offset_ > 0) {
    Piece& first = other.pieces_.front();
    if (first.is_static) {
      first.fixed.remove_prefix(other.head_offset_);
    } else {
      first.owned.erase(0, other.head_offset_);
    }
    other.head_offset_ = 0;
  }
  for (Piece& p : other.pieces_) {
    if (p.View().empty()) continue;
    if (!p.is_static && !pieces_.empty() && !pieces_.back().is_static) {
      pieces_.back().owned.append(p.owned);
    } else {
      pieces_.push_back(std::move(p));
    }
  }
  size_ += other.size_;
  other.pieces_.clear();
  other.size_ = 0;
}

void Payload::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // With pieces of 5 and 100 bytes, n = 7 erases the first and leaves head_offset_ at 2.
  while (n > 0) {
    const size_t left = pieces_.front().View().size() - head_offset_;
    if (n < left) {
      head_offset_ += n;
      return;
    }
    n -= left;
    head_offset_ = 0;
    pieces_.erase(pieces_.begin());
  }
  if (size_ == 0) {
    pieces_.clear();
    head_offset_ = 0;
  }
}

std::string Payload::Prefix(size_t n) const {
  std::string out;
  out.reserve(std::min(n, size_));
  ForEachPiece(pieces_.size(), [&out, n](std::string_view v) {
    if (out.size() < n) out.append(v.substr(0, n - out.size()));
  });
  return out;
}

}  // namespace talven::httpserver::internal
