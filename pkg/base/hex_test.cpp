#include "pkg/base/hex.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(hex::Encode(std::string_view("\x00\x7f\xff", 3)), "007fff");
  std::string out = "kept";
  for (const char* bad : {"0", "0g", "zz", "abc"}) {
    EXPECT_FALSE(hex::Decode(bad, &out)) << bad;
    EXPECT_EQ(out, "kept");
  }
  ASSERT_TRUE(hex::Decode("007FfF", &out));
  EXPECT_EQ(out, std::string("\x00\x7f\xff", 3));
  ASSERT_TRUE(hex::Decode("", &out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace talven
