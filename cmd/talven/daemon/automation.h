// The daemon's scheduled prompts and chat channels: the adapters through which
// the cron scheduler and the channel manager reach the agent runtime, the
// start of the cron loop from the start-up snapshot, and the channel manager
// built from channels.webhooks.
//
// Adapters hold one reference to the runtime and no state; they may be called
// on several threads at once. The cron loop is a LoopTask whose Stop also
// joins every run it fired (their context ends with the loop's).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/talven/daemon/loops.h"
#include "internal/channel/manager.h"
#include "internal/config/config.h"
#include "internal/cron/scheduler.h"
#include "pkg/base/context.h"
#include "pkg/logger/logger.h"

namespace talven::agent {
class Runtime;
}

namespace talven::cmd {

// The agent runtime as the cron scheduler's runner: the job's prompt runs on
// the default model in the session "default"; a pinned model is only warned
// about.
class AgentJobRunner : public cron::Runner {
 public:
  explicit AgentJobRunner(agent::Runtime& rt) : rt_(rt) {}
  Status RunJob(const Context& ctx, const cron::Job& job, Time slot) override;

 private:
  agent::Runtime& rt_;
};

// The agent runtime as the channel manager's runner (the manager puts the
// sender's session into the context).
class AgentChannelRunner : public channel::Runner {
 public:
  explicit AgentChannelRunner(agent::Runtime& rt) : rt_(rt) {}
  Result<std::string> Run(const Context& ctx, std::string_view input) override;

 private:
  agent::Runtime& rt_;
};

// What a running cron loop holds: the state store, the runner and the
// scheduler over them.
struct CronService {
  std::unique_ptr<cron::Store> store;
  std::unique_ptr<cron::Runner> runner;
  std::unique_ptr<cron::Scheduler> scheduler;
};

// The loop of svc: a pass at once, then one every tick; Stop cancels the runs
// and joins them.
std::unique_ptr<loop::LoopTask> RunCronLoop(const Context& ctx, std::shared_ptr<CronService> svc);

// Starts the cron loop when cron.enabled is true and the jobs are valid, not
// empty and the state opens; otherwise logs why not and returns null. Each
// run holds one of the turn places (null: no limit).
std::unique_ptr<loop::LoopTask> StartCronScheduler(const Context& ctx,
                                                   const config::Config& snapshot,
                                                   const std::string& data_dir, agent::Runtime& rt,
                                                   Admission* turns);

// The channel manager of the snapshot's channels.webhooks with its records;
// its replay guard keeps its signatures in data_dir, and each message runs on
// one of the turn places (null: no limit).
std::unique_ptr<channel::Manager> NewChannelManager(const config::Config& cfg,
                                                    const std::string& data_dir,
                                                    channel::Runner* runner, Admission* turns,
                                                    std::shared_ptr<logger::Logger> log);

}  // namespace talven::cmd
