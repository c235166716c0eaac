// The evolution engine: proposes changes to files of the program's own source
// tree and applies them behind static validation, an operator's approval, a
// backup, a build gate and rollback.
//
// One cycle asks the model what is wrong with the agent's recent stage
// results, why, and for one JSON change proposal; failure analysis turns the
// reflector's recurring failure patterns into proposals through the patch
// generator. Every proposal is validated, then queued for approval or
// deployed. Phase records go to a bounded history in memory.
//
// Owned by the daemon; the router, agent, kernel table, reflector and policy
// checker are non-owning and must outlive it (any may be null: no policy
// checker refuses every deploy and build, no reflector refuses analysis).
// Safe from any thread. `mu_` guards the history, the gate, the queue and the
// status of every proposal (readers get copies taken under it) and is never
// held while the model, the file system, the policy or a child process is
// used. Deploys run one at a time; a deploy waiting its turn ends with its
// context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/evolution/types.h"
#include "internal/reflector/reflector.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::agent {
class Agent;
}
namespace talven::kernel {
class Kernel;
}
namespace talven::model {
class Router;
}
namespace talven::policy {
class Checker;
}

namespace talven::evolution {

class PatchGenerator;  // patch.h: asks the model for a fix of one pattern

inline constexpr size_t kDefaultMaxHistory = 500;
inline constexpr Duration kBuildGateTimeout = std::chrono::seconds(300);
// A source file parsed with the build's own flags costs about as much as
// compiling it; a loaded machine must still finish in time.
inline constexpr Duration kSyntaxCheckTimeout = std::chrono::seconds(180);
// The deploy journal, in the backups folder (which no proposal may write).
inline constexpr std::string_view kDeployJournal = "deploy-journal.json";
// Failure analysis asks for patches for at most this many patterns.
inline constexpr size_t kMaxPatchedPatterns = 5;

// A deploy refused because its target is no longer what the proposal was
// validated against (a hand edit since, or another deploy).
extern const Error ErrTargetChanged;

struct EngineOptions {
  // The deploy base: targets resolve against it; backups go to
  // "<base>/data/evolution/backups".
  std::string base_dir = ".";
  Duration build_timeout = kBuildGateTimeout;
  Duration syntax_timeout = kSyntaxCheckTimeout;
  // Where the build tool is looked up (":"-separated); empty: PATH.
  std::string search_path;
  NowFunc now;  // default: the wall clock
  // Pauses between patch attempts; false when the context ended first
  // (default ctx.Sleep).
  std::function<bool(const Context&, Duration)> sleep;
};

// What failure analysis found and generated.
struct AnalyzeResult {
  std::vector<reflector::PatternPtr> patterns;
  std::vector<PatchResponse> patches;
};

// A target resolved for acting on: the real path (every existing folder
// resolved through its links) and that path relative to the real base, with
// "/" ("." for the base itself).
struct ResolvedTarget {
  std::string path;
  std::string rel;
};

class Engine {
 public:
  Engine(model::Router* router, agent::Agent* agent, kernel::Kernel* kernel,
         reflector::ReflectorInterface* reflector, policy::Checker* checker,
         EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One cycle: sense, reflect, propose, validate, then queue or deploy. No
  // error when nothing needs improving, the proposal is refused or it waits
  // for approval; else the failed step's error ("sense: ..." ...).
  Status RunCycle(const Context& ctx);
  // Copies of the records, oldest first.
  std::vector<EvolutionRecord> GetHistory() const;

  // Switching the gate off empties the queue.
  void SetRequireApproval(bool required);
  bool ApprovalRequired() const;
  // Deploys one queued proposal. Not queued: "evolution: proposal %q not
  // found or not awaiting approval"; a failed deploy queues it again and
  // gives "approve <id>: <deploy error>", except when the target changed
  // since validation (ErrTargetChanged): the proposal is then marked stale
  // and leaves the queue, nothing written.
  Status Approve(const Context& ctx, std::string_view proposal_id);
  // Copies of the queued proposals, oldest first.
  std::vector<ChangeProposal> GetPendingApprovals() const;

  // Runs the reflector, generates patches for the highest-impact patterns
  // and stages them. Fails without a reflector ("reflector not configured")
  // or when the reflector fails ("analyze failures: <cause>").
  Result<AnalyzeResult> AnalyzeFailures(const Context& ctx);
  // The reflector's n highest-impact patterns; none without a reflector.
  std::vector<reflector::PatternPtr> GetTopFailurePatterns(size_t n) const;
  bool HasReflector() const { return reflector_ != nullptr; }

  // ---- the steps, exposed for tests ----

  // The static verdict. Fails only with the context's error when the context
  // ended before there was one: the proposal is then unjudged, neither
  // passed nor refused.
  Result<ValidationResult> Validate(const Context& ctx, const ChangeProposal& p) const;
  // Applies the proposal (backup, write, build gate, rollback); on success
  // its status is "deployed". A proposal that carries the hash of its
  // validated target is refused with ErrTargetChanged, nothing written, when
  // the target no longer matches.
  Status Deploy(const Context& ctx, const std::shared_ptr<ChangeProposal>& p);
  // Rolls back a deploy that a crash cut short (its journal is still on
  // disk): the target gets its backup again (an added file goes), and the
  // history records the deploy as failed with "interrupted". Called once at
  // start, before anything deploys. Nothing to do: OK.
  Status RecoverInterruptedDeploy();
  // Runs the tree's build; OK when it passes or cannot run for want of a
  // toolchain or a module file. For a console change (`console`) the build
  // tree must build the console: one that embeds the placeholder page
  // instead would pass without reading the change, so it fails.
  Status BuildGate(const Context& ctx, bool console = false) const;
  // The target's real path, refused when it leaves the base, is itself a
  // symbolic link or lies in the backups folder or an installed tool tree.
  Result<ResolvedTarget> ResolveWithinBase(std::string_view target) const;
  const std::string& BaseDir() const { return base_dir_; }
  const std::string& BackupsDir() const { return backups_dir_; }

 private:
  Result<std::string> Sense(const Context& ctx);
  Result<std::string> Reflect(const Context& ctx, const std::string& analysis);
  Result<std::shared_ptr<ChangeProposal>> Propose(const Context& ctx, const std::string& reflection,
                                                  const std::string& stamp);
  // One model call of the cycle; none when the answer has no choice.
  Result<std::optional<std::string>> Ask(const Context& ctx, std::string_view system,
                                         std::string user);
  void Record(EvolutionRecord r);
  // Records a validation the context cut short under `id`; the proposal's
  // status stays as it was.
  void RecordUnjudged(std::string id, const std::shared_ptr<ChangeProposal>& p, const Error& err);
  // Queues p with the status "approved_pending" and returns "". When a
  // proposal of the same id, or the same change (the same real target,
  // change type, content and validated target hash), already waits, p is not
  // queued and keeps its status: the waiting one's id is returned.
  std::string StageApproval(std::shared_ptr<ChangeProposal> p);
  void SetStatus(ChangeProposal& p, std::string_view status);
  // Records the target hash a passed validation saw on the proposal.
  void SetTargetHash(ChangeProposal& p, const ValidationResult& v);
  // The SHA-256 (lower-case hex) of the resolved target's bytes; "" when
  // there is no file.
  static Result<std::string> TargetHash(const ResolvedTarget& t);
  // The record error of a proposal not queued because `twin` holds its change.
  static std::string AlreadyWaiting(std::string_view twin);
  // True when the proposal must wait for an operator: the gate is on, or it
  // changes a file the build executes.
  bool NeedsApproval(const ChangeProposal& p) const;
  // An id no proposal of this engine had: `wanted` unless blank or taken.
  std::string ClaimID(const std::string& wanted, const std::string& fallback);
  // The Unix seconds of now, with "-2", "-3" ... when that second was already
  // handed out: ids built from it never repeat and never run ahead of the
  // clock.
  std::string UniqueStamp();
  void StageFailurePatches(const Context& ctx, const std::vector<PatchResponse>& patches);

  // deploy steps
  Status DeployLocked(const Context& ctx, const std::shared_ptr<ChangeProposal>& p);
  Status ApplyChange(const Context& ctx, ChangeProposal& p, const ResolvedTarget& t);
  Result<std::string> BackupTarget(const ChangeProposal& p, const ResolvedTarget& t);
  Status Rollback(const ChangeProposal& p, const ResolvedTarget& t, const std::string& backup_path);
  Status CheckKernel(const ResolvedTarget& t) const;
  std::string JournalPath() const;
  Status WriteJournal(const ChangeProposal& p, const ResolvedTarget& t, const std::string& backup);
  void RemoveJournal(const ChangeProposal& p);

  model::Router* router_;
  agent::Agent* agent_;
  kernel::Kernel* kernel_;
  reflector::ReflectorInterface* reflector_;
  policy::Checker* checker_;
  std::unique_ptr<PatchGenerator> patch_gen_;  // present exactly with a reflector
  std::string base_dir_;
  std::string backups_dir_;
  Duration build_timeout_;
  Duration syntax_timeout_;
  std::string search_path_;
  NowFunc now_;

  mutable SharedMutex mu_;
  std::vector<EvolutionRecord> history_ GUARDED_BY(mu_);
  size_t max_history_ = kDefaultMaxHistory;
  bool require_approval_ GUARDED_BY(mu_) = false;
  // One queued proposal and the real path of its target when it was queued.
  struct Queued {
    std::shared_ptr<ChangeProposal> proposal;
    std::string target;
  };
  std::vector<Queued> pending_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> ids_ GUARDED_BY(mu_);  // every proposal id handed out
  int64_t stamp_second_ GUARDED_BY(mu_) = 0;                // the second of the last stamp
  int stamp_count_ GUARDED_BY(mu_) = 0;                     // stamps handed out in it
  uint64_t patch_seq_ GUARDED_BY(mu_) = 0;

  Mutex deploy_mu_;
  std::condition_variable_any deploy_cv_;
  bool deploying_ = false;  // under deploy_mu_, through the deploy turn
};

std::unique_ptr<Engine> NewEngine(model::Router* router, agent::Agent* agent,
                                  kernel::Kernel* kernel, policy::Checker* checker,
                                  EngineOptions opts = {});
std::unique_ptr<Engine> NewEngineWithReflector(model::Router* router, agent::Agent* agent,
                                               kernel::Kernel* kernel,
                                               reflector::ReflectorInterface* reflector,
                                               policy::Checker* checker, EngineOptions opts = {});

}  // namespace talven::evolution
