#include "internal/evolution/engine.h"
#include "internal/gateway/gateway_test_util.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

class EvolutionRoutesTest : public GatewayFixture {};

TEST_F(EvolutionRoutesTest, NotWired) {
  Start();
  std::string token = Login(Device());
  auto resp = WithToken("GET", "/api/v1/evolution", token);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"records\":[]}\n");
  for (const char* route : {"/api/v1/evolution/analyze", "/api/v1/evolution/approve"}) {
    resp = WithToken("POST", route, token, R"({"proposal_id":"x"})");
    EXPECT_EQ(resp.status, 503) << route;
    EXPECT_EQ(Body(resp)["error"], "evolution engine not available") << route;
  }
}

TEST_F(EvolutionRoutesTest, ApproveBodiesAndAnalysisWithoutReflector) {
  auto engine = evolution::NewEngine(nullptr, nullptr, &kernel_, nullptr,
                                     evolution::EngineOptions{.base_dir = tmp_.path()});
  cfg_.evolution = engine.get();
  Start();
  std::string token = Login(Device());
  auto resp = WithToken("GET", "/api/v1/evolution", token);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"pending_approvals\":[],\"records\":[]}\n");

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"proposal_id":"  "})", "proposal_id is required"},
      {R"({})", "proposal_id is required"},
      {R"({"proposal_id":5})", "invalid request body"},
      {R"([1])", "invalid request body"},
      {"{\"proposal_id\":\"" + std::string(9000, 'a') + "\"}", "invalid request body"},
      {R"({"proposal_id":"nope"})",
       "evolution: proposal \"nope\" not found or not awaiting approval"},
  };
  for (const Case& c : cases) {
    resp = WithToken("POST", "/api/v1/evolution/approve", token, c.body);
    EXPECT_EQ(resp.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(Body(resp)["error"], c.error) << c.body.substr(0, 40);
  }
  resp = WithToken("POST", "/api/v1/evolution/analyze", token);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(Body(resp)["error"], "reflector not configured");
}

}  // namespace
}  // namespace talven::gateway
