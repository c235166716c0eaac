// Tests of the episode recorded for a finished run, over real episodic memory.
#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/memory/episodic/episodic.h"

namespace talven::agent {
namespace {

// Records episodes through RuntimeTestPeer into a real store in the fixture's directory and reads
// them back. The cases cover a stopped run, a success with a failed step, a plain failure and a
// runtime without episodic memory.
class EpisodeTest : public AgentFixture {
 protected:
  void SetUp() override {
    auto ep = memory::NewEpisodicMemory(dir_.Join("data"), {});
    ASSERT_TRUE(ep) << ep.error().message();
    episodic_ = std::move(*ep);
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.episodic = episodic_.get()});
  }
  std::vector<memory::EpisodePtr> All() { return episodic_->List(0, INT64_MAX); }

  std::unique_ptr<memory::EpisodicMemory> episodic_;
  // Declared after episodic_ and so destroyed before it, since the runtime holds only a raw
  // pointer to the store.
  std::unique_ptr<Runtime> rt_;
};

// The plan mixes a finished tool step, a step without a tool and a tool step still pending, to
// show which of them reach the tool chain.
TEST_F(EpisodeTest, AStoppedRun) {
  Plan plan;
  plan.steps.push_back(Step{.id = "1",
                            .tool = "echo",
                            .args = json::Map{{"z", 1}, {"a", "<x>"}},
                            .status = "completed",
                            .result = std::string(250, 'r')});
  plan.steps.push_back(Step{.id = "2", .description = "answer", .status = "running"});
  plan.steps.push_back(Step{.id = "3", .tool = "later", .status = "pending"});
  Error stopped = StopError{"run-1", "user", std::string(kDetailUserStop)}.ToError();
  RuntimeTestPeer(*rt_).RecordEpisode("default", "总结一下", &plan, 0, 1500ms, stopped);

  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  const memory::Episode& e = *all[0];
  EXPECT_TRUE(e.id.starts_with("run-"));
  // The stop names "run-1" as its run, which must not become the episode's id.
  EXPECT_NE(e.id, "run-1");
  EXPECT_EQ(e.status, "failure");
  EXPECT_EQ(e.task_desc, "总结一下 | 失败: 运行已被用户停止");
  EXPECT_EQ(e.TagList(),
            (std::vector<std::string>{"agent", "session:default", "error", "stopped:user"}));
  EXPECT_EQ(e.duration, 1500ms);
  ASSERT_TRUE(e.tool_chain);
  // Two of the three steps name a tool; step 2 has none and is passed over.
  ASSERT_EQ(e.tool_chain->size(), 2u);
  EXPECT_EQ((*e.tool_chain)[0].tool, "echo");
  // Keys come out sorted although "z" was given first, and the angle brackets are escaped.
  EXPECT_EQ((*e.tool_chain)[0].params, R"({"a":"\u003cx\u003e","z":1})");
  // The 250 characters are cut to 200, and the ellipsis is added on top of them.
  EXPECT_EQ((*e.tool_chain)[0].result, std::string(200, 'r') + "…");
  EXPECT_EQ((*e.tool_chain)[1].tool, "later");  // listed though never reached
  EXPECT_EQ((*e.tool_chain)[1].params, "");     // null
}

TEST_F(EpisodeTest, ASuccessWithAFailedStep) {
  Plan plan;
  plan.steps.push_back(Step{.id = "1", .description = "x", .status = "failed"});
  RuntimeTestPeer(*rt_).RecordEpisode("default", "任务", &plan, 1, 5ms, std::nullopt);
  // No plan and an error that is not a stop, so only the tag "error" is expected.
  RuntimeTestPeer(*rt_).RecordEpisode("default", "另一个", nullptr, 0, 5ms,
                                      Error::New(std::string(300, 'e')));
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  // A failed step alone does not make the run a failure; it only adds the tag "partial_failure".
  EXPECT_EQ(all[0]->status, "success");
  EXPECT_EQ(all[0]->task_desc, "任务");
  EXPECT_EQ(all[0]->TagList(),
            (std::vector<std::string>{"agent", "session:default", "partial_failure"}));
  EXPECT_FALSE(all[0]->tool_chain);
  // Only the error text is cut, from 300 characters to 200; the task text before it stays whole.
  EXPECT_EQ(all[1]->task_desc, "另一个 | 失败: " + std::string(200, 'e') + "…");
  EXPECT_EQ(all[1]->TagList(), (std::vector<std::string>{"agent", "session:default", "error"}));
}

TEST(EpisodeNoStoreTest, NothingWithoutEpisodicMemory) {
  Runtime rt(RuntimeDeps{});
  RuntimeTestPeer(rt).RecordEpisode("default", "x", nullptr, 0, 1ms,
                                    std::nullopt);  // no crash, no effect
}

}  // namespace
}  // namespace talven::agent
