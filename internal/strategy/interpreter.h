// The strategy interpreter: keeps loaded strategies in memory and runs one
// on request with input variables, one ExecutionResult per run. Every tool
// and plug-in call of a run is first put to the policy as caller "strategy".
//
// Owned by the composition root; runs execute on their callers' threads,
// any number at once. One read-write lock guards the table, the history and
// the checker and is never held while a tool, a plug-in or the policy is
// called. A run's variables and result belong to that run alone. The tool
// and plug-in executors must outlive the interpreter.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/engine.h"
#include "internal/strategy/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/logger/logger.h"

namespace talven::strategy {

inline constexpr size_t kMaxHistory = 1000;
inline constexpr int64_t kDefaultLoopIterations = 100;

// "strategy: execution requires operator confirmation"
extern const Error ErrRequiresConfirmation;

// Runs an agent tool with raw JSON arguments.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual Result<std::string> ExecuteTool(const Context& ctx, std::string_view name,
                                          std::string_view params) = 0;
};

// Runs an entry point of a WebAssembly plug-in.
class PluginExecutor {
 public:
  virtual ~PluginExecutor() = default;
  virtual Result<std::string> Call(const Context& ctx, std::string_view plugin,
                                   std::string_view entrypoint, std::string_view input) = 0;
};

// The operator's confirmation travels in the context.
Context ContextWithApproval(const Context& ctx);
bool Approved(const Context& ctx);

class Interpreter {
 public:
  // plugins may be null (plug-in steps then fail); log null: the process logger.
  Interpreter(ToolExecutor* tools, PluginExecutor* plugins, std::shared_ptr<logger::Logger> log);
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  void SetPolicyChecker(policy::Checker* checker);

  // Stores s under its id (replacing one of the same id); refuses an empty
  // id or goal.
  Status LoadStrategy(Strategy s);
  // Decodes one strategy and loads it: "strategy: parse JSON: ...".
  Status LoadFromJSON(std::string_view bytes);
  std::vector<std::shared_ptr<const Strategy>> ListStrategies() const;

  // Runs a loaded strategy; only an unknown id is an error ("strategy: %s
  // not found"), everything else is reported in the result.
  Result<ExecutionResult> Execute(const Context& ctx, const std::string& id,
                                  const Variables& input);

  // The last results, oldest first, without their outputs.
  std::vector<ExecutionResult> History() const;

 private:
  struct Run;
  StepResult ExecuteStep(Run& run, const Step& step);
  Result<std::string> Dispatch(Run& run, const Action& a);
  Result<std::string> RunLoop(Run& run, const Action& a);
  Status PolicyCheck(const Context& ctx, std::string_view kind, const std::string& target,
                     int risk);
  std::shared_ptr<logger::Logger> Log() const;

  ToolExecutor* const tools_;
  PluginExecutor* const plugins_;
  const std::shared_ptr<logger::Logger> log_;

  mutable SharedMutex mu_;  // strategies_, history_, checker_
  std::map<std::string, std::shared_ptr<const Strategy>> strategies_ GUARDED_BY(mu_);
  std::deque<ExecutionResult> history_ GUARDED_BY(mu_);
  policy::Checker* checker_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace talven::strategy
