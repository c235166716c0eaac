// Tests of the episode recorded for a finished run, over real episodic memory.
#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/memory/episodic.h"

namespace talven::agent {
namespace {

// Runs against a real store under the fixture's directory. The runtime holds a bare pointer to
// that store, so rt_ is declared after episodic_ and is destroyed before it.
class EpisodeTest : public AgentFixture {
 protected:
  void SetUp() override {
    auto ep = memory::NewEpisodicMemory(dir_.Join("data"), {});
    ASSERT_TRUE(ep) << ep.error().message();
    episodic_ = std::move(*ep);
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.episodic = episodic_.get()});
  }
  // The range takes in every non-negative time; the tests index the list in the order of
  // recording.
  std::vector<memory::EpisodePtr> All() { return episodic_->List(0, INT64_MAX); }

  std::unique_ptr<memory::EpisodicMemory> episodic_;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(EpisodeTest, AStoppedRun) {
  Plan plan;
  // The keys are given out of order, one value holds angle brackets and the result is longer than
  // the limit, for the checks on Params and Result below.
  plan.Steps.push_back(Step{.ID = "1",
                            .Tool = "echo",
                            .Args = json::Map{{"z", 1}, {"a", "<x>"}},
                            .Status = "completed",
                            .Result = std::string(250, 'r')});
  // Names no tool, so it is absent from the chain: three steps give two entries.
  plan.Steps.push_back(Step{.ID = "2", .Description = "answer", .Status = "running"});
  plan.Steps.push_back(Step{.ID = "3", .Tool = "later", .Status = "pending"});
  Error stopped = StopError{"run-1", "user", std::string(kDetailUserStop)}.ToError();
  RuntimeTestPeer(*rt_).recordEpisode("default", "总结一下", &plan, 0, 1500ms, stopped);

  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  const memory::Episode& e = *all[0];
  EXPECT_TRUE(e.ID.starts_with("run-"));
  // The stop names "run-1", and the episode must not take over that ID.
  EXPECT_NE(e.ID, "run-1");
  EXPECT_EQ(e.Status, "failure");
  EXPECT_EQ(e.TaskDesc, "总结一下 | 失败: 运行已被用户停止");
  EXPECT_EQ(e.TagList(),
            (std::vector<std::string>{"agent", "session:default", "error", "stopped:user"}));
  EXPECT_EQ(e.Duration, 1500ms);
  ASSERT_TRUE(e.ToolChain);
  ASSERT_EQ(e.ToolChain->size(), 2u);
  EXPECT_EQ((*e.ToolChain)[0].Tool, "echo");
  // Keys come out sorted and the angle brackets escaped.
  EXPECT_EQ((*e.ToolChain)[0].Params, R"({"a":"\u003cx\u003e","z":1})");
  // 250 runes are cut to 200, and the ellipsis comes on top of the limit.
  EXPECT_EQ((*e.ToolChain)[0].Result, std::string(200, 'r') + "…");
  EXPECT_EQ((*e.ToolChain)[1].Tool, "later");  // listed though never reached
  EXPECT_EQ((*e.ToolChain)[1].Params, "");     // null
}

// Records two episodes: a failed step without a run error, which stays a success, and a run error
// with a null plan, which is a failure.
TEST_F(EpisodeTest, ASuccessWithAFailedStep) {
  Plan plan;
  plan.Steps.push_back(Step{.ID = "1", .Description = "x", .Status = "failed"});
  RuntimeTestPeer(*rt_).recordEpisode("default", "任务", &plan, 1, 5ms, std::nullopt);
  // 300 runes, to show that the error text is cut to the same 200 as a tool result.
  RuntimeTestPeer(*rt_).recordEpisode("default", "另一个", nullptr, 0, 5ms,
                                      Error::New(std::string(300, 'e')));
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Status, "success");
  EXPECT_EQ(all[0]->TaskDesc, "任务");
  EXPECT_EQ(all[0]->TagList(),
            (std::vector<std::string>{"agent", "session:default", "partial_failure"}));
  // The only step names no tool, so the chain is absent rather than empty.
  EXPECT_FALSE(all[0]->ToolChain);
  EXPECT_EQ(all[1]->TaskDesc, "另一个 | 失败: " + std::string(200, 'e') + "…");
  EXPECT_EQ(all[1]->TagList(), (std::vector<std::string>{"agent", "session:default", "error"}));
}

// With no episodic memory in the deps recordEpisode returns at once, so the test passes if the
// call comes back.
TEST(EpisodeNoStoreTest, NothingWithoutEpisodicMemory) {
  Runtime rt(RuntimeDeps{});
  RuntimeTestPeer(rt).recordEpisode("default", "x", nullptr, 0, 1ms,
                                    std::nullopt);  // no crash, no effect
}

}  // namespace
}  // namespace talven::agent
