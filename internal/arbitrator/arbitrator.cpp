/*
 * Keeps a device in touch with a coordinator through the configured client: it sends heartbeats,
 * fetches strategies into a cache and, when enabled, uploads trajectory records. Start gives each
 * of these passes its own thread running Loop; Close cancels their shared context and joins them.
 * One lock, mu_, guards the status, last error, cache and buffer and is not held during client
 * calls, while start_mu_ guards the threads. Fetched strategies reach the cache through a checksum
 * comparison. Records wait in a bounded buffer and return to it when an upload fails.
 */
#include "internal/arbitrator/arbitrator.h"

#include <sodium.h>

#include "pkg/base/hex.h"
#include "pkg/base/thread.h"

namespace talven::arbitrator {

// Hashes the marshalled text with SHA-256 and returns 64 hex digits. The sender must hash the very
// same bytes: a different key order or spacing gives another sum, and the strategy is then
// refused.
std::string StrategyChecksum(const strategy::Strategy& s) {
  std::string body = strategy::Marshal(s);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return hex::Encode(digest, sizeof digest);
}

namespace {

// The exchanges with the coordinator, as LastError names them.
constexpr std::string_view kHeartbeat = "heartbeat";
// NoteExchange tells the exchanges apart by these texts, so they must stay distinct.
constexpr std::string_view kStrategySync = "strategy sync";
constexpr std::string_view kTrajectoryUpload = "trajectory upload";

// An interval of zero or less would leave Loop with no wait between passes, so it is replaced by
// the default.
Config WithDefaults(Config c) {
  if (c.heartbeat_interval <= Duration::zero()) c.heartbeat_interval = kDefaultHeartbeatInterval;
  if (c.sync_interval <= Duration::zero()) c.sync_interval = kDefaultSyncInterval;
  return c;
}

}  // namespace

Arbitrator::Arbitrator(Config cfg, std::shared_ptr<logger::Logger> log)
    : cfg_(WithDefaults(std::move(cfg))), log_(std::move(log)) {}

// The threads use this object, and destroying a std::thread that is still joinable ends the
// program, so they are joined first.
Arbitrator::~Arbitrator() { Close(); }

std::shared_ptr<logger::Logger> Arbitrator::Log() const { return log_ ? log_ : logger::Get(); }

// Returns OK in each case, also without a client or when a thread fails to start, which is only
// logged. Cancelling ctx ends the loops as Close does.
talven::Status Arbitrator::Start(const Context& ctx) {
  if (cfg_.client == nullptr) {
    Log()->Info(
        "arbitrator: no cloud client configured, cloud features disabled (status stays "
        "disconnected)",
        "endpoint", cfg_.cloud_endpoint);
    return OK();
  }
  {
    MutexLock g(start_mu_);
    // The flag is not reset by Close, so loops are started at most once in the life of the object.
    if (!started_) {
      started_ = true;
      auto [loop_ctx, cancel] = Context::WithCancel(ctx);
      cancel_ = cancel;
      auto spawn = [&, c = loop_ctx](Duration every,
                                     void (Arbitrator::*pass)(const Context&)) REQUIRES(start_mu_) {
        // The thread takes its own copies of the context, interval and pass, because the locals of
        // Start may be gone when it runs.
        auto t = StartThread("arbitrator", [this, c, every, pass] { Loop(c, every, pass); });
        if (!t) {
          Log()->Error("arbitrator: loop not started", "error", t.error());
          return;
        }
        threads_.push_back(std::move(*t));
      };
      spawn(cfg_.heartbeat_interval, &Arbitrator::HeartbeatOnce);
      spawn(cfg_.sync_interval, &Arbitrator::SyncOnce);
      if (cfg_.enable_evolution_pool) spawn(kUploadInterval, &Arbitrator::UploadOnce);
    }
  }
  Log()->Info("arbitrator started", "endpoint", cfg_.cloud_endpoint, "heartbeat",
              cfg_.heartbeat_interval, "sync", cfg_.sync_interval);
  return OK();
}

void Arbitrator::Close() {
  std::vector<std::thread> threads;
  {
    MutexLock g(start_mu_);
    if (cancel_) cancel_();
    // Swapping the list out lets a second Close find nothing to join, and the joins below run
    // without the lock. Close must not be called from within a pass, since a thread cannot join
    // itself.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

// Each pass comes one full interval after the previous tick, never at once.
void Arbitrator::Loop(Context ctx, Duration every, void (Arbitrator::*pass)(const Context&)) {
  auto next = SteadyClock::now();
  for (;;) {
    // Ticks follow a fixed schedule, so a pass's own time is not added to the wait. With 30 s, a
    // pass that runs from 30 to 40 is followed by one at 60; one that runs from 30 to 100 is
    // followed at once, and then at 130.
    next += std::chrono::duration_cast<SteadyClock::duration>(every);
    auto now = SteadyClock::now();
    if (next < now) next = now;  // ticks missed while a pass ran are dropped
    if (!ctx.Sleep(next - now)) return;
    (this->*pass)(ctx);
  }
}

std::string Arbitrator::Status() const {
  ReaderLock lk(mu_);
  return status_;
}

std::string Arbitrator::LastError() const {
  ReaderLock lk(mu_);
  return last_error_;
}

// Call with mu_ held. A success clears only an error of its own exchange, so a good heartbeat does
// not hide a failed upload. A newer failure of any exchange replaces the one before it.
void Arbitrator::NoteExchange(std::string_view what, const talven::Status& st) {
  if (!st) {
    last_error_ = fmt::format("{}: {}", what, st.error().message());
    last_error_of_ = what;
  } else if (last_error_of_ == what) {
    last_error_.clear();
    last_error_of_ = {};
  }
}

std::vector<strategy::Strategy> Arbitrator::GetCachedStrategies() const {
  ReaderLock lk(mu_);
  std::vector<strategy::Strategy> out;
  // The pointer needs no test because ApplyCloudStrategy refuses a null strategy before it caches
  // anything.
  for (const auto& [id, cs] : cache_) out.push_back(*cs.strategy);
  return out;
}

talven::Status Arbitrator::ApplyCloudStrategy(const CloudStrategy& cs) {
  if (!cs.strategy) return Fail("arbitrator: nil strategy");
  std::string sum = StrategyChecksum(*cs.strategy);
  if (sum != cs.checksum) {
    return Fail(Errorf("arbitrator: checksum mismatch (expected {}, got {})", cs.checksum, sum));
  }
  {
    MutexLock lk(mu_);
    // Replaces an entry with the same id. A strategy refused above leaves the earlier entry in
    // use, and one absent from a later fetch stays cached.
    cache_[cs.strategy->id] = cs;
  }
  Log()->Info("cloud strategy applied", "id", cs.strategy->id, "name", cs.strategy->name,
              "checksum", sum.substr(0, 12));
  return OK();
}

void Arbitrator::HeartbeatOnce(const Context& ctx) {
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, kCloudCallTimeout);
  talven::Status st =
      cfg_.client->Heartbeat(call_ctx, HeartbeatRequest{cfg_.device_id, cfg_.token, Now()});
  cancel();
  MutexLock lk(mu_);
  NoteExchange(kHeartbeat, st);
  if (st) {
    last_heartbeat_ = Now();
    status_ = kConnected;
    // Released early so that logging does not hold up readers of the status.
    lk.Unlock();
    Log()->Debug("heartbeat ok", "device", cfg_.device_id);
    return;
  }
  // With strategies in the cache the device can go on using them, so a failed heartbeat means
  // degraded; with none it means disconnected.
  std::string next(cache_.empty() ? kDisconnected : kDegraded);
  std::string from = status_;
  status_ = next;
  lk.Unlock();
  // Warns only when the status changes, so a long outage gives one line and not one for each
  // heartbeat.
  if (from != next) Log()->Warn("cloud unreachable", "from", from, "to", next, "error", st.error());
}

void Arbitrator::SyncOnce(const Context& ctx) {
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, kCloudCallTimeout);
  auto fetched = cfg_.client->FetchStrategies(call_ctx);
  cancel();
  {
    MutexLock lk(mu_);
    NoteExchange(kStrategySync, fetched ? OK() : talven::Status(Fail(fetched.error())));
  }
  if (!fetched) {
    Log()->Warn("strategy sync failed", "error", fetched.error());
    return;
  }
  int applied = 0;
  // Each strategy is judged alone: with five fetched and one bad checksum, four are applied and
  // one warning is logged.
  for (const CloudStrategy& cs : *fetched) {
    if (auto st = ApplyCloudStrategy(cs); !st) {
      Log()->Warn("cloud strategy rejected", "error", st.error());
    } else {
      ++applied;
    }
  }
  {
    MutexLock lk(mu_);
    // Marks a completed fetch, even if it was empty or each strategy in it was rejected.
    last_sync_ = Now();
  }
  if (applied > 0) {
    Log()->Info("strategy sync completed", "fetched", fetched->size(), "applied", applied);
  }
}

void Arbitrator::AddTrajectory(TrajectoryRecord rec) {
  MutexLock lk(mu_);
  buffer_.push_back(std::move(rec));
  while (buffer_.size() > kMaxTrajectoryBuf) buffer_.pop_front();
}

void Arbitrator::UploadOnce(const Context& ctx) {
  std::vector<TrajectoryRecord> batch;
  {
    MutexLock lk(mu_);
    if (buffer_.empty()) return;
    // The records are moved out under the lock, so AddTrajectory can go on filling the buffer
    // during the upload. From here until Requeue the batch exists only in this function.
    batch.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
    buffer_.clear();
  }
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, kCloudCallTimeout);
  talven::Status st = cfg_.client->UploadTrajectories(call_ctx, batch);
  cancel();
  {
    MutexLock lk(mu_);
    NoteExchange(kTrajectoryUpload, st);
  }
  if (st) {
    Log()->Info("trajectory batch uploaded", "count", batch.size(), "device", cfg_.device_id);
    return;
  }
  Log()->Warn("trajectory upload failed, batch requeued", "count", batch.size(), "error",
              st.error());
  Requeue(std::move(batch));
}

// The failed batch goes back in front of what arrived meanwhile; past the
// limit the oldest records are dropped.
void Arbitrator::Requeue(std::vector<TrajectoryRecord> batch) {
  size_t dropped = 0;
  {
    MutexLock lk(mu_);
    // Putting the batch in front keeps the buffer oldest first, which the trimming below relies
    // on. If the limit were 100, a batch of 80 and 30 newer records would make 110, and the ten
    // oldest of the batch would go.
    buffer_.insert(buffer_.begin(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
    while (buffer_.size() > kMaxTrajectoryBuf) {
      buffer_.pop_front();
      ++dropped;
    }
  }
  if (dropped > 0) {
    Log()->Warn("trajectory buffer overflow, oldest records dropped", "dropped", dropped,
                "capacity", kMaxTrajectoryBuf);
  }
}

}  // namespace talven::arbitrator
