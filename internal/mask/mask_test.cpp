#include "internal/mask/mask.h"

#include <gtest/gtest.h>

namespace talven::mask {
namespace {

TEST(MaskTest, KeyShowsOnlyEndsOfLongSecrets) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  sk-abcdefghijklmnop  ", "sk-a****mnop"},  // 20 bytes after trimming
      {"0123456789abcdef", "0123****cdef"},         // exactly 16
      {"0123456789abcde", "****"},                  // 15: too short to show any of it
      {"12345678", "****"},
      {"x", "****"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.in), c.want) << c.in;
}

TEST(MaskTest, IsMaskedRecognisesEveryMaskedForm) {
  for (const char* s : {"sk-abcdefghijklmnopqrst", "short", "0123456789abcdef"}) {
    EXPECT_TRUE(IsMasked(Key(s))) << s;
  }
  EXPECT_FALSE(IsMasked(""));
  EXPECT_FALSE(IsMasked("sk-plain"));
}

}  // namespace
}  // namespace talven::mask
