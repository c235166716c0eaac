/*
 * Checks the conversion both ways, that a failed Decode leaves its output alone, and the exact
 * wording of refusals.
 */
#include "pkg/base/hex.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(HexTest, EncodeAndDecode) {
  // The length is given because the leading zero byte would end a plain C string.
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

// A refusal says what is wrong with the text, in words a user can act on.
TEST(HexTest, DecodeSaysWhatIsWrong) {
  // A bad digit wins over an odd length: "00 " has three characters but is refused for the blank
  // at offset 2. The two-byte letter is quoted whole, though its first byte already fails.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"0", "an odd number of digits (1)"},
      {"abc", "an odd number of digits (3)"},
      {"0g", "\"g\" at offset 1 is not a hexadecimal digit"},
      {"00 ", "\" \" at offset 2 is not a hexadecimal digit"},
      {"0\xc3\xa9", "\"\u00e9\" at offset 1 is not a hexadecimal digit"},
      {std::string("0\0", 2), "\"\\x00\" at offset 1 is not a hexadecimal digit"},
  };
  for (const Case& c : cases) {
    auto got = hex::Decode(std::string_view(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
  // Both cases of the letters are accepted in one text.
  auto good = hex::Decode(std::string_view("007FfF"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, std::string("\x00\x7f\xff", 3));
}

}  // namespace
}  // namespace talven
