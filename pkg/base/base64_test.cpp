/*
 * Pins the exact text of both alphabets, the offsets in Decode's errors and the sizes DecodedSize
 * gives, each from a table of cases.
 */
#include "pkg/base/base64.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(Base64Test, EncodesBothAlphabetsWithPadding) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  // The last case's 24 bits split into the values 62, 63, 62, 63, the only two on which the
  // alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64::Encode(c.bytes), c.standard);
    EXPECT_EQ(base64::EncodeURL(c.bytes), c.url);
    // Only the standard text is decoded back, as Decode does not take the URL-safe alphabet.
    auto back = base64::Decode(c.standard);
    ASSERT_TRUE(back) << c.standard;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Test, DecodeSkipsOnlyWhatItIsToldAndNamesTheBadByte) {
  struct Case {
    std::string_view text, ignore, want, error;
  };
  // The same text passes or fails by its ignore set alone. Missing padding is reported at the end
  // of the text, so "Zg" names byte 2.
  const Case cases[] = {
      {"Zm9v\r\nZg==", "\r\n", "foof", ""},
      {"Zm9v\r\nZg==", "", "", "illegal base64 data at input byte 4"},
      {"abc$", "", "", "illegal base64 data at input byte 3"},
      {"Zg", "", "", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64::Decode(c.text, c.ignore);
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Base64Test, DecodedSizeCountsTheAlphabetOfEitherKind) {
  struct Case {
    std::string_view text;
    size_t size;
  };
  // Line breaks and padding must not count: "Zm9v\r\nZg==" has 6 alphabet characters, and 6 * 3 /
  // 4 gives 4.
  const Case cases[] = {
      {"", 0},     {"Zg==", 1},         {"Zm8=", 2},     {"Zm9v", 3},         {"+/+/", 3},
      {"-_-_", 3}, {"Zm9v\r\nZg==", 4}, {"Zm9vYmFy", 6}, {"Zm 9v\tYm Fy", 6}, {"====", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(base64::DecodedSize(c.text), c.size) << c.text;
}

}  // namespace
}  // namespace talven
