/*
 * Checks RedactURL against a table of URLs: user info before the host is dropped and secret query
 * values become ****, while the rest stays as it was.
 */
#include "pkg/httpclient/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talven::httpclient {
namespace {

TEST(RedactURLTest, Table) {
  struct Case {
    std::string in, out;
  };
  // Token and the percent-encoded access%5Ftoken are masked, but author is not, though it begins
  // like Authorization; an empty value stays empty, and an @ in the path is kept.
  for (const Case& c : std::vector<Case>{
           {"https://example.com/a?b=1", "https://example.com/a?b=1"},
           {"https://user:pw@example.com/x", "https://example.com/x"},
           {"http://tok@example.com:8080", "http://example.com:8080"},
           {"https://e.com/p?api_key=abc&q=hello&Token=t1#frag",
            "https://e.com/p?api_key=****&q=hello&Token=****#frag"},
           {"https://e.com/?x-api-key=1&access%5Ftoken=2&sig=3&page=2&code=9",
            "https://e.com/?x-api-key=****&access%5Ftoken=****&sig=****&page=2&code=****"},
           {"https://e.com/?password=&key", "https://e.com/?password=&key"},
           {"https://e.com/?Authorization=Basic%20eA&author=me",
            "https://e.com/?Authorization=****&author=me"},
           {"https://e.com/a@b/c?client_secret=s", "https://e.com/a@b/c?client_secret=****"},
           {"not a url?secret=1", "not a url?secret=****"},
       }) {
    // A mismatch does not stop the later rows; the input tells which one failed.
    EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace talven::httpclient
