// The policy engine: the one decision point for everything the agent and its
// extensions do outside their own memory (tool, skill and plug-in calls,
// network hosts, program starts, file reads and writes).
//
// Built once by the daemon and shared by every acting component. The rules
// are an immutable snapshot replaced whole (RegisterExec), so Check runs on
// data no one changes; hooks run on the caller's thread, outside every lock
// of the engine, and may call back into it. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/policy/config.h"
#include "internal/policy/types.h"
#include "internal/sandbox/sandbox.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"

namespace talven::policy {

struct TransformSet;  // transform.h: the compiled rewrite rules

// Told of every refused action with its decision.
using DenyHook = std::function<void(const Action&, const Decision&)>;
// Told of every action whose payload was rewritten (the action as sent) with
// the names of the rules that fired.
using TransformHook = std::function<void(const Action&, const std::vector<std::string>&)>;

// What the plug-in runtime, the strategy interpreter and self-evolution hold
// the engine by.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual Decision Check(const Context& ctx, const Action& action) = 0;
};

struct EngineOptions {
  // What this machine can contain (default: sandbox::Current).
  std::function<sandbox::Caps()> caps;
  // Program lookup for RegisterExec (default: process::LookPath).
  std::function<Result<std::string>(std::string_view)> look_path;
};

struct TransformCounts {
  int compiled = 0;
  int broken = 0;
};

class Engine : public Checker {
 public:
  // Keeps `cfg` (DefaultConfig() when absent) and compiles its rewrite rules.
  explicit Engine(std::optional<Config> cfg = std::nullopt, EngineOptions opts = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Decides; never fails and does not consult ctx. A refusal is told to the
  // deny hook, a rewrite to the transform hook, before returning.
  Decision Check(const Context& ctx, const Action& action) override;

  // Admits one more program with exactly these argument patterns; returns
  // the resolved program path.
  Result<std::string> RegisterExec(std::string_view command, std::vector<std::string> args);

  void SetDenyHook(DenyHook h);
  void SetTransformHook(TransformHook h);
  void SetSource(std::string src);
  std::string Source() const;  // "file" until set

  // The environment for a child process: the inherited entries allowed by
  // "exec"."env_allow" (or the default list), then the extras.
  std::vector<std::string> FilterEnv(const std::vector<std::string>& inherited,
                                     const std::map<std::string, std::string>* extra) const;
  TransformCounts TransformStats() const;
  // The current rules (for reports such as the daemon's start-up counts).
  std::shared_ptr<const Config> Rules() const;

 private:
  Decision Decide(const Action& action) const;
  Decision DecideKind(const Config& cfg, const Action& action) const;
  Decision CheckExec(const Config& cfg, const Action& action) const;

  EngineOptions opts_;
  mutable SharedMutex mu_;
  std::shared_ptr<const Config> cfg_ GUARDED_BY(mu_);
  std::shared_ptr<const TransformSet> tr_ GUARDED_BY(mu_);
  std::string src_ GUARDED_BY(mu_) = "file";
  mutable SharedMutex hook_mu_;
  std::shared_ptr<const DenyHook> hook_ GUARDED_BY(hook_mu_);
  mutable SharedMutex thook_mu_;
  std::shared_ptr<const TransformHook> thook_ GUARDED_BY(thook_mu_);
};

// True for a well-formed absolute program path: "/" or a drive letter with
// ":/" first ("\" counts as "/"), then no empty, "." or ".." part.
bool IsExecTargetValid(std::string_view target);

}  // namespace talven::policy
