/*
 * Checks that a seed fixes the key and node id, that a seed of the wrong size is refused with an
 * exact message, and that sample texts come out with the expected markers.
 */
#include "internal/network/network.h"

#include <gtest/gtest.h>

namespace talven::network {
namespace {

TEST(IdentityTest, SeedGivesAStableKeyAndNodeID) {
  std::string seed(32, '\x07');
  auto a = Identity::NewIdentityFromSeed(seed);
  auto b = Identity::NewIdentityFromSeed(seed);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->PublicKeyHex(), (*b)->PublicKeyHex());
  EXPECT_EQ((*a)->PublicKeyHex().size(), 64u);
  EXPECT_EQ((*a)->NodeID(), (*a)->PublicKeyHex().substr(0, 32));
  EXPECT_EQ((*a)->Seed(), seed);
  // One byte either side of the required 32, so both a short and a long seed are refused.
  for (size_t n : {31u, 33u}) {
    EXPECT_EQ(Identity::NewIdentityFromSeed(std::string(n, 'x')).error().message(),
              "network: invalid seed size: got " + std::to_string(n) + ", want 32");
  }
  auto fresh = Identity::NewIdentity();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE((*fresh)->NodeID(), (*a)->NodeID());
  EXPECT_TRUE(NewTrustStore()->Snapshot().empty());
}

TEST(SanitizerTest, RulesRedactInOrder) {
  auto s = Sanitizer::NewSanitizer();
  // AddRule drops a pattern that does not compile, so the full count also proves that every
  // built-in pattern is valid RE2.
  EXPECT_EQ(s->rules().size(), 8u);
  // Matches cover more than the bare value: the "password:" label and the URL scheme vanish too.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"call 13812345678 now", "call [PHONE_REDACTED] now"},
      {"mail a.b+c@example.com", "mail [EMAIL_REDACTED]"},
      {"host 192.168.1.20 up", "host [IP_REDACTED] up"},
      {"password: hunter2hunter2", "[SECRET_REDACTED]"},
      {"url postgres://u:p@db/x done", "url [DB_CONN_REDACTED] done"},
      {"id 11010519900307123X", "id [ID_CARD_REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(s->Sanitize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace talven::network
