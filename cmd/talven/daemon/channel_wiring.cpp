// The chat-channel manager of the daemon and its runner.
#include "cmd/talven/daemon/automation.h"
#include "internal/agent/runtime.h"
#include "pkg/base/os.h"

namespace talven::cmd {

// The outcome decides what the manager gets: when the run failed, only its error is passed on and
// any answer text is dropped.
Result<std::string> AgentChannelRunner::Run(const Context& ctx, std::string_view input) {
  agent::RunOutput out = rt_.Run(ctx, {.input = input});
  if (!out.outcome) return Fail(out.outcome.error());
  return std::move(out.answer);
}

std::unique_ptr<channel::Manager> NewChannelManager(const config::Config& cfg,
                                                    const std::string& data_dir,
                                                    channel::Runner* runner, Admission* turns,
                                                    std::shared_ptr<logger::Logger> log) {
  auto mgr = channel::Manager::New(channel::ChannelsConfig(cfg), runner,
                                   {.log = log,
                                    .signature_file = path::Join(data_dir, channel::kSignatureFile),
                                    .turns = turns});
  // The listing is read only for the log. Problems do not stop the start: the manager is returned
  // all the same, and the ready count is logged only when there are no problems and at least one
  // row.
  auto [rows, problems] = mgr->List();
  if (!problems.empty()) {
    log->Warn("[CHANNEL] config problems (entries skipped)", "problems", problems);
  } else if (!rows.empty()) {
    log->Info("[CHANNEL] channels ready", "channels", rows.size());
  }
  return mgr;
}

}  // namespace talven::cmd
