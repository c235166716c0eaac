/*
 * Drives the device login over HTTP against a running gateway: ask for a challenge, sign its nonce
 * and timestamp, trade the signature for a token, then use, check and revoke that token. The
 * failure tests pin the status and the exact error text, since clients see both. They also pin
 * that a challenge serves for one answer, right or wrong. The last test swaps in an authenticator
 * with a tiny challenge table, which needs the gateway stopped first.
 */
#include "internal/gateway/gateway_test_util.h"
#include "pkg/base/text.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

// Every test begins with a gateway already started on the fixture's default settings. A test that
// needs other settings has to stop it, change them and start again.
class LoginTest : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    Start();
  }
};

TEST_F(LoginTest, ChallengeSignVerifyGivesASessionThatOpensTheApi) {
  Device d;
  json::Map req;
  req["device_id"] = "laptop";
  auto ch = Do("POST", "/api/v1/auth/challenge", json::Marshal(req));
  ASSERT_EQ(ch.status, 200);
  json::Map c = Body(ch);
  std::string nonce = c["nonce"], ts = c["timestamp"];
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(c["device_id"], "laptop");
  EXPECT_TRUE(c["expires_in"].is_number());
  EXPECT_EQ(c["expires_in"], 300);
  // The search in the raw text pins how the number is written: 300, with no fraction or quotes.
  EXPECT_NE(ch.body.find("\"expires_in\":300,"), std::string::npos) << ch.body;
  EXPECT_TRUE(ts.ends_with("Z"));

  // The signed message is the nonce and the timestamp text joined with nothing between them.
  auto v = Verify(d, nonce, d.Sign(nonce + ts), "laptop");
  ASSERT_EQ(v.status, 200) << v.body;
  json::Map s = Body(v);
  std::string token = s["token"];
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(std::string(s["session_id"]).size(), 32u);
  EXPECT_EQ(s["device_id"], "laptop");
  auto issued = ParseRFC3339(std::string(s["issued_at"]));
  auto expires = ParseRFC3339(std::string(s["expires_at"]));
  ASSERT_TRUE(issued && expires);
  EXPECT_EQ(*expires - *issued, hours(24));
  // A time such as 2024-01-02T03:04:05Z has 10 + 1 + 8 + 1 = 20 characters, so a fraction of a
  // second would make it longer.
  EXPECT_EQ(std::string(s["issued_at"]).size(), 20u);  // whole seconds, "Z"

  auto status = WithToken("GET", "/api/v1/status", token);
  EXPECT_EQ(status.status, 200) << status.body;

  // The same answer again: the challenge was used up.
  auto replay = Verify(d, nonce, d.Sign(nonce + ts), "laptop");
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(Body(replay)["error"], "challenge not found");
}

// Each case takes a fresh challenge and spoils one thing about the answer. The short signature
// loses two hex digits, which is one byte, leaving 63 of 64; that is named by its own text and not
// as an invalid signature.
TEST_F(LoginTest, VerifyFailuresAnswer401WithTheirTexts) {
  Device d;
  // 128 hex digits are 64 bytes, the right length, so this signature gets past the length check
  // and fails in the verification itself.
  std::string zero_sig(128, '0');
  struct Case {
    std::string name;
    std::function<httpclient::Response(const std::string& nonce, const std::string& ts)> send;
    std::string want;
  } cases[] = {
      {"wrong signature", [&](auto& n, auto& ts) { return Verify(d, n, Device().Sign(n + ts)); },
       "invalid signature"},
      {"other timestamp text",
       [&](auto& n, auto& ts) {
         // Puts a 0 before the closing Z and signs that. The nonce is right, so the failure shows
         // that the timestamp's exact text is part of what is signed.
         std::string other = ts.substr(0, ts.size() - 1) + "0Z";
         return Verify(d, n, d.Sign(n + other));
       },
       "invalid signature"},
      {"all-zero signature", [&](auto& n, auto&) { return Verify(d, n, zero_sig); },
       "invalid signature"},
      {"short signature", [&](auto& n, auto& ts) { return Verify(d, n, d.Sign(n + ts).substr(2)); },
       "signature must be 64 bytes"},
      {"device mismatch",
       [&](auto& n, auto& ts) { return Verify(d, n, d.Sign(n + ts), "someone-else"); },
       "device mismatch"},
  };
  for (auto& tc : cases) {
    // The mismatch case needs a challenge bound to a device id, here "a", so that answering as
    // "someone-else" conflicts with it. The others use an empty id.
    auto [nonce, ts] = Challenge(tc.name == "device mismatch" ? "a" : "");
    auto resp = tc.send(nonce, ts);
    EXPECT_EQ(resp.status, 401) << tc.name;
    EXPECT_EQ(Body(resp)["error"], tc.want) << tc.name;
    // A failed answer uses up its challenge.
    EXPECT_EQ(Body(Verify(d, nonce, d.Sign(nonce + ts)))["error"], "challenge not found");
  }
}

// Hex digits of either case are taken for the signature and the key. The body also leaves out
// device_id, which is accepted for a challenge made without one.
TEST_F(LoginTest, UpperCaseHexIsAcceptedAndAShortKeyIsNamed) {
  Device d;
  auto [nonce, ts] = Challenge();
  json::Map req;
  req["nonce"] = nonce;
  req["signature"] = text::ToUpperASCII(d.Sign(nonce + ts));
  req["public_key"] = text::ToUpperASCII(d.PublicKeyHex());
  EXPECT_EQ(Do("POST", "/api/v1/auth/verify", json::Marshal(req)).status, 200);

  auto [n2, ts2] = Challenge();
  // The signature in the request still belongs to the first challenge. Getting the text about the
  // key shows that the key's length is looked at before the signature is verified.
  req["nonce"] = n2;
  req["public_key"] = d.PublicKeyHex().substr(2);
  auto resp = Do("POST", "/api/v1/auth/verify", json::Marshal(req));
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(Body(resp)["error"], "public key must be 32 bytes");
}

// Two odd bodies are accepted on purpose: null counts as a record without members, and text after
// the closing brace is ignored, as is the case of a member's name. The 9000-character id is
// refused because it exceeds the limit of 8 << 10 = 8192 bytes.
TEST_F(LoginTest, BodiesThatDoNotDecodeAre400) {
  struct Case {
    std::string path, body;
    int want;
  } cases[] = {
      {"/api/v1/auth/challenge", "", 400},
      {"/api/v1/auth/challenge", "[1]", 400},
      {"/api/v1/auth/challenge", R"({"device_id": 5})", 400},
      {"/api/v1/auth/challenge", "{\"device_id\": \"x\"", 400},
      {"/api/v1/auth/challenge", "null", 200},
      {"/api/v1/auth/challenge", R"({"Device_ID": "x", "other": [1]} trailing)", 200},
      {"/api/v1/auth/challenge", "{\"device_id\":\"" + std::string(9000, 'x') + "\"}", 400},
      {"/api/v1/auth/verify", "nope", 400},
      {"/api/v1/auth/verify", R"({"nonce": ["a"]})", 400},
  };
  for (const auto& tc : cases) {
    auto resp = Do("POST", tc.path, tc.body);
    EXPECT_EQ(resp.status, tc.want) << tc.body.substr(0, 40);
    if (tc.want == 400) {
      EXPECT_EQ(Body(resp)["error"], "invalid request body");
    }
  }
}

TEST_F(LoginTest, SessionCheckAndRevoke) {
  std::string token = Login(Device());
  auto check = WithToken("GET", "/api/v1/auth/session", token);
  ASSERT_EQ(check.status, 200);
  json::Map b = Body(check);
  EXPECT_EQ(b["valid"], true);
  EXPECT_EQ(std::string(b["session_id"]).size(), 32u);
  EXPECT_TRUE(b.contains("device_id"));
  EXPECT_TRUE(b.contains("expires_at"));

  EXPECT_EQ(Do("POST", "/api/v1/auth/revoke").status, 401);
  auto revoke = WithToken("POST", "/api/v1/auth/revoke", token);
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(Body(revoke)["revoked"], true);
  // The revoked token must fail on an ordinary route and on revoke itself, with the same text.
  for (auto [method, path] :
       {std::pair{"GET", "/api/v1/status"}, {"POST", "/api/v1/auth/revoke"}}) {
    auto after = WithToken(method, path, token);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(Body(after)["error"], "invalid or expired session");
  }
}

// With room for two pending challenges, the third request is not turned away: it pushes out the
// oldest. The oldest then answers "challenge not found", while the newest still logs in.
TEST_F(LoginTest, AFullChallengeTableMakesRoomForTheNextLogin) {
  Stop();  // rebuild on an authenticator with a small table
  Device key;
  auto a = auth::Authenticator::New({.server_sign_key_hex = hex::Encode(std::string_view(
                                         reinterpret_cast<const char*>(key.sk), sizeof key.sk)),
                                     .server_verify_key_hex = key.PublicKeyHex(),
                                     .max_pending_challenges = 2});
  ASSERT_TRUE(a.has_value());
  authenticator_ = std::move(*a);
  // The config holds a plain pointer, so it has to be set again after the old authenticator is
  // replaced and before Start.
  cfg_.authenticator = authenticator_.get();
  Start();
  Device d;
  auto [oldest, oldest_ts] = Challenge();
  Challenge();
  auto [nonce, ts] = Challenge();
  auto dropped = Verify(d, oldest, d.Sign(oldest + oldest_ts));
  EXPECT_EQ(dropped.status, 401);
  EXPECT_EQ(Body(dropped)["error"], "challenge not found");
  auto v = Verify(d, nonce, d.Sign(nonce + ts));
  EXPECT_EQ(v.status, 200) << v.body;
}

}  // namespace
}  // namespace talven::gateway
