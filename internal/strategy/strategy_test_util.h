// A scripted tool executor for the strategy tests: "echo" answers its
// params, "fail" fails, "wait" blocks until the run's context ends, "nap"
// sleeps 5 ms. Every call is recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/strategy/interpreter.h"

namespace talven::strategy::testing {

class StubTools : public ToolExecutor {
 public:
  struct CallRecord {
    std::string name, params;
  };

  Result<std::string> ExecuteTool(const Context& ctx, std::string_view name,
                                  std::string_view params) override {
    {
      std::lock_guard g(mu_);
      calls_.push_back({std::string(name), std::string(params)});
    }
    if (name == "echo") return std::string(params);
    if (name == "wait") {
      ctx.Sleep(std::chrono::hours(1));
      return Fail(ctx.Err());
    }
    if (name == "nap") {
      if (!ctx.Sleep(std::chrono::milliseconds(5))) return Fail(ctx.Err());
      return std::string("rested");
    }
    return Fail(Errorf("tool {} failed", name));
  }

  std::vector<CallRecord> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<CallRecord> calls_;
};

}  // namespace talven::strategy::testing
