/*
 * Drives the authenticator through its public calls, with Device as the client that signs what
 * GenerateChallenge returned. The fixture builds a fresh Authenticator for each of its tests and
 * gives it a clock that reads now_, so expiry is tested by moving now_ instead of waiting.
 * VerifyResponse uses up the challenge it finds whatever the outcome, so each answer that is to be
 * judged on its contents needs a new one.
 */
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
  // Signs the text VerifyResponse rebuilds: nonce, then timestamp text. device_id is outside it,
  // so a test can vary the ID and keep a valid signature.
  ChallengeResponse Answer(const Challenge& ch, const std::string& device_id) const {
    return {ch.nonce, SignHex(ch.nonce + ch.TimestampText()), device_id, PublicHex()};
  }
};

class AuthTest : public ::testing::Test {
 protected:
  // A throwaway Device supplies the server keys. The cap of 100 lets a test fill the table
  // quickly; the per-client cap and both lifetimes keep their defaults.
  void SetUp() override {
    Device server;
    Config cfg;
    cfg.server_sign_key_hex =
        hex::Encode(std::string(reinterpret_cast<const char*>(server.sk), sizeof server.sk));
    cfg.server_verify_key_hex = server.PublicHex();
    cfg.clock = [this] { return now_; };
    cfg.max_pending_challenges = 100;
    auth_ = std::move(*Authenticator::New(cfg));
  }
  // The fraction renders as ".12", which lets a test tell the trimmed text from ".120".
  Time now_ = FromUnix(1777599000, 120000000);
  std::unique_ptr<Authenticator> auth_;
  Device device_;
};

TEST_F(AuthTest, ChallengeSignVerifyGivesAUsableSession) {
  auto ch = auth_->GenerateChallenge("dev-1");
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->nonce.size(), 64u);
  EXPECT_EQ(ch->TimestampText(), "2026-05-01T01:30:00.12Z");
  auto s = auth_->VerifyResponse(device_.Answer(*ch, "dev-1"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // 32 bytes make ten groups of three with two left over: 40 characters, then 4 more ending in one
  // '='.
  EXPECT_EQ(s->token.size(), 44u);
  EXPECT_EQ(s->token.back(), '=');
  EXPECT_EQ(s->id.size(), 32u);
  EXPECT_EQ(s->expires_at - s->issued_at, hours(24));
  EXPECT_EQ(auth_->ValidateSession(s->token)->id, s->id);
  auth_->RevokeSession(s->token);
  EXPECT_TRUE(Is(auth_->ValidateSession(s->token).error(), ErrSessionNotFound));
  auth_->RevokeSession("no-such-token");
}

TEST_F(AuthTest, NonceIsSingleUseEvenAfterAFailure) {
  auto ch = *auth_->GenerateChallenge("");
  ChallengeResponse bad = device_.Answer(ch, "x");
  bad.signature = device_.SignHex("something else");
  EXPECT_TRUE(Is(auth_->VerifyResponse(bad).error(), ErrInvalidSignature));
  // This answer is correct, but the failed attempt has already removed the nonce.
  EXPECT_TRUE(Is(auth_->VerifyResponse(device_.Answer(ch, "x")).error(), ErrChallengeNotFound));
}

// Each table case starts from a correct answer and spoils one thing, so the error comes from that
// change alone.
TEST_F(AuthTest, RefusalsAreNamed) {
  std::string zero_sig(128, '0');
  std::string neutral = "01" + std::string(62, '0');
  std::string order2_r = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  struct Case {
    const char* name;
    std::function<ChallengeResponse(const Challenge&)> answer;
    Error want;
  } cases[] = {
      {"other device id", [&](const Challenge& c) { return device_.Answer(c, "dev-2"); },
       ErrDeviceMismatch},
      {"timestamp text with extra zeros",
       [&](const Challenge& c) {
         auto r = device_.Answer(c, "dev-1");
         // The same instant in different text: the signature covers characters, so one extra zero
         // breaks it.
         r.signature = device_.SignHex(c.nonce + "2026-05-01T01:30:00.120Z");
         return r;
       },
       ErrInvalidSignature},
      {"all-zero signature",
       [&](const Challenge& c) {
         auto r = device_.Answer(c, "dev-1");
         r.signature = zero_sig;
         return r;
       },
       ErrInvalidSignature},
      {"neutral-point key",
       [&](const Challenge& c) {
         auto r = device_.Answer(c, "dev-1");
         r.public_key = neutral;
         return r;
       },
       ErrInvalidSignature},
      {"order-2 R",
       [&](const Challenge& c) {
         auto r = device_.Answer(c, "dev-1");
         // The first 64 hex digits are R, so this replaces R and keeps S.
         r.signature = order2_r + r.signature.substr(64);
         return r;
       },
       ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    auto ch = *auth_->GenerateChallenge("dev-1");
    auto got = auth_->VerifyResponse(c.answer(ch));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().message();
  }
  auto ch = *auth_->GenerateChallenge("dev-1");
  auto r = device_.Answer(ch, "dev-1");
  r.public_key = "zz";
  EXPECT_EQ(auth_->VerifyResponse(r).error().message(),
            "invalid public key hex: \"z\" at offset 0 is not a hexadecimal digit");
}

TEST_F(AuthTest, ChallengeWithoutDeviceIDAcceptsAnyAndExpiryIsExclusive) {
  auto ch = *auth_->GenerateChallenge("");
  now_ += minutes(5);  // exactly the lifetime still passes
  ASSERT_TRUE(auth_->VerifyResponse(device_.Answer(ch, "whatever")).has_value());
  // Issued after the clock moved, so its five minutes count from the new now_.
  ch = *auth_->GenerateChallenge("");
  now_ += minutes(5) + nanoseconds(1);
  EXPECT_TRUE(Is(auth_->VerifyResponse(device_.Answer(ch, "")).error(), ErrChallengeExpired));
}

TEST_F(AuthTest, WhitelistIgnoresHexCaseAndRefusesOthers) {
  // Registered in upper case, yet the later lookup finds it, since both sides are lowered first.
  ASSERT_TRUE(auth_->RegisterDevice(text::ToUpperASCII(device_.PublicHex())));
  EXPECT_EQ(auth_->RegisteredDeviceCount(), 1);
  auto ch = *auth_->GenerateChallenge("");
  EXPECT_TRUE(auth_->VerifyResponse(device_.Answer(ch, "")).has_value());
  // Its signature is valid, so the refusal comes from the list alone.
  Device stranger;
  ch = *auth_->GenerateChallenge("");
  EXPECT_TRUE(Is(auth_->VerifyResponse(stranger.Answer(ch, "")).error(), ErrDeviceNotAllowed));
  EXPECT_EQ(auth_->RegisterDevice("abcd").error().message(), "device key must be 32 bytes, got 2");
  EXPECT_EQ(auth_->RegisterDevice("01" + std::string(62, '0')).error().message(),
            "device key is a low-order/non-canonical point");
}

TEST_F(AuthTest, SessionValidThroughItsExpiryInstantThenGone) {
  auto ch = *auth_->GenerateChallenge("");
  auto s = *auth_->VerifyResponse(device_.Answer(ch, ""));
  now_ = s.expires_at;
  EXPECT_TRUE(auth_->ValidateSession(s.token).has_value());
  now_ += nanoseconds(1);
  // The first call past expiry erases the session, so the second no longer finds it.
  EXPECT_TRUE(Is(auth_->ValidateSession(s.token).error(), ErrSessionExpired));
  EXPECT_TRUE(Is(auth_->ValidateSession(s.token).error(), ErrSessionNotFound));
}

TEST_F(AuthTest, AFloodFromOneAddressLocksNobodyElseOut) {
  auto first = auth_->GenerateChallenge("", "10.0.0.9");
  ASSERT_TRUE(first.has_value());
  // From its 17th request on, the flooder drops its own oldest each time, so the table never
  // reaches 100, where `first`, the oldest of all, would go. now_ stands still, so no sweep lowers
  // the count.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(auth_->GenerateChallenge("", "10.0.0.66").has_value()) << i;
  }
  // The flooder keeps its newest 16; the other address's challenge survives.
  EXPECT_EQ(auth_->PendingChallengeCount(), 17u);
  auto s = auth_->VerifyResponse(device_.Answer(*first, ""));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto late = auth_->GenerateChallenge("", "10.0.0.10");
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(auth_->VerifyResponse(device_.Answer(*late, "")).has_value());
}

TEST_F(AuthTest, AFullTableDropsItsOldestChallenge) {
  // Spread over addresses so that only the table's own cap (100) applies.
  std::vector<Challenge> issued;
  // The 101st request finds 100 entries, none expired, and drops issued[0].
  for (int i = 0; i < 101; ++i) {
    auto ch =
        auth_->GenerateChallenge("", "10.1." + std::to_string(i / 10) + "." + std::to_string(i));
    ASSERT_TRUE(ch.has_value()) << i;
    issued.push_back(*ch);
  }
  EXPECT_EQ(auth_->PendingChallengeCount(), 100u);
  EXPECT_TRUE(
      Is(auth_->VerifyResponse(device_.Answer(issued[0], "")).error(), ErrChallengeNotFound));
  EXPECT_TRUE(auth_->VerifyResponse(device_.Answer(issued[1], "")).has_value());
  EXPECT_TRUE(auth_->VerifyResponse(device_.Answer(issued[100], "")).has_value());
  now_ += minutes(6);  // all expired: the table, full again, purges them first
  // The two answers above left 98 entries. Two requests bring the table to 100; the third finds it
  // full, sweeps out the 98 expired ones and leaves 2 + 1 = 3.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(auth_->GenerateChallenge("", "10.2.0.1").has_value());
  EXPECT_EQ(auth_->PendingChallengeCount(), 3u);
}

// Stopping before a start, or twice, returns at once. With an hour's interval the test ends
// promptly only if StopJanitor wakes the waiting thread.
TEST_F(AuthTest, JanitorStartsOnceAndStops) {
  auth_->StopJanitor();
  auth_->StartJanitor(hours(1));
  auth_->StartJanitor(hours(1));
  auth_->StopJanitor();
  auth_->StopJanitor();
}

// The sign key is checked before the verify key, and its digits before its length: "00" decodes to
// 1 byte, while "zz" fails to decode at all.
TEST(AuthConfigTest, ServerKeysAreChecked) {
  Config cfg;
  cfg.server_sign_key_hex = "00";
  cfg.server_verify_key_hex = std::string(64, '0');
  EXPECT_EQ(Authenticator::New(cfg).error().message(), "server sign key must be 64 bytes, got 1");
  cfg.server_sign_key_hex = "zz";
  EXPECT_EQ(Authenticator::New(cfg).error().message(),
            "invalid server sign key: \"z\" at offset 0 is not a hexadecimal digit");
}

}  // namespace
}  // namespace talven::auth
