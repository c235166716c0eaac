// The chat-channel manager: the configured channels, each with an inbound
// queue and one worker that runs its messages through the agent one at a time
// and posts each reply (or a failure notice) back to the channel's URL.
// Inbound calls only authenticate and queue; they never wait for the agent.
// Operators can also post a message to a channel directly (Send).
//
// Built once by the daemon from channels.webhooks; configuration problems are
// collected, never fatal. The set of channels is fixed at construction, so its
// tables are read without a lock; counters and the last-activity time are
// atomic, each channel's last error has a mutex of its own, and the replay
// guard its own. Close (once) stops taking messages, lets the workers work
// off what is queued for up to its drain time, then cancels running agent
// runs and posts, tells the senders of the messages it cut or left queued,
// joins every worker and logs how many messages were dropped; the runner
// must outlive the manager. Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/channel/config.h"
#include "internal/channel/errors.h"
#include "pkg/base/admission.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/httpserver/headers.h"
#include "pkg/logger/logger.h"

namespace talven::channel {

class ReplayGuard;  // replay.h: the signatures seen, both ways
struct Message;     // wire.h: one message of a channel

// Longest message text and sender, in characters.
inline constexpr size_t kMaxTextRunes = 4000;
inline constexpr size_t kMaxSenderRunes = 128;

// Effective settings: 0 takes the default; values out of range are clamped.
inline constexpr int64_t kDefaultQueueSize = 16, kMinQueueSize = 1, kMaxQueueSize = 1024;
inline constexpr int64_t kDefaultOutboundTimeoutS = 10, kMaxOutboundTimeoutS = 120;
inline constexpr int64_t kDefaultRunTimeoutS = 180, kMinRunTimeoutS = 15, kMaxRunTimeoutS = 900;

// Runs one agent turn and returns its final answer. The context carries the
// sender's working-memory session.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::string> Run(const Context& ctx, std::string_view input) = 0;
};

// One row of the channel list. The secret is never part of it.
struct Status {
  std::string name;
  std::string type = "webhook";
  bool enabled = false;
  bool inbound_enabled = false;  // enabled and a non-blank secret
  std::string url_host;          // host[:port] of the URL; "" when it does not parse
  std::string format;            // "envelope" when blank
  int64_t received = 0, accepted = 0, rejected = 0, sent_ok = 0, sent_fail = 0;
  int queue_depth = 0;
  std::string last_error;
  int64_t last_activity_at = 0;  // Unix seconds; 0 = never

  json::Object ToJSON() const;
};

// The replay guard's file in the daemon's data folder (Options::signature_file).
inline constexpr std::string_view kSignatureFile = "channel_signatures.json";

struct Options {
  std::shared_ptr<logger::Logger> log;  // null: the process-wide logger
  NowFunc now;                          // null: the system clock
  // Where the replay guard keeps its signatures across restarts; "": in
  // memory only.
  std::string signature_file;
  // The daemon's agent turn places, shared with its other entries: a message
  // waits for one before it runs (its queue meanwhile holds what arrives,
  // and a full queue refuses more). Null: no limit. Must outlive the manager.
  Admission* turns = nullptr;
  // Signatures the replay guard keeps in each of its rooms; 0: the default.
  size_t signatures_per_room = 0;
};

class Manager {
 public:
  // Validates the webhooks (invalid or repeated entries become problems and
  // are skipped) and starts one worker per channel. Never fails.
  static std::unique_ptr<Manager> New(const Config& cfg, Runner* runner, Options opts = {});
  ~Manager();  // Close()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Authenticates, checks and queues an inbound message; its session id.
  Result<std::string> HandleInbound(std::string_view name, std::string_view body,
                                    const httpserver::Headers& headers);
  // Posts an operator's text straight to the channel (no agent, no queue)
  // under ctx; a blank sender becomes "system".
  talven::Status Send(const Context& ctx, std::string_view name, std::string_view sender,
                      std::string_view text);
  // One row per channel in configuration order, and the problems.
  std::pair<std::vector<Status>, std::vector<std::string>> List() const;
  // Refuses new messages, waits up to `drain` for the queued ones to be run
  // and answered, then cancels running work and joins every worker. A run it
  // cuts and the messages still queued are dropped: each sender gets a
  // notice (ok false) within one outbound time-out per channel, and their
  // count is logged. Only the first call acts.
  void Close(Duration drain = Duration::zero());

 private:
  struct ChannelImpl;
  Manager(Runner* runner, Options opts);
  void Build(const Config& cfg);
  void Worker(ChannelImpl& ch);
  // Runs one message and answers its sender; false when shutdown cut the run
  // (nothing posted yet).
  bool Process(ChannelImpl& ch, const Message& m);
  void TellDropped(ChannelImpl& ch, const std::vector<Message>& dropped);
  void Notify(ChannelImpl& ch, const Message& m, std::string_view text, bool ok);
  talven::Status Deliver(const Context& ctx, ChannelImpl& ch, const Message& m, bool ok,
                         bool by_operator);
  ChannelImpl* Find(std::string_view name) const;
  Time now() const { return now_(); }

  Runner* const runner_;
  Admission* const turns_;
  const std::shared_ptr<logger::Logger> log_;
  const NowFunc now_;
  Context base_;
  CancelFunc cancel_;
  std::map<std::string, std::unique_ptr<ChannelImpl>, std::less<>> channels_;
  std::vector<ChannelImpl*> order_;
  std::vector<std::string> problems_;
  const std::unique_ptr<ReplayGuard> replay_;
  std::atomic<bool> closed_{false};
  // Workers that have not ended yet; Close waits on it while draining.
  Mutex workers_mu_;
  std::condition_variable_any workers_cv_;
  size_t workers_running_ GUARDED_BY(workers_mu_) = 0;
};

// The sender and text checks shared by inbound and operator messages.
talven::Status CheckSender(std::string_view sender);
talven::Status CheckText(std::string_view text);

}  // namespace talven::channel
