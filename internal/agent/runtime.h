// Runtime: the agent runtime, the one object of the acting core. Every user
// turn becomes a run of it (Run, the one entry for callers). It holds the
// services a run uses (RuntimeDeps: model router, working memory, skill
// registry, policy, long-term memory stores, event bus, usage ledger, media
// generators), the tool table with its policy gate, the table of active runs
// with their budgets and stop control, the history of stage results, and the
// two live settings (the long-term memory switch and context compression).
// All of it lives in its RuntimeCore (runtime_core.h), which the agent
// package's own files use and callers outside it never see.
//
// Built whole by the composition root (and once per delegation for a child
// runtime); it does not own the services it is given, which must outlive it.
// Safe from any thread (see runtime_core.h for its locks). A run executes on
// its caller's thread; the runtime's only threads are the shared deadline
// timer that fires run time budgets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/context/compress.h"
#include "internal/agent/run/budget.h"
#include "internal/agent/tools/fetch.h"
#include "internal/agent/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::model {
class Router;
}
namespace talven::memory {
class WorkingMemory;
class EpisodicMemory;
class NoteStore;
class Recall;
class DocStore;
}  // namespace talven::memory
namespace talven::skill {
class Registry;
}
namespace talven::stats {
class Ledger;
}
namespace talven::media {
class ImageGenerator;
class VideoGenerator;
struct Result;
}  // namespace talven::media

namespace talven::agent {

// The generators the media tools call; the media Client is both.
using MediaImageGenerator = media::ImageGenerator;
using MediaVideoGenerator = media::VideoGenerator;

// What a runtime is built with, all known before it exists. Any pointer may
// be null (what needs the service then says it is missing); none is owned,
// and each must outlive the runtime.
struct RuntimeDeps {
  model::Router* router = nullptr;
  memory::WorkingMemory* working_memory = nullptr;
  skill::Registry* skills = nullptr;
  ToolPolicy* policy = nullptr;
  memory::EpisodicMemory* episodic = nullptr;
  memory::NoteStore* notes = nullptr;
  memory::DocStore* docs = nullptr;
  memory::Recall* recall = nullptr;
  stats::Ledger* usage_ledger = nullptr;
  EventBusBroadcaster bus;  // where task events go; none: nowhere
  // Made absolute when it can be; kept as given otherwise.
  std::string workspace_root;
  // The run budget, its plan step cap (max_steps) and the sub-agent step cap;
  // none: no limits and the default sub-agent step cap.
  std::optional<RunBudget> budget;
  // The first values of the two live settings (see their setters).
  bool long_term_memory = true;
  CompressLimits compress;
  // Names a skill's unmet dependencies; none: every skill counts as met.
  RequiresAudit requires_audit;
  NowFunc clock;  // the context block's time header and run starts; none: the wall clock
  // A generator registers its tool ("generate_image", "generate_video").
  std::shared_ptr<MediaImageGenerator> image_generator;
  std::shared_ptr<MediaVideoGenerator> video_generator;
  // Told of every web fetch past the URL check; none: nobody.
  NetworkFetchAuditHook fetch_audit;
};

class RuntimeCore;
class RuntimeTestPeer;

class Runtime : public Agent {
 public:
  // Registers the built-in tools (and the media tools of the generators given).
  explicit Runtime(RuntimeDeps deps);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- Live settings, changed by the settings routes while runs go on.
  void SetLongTermMemoryEnabled(bool on);
  bool LongTermMemoryEnabled() const;
  // Installs the compression settings: a trigger or keep count of 0 or less
  // becomes the default, a summary mode that does not normalise "extractive";
  // nothing is clamped.
  void SetContextCompression(const CompressLimits& limits);

  // ---- Tool table.
  // Puts fn under name (replacing a tool of that name); stores hint when it
  // is not blank (a blank hint keeps an earlier one).
  void RegisterToolWithHint(std::string name, std::string hint, ToolFunc fn);
  // Registers without a hint.
  void RegisterTool(std::string name, ToolFunc fn) override;
  void UnregisterTool(std::string_view name);
  // Names in ascending byte order.
  std::vector<std::string> ToolNames() const;
  // One line per tool in byte order: "- name(hint)\n" or "- name\n".
  std::string ToolDescriptions() const;
  // The strategy entry: policy (caller "strategy", the raw JSON as payload),
  // then the table, then the tool with the (possibly rewritten) arguments.
  Result<std::string> ExecuteToolCall(const Context& ctx, std::string_view tool,
                                      std::string_view args_json) override;

  // ---- Runs: the one entry. A run executes on the caller's thread; ctx may
  // carry a run id (WithRunID), a model override (WithModel) and a
  // working-memory session (WithSession), all of run/run_identity.h;
  // cancelling ctx cancels the run. The
  // sink, when given, sees every event of the run, in order, on this thread.
  // A turn with neither text nor an attachment is refused before it is
  // registered; a caller-given id that an active run holds is refused.
  RunOutput Run(const Context& ctx, const RunRequest& req) override;

  // ---- Run table.
  // Stops the run with that id (reason "user"); false when no run has it.
  bool StopRun(std::string_view id);
  // Stops every active run (reason "user") and returns their ids.
  std::vector<std::string> StopAllRuns();
  std::vector<std::string> ActiveRunIDs() const;

  // ---- History.
  std::vector<ExecutionResult> GetHistory() const override;

 private:
  // The package's test helper reaches the core (runtime_core.h) for tests
  // and benchmarks; nothing else outside the package can.
  friend class RuntimeTestPeer;

  const std::unique_ptr<RuntimeCore> core_;
};

// The daemon's RequiresAudit: on each call it asks running_servers for the
// names of the MCP servers that run now (none without the function: every
// declared server is then missing) and checks declared secrets with
// has_secret (not at all without it).
RequiresAudit MakeRequiresAudit(std::function<std::set<std::string, std::less<>>()> running_servers,
                                std::function<bool(std::string_view)> has_secret);

}  // namespace talven::agent
