// Test fixtures of the evolution package: a scratch tree as the deploy base,
// the kernel path table, a policy checker that records what it is asked, an
// agent with a fixed stage history, a reflector with fixed patterns, a model
// provider on 127.0.0.1 and stand-in build tools written as shell scripts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/types.h"
#include "internal/evolution/engine.h"
#include "internal/kernel/kernel.h"
#include "internal/model/router.h"
#include "internal/policy/engine.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::evolution::testing {

// Allows everything unless deny says otherwise; keeps every action.
class RecordingChecker : public policy::Checker {
 public:
  policy::Decision Check(const Context&, const policy::Action& a) override {
    std::lock_guard lock(mu);
    actions.push_back(a);
    if (deny && deny(a))
      return policy::Decision{
          .allowed = false, .reason = "path_protected", .rule = "files:" + a.target};
    return policy::Decision{.allowed = true};
  }
  std::function<bool(const policy::Action&)> deny;
  std::mutex mu;
  std::vector<policy::Action> actions;
};

class FakeAgent : public agent::Agent {
 public:
  Result<std::string> ExecuteToolCall(const Context&, std::string_view, std::string_view) override {
    return Fail("not here");
  }
  std::vector<agent::ExecutionResult> GetHistory() const override { return history; }
  void RegisterTool(std::string, agent::ToolFunc) override {}
  agent::RunOutput Run(const Context&, const agent::RunRequest&) override { return {}; }

  std::vector<agent::ExecutionResult> history;
};

class FakeReflector : public reflector::ReflectorInterface {
 public:
  Result<std::vector<reflector::PatternPtr>> AnalyzeFailures(const Context&) override {
    return patterns;
  }
  std::vector<reflector::PatternPtr> GetPatterns() const override { return patterns; }
  std::vector<reflector::PatternPtr> GetTopPatterns(size_t n) const override {
    auto out = patterns;
    if (out.size() > n) out.resize(n);
    return out;
  }
  std::vector<reflector::PatternPtr> patterns;
};

// A network pattern with `n` occurrences.
inline reflector::PatternPtr NetworkPattern(std::string id, int n = 3) {
  auto p = std::make_shared<reflector::FailurePattern>();
  p->id = std::move(id);
  p->signature = "fetch failed: connection refused";
  p->error_category = "network";
  p->frequency = n;
  for (int i = 0; i < n; ++i) {
    p->occurrences.push_back(
        {.error_message = "fetch failed: connection refused #" + std::to_string(i)});
  }
  p->root_causes = {{"Network connectivity issues or DNS resolution failures", 0.85, {}}};
  p->suggested_patch = reflector::PatchSuggestion{
      .type = "retry", .description = "Implement retry with circuit breaker pattern"};
  return p;
}

// The JSON answer of a patch call for one target.
inline std::string PatchAnswer(std::string_view type, std::string_view target,
                               std::string_view code) {
  json::Object o;
  o["description"] = "d";
  o["patch_type"] = type;
  o["target_file"] = target;
  o["code_change"] = code;
  o["explanation"] = "e";
  o["confidence"] = 0.5;
  return "Here is the fix:\n" + json::Marshal(o) + "\nGood luck.";
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.SetHandler([this](const testutil::PeerRequest& r) {
      std::lock_guard lock(mu_);
      std::string content = answers_.empty() ? answer_ : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      return testutil::WholeAnswer(content);
    });
    router_ =
        std::make_unique<model::Router>(std::vector<model::ProviderConfig>{{.name = "local",
                                                                            .endpoint = peer_.URL(),
                                                                            .api_key = "sk-test",
                                                                            .model = "m",
                                                                            .is_default = true}});
    opts_.base_dir = tree_.path();
    opts_.sleep = [](const Context& ctx, Duration) { return !ctx.Done(); };
  }

  void TearDown() override { peer_.Stop(); }  // its handler reads this fixture

  std::unique_ptr<Engine> Make(bool with_reflector = false) {
    return std::make_unique<Engine>(router_.get(), &agent_, &kernel_,
                                    with_reflector ? &reflector_ : nullptr, &checker_, opts_);
  }

  // Writes an executable stand-in "cmake" running `script` into its own
  // folder, which becomes the build tool's search path.
  void StandInCMake(const std::string& script) {
    std::string file = tools_.Write("cmake", "#!/bin/sh\n" + script + "\n");
    ASSERT_TRUE(os::Chmod(file, 0755).has_value());
    opts_.search_path = tools_.path();
  }

  void Answer(std::string a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  testutil::ScopedLogCapture cap_;
  testutil::TempDir tree_;
  testutil::TempDir tools_;
  testutil::HttpPeer peer_;
  std::unique_ptr<model::Router> router_;
  kernel::Kernel kernel_;
  RecordingChecker checker_;
  FakeAgent agent_;
  FakeReflector reflector_;
  EngineOptions opts_;
  std::mutex mu_;
  std::string answer_ = "NO_IMPROVEMENT_NEEDED";
  std::vector<std::string> answers_;  // taken first, in order
};

}  // namespace talven::evolution::testing
