#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "internal/evolution/engine.h"
#include "internal/evolution/evolution_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/chat_completion.h"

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

// An approval whose build gate outlasts the server's write time-out still
// gets its outcome: the stand-in build waits on a pipe the test opens once
// the build runs, and lets it finish only after the write deadline of the
// request has passed.
TEST_F(EvolutionRoutesTest, AnApprovalOutlastingTheWriteDeadlineGetsItsAnswer) {
  testutil::TempDir tree, tools;
  tree.Write("CMakeLists.txt", "project(t)\n");
  tree.Write("internal/agent/ok.cpp", "int ok() { return 0; }\n");
  std::string fifo = tools.Join("gate.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string cmake = tools.Write("cmake", "#!/bin/sh\nread line < \"" + fifo + "\"\nexit 0\n");
  ASSERT_TRUE(os::Chmod(cmake, 0755).has_value());

  testutil::HttpPeer model;
  model.SetHandler([](const testutil::PeerRequest&) {
    return testutil::WholeAnswer(evolution::testing::PatchAnswer("code", "internal/agent/ok.cpp",
                                                                 "int ok() { return 1; }\n"));
  });
  model::Router router({{.name = "local",
                         .endpoint = model.URL(),
                         .api_key = "sk-test",
                         .model = "m",
                         .is_default = true}});
  evolution::testing::FakeReflector reflector;
  reflector.patterns = {evolution::testing::NetworkPattern("pattern-1")};
  evolution::testing::RecordingChecker checker;
  evolution::testing::FakeAgent agent;
  auto engine = evolution::NewEngineWithReflector(
      &router, &agent, &kernel_, &reflector, &checker,
      evolution::EngineOptions{.base_dir = tree.path(), .search_path = tools.path()});
  engine->SetRequireApproval(true);
  ASSERT_TRUE(engine->AnalyzeFailures(Context::Background()).has_value());
  auto pending = engine->GetPendingApprovals();
  ASSERT_EQ(pending.size(), 1u);

  cfg_.evolution = engine.get();
  // Long enough that a loaded machine still writes the answer within the
  // deadline the handler renews; a missed one closes the connection unanswered
  // and the client sends the approval again on a fresh one.
  cfg_.write_timeout = std::chrono::seconds(2);
  Start();
  std::string token = Login(Device());
  const SteadyTime sent = SteadyClock::now();
  auto reply = std::async(std::launch::async, [&] {
    return WithToken("POST", "/api/v1/evolution/approve", token,
                     "{\"proposal_id\":\"" + pending[0].id + "\"}");
  });
  int fd = open(fifo.c_str(), O_WRONLY);  // returns once the build reads
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_until(sent + cfg_.write_timeout + std::chrono::milliseconds(200));
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
  auto resp = reply.get();
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"proposal_id\":\"" + pending[0].id + "\",\"status\":\"approved\"}\n");
  EXPECT_EQ(tree.Read("internal/agent/ok.cpp"), "int ok() { return 1; }\n");
  model.Stop();
}

}  // namespace
}  // namespace talven::gateway
