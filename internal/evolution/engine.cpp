// The engine's state (history, approval queue, ids) and the cycle.
#include "internal/evolution/engine.h"

#include <mutex>

#include "internal/agent/types.h"
#include "internal/evolution/patch.h"
#include "internal/model/router.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::evolution {

namespace {

// Carries one proposal from the agent's recent results through model calls and validation to a
// queue or a deploy. RunCycle makes the calls through Ask, where the answer of Sense is the input
// of Reflect and that of Reflect the input of Propose, and an empty analysis ends the cycle early.
// The resulting ChangeProposal is one shared object held by the history records and the queue, so
// its status and target hash are changed under `mu_` once others can see it. The target hash has
// to be set before StageApproval or Deploy, because both depend on it. Approve later takes a
// queued proposal out and runs the same Deploy.
constexpr std::string_view kSensePrompt =
    "Analyze agent execution history. Identify patterns of failure, inefficiency, or capability "
    "gaps. If improvements are needed, describe them. If everything is fine, respond with "
    "'NO_IMPROVEMENT_NEEDED'.";
constexpr std::string_view kReflectPrompt =
    "Based on the performance analysis, determine the root cause and what specific code/config "
    "changes would help. Be specific about which files and what changes.";
constexpr std::string_view kProposePrompt =
    "Generate a concrete change proposal in JSON:\n"
    R"({"id": "...", "description": "...", "target_file": "...", "change_type": "modify|add|delete", "patch": "...", "reason": "..."})";
// Sense compares the whole answer with this text, so the wording in kSensePrompt must stay
// identical. An answer with extra words around the marker counts as an analysis and the cycle goes
// on.
constexpr std::string_view kNoImprovement = "NO_IMPROVEMENT_NEEDED";
constexpr size_t kSenseWindow = 20;

}  // namespace

std::string Engine::AlreadyWaiting(std::string_view twin) {
  return fmt::format("not queued: the same change already awaits approval as {}",
                     text::Quote(twin));
}

Engine::Engine(model::Router* router, agent::Agent* agent, kernel::Kernel* kernel,
               reflector::ReflectorInterface* reflector, policy::Checker* checker,
               EngineOptions opts)
    : router_(router),
      agent_(agent),
      kernel_(kernel),
      reflector_(reflector),
      checker_(checker),
      base_dir_(opts.base_dir.empty() ? "." : opts.base_dir),
      backups_dir_(path::Join(base_dir_, "data", "evolution", "backups")),
      build_timeout_(opts.build_timeout),
      syntax_timeout_(opts.syntax_timeout),
      search_path_(std::move(opts.search_path)),
      now_(opts.now ? std::move(opts.now) : NowFunc(&talven::Now)) {
  // The generator exists to serve failure patterns, which come from the reflector, so without one
  // the pointer stays null and must not be used.
  if (reflector_ != nullptr) patch_gen_ = NewPatchGenerator(router_, std::move(opts.sleep));
}

// Defined here because the header merely forward-declares PatchGenerator, and destroying the
// unique_ptr to it needs the complete type from patch.h.
Engine::~Engine() = default;

std::unique_ptr<Engine> NewEngine(model::Router* router, agent::Agent* agent,
                                  kernel::Kernel* kernel, policy::Checker* checker,
                                  EngineOptions opts) {
  return std::make_unique<Engine>(router, agent, kernel, nullptr, checker, std::move(opts));
}

std::unique_ptr<Engine> NewEngineWithReflector(model::Router* router, agent::Agent* agent,
                                               kernel::Kernel* kernel,
                                               reflector::ReflectorInterface* reflector,
                                               policy::Checker* checker, EngineOptions opts) {
  return std::make_unique<Engine>(router, agent, kernel, reflector, checker, std::move(opts));
}

// ---- history, ids and the queue ----

std::vector<EvolutionRecord> Engine::GetHistory() const {
  ReaderLock lock(mu_);
  std::vector<EvolutionRecord> out = history_;
  // Copying the vector copies shared pointers, not what they point to. The objects are cloned
  // while the lock is held, since SetStatus may change the same proposal later and a reader would
  // otherwise race with it.
  for (EvolutionRecord& r : out) {
    if (r.proposal) r.proposal = std::make_shared<ChangeProposal>(*r.proposal);
    if (r.validation) r.validation = std::make_shared<ValidationResult>(*r.validation);
  }
  return out;
}

// Takes `mu_` itself, so a caller must not already hold it.
void Engine::Record(EvolutionRecord r) {
  MutexLock lock(mu_);
  history_.push_back(std::move(r));
  if (history_.size() > max_history_) {
    // Drops from the front, where the oldest records are: with a limit of 500 and 501 records,
    // exactly one goes.
    history_.erase(history_.begin(), history_.end() - static_cast<ptrdiff_t>(max_history_));
  }
}

void Engine::RecordUnjudged(std::string id, const std::shared_ptr<ChangeProposal>& p,
                            const Error& err) {
  logger::Warn("evolution proposal left unjudged: validation interrupted", "proposal_id", p->id,
               "target_file", p->target_file, "error", err);
  // The record has no validation result, which tells it apart from a proposal that was judged and
  // refused.
  Record({.id = std::move(id),
          .timestamp = now_(),
          .phase = std::string(kPhaseValidate),
          .proposal = p,
          .success = false,
          .error = "validation interrupted: " + err.message()});
}

std::string Engine::UniqueStamp() {
  // The clock is read before locking, so the supplied function never runs under `mu_`. Two threads
  // may therefore arrive with their seconds out of order, and the smaller one is handled like a
  // clock set back.
  int64_t now = UnixSeconds(now_());
  MutexLock lock(mu_);
  // A clock set back keeps to the last second handed out until it catches up.
  if (now > stamp_second_) {
    stamp_second_ = now;
    stamp_count_ = 0;
  }
  std::string stamp = std::to_string(stamp_second_);
  // The first stamp of a second has no suffix. Clock readings of 100, 100, 99 and 101 give "100",
  // "100-2", "100-3" and "101".
  if (++stamp_count_ > 1) stamp += "-" + std::to_string(stamp_count_);
  return stamp;
}

// Looking up and inserting happen under one lock, so two callers cannot be given the same id.
std::string Engine::ClaimID(const std::string& wanted, const std::string& fallback) {
  MutexLock lock(mu_);
  std::string id = text::TrimSpace(wanted).empty() || ids_.contains(wanted) ? fallback : wanted;
  // Runs on when the fallback is taken as well: if "fix-1" is wanted but used, the result is
  // "prop-100", or "prop-100-2" when that is used too.
  for (int n = 2; ids_.contains(id); ++n) id = fallback + "-" + std::to_string(n);
  ids_.insert(id);
  return id;
}

void Engine::SetStatus(ChangeProposal& p, std::string_view status) {
  MutexLock lock(mu_);
  p.status = std::string(status);
}

void Engine::SetRequireApproval(bool required) {
  MutexLock lock(mu_);
  require_approval_ = required;
  // The dropped proposals are not deployed and can no longer be approved. Their history records
  // remain.
  if (!required) pending_.clear();
}

bool Engine::ApprovalRequired() const {
  ReaderLock lock(mu_);
  return require_approval_;
}

bool Engine::NeedsApproval(const ChangeProposal& p) const {
  // ApprovalRequired releases the lock before returning, so the path below is resolved without
  // holding it.
  if (ApprovalRequired()) return true;
  // Judged by the path inside the tree, however the target was written.
  auto t = ResolveWithinBase(p.target_file);
  // A target that cannot be resolved is judged by its text as written.
  return IsBuildDescription(t ? t->rel : p.target_file);
}

// Called after a passed validation and before queueing or deploying. StageApproval compares this
// hash to find duplicates, and Deploy uses it to notice that the file has changed since.
void Engine::SetTargetHash(ChangeProposal& p, const ValidationResult& v) {
  MutexLock lock(mu_);
  p.target_sha256 = v.target_sha256;
}

std::string Engine::StageApproval(std::shared_ptr<ChangeProposal> p) {
  // Judged by the real path, however the target was written.
  auto t = ResolveWithinBase(p->target_file);
  std::string target = t ? t->path : p->target_file;
  auto kind = [](const ChangeProposal& c) {
    // A blank change type counts as "modify", so a proposal that leaves it out still matches one
    // that spells it out.
    return c.change_type.empty() ? std::string_view("modify") : std::string_view(c.change_type);
  };
  // Locked after the path is resolved, since resolving touches the file system. The search and the
  // insertion share this lock, so two equal proposals staged at once cannot both get in.
  MutexLock lock(mu_);
  for (const Queued& q : pending_) {
    const ChangeProposal& o = *q.proposal;
    // The patch text is ignored for a delete, as the outcome is the same whatever it says. Two
    // modifies with the same patch but different target hashes are separate changes, because they
    // were validated against different file contents.
    bool same_change = q.target == target && kind(o) == kind(*p) &&
                       (kind(o) == "delete" || o.patch == p->patch) &&
                       o.target_sha256 == p->target_sha256;
    if (o.id == p->id || same_change) return o.id;
  }
  p->status = std::string(kStatusApprovedPending);
  pending_.push_back({std::move(p), std::move(target)});
  return "";
}

std::vector<ChangeProposal> Engine::GetPendingApprovals() const {
  ReaderLock lock(mu_);
  std::vector<ChangeProposal> out;
  for (const Queued& q : pending_) out.push_back(*q.proposal);
  return out;
}

Status Engine::Approve(const Context& ctx, std::string_view proposal_id) {
  std::shared_ptr<ChangeProposal> p;
  {
    MutexLock lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->proposal->id == proposal_id) {
        // The pointer is copied before the erase, which would otherwise drop the queue's
        // reference. Taking the entry out before deploying means a second Approve of the same id
        // finds nothing instead of deploying twice.
        p = it->proposal;
        pending_.erase(it);
        break;
      }
    }
  }
  if (!p) {
    return Fail(Errorf("evolution: proposal {} not found or not awaiting approval",
                       text::Quote(proposal_id)));
  }
  // Runs after the block above has released `mu_`, because a deploy uses the file system and child
  // processes.
  if (auto st = Deploy(ctx, p); !st) {
    if (!Is(st.error(), ErrTargetChanged)) {
      // Staging appends, so a proposal that failed to deploy goes behind those already waiting and
      // can be approved again.
      StageApproval(p);
      return Fail(st.error().Wrap(fmt::format("approve {}", p->id)));
    }
    // Approving it again could only overwrite the change made since; a
    // fresh proposal is judged against the file as it is now.
    SetStatus(*p, kStatusStale);
    Record(EvolutionRecord{.id = "evo-" + p->id + "-stale",
                           .timestamp = now_(),
                           .phase = std::string(kPhaseDeploy),
                           .proposal = p,
                           .success = false,
                           .error = st.error().message()});
    return Fail(st.error().Wrap(fmt::format("approve {}: proposal marked stale", p->id)));
  }
  Record(EvolutionRecord{.id = "evo-" + p->id + "-approved",
                         .timestamp = now_(),
                         .phase = std::string(kPhaseDeploy),
                         .proposal = p,
                         .success = true});
  logger::Info("evolution proposal approved and deployed", "proposal_id", p->id, "target_file",
               p->target_file);
  return OK();
}

// ---- the cycle ----

Result<std::optional<std::string>> Engine::Ask(const Context& ctx, std::string_view system,
                                               std::string user) {
  if (router_ == nullptr) return Fail("model router not configured");
  model::ChatRequest req;
  req.messages.push_back({.role = "system", .content = std::string(system)});
  req.messages.push_back({.role = "user", .content = std::move(user)});
  auto resp = router_->Chat(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  const model::Choice* c = resp->FirstChoice();
  // No choice is not an error here, and it differs from an empty text. Sense takes it as nothing
  // to improve, while Reflect and Propose fail on it.
  if (c == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(c->message.content);
}

Result<std::string> Engine::Sense(const Context& ctx) {
  std::vector<agent::ExecutionResult> history;
  if (agent_ != nullptr) history = agent_->GetHistory();
  // The empty string is the signal for RunCycle to stop. It covers a missing agent, an empty
  // history, an answer without a choice, the marker and a blank answer, and without history no
  // model call is made.
  if (history.empty()) return std::string();
  // Keeps the newest results: with 50 in the history, entries 30 to 49 are sent. The test prevents
  // the unsigned subtraction from wrapping when there are fewer than 20.
  size_t from = history.size() > kSenseWindow ? history.size() - kSenseWindow : 0;
  json::Object list = json::Object::array();
  for (size_t i = from; i < history.size(); ++i) list.push_back(history[i].ToJSON());
  auto answer = Ask(ctx, kSensePrompt, json::Marshal(list));
  if (!answer) return Fail(answer.error());
  if (!*answer || **answer == kNoImprovement) return std::string();
  return std::move(**answer);
}

Result<std::string> Engine::Reflect(const Context& ctx, const std::string& analysis) {
  auto answer = Ask(ctx, kReflectPrompt, analysis);
  if (!answer) return Fail(answer.error());
  if (!*answer) return Fail("no reflection output");
  return std::move(**answer);
}

Result<std::shared_ptr<ChangeProposal>> Engine::Propose(const Context& ctx,
                                                        const std::string& reflection,
                                                        const std::string& stamp) {
  auto answer = Ask(ctx, kProposePrompt, reflection);
  if (!answer) return Fail(answer.error());
  if (!*answer) return Fail("no proposal output");
  auto parsed = ChangeProposal::FromJSON(**answer);
  // An answer that does not parse does not end the cycle. It becomes a proposal with no target or
  // patch from the model, its raw text kept as the description, and goes on to validation.
  auto p = std::make_shared<ChangeProposal>(parsed ? std::move(*parsed) : ChangeProposal{});
  if (!parsed) p->description = **answer;
  // Approvals, records and backup folders are keyed by the id: one the
  // model left blank or repeated gets a fresh one.
  p->id = ClaimID(p->id, "prop-" + stamp);
  p->timestamp = now_();
  p->status = std::string(kStatusPending);
  return p;
}

Status Engine::RunCycle(const Context& ctx) {
  Time start = now_();
  // One stamp ties the cycle together: "100" yields the records "evo-100" and "evo-100-reflect"
  // and the fallback proposal id "prop-100".
  std::string stamp = UniqueStamp();
  std::string id = "evo-" + stamp;
  logger::Info("evolution cycle started");
  auto analysis = Sense(ctx);
  if (!analysis) return Fail(analysis.error().Wrap("sense"));
  // Written before the analysis is looked at, so a cycle that finds nothing to improve still
  // leaves a successful sense record, dated at the cycle's start.
  Record({.id = id, .timestamp = start, .phase = std::string(kPhaseSense), .success = true});
  if (analysis->empty()) {
    logger::Info("evolution cycle: no improvements needed");
    return OK();
  }
  auto reflection = Reflect(ctx, *analysis);
  if (!reflection) return Fail(reflection.error().Wrap("reflect"));
  Record({.id = id + "-reflect",
          .timestamp = now_(),
          .phase = std::string(kPhaseReflect),
          .success = true});
  auto proposal = Propose(ctx, *reflection, stamp);
  if (!proposal) return Fail(proposal.error().Wrap("propose"));
  std::shared_ptr<ChangeProposal> p = *proposal;
  // The record shares `p` instead of copying it, so a later status change also shows in this
  // earlier entry when the history is read.
  Record({.id = id + "-propose",
          .timestamp = now_(),
          .phase = std::string(kPhasePropose),
          .proposal = p,
          .success = true});
  auto verdict = Validate(ctx, *p);
  if (!verdict) {
    RecordUnjudged(id + "-validate", p, verdict.error());
    return Fail(verdict.error().Wrap("validate"));
  }
  auto v = std::make_shared<ValidationResult>(std::move(*verdict));
  Record({.id = id + "-validate",
          .timestamp = now_(),
          .phase = std::string(kPhaseValidate),
          .proposal = p,
          .validation = v,
          .success = v->Passed()});
  // A refusal is a normal outcome of the cycle: it is in the history with success false, and the
  // caller gets OK.
  if (!v->Passed()) {
    logger::Warn("evolution proposal rejected", "proposal_id", p->id, "compiled", v->compiled,
                 "tests_passed", v->tests_passed);
    return OK();
  }
  SetTargetHash(*p, *v);
  if (NeedsApproval(*p)) {
    // Passes a copy of the pointer, because `p` is still needed for the record and the log. An
    // empty result means it was queued.
    std::string twin = StageApproval(p);
    // Success is false in both cases since nothing has been deployed yet. The error text tells
    // waiting from being a duplicate.
    Record({.id = id + "-approve",
            .timestamp = now_(),
            .phase = std::string(kPhaseDeploy),
            .proposal = p,
            .success = false,
            .error = twin.empty() ? "awaiting operator approval" : AlreadyWaiting(twin)});
    if (twin.empty()) {
      logger::Info("evolution proposal awaiting approval", "proposal_id", p->id, "target_file",
                   p->target_file);
    } else {
      logger::Info("evolution proposal not queued: the same change already waits", "proposal_id",
                   p->id, "target_file", p->target_file, "waiting", twin);
    }
    return OK();
  }
  if (auto st = Deploy(ctx, p); !st) return Fail(st.error().Wrap("deploy"));
  Record({.id = id + "-deploy",
          .timestamp = now_(),
          .phase = std::string(kPhaseDeploy),
          .proposal = p,
          .success = true});
  logger::Info("evolution cycle completed", "duration_ms", Millis(now_() - start), "proposal_id",
               p->id);
  return OK();
}

}  // namespace talven::evolution
