/*
 * Checks that libcurl is loaded once and that a URL can be parsed through it, then the errors for
 * a library that does not exist and for one that is not libcurl. Both libcurl and zlib must be
 * present for the tests to pass.
 */
#include "pkg/httpclient/curl_lib.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/httpclient/url.h"

namespace talven::httpclient {
namespace {

TEST(CurlLibTest, OpensOnceAndParsesThroughIt) {
  auto a = Curl();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = Curl();
  ASSERT_TRUE(b.has_value());
  // Compares the pointers and not the tables: both calls must return the same object.
  EXPECT_EQ(*a, *b);
  auto parts = ParseURL("https://Example.COM:8443/p?q=1");
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  EXPECT_EQ(parts->host, "example.com");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_EQ(parts->query, "q=1");
}

TEST(CurlLibTest, LibraryThatIsNotCurlIsAClearError) {
  auto missing = OpenCurl("libtalven-no-such-curl.so.4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("load \"libtalven-no-such-curl.so.4\": "))
      << missing.error().message();

  // A library that loads but is not libcurl: the first function it lacks.
  auto other = OpenCurl("libz.so.1");
  ASSERT_FALSE(other.has_value());
  std::string text = other.error().message();
  EXPECT_TRUE(text.starts_with("load \"libz.so.1\": ")) << text;
  // BindAll looks this name up first, so it is the one reported.
  EXPECT_NE(text.find("curl_global_init"), std::string::npos) << text;
}

}  // namespace
}  // namespace talven::httpclient
