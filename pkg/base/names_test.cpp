#include "pkg/base/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talven {
namespace {

TEST(NamesTest, PlainNamesAreShortAndHoldOnlyTheSafeAlphabet) {
  for (const std::string& ok : std::vector<std::string>{"a", "fs.read_file", "ns/list-items",
                                                        "UPPER_2", "../x", std::string(128, 'a')}) {
    EXPECT_TRUE(names::IsPlain(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "read file", " padded", "a\nb", "tab\tname", "del\x7f", "名字",
                                "a:b", "q\"", std::string("nul\0x", 5), std::string(129, 'a')}) {
    EXPECT_FALSE(names::IsPlain(bad)) << bad;
  }
}

}  // namespace
}  // namespace talven
