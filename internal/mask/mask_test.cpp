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

TEST(MaskTest, URLHidesUserInfoAndCredentialQueryValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://admin:S3cretPass@mcp.example.com/mcp", "https://****@mcp.example.com/mcp"},
      {"http://tok@127.0.0.1:8080", "http://****@127.0.0.1:8080"},
      {"https://h.example/v1?api_key=abc&q=1", "https://h.example/v1?api_key=****&q=1"},
      {"https://h.example/a@b", "https://h.example/a@b"},  // an "@" in the path is no user info
      {"https://h.example/v1", "https://h.example/v1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace talven::mask
