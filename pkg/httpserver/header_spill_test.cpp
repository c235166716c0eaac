#include "pkg/httpserver/header_spill.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talven::httpserver::internal {
namespace {

// The end of a header read in pieces is found where it is, whichever piece
// or seam it lies in, and counted from the first byte after `before`.
TEST(EndFinder, FindsTheEndAcrossEverySeam) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> pieces;
    std::optional<size_t> end;  // past the end, from the first piece's start
  };
  const Case cases[] = {
      {"inside one piece", "", {"ab\r\n\r\ncd"}, 6},
      {"none yet", "x\r\n", {"a\r\nb", "\r"}, std::nullopt},
      {"three bytes before, one in the piece", "a\r\n\r", {"\nrest"}, 1},
      {"two and two", "a\r\n", {"\r\nrest"}, 2},
      {"one and three", "a\r", {"\n\r\n"}, 3},
      {"split over three pieces", "", {"a\r", "\n", "\r", "\n"}, 5},
      {"a lone line end is no end", "", {"a\r\n", "b\r\n", "\r\n"}, 8},
      {"empty pieces between", "a\r\n", {"", "\r", "", "\n"}, 2},
  };
  for (const Case& c : cases) {
    EndFinder f;
    f.Reset(c.before);
    std::optional<size_t> found;
    for (const std::string& p : c.pieces) {
      found = f.Add(p);
      if (found) break;
    }
    EXPECT_EQ(found, c.end) << c.name;
  }
}

// Spilled bytes fill whole blocks before the next is taken, are split where
// the header ends, and the blocks go back to the pool for the next header.
TEST(HeaderSpill, SplitsWhereTheHeaderEndsAndGivesItsBlocksBack) {
  BlockPool pool(8);
  HeaderSpill spill(pool);
  spill.Begin("GET / HTTP/1.1\r\n");
  const std::string field = "X: " + std::string(BlockPool::kBlockBytes, 'x') + "\r\n";
  const std::string sent = field + "\r\nbody";
  std::optional<size_t> end;
  for (size_t at = 0; at < sent.size() && !end;) {
    std::span<char> room = spill.Room();
    const size_t n = std::min(room.size(), sent.size() - at);
    std::copy_n(sent.data() + at, n, room.data());
    at += n;
    end = spill.Added(n);
  }
  ASSERT_EQ(end, field.size() + 2);
  EXPECT_EQ(spill.held(), 2 * BlockPool::kBlockBytes);
  std::string header, rest;
  spill.Take(*end, header, rest);
  EXPECT_EQ(header, field + "\r\n");
  EXPECT_EQ(rest, "body");
  EXPECT_FALSE(spill.Active());
  EXPECT_EQ(pool.kept(), 2u);
}

}  // namespace
}  // namespace talven::httpserver::internal
