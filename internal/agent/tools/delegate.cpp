// The tool "delegate" and the child runtime it runs.
#include "internal/agent/tools/delegate.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/agent/run/run.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/agent/tools/file_tools.h"
#include "internal/memory/working/working_memory.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::agent {

namespace {

// Turns one delegate call into a full turn of a short-lived child runtime. DelegateTool trims and
// bounds the arguments into a SubagentRequest, and RunSubagent filters the tool names, builds the
// child over the parent's services, cuts its tool table down and runs it under a timeout derived
// from the caller's context. The result is either a summary header with the child's answer or an
// error wrapped with the task's text. Log lines and task events mark the start and the end under
// one id. The Resolve helpers touch no runtime, so their rules can be tested alone.
bool ReadOnly(std::string_view name) {
  return std::find(std::begin(kSubagentReadOnlyTools), std::end(kSubagentReadOnlyTools), name) !=
         std::end(kSubagentReadOnlyTools);
}

// Leaves only the allowed tools (and their hints) in a child not yet shared.
void RestrictTools(Runtime& child, const std::vector<std::string>& allowed) {
  // Works by removal: a name in allowed that the child never registered adds nothing. As
  // "delegate" is not in kSubagentReadOnlyTools, a child restricted this way cannot delegate
  // again.
  for (const std::string& name : child.ToolNames()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      child.UnregisterTool(name);
    }
  }
}

// Zero and below mean that no cap applies, the same reading ResolveSubagentSteps gives them.
std::string FormatStepCap(int64_t cap) { return cap > 0 ? fmt::format("{} 步", cap) : "不限"; }

// The child's failure once its time budget ran out: the child only saw its
// calls cancelled, so the budget and the moment it ended are named here. The
// passed deadline and the child's own error stay its causes.
Error BudgetSpent(const Error& child_err, std::chrono::seconds budget, Time ended_at) {
  return Error::Join(fmt::format("time budget of {} ran out at {}", FormatDuration(budget),
                                 FormatRFC3339(ended_at)),
                     {ErrDeadlineExceeded, child_err});
}

}  // namespace

Result<std::string> DelegateTool(const DelegateDeps& parent, const Context& ctx,
                                 const ToolArgs& args) {
  const std::string raw = json::GetString(args, "task").value_or("");
  SubagentRequest req;
  req.task = std::string(text::TrimSpace(raw));
  if (req.task.empty()) return Fail("delegate: missing required argument \"task\"");
  // The outer max lifts short budgets, so 5 becomes 15 seconds. Only this path applies the floor;
  // RunSubagent takes the seconds it is given.
  req.budget_seconds = std::max(IntArg(args, "budget", kSubagentDefaultBudget, kSubagentMaxBudget),
                                kSubagentMinBudget);
  // A missing "steps" reads as 0, which leaves the parent's cap in force.
  SubagentSteps steps =
      ResolveSubagentSteps(IntArg(args, "steps", 0, kSubagentMaxRequestedSteps), parent.step_cap);
  req.steps = steps.cap;
  req.step_note = std::move(steps.note);
  req.tools = StringSliceArg(args, "tools");
  return RunSubagent(parent, ctx, req);
}

std::vector<std::string> StringSliceArg(const ToolArgs& args, std::string_view key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end()) return out;
  // Both forms of the argument pass through here, so "a,, b" and ["a", "", " b"] give the same two
  // names. Duplicates stay in and are dropped by ResolveSubagentTools.
  auto add = [&out](std::string_view s) {
    s = text::TrimSpace(s);
    if (!s.empty()) out.emplace_back(s);
  };
  if (it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) add(v.get_ref<const std::string&>());
    }
  } else if (it->is_string()) {
    for (const std::string& piece : text::Split(it->get_ref<const std::string&>(), ",")) add(piece);
  }
  return out;
}

// The lower of the two caps wins, with 0 or less meaning none on either side: (0, 5) gives 5, (7,
// 0) gives 7 and (3, 5) gives 3. Only a real cut such as (8, 5) carries a note, which RunSubagent
// puts into the answer.
SubagentSteps ResolveSubagentSteps(int64_t requested, int64_t configured) {
  if (requested <= 0) return {configured, ""};
  if (configured <= 0 || configured >= requested) return {requested, ""};
  return {configured, fmt::format("委派步数按上限钳制：请求 {} 步，agent.subagent_max_steps={}",
                                  requested, configured)};
}

SubagentTools ResolveSubagentTools(const std::vector<std::string>& requested) {
  SubagentTools t;
  std::vector<std::string> seen;
  for (const std::string& name : requested) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    (ReadOnly(name) ? t.allowed : t.ignored).push_back(name);
  }
  // A request with no usable name falls back to the full read-only set instead of a child without
  // tools: {"run_shell"} allows all five and still reports run_shell as ignored.
  if (t.allowed.empty())
    t.allowed.assign(std::begin(kSubagentReadOnlyTools), std::end(kSubagentReadOnlyTools));
  return t;
}

// Runs on the caller's thread until the child's turn ends. The parent's bus and fetch_audit must
// not be null, since both are dereferenced here without a check.
Result<std::string> RunSubagent(const DelegateDeps& parent, const Context& ctx,
                                const SubagentRequest& req) {
  SubagentTools tools = ResolveSubagentTools(req.tools);
  // A sorted copy for the log, the events and the answer; RestrictTools tests membership only, so
  // order does not matter to it.
  std::vector<std::string> sorted = tools.allowed;
  std::sort(sorted.begin(), sorted.end());

  // Declared first so that it outlives the child that uses it.
  memory::WorkingMemory wm(kSubagentWorkingSessions);
  // No long-term memory, bus or ledger: the child's turns are the parent's
  // step. Its fetches are audited like the parent's.
  auto child = std::make_unique<Runtime>(RuntimeDeps{
      .router = parent.router,
      .working_memory = &wm,
      .skills = parent.skills,
      .policy = parent.policy,
      .workspace_root = std::string(parent.workspace_root),
      .budget = RunBudget{.max_steps = req.steps, .subagent_steps = kDefaultBudgetSubagentSteps},
      .fetch_audit = *parent.fetch_audit});
  // Must come before Run, so that the child plans with the reduced table.
  RestrictTools(*child, tools.allowed);

  const std::chrono::seconds budget(req.budget_seconds);
  // Derived from ctx, so stopping the parent also ends the child before its budget is used up.
  auto [cctx, cancel] = Context::WithTimeout(ctx, budget);
  const Time started_at = Now();
  const std::string id = fmt::format("subagent-{}", UnixNanos(started_at));
  // Durations come from the steady clock, which wall clock changes do not affect; started_at
  // serves the id and the time named in a budget error.
  const SteadyTime start = SteadyClock::now();
  logger::Info("[AGENT] subagent started", "subagent_id", id, "budget_s", req.budget_seconds,
               "max_plan_steps", req.steps, "tools", text::Join(sorted, ","), "task",
               text::CutRunes(req.task, 120));
  PublishTaskEvent(*parent.bus, "task.started", id,
                   json::Map{{"delegated", true},
                             {"task", text::CutRunes(req.task, 200)},
                             {"tools", sorted},
                             {"budget_s", req.budget_seconds},
                             {"max_plan_steps", req.steps}});

  RunOutput out = child->Run(cctx, {.input = req.task});
  Status err = out.outcome;
  // A Status is true on success, so this turns a successful run with a blank answer into a
  // failure.
  if (err && text::TrimSpace(out.answer).empty()) err = Fail("subagent produced no output");
  const auto elapsed = SteadyClock::now() - start;
  const int64_t ms = std::chrono::duration_cast<milliseconds>(elapsed).count();
  // The budget is blamed only when the run failed, the child's deadline passed and the parent was
  // still live. If the parent was stopped too, the child's own error is reported unchanged.
  const bool budget_spent = !err && Is(cctx.Err(), ErrDeadlineExceeded) && !ctx.Done();
  cancel();
  if (!err) {
    const Error e =
        budget_spent ? BudgetSpent(err.error(), budget, started_at + budget) : err.error();
    logger::Warn("[AGENT] subagent failed", "subagent_id", id, "duration_ms", ms, "error",
                 text::CutRunes(e.message(), 200));
    PublishTaskEvent(*parent.bus, "task.failed", id,
                     json::Map{{"delegated", true},
                               {"task", text::CutRunes(req.task, 200)},
                               {"duration_ms", ms},
                               {"error", text::CutRunes(e.message(), 300)}});
    return Fail(e.Wrap(fmt::format("delegate: subagent [{}]", text::CutRunes(req.task, 60))));
  }
  logger::Info("[AGENT] subagent completed", "subagent_id", id, "duration_ms", ms, "result_runes",
               text::RuneCount(out.answer));
  PublishTaskEvent(
      *parent.bus, "task.completed", id,
      json::Map{{"delegated", true}, {"task", text::CutRunes(req.task, 200)}, {"duration_ms", ms}});
  std::string answer =
      fmt::format("[子 Agent 完成 · {:.1f}s · 只读工具: {} · 计划步数上限: {}]", Seconds(elapsed),
                  text::Join(sorted, ","), FormatStepCap(req.steps));
  if (!req.step_note.empty()) answer += "\n（" + req.step_note + "）";
  if (!tools.ignored.empty()) {
    answer += "\n（以下工具超出只读子 Agent 能力被忽略：" + text::Join(tools.ignored, ", ") + "）";
  }
  // The length limit covers the child's text alone, so the header and the notes above it are kept
  // whole.
  return answer + "\n" + text::CutRunes(out.answer, kSubagentResultMax);
}

}  // namespace talven::agent
