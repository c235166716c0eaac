// The background loops: one semantic pass and one extractor pass in each of
// their situations, and the runtime bundle's close with a refresh under way.
#include "cmd/talven/daemon/loops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "cmd/talven/daemon/runtime_bundle.h"
#include "internal/agent/runtime.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/config/manager.h"
#include "internal/memory/system.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::cmd {
namespace {

// Memory on a temporary folder with a settings document and a runtime for
// the "agent busy" test.
class MemoryLoopTest : public ::testing::Test {
 protected:
  // Builds the memory stack in dependency order: the settings file, the manager that reads it, the
  // runtime bundle, and last the deps_ pointers into both. The model endpoint is the local peer,
  // so its requests can be counted and held back.
  void SetUp() override {
    tmp_.Write("config.json",
               R"({"semantic":{"enabled":true,"model":"emb"},"models":[{"name":"local",
              "provider":"openai","endpoint":")" +
                   peer_.URL() + R"(","model":"m","default":true}]})");
    mgr_ = std::move(*config::Manager::New(tmp_.path()));
    // An hour before the first scheduled semantic pass keeps the booted loop quiet, so the records
    // counted in the tests come from their own direct calls.
    auto b = BootRuntime(Context::Background(), *mgr_, tmp_.path(), tmp_.Join("skills"), nullptr,
                         BootOptions{.secret_key_dir = tmp_.Join("keys"),
                                     .semantic_timing = {.first = std::chrono::hours(1)}});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    bundle_ = std::move(*b);
    deps_ = MemoryLoopDeps{mgr_.get(), bundle_->agent.get()};
  }

  // Goes through the manager, so the next pass sees the change. A failed ASSERT in here leaves
  // this helper only, not the calling test.
  void SetLongTermMemory(bool on) {
    ASSERT_TRUE(mgr_->Update([&](config::Config& c) { c.long_term_memory = on; }).has_value());
  }

  // Members are destroyed in reverse order: the bundle goes before the manager it was booted with,
  // and the folder goes last.
  testutil::TempDir tmp_;
  testutil::HttpPeer peer_;
  testutil::ScopedLogCapture cap_;
  std::unique_ptr<config::Manager> mgr_;
  std::unique_ptr<RuntimeBundle> bundle_;
  MemoryLoopDeps deps_;
};

// Each block sets up one reason to skip, checks its single record and then undoes it, so that the
// next block reaches a later check. This is why long-term memory is switched back on before the
// busy case.
TEST_F(MemoryLoopTest, SemanticPassSituations) {
  memory::VectorIndex& idx = *bundle_->memory->index;
  ASSERT_NE(bundle_->semantic_loop, nullptr);
  EXPECT_EQ(cap_.log->With("[KERNEL] semantic index scheduler started").at(0)["model"], "emb");

  SetLongTermMemory(false);
  SemanticPass(deps_, idx);
  EXPECT_EQ(
      cap_.log->With("[KERNEL] semantic index refresh skipped: long-term memory disabled").size(),
      1u);
  SetLongTermMemory(true);

  // Makes the agent count one active run; run->second must go back to EndRun, or the idle case
  // below would still be busy.
  auto run = agent::RuntimeTestPeer(*bundle_->agent).BeginRun(Context::Background());
  ASSERT_TRUE(run.has_value());
  SemanticPass(deps_, idx);
  auto busy = cap_.log->With("[KERNEL] semantic index refresh skipped: agent busy");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0]["active_runs"], 1);
  agent::RuntimeTestPeer(*bundle_->agent).EndRun(run->second);

  // Idle: the refresh starts (nothing to embed yet, so it ends at once).
  SemanticPass(deps_, idx);
  // The refresh goes on after SemanticPass returns; waiting here keeps its records from arriving
  // after the count taken further down.
  idx.WaitRefresh();
  auto started = cap_.log->With("[KERNEL] semantic index refresh started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["model"], "emb");

  // Switched off: silent.
  ASSERT_TRUE(mgr_->Update([](config::Config& c) {
                    c.semantic = config::MakeSection(memory::SemanticConfig{});
                  })
                  .has_value());
  // Counted after the settings change, so that only the pass itself could alter the number.
  size_t before = cap_.log->Records().size();
  SemanticPass(deps_, idx);
  EXPECT_EQ(cap_.log->Records().size(), before);
}

TEST_F(MemoryLoopTest, ExtractorPassSituations) {
  memory::Extractor& ex = *bundle_->extractor;
  SetLongTermMemory(false);
  RunExtractPass(Context::Background(), deps_, ex);
  EXPECT_EQ(cap_.log->With("[KERNEL] memory extractor skipped: long-term memory disabled").size(),
            1u);
  SetLongTermMemory(true);
  ASSERT_TRUE(mgr_->Update([](config::Config& c) {
                    c.extractor = config::MakeSection(memory::ExtractorConfig{.enabled = false});
                  })
                  .has_value());
  RunExtractPass(Context::Background(), deps_, ex);
  EXPECT_EQ(cap_.log->With("[KERNEL] memory extractor skipped: extractor disabled").size(), 1u);
  // With the section gone the pass gets beyond the enabled check, as the busy record below shows:
  // a missing section does not count as disabled.
  ASSERT_TRUE(mgr_->Update([](config::Config& c) { c.extractor = nullptr; }).has_value());

  auto run = agent::RuntimeTestPeer(*bundle_->agent).BeginRun(Context::Background());
  RunExtractPass(Context::Background(), deps_, ex);
  EXPECT_EQ(cap_.log->With("[KERNEL] memory extractor skipped: agent busy").at(0)["active_runs"],
            1);
  agent::RuntimeTestPeer(*bundle_->agent).EndRun(run->second);

  // No episode in the window: the pass ends without a record or a model call.
  size_t before = cap_.log->Records().size();
  RunExtractPass(Context::Background(), deps_, ex);
  EXPECT_EQ(cap_.log->Records().size(), before);
  EXPECT_EQ(peer_.RequestCount(), 0u);

  // An extractor without its collaborators gets past the settings and busy checks and fails inside
  // its run; the pass turns that error into a record and returns normally.
  memory::Extractor unwired(nullptr, nullptr, nullptr, {});
  RunExtractPass(Context::Background(), deps_, unwired);
  auto failed = cap_.log->With("[KERNEL] memory extractor run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "memory extractor: not configured");
}

// The settings document has no extractor section, so the 60, 5 and 48 below are the defaults in
// use.
TEST_F(MemoryLoopTest, ExtractorSchedulerStartRecord) {
  auto task = StartMemoryExtractorScheduler(Context::Background(), deps_, bundle_->extractor.get(),
                                            loop::LoopTiming{.first = std::chrono::hours(1)});
  ASSERT_NE(task, nullptr);
  json::Map r = cap_.log->With("[KERNEL] memory extractor scheduler started").at(0);
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["interval_minutes"], 60);
  EXPECT_EQ(r["max_notes_per_run"], 5);
  EXPECT_EQ(r["lookback_hours"], 48);
  EXPECT_EQ(StartMemoryExtractorScheduler(Context::Background(), deps_, nullptr), nullptr);
}

// Closing the bundle while a refresh waits on the embedding service: the
// refresh is cancelled and joined before the vector store closes, and the
// index refuses work afterwards.
TEST_F(MemoryLoopTest, CloseStopsARefreshUnderWay) {
  // Gives the refresh something to embed; with an empty store it would end at once, before Close
  // could meet it.
  ASSERT_TRUE(bundle_->memory->notes->Append("a note to embed", "test").has_value());
  testutil::PeerResponse held = testutil::PeerResponse::JSON(200, "{}");
  held.hold_head = true;
  peer_.Push(held);
  ASSERT_TRUE(bundle_->memory->index->StartRefresh().has_value());
  // Waits until the request has arrived, so Close runs while the refresh hangs on the held answer.
  ASSERT_TRUE(peer_.WaitRequests(1));
  bundle_->Close();
  EXPECT_TRUE(Is(bundle_->memory->index->StartRefresh().error(), memory::ErrSemanticDisabled));
  // A second Close must be harmless.
  bundle_->Close();
}

}  // namespace
}  // namespace talven::cmd
