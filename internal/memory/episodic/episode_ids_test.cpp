#include "internal/memory/episodic/episode_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace talven::memory {
namespace {

TEST(EpisodeIDsTest, FindsTheLastSlotOfEachIDThroughGrowth) {
  EpisodeIDs ids;
  EXPECT_EQ(ids.Find("a"), EpisodeIDs::kNone);
  EXPECT_EQ(ids.Add(""), EpisodeIDs::kNone);  // slot 0: held, never looked up
  EXPECT_EQ(ids.Find(""), EpisodeIDs::kNone);
  // Enough ids to grow the table several times, every third one re-used.
  for (uint32_t i = 0; i < 5000; ++i) {
    const std::string id = "id-" + std::to_string(i % 3 == 2 ? i - 1 : i);
    const uint32_t before = ids.Add(id);
    EXPECT_EQ(before, i % 3 == 2 ? i : EpisodeIDs::kNone) << i;
  }
  ASSERT_EQ(ids.size(), 5001u);
  for (uint32_t i = 0; i < 5000; ++i) {
    const std::string id = "id-" + std::to_string(i);
    if (i % 3 == 2) {
      EXPECT_EQ(ids.Find(id), EpisodeIDs::kNone);
    } else if (i % 3 == 1 && i + 1 < 5000) {
      EXPECT_EQ(ids.Find(id), i + 2) << id;  // the re-use in slot i + 2 is the last
    } else {
      EXPECT_EQ(ids.Find(id), i + 1) << id;
    }
    EXPECT_EQ(ids.ID(i + 1), "id-" + std::to_string(i % 3 == 2 ? i - 1 : i));
  }
  ids.clear();
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_EQ(ids.Find("id-0"), EpisodeIDs::kNone);
}

}  // namespace
}  // namespace talven::memory
