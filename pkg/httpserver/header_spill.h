// Internal to pkg/httpserver: the part of a request header (or a chunked
// body's trailer) that outgrows the connection's buffer while it is on its
// way. Its bytes go into blocks the connection's loop lends (BlockPool), so
// nothing already read is moved or copied while the header grows and no
// fresh pages are touched for each long header; the header's end is looked
// for in each read's new bytes only. Once it came, the header is put
// together once, for the parser. Reading a header thus costs work in
// proportion to its bytes, however it is cut into reads. Plain bytes, no
// Beast; loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talven::httpserver::internal {

// Blocks of kBlockBytes a loop lends its connections, kept for reuse up to
// a number. Loop thread only.
class BlockPool {
 public:
  static constexpr size_t kBlockBytes = 16 << 10;
  using Block = std::unique_ptr<char[]>;

  explicit BlockPool(size_t most_kept) : most_kept_(most_kept) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  Block Take();
  void Give(Block b);
  size_t kept() const { return free_.size(); }
  // A buffer the loop's connections share to put a long header together:
  // used only between a Take of it and the parse that follows at once.
  std::string& Scratch() { return scratch_; }

 private:
  std::vector<Block> free_;
  size_t most_kept_;
  std::string scratch_;
};

// Where "\r\n\r\n" ends in text read piece by piece, looked for only in each
// piece's new bytes (and across the seam with the bytes before them).
class EndFinder {
 public:
  // Starts over with `before` as the bytes already read (only its last
  // three matter); none of them holds the end.
  void Reset(std::string_view before = {});
  // The offset just past the end, counted from the first byte after
  // `before`, when it is in `fresh` (the next bytes); else none.
  std::optional<size_t> Add(std::string_view fresh);

 private:
  std::array<char, 3> tail_{};  // the last bytes seen, up to three
  size_t tail_len_ = 0;
  size_t seen_ = 0;  // bytes added since Reset
};

class HeaderSpill {
 public:
  explicit HeaderSpill(BlockPool& pool) : pool_(pool) {}
  ~HeaderSpill() { Clear(); }
  HeaderSpill(const HeaderSpill&) = delete;
  HeaderSpill& operator=(const HeaderSpill&) = delete;

  // Begins spilling after `before`, the bytes of the header already held
  // elsewhere (the connection's buffer), none of which ends it.
  void Begin(std::string_view before);
  bool Active() const { return active_; }
  // Bytes spilled, and the memory the blocks hold.
  size_t size() const { return size_; }
  size_t held() const { return blocks_.size() * BlockPool::kBlockBytes; }
  // Room for the next read: the last block's free tail, or a new block.
  std::span<char> Room();
  // `n` bytes were read into Room(): where the header ends, counted from
  // the first spilled byte, when it came with them.
  std::optional<size_t> Added(size_t n);
  // Appends the first `len` spilled bytes to `header` and the rest to
  // `rest`, then gives the blocks back.
  void Take(size_t len, std::string& header, std::string& rest);
  // Gives the blocks back and stops spilling.
  void Clear();

 private:
  BlockPool& pool_;
  std::vector<BlockPool::Block> blocks_;
  size_t size_ = 0;
  size_t last_used_ = 0;  // bytes in the last block
  bool active_ = false;
  EndFinder end_;
};

}  // namespace talven::httpserver::internal
