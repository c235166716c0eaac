// A fixture for the manager's tests: a temporary data directory, a policy
// engine built from policy JSON, a manager logging to a capture, a clock the
// test moves, and registry entries for the stdio test server (TALVEN_MCP_FAKE).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/mcp/manager.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"

namespace talven::mcp::testing {

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override { MakeEngine(R"({"version":1,"exec":{"sandbox":{"mode":"off"}}})"); }

  void MakeEngine(const std::string& policy_json) {
    auto cfg = policy::ParseConfig(policy_json);
    ASSERT_TRUE(cfg) << cfg.error().message();
    engine_ = std::make_unique<policy::Engine>(*cfg);
  }

  // A manager over the engine (or none), replies awaited `timeout`: by
  // default far above what a start or a call that must work takes on a
  // loaded machine. A test of the time-out sets its own (see StartUp).
  void Make(Duration timeout = std::chrono::seconds(60), bool with_policy = true) {
    ManagerOptions o{.request_timeout = timeout, .stop_grace = std::chrono::seconds(3)};
    o.now = [this] {
      std::lock_guard g(clock_mu_);
      return now_;
    };
    mgr_ = std::make_unique<Manager>(log_->Logger(),
                                     with_policy ? EnginePolicy(engine_.get()) : nullptr, o);
  }

  void Advance(Duration d) {
    std::lock_guard g(clock_mu_);
    now_ += d;
  }

  std::string Data() const { return tmp_.Join("data"); }

  // An entry for the test server in this mode, logging its input to
  // "<name>.log" of the temporary folder.
  ServerConfig Fake(const std::string& name, const std::string& mode = "echo",
                    std::vector<std::string> extra = {}) {
    ServerConfig c{.name = name,
                   .command = TALVEN_MCP_FAKE,
                   .args = {"--mode", mode, "--log", tmp_.Join(name + ".log")}};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    return c;
  }

  void WriteRegistry(const std::vector<ServerConfig>& list) {
    tmp_.Write("data/mcp_registry.json", MarshalRegistry(list));
  }

  // Loads a registry of these entries and starts them all.
  void StartWith(const std::vector<ServerConfig>& list) {
    WriteRegistry(list);
    if (!mgr_) Make();
    ASSERT_TRUE(mgr_->LoadRegistry(Data()).has_value());
    mgr_->StartAll(Context::Background());
  }

  // Starts these entries under a manager awaiting replies `limit`, doubled
  // (up to 32 s) until `up` of them are up: a start that a loaded machine
  // made later than the limit says nothing of the time-out a test looks at.
  // Each try begins afresh, with a new log and empty input logs. Returns the
  // limit the servers run under.
  Duration StartUp(Duration limit, const std::vector<ServerConfig>& list, int up) {
    for (;; limit *= 2) {
      log_ = std::make_shared<testutil::LogCapture>();
      for (const ServerConfig& c : list) tmp_.Write(c.name + ".log", "");
      Make(limit);
      StartWith(list);
      if (mgr_->HealthCount() >= up || limit >= std::chrono::seconds(32)) return limit;
    }
  }

  // The lines a test server read, each parsed.
  std::vector<json::Map> Input(const std::string& name) {
    std::vector<json::Map> out;
    for (const std::string& line : text::Split(tmp_.Read(name + ".log"), "\n")) {
      if (line.empty()) continue;
      auto j = json::Parse(line);
      EXPECT_TRUE(j.has_value()) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }

  testutil::TempDir tmp_;
  std::shared_ptr<testutil::LogCapture> log_ = std::make_shared<testutil::LogCapture>();
  std::unique_ptr<policy::Engine> engine_;
  std::mutex clock_mu_;
  Time now_ = talven::Now();
  std::unique_ptr<Manager> mgr_;
};

}  // namespace talven::mcp::testing
