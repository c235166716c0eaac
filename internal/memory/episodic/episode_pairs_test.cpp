#include "internal/memory/episodic/episode_pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talven::memory {
namespace {

// The character pairs a search may ask bits for come from its query, so a
// long-running daemon meets ever more of them: only the last ones asked
// keep their bits (a bit per slot held each), and one asked again after it
// lost them gets them back complete, slots added since included.
TEST(EpisodePairsTest, BitsAreKeptForTheLastListsAskedOnlyAndMadeAgainWhole) {
  // Slot s holds the pair of the CJK characters s % 200 and the next one,
  // among others: hundreds of lists.
  auto cjk = [](int i) {
    std::string out;
    const char32_t r = 0x4E00 + static_cast<char32_t>(i);
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
    return out;
  };
  EpisodePairs pairs;
  uint32_t slots = 0;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i, ++slots) {
      const int c = static_cast<int>(slots % 200);
      pairs.Add(slots, EpisodePairs::Of(cjk(c) + cjk(c + 1) + " " + cjk(0) + cjk(c), {}));
    }
  };
  add(1000);
  auto expect_exact = [&](const std::string& needle) {
    const EpisodePairs::Bits* bits = pairs.BitsOf(needle);
    ASSERT_NE(bits, nullptr) << needle;
    std::vector<uint32_t> listed, in_bits;
    pairs.EachHit(needle, [&](uint32_t slot, bool in_task) {
      if (in_task) listed.push_back(slot);
    });
    for (uint32_t s = 0; s < slots; ++s) {
      if (EpisodePairs::Bits::Has(bits->task, s)) in_bits.push_back(s);
    }
    EXPECT_EQ(in_bits, listed) << needle;
  };
  for (int c = 1; c < 200; ++c) {
    expect_exact(cjk(c) + cjk(c + 1));
    EXPECT_LE(pairs.ListsWithBits(), EpisodePairs::kMaxBitLists);
  }
  EXPECT_EQ(pairs.ListsWithBits(), EpisodePairs::kMaxBitLists);
  add(333);
  for (int c : {1, 2, 150, 199}) expect_exact(cjk(c) + cjk(c + 1));
  EXPECT_EQ(pairs.ListsWithBits(), EpisodePairs::kMaxBitLists);
}

}  // namespace
}  // namespace talven::memory
