/*
 * Checks query parsing, path decoding and path cleaning on literal inputs, with malformed and edge
 * cases beside plain ones.
 */
#include "pkg/httpserver/url.h"

#include <gtest/gtest.h>

namespace talven::httpserver {
namespace {

TEST(URL, ParsesQuery) {
  // "%2B" decodes to a plus sign while a bare "+" becomes a blank. The pair "bad" has a malformed
  // escape and "semi" holds a semicolon, so both are dropped.
  Values v = ParseQuery("token=a%2Bb&x=1+2&x=3&empty=&bad=%zz&semi=1;2&flag");
  EXPECT_EQ(v.Get("token"), "a+b");
  EXPECT_EQ(v.Get("x"), "1 2");
  EXPECT_EQ(v.All("x"), (std::vector<std::string>{"1 2", "3"}));
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
}

TEST(URL, UnescapesPaths) {
  EXPECT_EQ(PathUnescape("a%2Fb+c"), "a/b+c");
  EXPECT_FALSE(PathUnescape("%4"));
  EXPECT_FALSE(PathUnescape("%g0"));
}

TEST(URL, CleansPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"", "/"}, Case{"/", "/"}, Case{"//a///b/", "/a/b/"}, Case{"/a/./b/../c", "/a/c"},
        Case{"/../../x", "/x"}, Case{"/a/b/..", "/a"}, Case{"/a/..", "/"}}) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace talven::httpserver
