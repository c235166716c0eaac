#include "internal/auth/auth.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"

namespace talven::auth {
namespace {

struct Device {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Device() { crypto_sign_keypair(pk, sk); }
  std::string PublicHex() const {
    return hex::Encode(std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  std::string SignHex(const std::string& msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return hex::Encode(std::string(reinterpret_cast<const char*>(sig), sizeof sig));
  }
  ChallengeResponse Answer(const Challenge& ch, const std::string& device_id) const {
    return {ch.Nonce, SignHex(ch.Nonce + ch.TimestampText()), device_id, PublicHex()};
  }
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Device server;
    Config cfg;
    cfg.ServerSignKeyHex =
        hex::Encode(std::string(reinterpret_cast<const char*>(server.sk), sizeof server.sk));
    cfg.ServerVerifyKeyHex = server.PublicHex();
    cfg.clock = [this] { return now; };
    cfg.MaxPendingChallenges = 100;
    auth = std::move(*Authenticator::New(cfg));
  }
  Time now = FromUnix(1777599000, 120000000);
  std::unique_ptr<Authenticator> auth;
  Device device;
};

TEST_F(AuthTest, ChallengeSignVerifyGivesAUsableSession) {
  auto ch = auth->GenerateChallenge("dev-1");
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->Nonce.size(), 64u);
  EXPECT_EQ(ch->TimestampText(), "2026-05-01T01:30:00.12Z");
  auto s = auth->VerifyResponse(device.Answer(*ch, "dev-1"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Token.size(), 44u);
  EXPECT_EQ(s->Token.back(), '=');
  EXPECT_EQ(s->ID.size(), 32u);
  EXPECT_EQ(s->ExpiresAt - s->IssuedAt, hours(24));
  EXPECT_EQ(auth->ValidateSession(s->Token)->ID, s->ID);
  auth->RevokeSession(s->Token);
  EXPECT_TRUE(Is(auth->ValidateSession(s->Token).error(), ErrSessionNotFound));
  auth->RevokeSession("no-such-token");
}

TEST_F(AuthTest, NonceIsSingleUseEvenAfterAFailure) {
  auto ch = *auth->GenerateChallenge("");
  ChallengeResponse bad = device.Answer(ch, "x");
  bad.Signature = device.SignHex("something else");
  EXPECT_TRUE(Is(auth->VerifyResponse(bad).error(), ErrInvalidSignature));
  EXPECT_TRUE(Is(auth->VerifyResponse(device.Answer(ch, "x")).error(), ErrChallengeNotFound));
}

TEST_F(AuthTest, RefusalsAreNamed) {
  std::string zero_sig(128, '0');
  std::string neutral = "01" + std::string(62, '0');
  std::string order2_r = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  struct Case {
    const char* name;
    std::function<ChallengeResponse(const Challenge&)> answer;
    Error want;
  } cases[] = {
      {"other device id", [&](const Challenge& c) { return device.Answer(c, "dev-2"); },
       ErrDeviceMismatch},
      {"timestamp text with extra zeros",
       [&](const Challenge& c) {
         auto r = device.Answer(c, "dev-1");
         r.Signature = device.SignHex(c.Nonce + "2026-05-01T01:30:00.120Z");
         return r;
       },
       ErrInvalidSignature},
      {"all-zero signature",
       [&](const Challenge& c) {
         auto r = device.Answer(c, "dev-1");
         r.Signature = zero_sig;
         return r;
       },
       ErrInvalidSignature},
      {"neutral-point key",
       [&](const Challenge& c) {
         auto r = device.Answer(c, "dev-1");
         r.PublicKey = neutral;
         return r;
       },
       ErrInvalidSignature},
      {"order-2 R",
       [&](const Challenge& c) {
         auto r = device.Answer(c, "dev-1");
         r.Signature = order2_r + r.Signature.substr(64);
         return r;
       },
       ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    auto ch = *auth->GenerateChallenge("dev-1");
    auto got = auth->VerifyResponse(c.answer(ch));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().message();
  }
  auto ch = *auth->GenerateChallenge("dev-1");
  auto r = device.Answer(ch, "dev-1");
  r.PublicKey = "zz";
  EXPECT_EQ(auth->VerifyResponse(r).error().message(),
            "invalid public key hex: encoding/hex: invalid byte or odd length");
}

TEST_F(AuthTest, ChallengeWithoutDeviceIdAcceptsAnyAndExpiryIsExclusive) {
  auto ch = *auth->GenerateChallenge("");
  now += minutes(5);  // exactly the lifetime still passes
  ASSERT_TRUE(auth->VerifyResponse(device.Answer(ch, "whatever")).has_value());
  ch = *auth->GenerateChallenge("");
  now += minutes(5) + nanoseconds(1);
  EXPECT_TRUE(Is(auth->VerifyResponse(device.Answer(ch, "")).error(), ErrChallengeExpired));
}

TEST_F(AuthTest, WhitelistIgnoresHexCaseAndRefusesOthers) {
  ASSERT_TRUE(auth->RegisterDevice(text::ToUpperASCII(device.PublicHex())));
  EXPECT_EQ(auth->RegisteredDeviceCount(), 1);
  auto ch = *auth->GenerateChallenge("");
  EXPECT_TRUE(auth->VerifyResponse(device.Answer(ch, "")).has_value());
  Device stranger;
  ch = *auth->GenerateChallenge("");
  EXPECT_TRUE(Is(auth->VerifyResponse(stranger.Answer(ch, "")).error(), ErrDeviceNotAllowed));
  EXPECT_EQ(auth->RegisterDevice("abcd").error().message(), "device key must be 32 bytes, got 2");
  EXPECT_EQ(auth->RegisterDevice("01" + std::string(62, '0')).error().message(),
            "device key is a low-order/non-canonical point");
}

TEST_F(AuthTest, SessionValidThroughItsExpiryInstantThenGone) {
  auto ch = *auth->GenerateChallenge("");
  auto s = *auth->VerifyResponse(device.Answer(ch, ""));
  now = s.ExpiresAt;
  EXPECT_TRUE(auth->ValidateSession(s.Token).has_value());
  now += nanoseconds(1);
  EXPECT_TRUE(Is(auth->ValidateSession(s.Token).error(), ErrSessionExpired));
  EXPECT_TRUE(Is(auth->ValidateSession(s.Token).error(), ErrSessionNotFound));
}

TEST_F(AuthTest, AFloodFromOneAddressLocksNobodyElseOut) {
  auto first = auth->GenerateChallenge("", "10.0.0.9");
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(auth->GenerateChallenge("", "10.0.0.66").has_value()) << i;
  }
  // The flooder keeps its newest 16; the other address's challenge survives.
  EXPECT_EQ(auth->PendingChallengeCount(), 17u);
  auto s = auth->VerifyResponse(device.Answer(*first, ""));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto late = auth->GenerateChallenge("", "10.0.0.10");
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(auth->VerifyResponse(device.Answer(*late, "")).has_value());
}

TEST_F(AuthTest, AFullTableDropsItsOldestChallenge) {
  // Spread over addresses so that only the table's own cap (100) applies.
  std::vector<Challenge> issued;
  for (int i = 0; i < 101; ++i) {
    auto ch =
        auth->GenerateChallenge("", "10.1." + std::to_string(i / 10) + "." + std::to_string(i));
    ASSERT_TRUE(ch.has_value()) << i;
    issued.push_back(*ch);
  }
  EXPECT_EQ(auth->PendingChallengeCount(), 100u);
  EXPECT_TRUE(Is(auth->VerifyResponse(device.Answer(issued[0], "")).error(), ErrChallengeNotFound));
  EXPECT_TRUE(auth->VerifyResponse(device.Answer(issued[1], "")).has_value());
  EXPECT_TRUE(auth->VerifyResponse(device.Answer(issued[100], "")).has_value());
  now += minutes(6);  // all expired: the table, full again, purges them first
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(auth->GenerateChallenge("", "10.2.0.1").has_value());
  EXPECT_EQ(auth->PendingChallengeCount(), 3u);
}

TEST_F(AuthTest, JanitorStartsOnceAndStops) {
  auth->StopJanitor();
  auth->StartJanitor(hours(1));
  auth->StartJanitor(hours(1));
  auth->StopJanitor();
  auth->StopJanitor();
}

TEST(AuthConfigTest, ServerKeysAreChecked) {
  Config cfg;
  cfg.ServerSignKeyHex = "00";
  cfg.ServerVerifyKeyHex = std::string(64, '0');
  EXPECT_EQ(Authenticator::New(cfg).error().message(), "server sign key must be 64 bytes, got 1");
  cfg.ServerSignKeyHex = "zz";
  EXPECT_EQ(Authenticator::New(cfg).error().message(),
            "invalid server sign key: encoding/hex: invalid byte or odd length");
}

}  // namespace
}  // namespace talven::auth
