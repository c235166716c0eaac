// Shared fixture of the agent tests: a temporary data folder, a local model
// provider (HttpPeer) behind the real Router, real working memory, a policy
// engine loaded from a real policy.json, and helpers that script model
// answers and inspect what the policy was asked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/run/run_identity.h"
#include "internal/agent/runtime.h"
#include "internal/memory/working/working_memory.h"
#include "internal/model/router.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/tempdir.h"

namespace talven::agent {

using namespace std::chrono_literals;
using testutil::ChatCompletion;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// Forwards to a real engine and keeps every action it was asked.
class RecordingPolicy : public policy::Checker {
 public:
  explicit RecordingPolicy(policy::Checker* inner) : inner_(inner) {}
  policy::Decision Check(const Context& ctx, const policy::Action& a) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      actions_.push_back(a);
    }
    return inner_->Check(ctx, a);
  }
  std::vector<policy::Action> Actions() const {
    std::lock_guard<std::mutex> g(mu_);
    return actions_;
  }

 private:
  policy::Checker* inner_;
  mutable std::mutex mu_;
  std::vector<policy::Action> actions_;
};

class AgentFixture : public ::testing::Test {
 protected:
  // An engine over policy.json with this text, written into the data folder.
  std::unique_ptr<policy::Engine> LoadPolicy(const std::string& text) {
    std::string path = dir_.Write("data/policy.json", text);
    std::string source;
    auto cfg = policy::LoadWithSource(path, &source);
    EXPECT_TRUE(cfg) << cfg.error().message();
    return std::make_unique<policy::Engine>(cfg ? std::optional(*cfg) : std::nullopt);
  }

  // The real router with one provider on the local peer.
  std::unique_ptr<model::Router> MakeRouter(int64_t window = 0) {
    model::RouterOptions o;
    o.max_retries = 0;
    o.stream_idle = 5s;
    o.body_idle = 5s;
    return model::NewRouter({model::ProviderConfig{.name = "main",
                                                   .endpoint = peer_.URL(),
                                                   .api_key = "sk-test",
                                                   .model = "m-1",
                                                   .is_default = true,
                                                   .context_window = window}},
                            std::move(o));
  }

  // Working memory persisted in the data folder.
  std::unique_ptr<memory::WorkingMemory> MakeWorkingMemory() {
    auto wm = std::make_unique<memory::WorkingMemory>(10);
    auto st = wm->EnablePersistence(dir_.Join("data/memory/sessions.db"), nullptr);
    EXPECT_TRUE(st) << st.error().message();
    return wm;
  }

  void Append(memory::WorkingMemory& wm, std::string role, std::string content,
              std::string_view session = kDefaultSession) {
    auto st = wm.AppendMessage(
        session, memory::Message{.role = std::move(role), .content = std::move(content)});
    ASSERT_TRUE(st);
  }

  testutil::TempDir dir_;
  HttpPeer peer_;
};

}  // namespace talven::agent
