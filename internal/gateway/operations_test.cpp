// The skill, market, MCP and operations routes with no service wired, and the
// operations routes (node identity and trust, secrets, strategies, the
// arbitrator) with theirs.
#include <gtest/gtest.h>

#include "internal/arbitrator/arbitrator.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/network/network.h"
#include "internal/secrets/secrets.h"
#include "internal/strategy/interpreter.h"
#include "pkg/base/os.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

// Drives the operations routes, and the skill, market and MCP ones without a service, through a
// real in-process gateway. A test puts its services into cfg_ as raw pointers, calls Start, then
// sends requests through Call, which signs a device in on first use and keeps the token for the
// rest of the test. Start must therefore come before the first Call, and the services must outlive
// the requests. Replies are checked by status and body, including whether an error uses the older
// "error" member or the newer "code".
class OperationsRouteTest : public GatewayFixture {
 protected:
  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    if (token_.empty()) token_ = Login(Device());
    return WithToken(method, path, token_, body);
  }
  std::string token_;
};

TEST_F(OperationsRouteTest, EachRouteGivesItsReplyWhenNoServiceIsWired) {
  Start();
  // The table fixes three kinds of answer to a missing service: an empty or disabled 200 for lists
  // and states, a 404 or 400 for skills and the market, and a 503 elsewhere. The bodies sent are
  // well formed, so the replies do not come from a body check.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the body without its timestamp
  } cases[] = {
      {"GET", "/api/v1/skills", "", 200, R"({"skills":[],"total":0,"enabled":0})"},
      {"GET", "/api/v1/skills/a", "", 404,
       R"({"code":"not_found","message":"skill registry unavailable","status":404})"},
      {"PUT", "/api/v1/skills/a/enabled", R"({"enabled":true})", 404,
       R"({"code":"not_found","message":"skill registry unavailable","status":404})"},
      {"POST", "/api/v1/skills", "x", 404,
       R"({"code":"not_found","message":"skill registry unavailable","status":404})"},
      {"DELETE", "/api/v1/skills/a", "", 404,
       R"({"code":"not_found","message":"skill registry unavailable","status":404})"},
      {"GET", "/api/v1/skills/market", "", 200, R"({"enabled":false})"},
      {"POST", "/api/v1/skills/market/install", R"({"name":"a"})", 400,
       R"({"error":"skill market not configured: set market.base_url in data/config.json","status":400})"},
      {"GET", "/api/v1/mcp/servers", "", 200, R"({"servers":[],"total":0,"running":0})"},
      {"POST", "/api/v1/mcp/servers", R"({"name":"c","command":"cat"})", 503,
       R"({"code":"internal_error","message":"MCP manager not available","status":503})"},
      {"POST", "/api/v1/mcp/servers/c/start", "", 503,
       R"({"error":"MCP manager not available","status":503})"},
      {"POST", "/api/v1/mcp/servers/c/stop", "", 503,
       R"({"error":"MCP manager not available","status":503})"},
      {"DELETE", "/api/v1/mcp/servers/c", "", 503,
       R"({"code":"internal_error","message":"MCP manager not available","status":503})"},
      {"POST", "/api/v1/mcp/bridge", "", 503,
       R"({"code":"internal_error","message":"mcp bridge not configured","status":503})"},
      {"GET", "/api/v1/secrets", "", 503, R"({"error":"secret store not available","status":503})"},
      {"POST", "/api/v1/secrets", R"({"name":"A","value":"b"})", 503,
       R"({"error":"secret store not available","status":503})"},
      {"DELETE", "/api/v1/secrets/A", "", 503,
       R"({"error":"secret store not available","status":503})"},
      {"GET", "/api/v1/network/identity", "", 503, R"({"error":"节点身份未初始化","status":503})"},
      {"GET", "/api/v1/network/trust", "", 503, R"({"error":"信任存储未初始化","status":503})"},
      {"GET", "/api/v1/plugins", "", 200, "[]"},
      {"GET", "/api/v1/plugins?with=refused", "", 200, R"({"plugins":[],"refused":[]})"},
      {"GET", "/api/v1/strategies", "", 200, "[]"},
      {"POST", "/api/v1/strategies/load", R"({"strategy":{}})", 503,
       R"({"error":"strategy interpreter not available","status":503})"},
      {"POST", "/api/v1/strategies/execute", R"({"strategy_id":"s"})", 503,
       R"({"error":"strategy interpreter not available","status":503})"},
      {"GET", "/api/v1/arbitrator/status", "", 200, R"({"status":"disabled"})"},
  };
  for (const Case& tc : cases) {
    auto resp = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(resp.status, tc.status) << tc.method << " " << tc.path;
    json::Map got = Body(resp);
    // The timestamp changes from run to run. Some replies, such as the plug-in list, are arrays
    // and have no members to erase.
    if (got.is_object()) got.erase("timestamp");
    // Both sides are compared as parsed JSON, so spacing and the closing line break do not matter.
    EXPECT_EQ(got, json::Map::parse(tc.want)) << tc.method << " " << tc.path << ": " << resp.body;
  }
  // Sent without a token. The 401 in place of the 503 above shows that the session check runs
  // before the handler.
  EXPECT_EQ(Do("GET", "/api/v1/secrets").status, 401);
}

TEST_F(OperationsRouteTest, NetworkIdentityAndAnEmptyTrustTable) {
  auto id = network::Identity::NewIdentity();
  ASSERT_TRUE(id.has_value());
  auto trust = network::NewTrustStore();
  // The config gets plain pointers; id and trust keep ownership and so have to stay in scope while
  // requests are served.
  cfg_.node_identity = id->get();
  cfg_.trust_store = trust.get();
  Start();
  json::Map b = Body(Call("GET", "/api/v1/network/identity"));
  EXPECT_EQ(b["node_id"], (*id)->NodeID());
  EXPECT_EQ(b["public_key"], (*id)->PublicKeyHex());
  // Two hex digits to a byte: 64 characters are a 32-byte key.
  EXPECT_EQ(b["public_key"].get<std::string>().size(), 64u);
  EXPECT_EQ(b["trust_score"], 1);
  EXPECT_EQ(b["status"], "active");
  // The ending Z shows that the time is written in UTC.
  EXPECT_TRUE(b["last_seen"].get<std::string>().ends_with("Z"));
  // Compares the raw text, so an empty table must be written as [] and not null, and the closing
  // line break counts too.
  EXPECT_EQ(Call("GET", "/api/v1/network/trust").body, "{\"nodes\":[]}\n");
}

TEST_F(OperationsRouteTest, SecretsAreListedMaskedAndRefusalsKeepTheStore) {
  // The file and the key folder both lie under the test's temporary folder; the file's path is
  // needed again below to make writes fail.
  auto store = secrets::Store::New(tmp_.Join("secrets.json"), {.key_dir = tmp_.Join("key")});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  cfg_.secrets = store->get();
  Start();
  auto saved =
      Call("POST", "/api/v1/secrets", R"({"name":"API_KEY","value":"abcdefghijklmnopqrst"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(Body(saved), json::Map::parse(R"({"status":"saved","name":"API_KEY"})"));
  ASSERT_EQ(Call("POST", "/api/v1/secrets", R"({"name":"SHORT","value":"abcdef"})").status, 200);
  json::Map list = Body(Call("GET", "/api/v1/secrets"));
  EXPECT_EQ(list["entries"], 2);
  // A value of 20 characters shows its first and last four, while the six characters of "abcdef"
  // are hidden entirely, as showing eight would reveal them all.
  EXPECT_EQ(list["names"], json::Map::parse(R"([{"name":"API_KEY","masked":"abcd****qrst"},
                                                {"name":"SHORT","masked":"****"}])"));
  EXPECT_EQ(list["path"], tmp_.Join("secrets.json"));

  // Two layers refuse here. The handler rejects a malformed body in the older form: a name that is
  // a number, an empty body, or 70000 characters against the limit of 65536 bytes. The store
  // rejects bad names, blank values and unknown names in the newer form with a code.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;  // "" for the older body
  } cases[] = {
      {"POST", "/api/v1/secrets", R"({"name":"1abc","value":"v"})", 400, "bad_request"},
      {"POST", "/api/v1/secrets", R"({"name":"a b","value":"v"})", 400, "bad_request"},
      {"POST", "/api/v1/secrets", R"({"name":"OK","value":"  "})", 400, "bad_request"},
      {"POST", "/api/v1/secrets", R"({"name":1})", 400, ""},
      {"POST", "/api/v1/secrets", "", 400, ""},
      {"POST", "/api/v1/secrets", R"({"name":"BIG","value":")" + std::string(70000, 'v') + "\"}",
       400, ""},
      {"DELETE", "/api/v1/secrets/NOPE", "", 404, "not_found"},
  };
  for (const Case& tc : cases) {
    auto resp = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(resp.status, tc.status) << tc.body.substr(0, 40);
    json::Map b = Body(resp);
    // An empty code marks a refusal by the handler itself, whose body carries "error" and no code
    // to compare.
    if (tc.code.empty()) {
      EXPECT_EQ(b["error"], "invalid request body") << tc.body.substr(0, 40);
    } else {
      EXPECT_EQ(b["code"], tc.code) << tc.body;
    }
  }
  // Still the two secrets saved at the start: none of the refused requests added or removed one.
  EXPECT_EQ(Body(Call("GET", "/api/v1/secrets"))["entries"], 2);

  // A save that cannot be written: 500, and nothing changes.
  std::string file = tmp_.Join("secrets.json");
  // The file is replaced by a folder of the same name that holds another folder, so the store can
  // no longer put a file in its place.
  ASSERT_TRUE(os::Remove(file).has_value());
  ASSERT_TRUE(os::MkdirAll(file + "/x", 0755).has_value());
  auto failed = Call("POST", "/api/v1/secrets", R"({"name":"NEW","value":"abcdefghij"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["code"], "internal_error");
  // Deleting has to write the file as well, so it fails in the same way although the name exists.
  auto del = Call("DELETE", "/api/v1/secrets/SHORT");
  EXPECT_EQ(del.status, 500);
  // The listing equals the one taken before the failures: NEW was not added and SHORT is still
  // there, so a failed write leaves the contents in memory unchanged too.
  EXPECT_EQ(Body(Call("GET", "/api/v1/secrets"))["names"], list["names"]);
}

// Stands in for the real tools: it succeeds for any tool name and returns the parameters it was
// given, so a run depends on no outside program.
class ConfirmTools : public strategy::ToolExecutor {
 public:
  Result<std::string> ExecuteTool(const Context&, std::string_view, std::string_view p) override {
    return std::string(p);
  }
};

// Permits all actions, so the policy does not stop the run and the confirmation rule is what the
// test observes.
class AllowAll : public policy::Checker {
 public:
  policy::Decision Check(const Context&, const policy::Action&) override {
    return {.allowed = true};
  }
};

TEST_F(OperationsRouteTest, StrategiesLoadListAndWaitForConfirmation) {
  ConfirmTools tools;
  // The interpreter, its tools and the checker are locals handed over by address; they are
  // declared before Start and last until the test ends.
  strategy::Interpreter ip(&tools, nullptr, nullptr);
  AllowAll allow;
  ip.SetPolicyChecker(&allow);
  cfg_.strategy_ip = &ip;
  auto arb = std::make_unique<arbitrator::Arbitrator>(arbitrator::Config{}, nullptr);
  cfg_.arbitrator = arb.get();
  Start();
  // A single-step strategy whose require_confirm is what makes the first run below wait and the
  // second one go through.
  const std::string s =
      R"({"strategy":{"id":"s1","goal":"g","constraints":{"require_confirm":true},
          "steps":[{"id":"a","action":{"type":"tool_call","tool":"echo","params":{"x" : 1}}}]}})";
  EXPECT_EQ(Body(Call("POST", "/api/v1/strategies/load", s))["status"], "loaded");
  json::Map listed = Body(Call("GET", "/api/v1/strategies"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "s1");

  // Without confirm the run is held back: the answer is a 409 that tells the client how to repeat
  // the request.
  auto pending = Call("POST", "/api/v1/strategies/execute", R"({"strategy_id":"s1"})");
  EXPECT_EQ(pending.status, 409);
  json::Map p = Body(pending);
  EXPECT_EQ(p["status"], "pending_approval");
  EXPECT_EQ(p["message"],
            R"(strategy requires operator confirmation; retry with {"confirm": true})");
  EXPECT_FALSE(p["error"].get<std::string>().empty());
  // The same request with confirm set runs to its end, so the earlier pending answer did not use
  // up or block the strategy.
  auto done = Call("POST", "/api/v1/strategies/execute", R"({"strategy_id":"s1","confirm":true})");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(Body(done)["status"], "completed") << done.body;

  // Errors from two stages. A number as a variable, a cut-off "[" and the bare word nope fail
  // while the body is decoded. An unknown id, a missing "strategy" member and a missing goal get
  // as far as the interpreter, whose own message is returned: with 500 when running and 400 when
  // loading.
  struct Case {
    std::string path, body;
    int status;
    std::string prefix;
  } cases[] = {
      {"/api/v1/strategies/execute", R"({"strategy_id":"nope"})", 500, "strategy: nope not found"},
      {"/api/v1/strategies/execute", R"({"strategy_id":"s1","variables":{"a":1}})", 400,
       "invalid request body"},
      {"/api/v1/strategies/execute", "[", 400, "invalid request body"},
      {"/api/v1/strategies/load", R"({"other":1})", 400, "strategy: parse JSON:"},
      {"/api/v1/strategies/load", R"({"strategy":{"id":"x"}})", 400, "strategy: Goal is required"},
      {"/api/v1/strategies/load", "nope", 400, "invalid request body"},
  };
  for (const Case& tc : cases) {
    auto resp = Call("POST", tc.path, tc.body);
    EXPECT_EQ(resp.status, tc.status) << tc.body;
    // Just the start is compared, because the parse error goes on with details after the colon.
    EXPECT_TRUE(Body(resp)["error"].get<std::string>().starts_with(tc.prefix)) << resp.body;
  }
  // An arbitrator is wired here but has no connection, so the status is "disconnected" rather than
  // "disabled". The exact match also shows that last_error is left out when there is none.
  EXPECT_EQ(Body(Call("GET", "/api/v1/arbitrator/status")),
            json::Map::parse(R"({"status":"disconnected","cached_strategies":0})"));
}

}  // namespace
}  // namespace talven::gateway
