// The link to a cloud coordinator: heartbeats with the node id, strategies
// the coordinator issues (cached when their checksum is right) and batches of
// run summaries (trajectories). Everything it does with the coordinator goes
// through a CloudClient; without one the link stays "disconnected" and starts
// nothing.
//
// Owned by the composition root. Safe from any thread: one read-write lock
// guards the status, the times, the last failure, the cache and the buffer,
// and is never held
// while the client is called. With a client, Start runs up to three loops on
// threads of their own until the context ends or Close (which joins them).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/strategy/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::arbitrator {

inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
inline constexpr Duration kDefaultSyncInterval = std::chrono::seconds(300);
inline constexpr Duration kUploadInterval = std::chrono::seconds(300);
inline constexpr Duration kCloudCallTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxTrajectoryBuf = 1000;

// ConnectionStatus
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDegraded = "degraded";

struct CloudStrategy {
  std::shared_ptr<const strategy::Strategy> strategy;  // may be absent
  std::string checksum;  // SHA-256 of the strategy's compact JSON, lower-case hex
  Time issued_at = kZeroTime;
};

struct HeartbeatRequest {
  std::string device_id;
  std::string token;
  Time timestamp = kZeroTime;
};

struct TrajectoryRecord {
  std::string strategy_id;
  std::string status;
  talven::Duration duration{0};
  int64_t tool_calls = 0;
  std::vector<std::string> tags;
  Time timestamp = kZeroTime;
};

// The coordinator as the link needs it; each call gets a 10 s limit.
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  virtual Result<std::vector<CloudStrategy>> FetchStrategies(const Context& ctx) = 0;
  virtual Status Heartbeat(const Context& ctx, const HeartbeatRequest& req) = 0;
  virtual Status UploadTrajectories(const Context& ctx,
                                    const std::vector<TrajectoryRecord>& batch) = 0;
};

struct Config {
  std::string cloud_endpoint;
  CloudClient* client = nullptr;   // absent: every cloud feature is off
  Duration heartbeat_interval{0};  // 0 or less: 30 s
  Duration sync_interval{0};       // 0 or less: 300 s
  std::string device_id;
  std::string token;
  bool enable_evolution_pool = false;  // starts the trajectory upload loop
};

// The SHA-256 of a strategy's compact JSON as 64 lower-case hex digits.
std::string StrategyChecksum(const strategy::Strategy& s);

class Arbitrator {
 public:
  Arbitrator(Config cfg, std::shared_ptr<logger::Logger> log);
  ~Arbitrator();
  Arbitrator(const Arbitrator&) = delete;
  Arbitrator& operator=(const Arbitrator&) = delete;

  // Without a client: logs that cloud features are off. With one: starts
  // the loops once, and logs "arbitrator started" on every call. Never fails.
  talven::Status Start(const Context& ctx);
  // Ends the loops and waits for them. Safe twice.
  void Close();

  std::string Status() const;
  // Why the last exchange with the coordinator that failed did so, as
  // "heartbeat: …", "strategy sync: …" or "trajectory upload: …"; empty once
  // that exchange succeeds again. A link can be "connected" (its heartbeats
  // answered) while its syncs or uploads fail.
  std::string LastError() const;
  std::vector<strategy::Strategy> GetCachedStrategies() const;
  // Checks a cloud strategy's checksum and caches it under its id.
  talven::Status ApplyCloudStrategy(const CloudStrategy& cs);

  // Queues one run summary for upload (the oldest are dropped past 1000).
  void AddTrajectory(TrajectoryRecord rec);
  // One upload pass (the loop's work; also for tests).
  void UploadOnce(const Context& ctx);

 private:
  void Loop(Context ctx, Duration every, void (Arbitrator::*pass)(const Context&));
  void HeartbeatOnce(const Context& ctx);
  void SyncOnce(const Context& ctx);
  void Requeue(std::vector<TrajectoryRecord> batch);
  // Keeps the failure of one kind of exchange, or clears the one kept when
  // an exchange of its kind succeeded.
  void NoteExchange(std::string_view what, const talven::Status& st) REQUIRES(mu_);
  std::shared_ptr<logger::Logger> Log() const;

  const Config cfg_;
  const std::shared_ptr<logger::Logger> log_;

  mutable SharedMutex mu_;
  std::string status_ GUARDED_BY(mu_){kDisconnected};
  Time last_heartbeat_ GUARDED_BY(mu_) = kZeroTime;
  Time last_sync_ GUARDED_BY(mu_) = kZeroTime;
  std::string last_error_ GUARDED_BY(mu_);
  std::string_view last_error_of_ GUARDED_BY(mu_);  // the exchange last_error_ is of
  std::map<std::string, CloudStrategy> cache_ GUARDED_BY(mu_);
  std::deque<TrajectoryRecord> buffer_ GUARDED_BY(mu_);

  Mutex start_mu_;  // started_, cancel_, threads_
  bool started_ GUARDED_BY(start_mu_) = false;
  CancelFunc cancel_ GUARDED_BY(start_mu_);
  std::vector<std::thread> threads_ GUARDED_BY(start_mu_);
};

}  // namespace talven::arbitrator
