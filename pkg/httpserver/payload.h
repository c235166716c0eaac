// Internal to pkg/httpserver: the bytes of a response on their way to the
// socket, as pieces in order. A piece is either owned (the status line and
// headers, what a handler wrote) or a view of bytes that live as long as the
// process (files compiled into the executable), which is sent from where it
// lies: a slow reader of a large embedded file holds its place in the file,
// not a copy of it.
//
// A plain value; one thread at a time (it moves between threads with the
// response).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talven::httpserver::internal {

class Payload {
 public:
  Payload() = default;
  explicit Payload(std::string owned) { Append(owned); }

  // Copies data after what is there.
  void Append(std::string_view data);
  // Refers to data, which must stay valid and unchanged for the life of the
  // process, after what is there.
  void AppendStatic(std::string_view data);
  // Moves every piece of other after this one's.
  void Append(Payload&& other);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The unsent bytes, piece by piece, at most max_pieces of them.
  template <class F>
  void ForEachPiece(size_t max_pieces, F&& f) const {
    size_t off = head_offset_;
    for (size_t i = 0; i < pieces_.size() && i < max_pieces; ++i) {
      std::string_view v = pieces_[i].View();
      f(v.substr(off));
      off = 0;
    }
  }
  // Drops the first n bytes (they were sent).
  void Consume(size_t n);
  // The first n bytes (all when fewer), copied.
  std::string Prefix(size_t n) const;
  // The bytes as one string (tests, and the rare copy a caller needs).
  std::string Flatten() const { return Prefix(size_); }

 private:
  struct Piece {
    std::string owned;
    std::string_view fixed;  // static bytes; empty for an owned piece
    bool is_static = false;
    std::string_view View() const { return is_static ? fixed : std::string_view(owned); }
  };
  std::vector<Piece> pieces_;
  size_t head_offset_ = 0;  // bytes of pieces_.front() already sent
  size_t size_ = 0;
};

}  // namespace talven::httpserver::internal
