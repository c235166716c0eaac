// Shared pieces of the plug-in tests: the built test modules, a custom
// section appended to a module, and a policy checker that records what it
// was asked.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/policy/engine.h"
#include "pkg/base/os.h"

namespace talven::plugin::testing {

inline std::string Fixture(const std::string& name) {
  auto bytes = os::ReadFile(std::string(TALVEN_WASM_FIXTURES) + "/" + name + ".wasm");
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : "";
}

inline void AppendLEB(std::string* out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out->push_back(static_cast<char>(b));
  } while (v);
}

// The module with one more custom section at its end.
inline std::string WithSection(std::string module, const std::string& name,
                               const std::string& content) {
  std::string body;
  AppendLEB(&body, name.size());
  body += name + content;
  module.push_back('\0');
  AppendLEB(&module, body.size());
  return module + body;
}

// Polls pred until it holds or 20 s pass (for what only shows in logs).
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class RecordingChecker : public policy::Checker {
 public:
  policy::Decision Check(const Context&, const policy::Action& a) override {
    std::lock_guard g(mu_);
    seen_.push_back(a);
    if (deny_.empty() || a.target != deny_) return {.allowed = true};
    return {.allowed = false, .reason = "not_in_allowlist", .rule = "plugins:deny:" + a.target};
  }
  void Deny(std::string target) {
    std::lock_guard g(mu_);
    deny_ = std::move(target);
  }
  std::vector<policy::Action> Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::string deny_;
  std::vector<policy::Action> seen_;
};

}  // namespace talven::plugin::testing
