// The skill market against a local market peer whose items are signed in the
// test: listing rows, signed installs (definition or package), and each
// refusal of the install.
#include <sodium.h>

#include <gtest/gtest.h>

#include "internal/gateway/gateway_test_util.h"
#include "internal/skill/registry.h"
#include "internal/testutil/http_peer.h"
#include "pkg/base/text.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// Used to build the hash in a signed definition and the digest expected in an error text.
std::string Sha256Hex(std::string_view data) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex::Encode(sum, sizeof sum);
}

// Runs a market peer beside the gateway. SetUp fills in the config but does not start the gateway,
// so a test can still change settings and must call Start itself. The peer answers from listing_
// and package_, with mu_ guarding them against a change while a request is served.
class MarketRouteTest : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    auto reg = skill::NewRegistry(tmp_.Join("skills"));
    ASSERT_TRUE(reg.has_value());
    registry_ = std::move(*reg);
    cfg_.skill_reg = registry_.get();
    // The extra slashes must be gone from base_url and from the path the peer sees, which the
    // listing test checks.
    cfg_.market_url = market_.URL() + "//";
    cfg_.market_verify_key_hex = key_.PublicKeyHex();
    // listing_ is read on each request, so a test can swap the answer while the gateway runs and
    // see it on the next call.
    market_.SetHandler([this](const PeerRequest& r) {
      std::lock_guard g(mu_);
      if (r.path == "/api/v1/market/skill") return listing_;
      if (r.path == "/pkg/a.md") return PeerResponse::Text(200, package_);
      return PeerResponse::Text(404, "no");
    });
  }
  void TearDown() override {
    // The handler uses members of this fixture, so the peer is stopped before anything else is
    // taken down.
    market_.Stop();
    GatewayFixture::TearDown();
  }

  // An item whose signature covers the compacted definition.
  json::Object Item(const std::string& name, const std::string& definition,
                    const std::string& compacted) {
    // The signature covers whatever the caller passes as `compacted`, not the definition itself.
    // Passing another text gives an item with a well-formed signature that does not fit.
    return json::Object{{"id", 7},
                        {"name", name},
                        {"version", "1.0"},
                        {"author", "me"},
                        {"category", "c"},
                        {"icon", "/i.png"},
                        {"description", "d"},
                        {"definition", json::Object::parse(definition)},
                        {"signature", key_.Sign(compacted)},
                        {"status", "published"}};
  }
  // The listing answer; `definitions` replaces each item's definition by its
  // raw text (blanks and all), as the market would serve it.
  void SetListing(const std::vector<std::pair<json::Object, std::string>>& items) {
    std::string body = R"({"items":[)";
    for (size_t i = 0; i < items.size(); ++i) {
      json::Object it = items[i].first;
      std::string raw = items[i].second;
      // Marshalling the definition would lose its original blanks, so a marker holds its place and
      // is then swapped for the raw text. The 7 below is the marker's five characters plus its two
      // quotes.
      it["definition"] = "@DEF@";
      std::string text = json::Marshal(it);
      text.replace(text.find("\"@DEF@\""), 7, raw);
      body += (i ? "," : "") + text;
    }
    body += "]}";
    std::lock_guard g(mu_);
    listing_ = PeerResponse::JSON(200, body);
  }
  httpclient::Response Install(const std::string& name) {
    // Logs in on the first install and keeps the token for the rest of the test, so the gateway
    // must already be started.
    if (token_.empty()) token_ = Login(Device());
    return WithToken("POST", "/api/v1/skills/market/install", token_,
                     json::Marshal(json::Map{{"name", name}}));
  }

  std::unique_ptr<skill::Registry> registry_;
  Device key_;
  HttpPeer market_;
  std::mutex mu_;
  PeerResponse listing_ = PeerResponse::JSON(200, R"({"items":[]})");
  std::string package_;
  std::string token_;
};

// Checks a whole row at once. The blanks around both names in the definition must be trimmed, the
// icon must carry the market's base, and tags must be null because the item has none.
TEST_F(MarketRouteTest, ListsItemsWithAbsoluteIconsAndInstallNames) {
  const std::string def = R"({"name":" tidy ","display_name":"  Tidy Up ","content":"x"})";
  SetListing({{Item("tidy-item", def, def), def}});
  Start();
  token_ = Login(Device());
  auto resp = WithToken("GET", "/api/v1/skills/market", token_);
  ASSERT_EQ(resp.status, 200) << resp.body;
  json::Map b = Body(resp);
  EXPECT_EQ(b["base_url"], market_.URL());
  EXPECT_EQ(b["enabled"], true);
  EXPECT_EQ(b["items"], json::Map::parse(R"([{"id":7,"name":"tidy-item","version":"1.0",
    "author":"me","category":"c","tags":null,"description":"d","icon":")" +
                                         market_.URL() + R"(/i.png","install_name":"tidy",
    "display_name":"Tidy Up"}])"));
  EXPECT_EQ(market_.Requests()[0].path, "/api/v1/market/skill");
  // The caller's session token must not be passed on to the market.
  EXPECT_EQ(market_.Requests()[0].Header("Authorization"), "");

  // A 404 keeps its status and a 500 turns into 502, but both texts name the market's own status
  // and its trimmed body.
  for (int status : {404, 500}) {
    {
      std::lock_guard g(mu_);
      listing_ = PeerResponse::Text(status, " gone ");
    }
    auto failed = WithToken("GET", "/api/v1/skills/market", token_);
    EXPECT_EQ(failed.status, status == 404 ? 404 : 502);
    EXPECT_EQ(Body(failed)["error"],
              "store: GET /api/v1/market/skill: upstream " + std::to_string(status) + ": gone");
  }
}

// Installs three good items first, then tries each refusal and checks that the registry still
// holds three. The refusals rest on that order: the second "alpha" is a conflict because the first
// one went in.
TEST_F(MarketRouteTest, SignedItemsInstallAndEveryRefusalChangesNothing) {
  const std::string compact = R"({"name":"alpha","description":"A","content":"a b"})";
  const std::string spaced =
      "{ \"name\" : \"beta\",\n \"description\": \"B\", \"content\": \"a b\" }";
  // What the market signs for the spaced definition: blanks between members are gone, but the one
  // inside "a b" stays.
  const std::string spaced_compact = R"({"name":"beta","description":"B","content":"a b"})";
  package_ = "---\nname: gamma\ndescription: G\n---\nbody";
  std::string bad_sig = key_.Sign(compact);
  // Changes one hex digit to another, so the signature is still 64 bytes of valid hex and fails in
  // the verification, not in the decoding.
  bad_sig[0] = bad_sig[0] == '0' ? '1' : '0';
  json::Object flipped = Item("flipped", compact, compact);
  flipped["signature"] = bad_sig;
  // This definition is properly signed, so it gets past the signature check and is refused for its
  // package address alone.
  const std::string abs_def =
      R"({"name":"delta","package_url":"http://127.0.0.1:1/x","package_sha256":"00"})";
  // The hash is 20 digits long and the error shows its first 16, ABCDEF0123456789, in the case the
  // definition gives.
  const std::string wrong_def =
      R"({"name":"eps","package_url":"/pkg/a.md","package_sha256":"ABCDEF0123456789ffff"})";
  // An upper-case digest must match, since the hash is compared without regard to case.
  const std::string upper_def = R"({"name":"gamma","package_url":"/pkg/a.md","package_sha256":")" +
                                text::ToUpperASCII(Sha256Hex(package_)) + "\"}";
  SetListing({{Item("alpha", compact, compact), compact},
              {Item("beta", spaced, spaced_compact), spaced},
              {Item("gamma", upper_def, upper_def), upper_def},
              {flipped, compact},
              {Item("delta", abs_def, abs_def), abs_def},
              {Item("eps", wrong_def, wrong_def), wrong_def},
              {Item("unsigned", compact, "other"), compact}});
  Start();

  for (const std::string name : {"alpha", "beta", "gamma"}) {
    auto ok = Install(name);
    EXPECT_EQ(ok.status, 200) << name << ": " << ok.body;
  }
  EXPECT_EQ(registry_->ListInfo().size(), 3u);

  struct Case {
    std::string name;
    int status;
    std::string error;
  } cases[] = {
      {"flipped", 403, "market package signature invalid: ed25519 verification failed"},
      {"unsigned", 403, "market package signature invalid: ed25519 verification failed"},
      {"delta", 502, R"(技能包不可用：package_url 必须是相对路径（当前 "http://127.0.0.1:1/x"）)"},
      {"eps", 502,
       "技能包不可用：sha256 不符（期望 ABCDEF0123456789…，实际 " +
           Sha256Hex(package_).substr(0, 16) + "…）——包可能已被替换"},
      {"alpha", 409, "skill already installed: alpha（如需重装请先卸载）"},
      {"nothing", 404, "skill not found in market: nothing"},
      {"  ", 400, "name is required"},
  };
  for (const Case& tc : cases) {
    auto resp = Install(tc.name);
    EXPECT_EQ(resp.status, tc.status) << tc.name << ": " << resp.body;
    EXPECT_EQ(Body(resp)["error"], tc.error) << tc.name;
  }
  EXPECT_EQ(registry_->ListInfo().size(), 3u);
  auto bad = WithToken("POST", "/api/v1/skills/market/install", token_, "[1]");
  EXPECT_EQ(Body(bad)["error"], "invalid request body");
}

// With no key, a definition that carries its own content installs even though its signature covers
// another text. One that names a package is refused with 403, whatever its signature, before the
// package is asked for.
TEST_F(MarketRouteTest, WithoutAKeyOnlyWholeDefinitionsInstall) {
  // Has to be cleared before Start for the gateway to come up without a key.
  cfg_.market_verify_key_hex = "";
  const std::string def = R"({"name":"alpha","description":"A","content":"a"})";
  const std::string pkg_def = R"({"name":"gamma","package_url":"/pkg/a.md","package_sha256":"x"})";
  SetListing({{Item("alpha", def, "not signed over this"), def},
              {Item("gamma", pkg_def, pkg_def), pkg_def}});
  Start();
  EXPECT_EQ(Install("alpha").status, 200);
  auto refused = Install("gamma");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Body(refused)["error"],
            "市场验签公钥未配置（market.verify_key_hex）：无法校验技能包来源，已拒绝安装");
  // The warning is logged once for this start, not again with each install.
  EXPECT_EQ(log_->Count("[KERNEL] skill market configured but signature verification is DISABLED "
                        "(market verify key is empty): set market.verify_key_hex to enable"),
            1);
}

}  // namespace
}  // namespace talven::gateway
