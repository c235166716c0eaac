/*
 * Checks the corpus search against a plain find over the same texts. The one test fills both with
 * 300 random episodes and expects equal hits in equal order for fixed and random needles, then
 * checks that a cleared corpus starts again at slot 0.
 */
#include "internal/memory/episodic/episode_corpus.h"

#include <gtest/gtest.h>

#include <random>

namespace talven::memory {
namespace {

struct Hit {
  uint32_t slot;
  bool in_task;
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> HitsOf(const EpisodeCorpus& c, std::string_view needle) {
  std::vector<Hit> out;
  c.EachHit(needle, [&](uint32_t slot, bool in_task) { out.push_back({slot, in_task}); });
  return out;
}

// What EachHit must report: every segment holding the needle, in slot order.
std::vector<Hit> Want(const std::vector<std::vector<std::string>>& slots, std::string_view needle) {
  std::vector<Hit> out;
  for (uint32_t s = 0; s < slots.size(); ++s) {
    for (size_t k = 0; k < slots[s].size(); ++k) {
      if (slots[s][k].find(needle) != std::string::npos) out.push_back({s, k == 0});
    }
  }
  return out;
}

TEST(EpisodeCorpusTest, LookedUpAndScannedNeedlesFindEverySegmentThatHoldsThem) {
  // Few characters, so pairs repeat across segments and within one; Latin,
  // accented and CJK mixed so some pairs have one wide character.
  const char* alphabet[] = {"a", "b", " ", "é", "数", "据", "库", "连", "接", "ß"};
  // The fixed seed makes a failing needle reproducible.
  std::mt19937 rng(11);
  auto word = [&](int max_len) {
    std::string w;
    // max_len is exclusive: word(12) gives 0 to 11 characters, so empty task texts and tags occur
    // too.
    for (int i = 0, n = static_cast<int>(rng() % max_len); i < n; ++i) w += alphabet[rng() % 10];
    return w;
  };
  std::vector<std::vector<std::string>> slots;  // task text, then tags
  EpisodeCorpus corpus;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> seg{word(12)};
    std::vector<std::string> tags;
    for (int t = 0, n = static_cast<int>(rng() % 3); t < n; ++t) tags.push_back(word(5));
    seg.insert(seg.end(), tags.begin(), tags.end());
    corpus.Add(seg[0], tags);
    slots.push_back(std::move(seg));
  }
  ASSERT_EQ(corpus.size(), slots.size());
  // Covers the different paths: a lone wide character is scanned, a two-character needle is its
  // own pair, longer ones are compared, and "x数" has a pair that no text holds.
  std::vector<std::string> needles{"数",     "数据", "据库连接", "b数", "é",   "aé",     "éé",
                                   "数据库", "接a",  "ß",        "ab",  "a b", "库库库", "x数"};
  for (int i = 0; i < 300; ++i) {
    std::string n = word(5);
    // EachHit reports nothing for an empty needle, while find would match every segment.
    if (!n.empty()) needles.push_back(n);
  }
  for (const std::string& n : needles) EXPECT_EQ(HitsOf(corpus, n), Want(slots, n)) << n;

  corpus.clear();
  EXPECT_TRUE(HitsOf(corpus, "数据").empty());
  corpus.Add("数据", {});
  EXPECT_EQ(HitsOf(corpus, "数据"), (std::vector<Hit>{{0, true}}));
}

}  // namespace
}  // namespace talven::memory
