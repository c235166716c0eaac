// The cron scheduler's start at daemon start and its runner.
#include "cmd/talven/daemon/automation.h"
#include "internal/agent/runtime.h"
#include "internal/cron/section.h"
#include "pkg/base/text.h"

namespace talven::cmd {

// The slot serves only the warning; the prompt runs the same way with or without a pinned model. A
// failed outcome goes back to the scheduler, while the answer of a good run is not passed on, only
// its size is logged.
Status AgentJobRunner::RunJob(const Context& ctx, const cron::Job& job, Time slot) {
  if (!job.model.empty()) {
    logger::Warn("[CRON] job pins a model; this build runs it on the current default model", "job",
                 job.id, "pinned_model", job.model, "slot", FormatRFC3339(slot));
  }
  agent::RunOutput out = rt_.Run(ctx, {.input = job.prompt});
  if (!out.outcome) return out.outcome;
  logger::Info("[CRON] job produced output", "job", job.id, "chars", out.answer.size());
  return OK();
}

std::unique_ptr<loop::LoopTask> RunCronLoop(const Context& ctx, std::shared_ptr<CronService> svc) {
  loop::LoopTiming timing{.first = Duration(0), .period = svc->scheduler->Tick()};
  // Both callbacks hold a share of svc, so the store, runner and scheduler live as long as the
  // task can still call them.
  return std::make_unique<loop::LoopTask>(
      ctx, timing, [svc](const Context& c) { svc->scheduler->RunOnce(c); },
      [svc] { svc->scheduler->Wait(); });
}

std::unique_ptr<loop::LoopTask> StartCronScheduler(const Context& ctx,
                                                   const config::Config& snapshot,
                                                   const std::string& data_dir, agent::Runtime& rt,
                                                   Admission* turns) {
  cron::CronSection section = cron::CronConfig(snapshot);
  if (!section.EnabledValue()) {
    logger::Info("[CRON] scheduler disabled (set cron.enabled=true to enable)");
    return nullptr;
  }
  // The jobs are checked before the state is opened, so an invalid or empty list returns without
  // touching the store.
  auto jobs = cron::Prepare(section.jobs);
  if (!jobs) {
    logger::Error("[CRON] invalid cron config, scheduler not started", "error", jobs.error());
    return nullptr;
  }
  if (jobs->empty()) {
    logger::Info("[CRON] no jobs configured");
    return nullptr;
  }
  auto store = cron::OpenStore(data_dir);
  if (!store) {
    logger::Error("[CRON] open state failed, scheduler not started", "error", store.error());
    return nullptr;
  }
  auto svc = std::make_shared<CronService>();
  svc->store = std::move(*store);
  svc->runner = std::make_unique<AgentJobRunner>(rt);
  // The scheduler gets plain pointers into svc. CronService declares it after the store and the
  // runner, so it is destroyed before them; keep that order.
  svc->scheduler = std::make_unique<cron::Scheduler>(
      std::move(*jobs), cron::Options{.store = svc->store.get(),
                                      .runner = svc->runner.get(),
                                      .max_concurrent = section.max_concurrent,
                                      .turns = turns});
  // The job list was moved into the scheduler above, so the figures are asked from it. The log
  // must come before the return, which gives svc away.
  cron::Summary sum = svc->scheduler->StartupSummary();
  logger::Info("[CRON] scheduler started", "jobs", sum.jobs.size(), "list",
               text::Join(sum.jobs, ", "), "max_concurrent", section.max_concurrent, "state",
               svc->store->Path(), "last_run", sum.last_run, "last_ok", sum.last_ok);
  return RunCronLoop(ctx, std::move(svc));
}

}  // namespace talven::cmd
