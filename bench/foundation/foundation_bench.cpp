// Hot paths of the foundation: JSON output, the usage ledger's synchronous
// save, logging to the rotating file, and publishing on the event bus.
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include "internal/kernel/event_bus.h"
#include "internal/stats/stats.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/json.h"
#include "pkg/logger/batching_writer.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/rotating_writer.h"

namespace talven {
namespace {

// Set-up, such as building this record or filling a ledger, happens before each timed loop, so
// mainly the repeated call is measured. In the threaded benchmarks every thread runs the whole
// function: locals belong to one thread, while function statics are shared. That is the difference
// between the two logger benchmarks, one giving each thread its own file and the other making all
// threads use one logger.
json::Object Record4K() {
  json::Object rec;
  rec["id"] = "ep-20260510-0001";
  rec["timestamp"] = "2026-05-10T12:00:00.123456789+08:00";
  rec["task"] = std::string(1200, 'a');
  // Mixes multi-byte characters and the HTML-special <, > and & with a long plain run, so the
  // encoder meets more than simple ASCII.
  rec["answer"] = "中文回答 <b>bold</b> & more " + std::string(1500, 'b');
  json::Object steps = json::Object::array();
  for (int i = 0; i < 20; ++i) {
    json::Object s;
    s["tool"] = "read_file";
    s["ok"] = i % 2 == 0;
    // Alternates fractional and whole values: 12.5 for i = 1, 25 for i = 2.
    s["duration_ms"] = 12.5 * i;
    s["output"] = std::string(40, 'c');
    steps.push_back(s);
  }
  rec["steps"] = steps;
  return rec;
}

void BM_JSONMarshal4KiB(benchmark::State& state) {
  json::Object rec = Record4K();
  // The long strings alone come to 1,200 + 1,500 + 20 * 40 = 3,500 bytes, before keys and
  // punctuation. The real size is taken once here, for the throughput figure and the counter.
  size_t bytes = json::Marshal(rec).size();
  for (auto _ : state) benchmark::DoNotOptimize(json::Marshal(rec));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JSONMarshal4KiB);

void BM_LedgerRecordRunSyncSave(benchmark::State& state) {
  testutil::TempDir dir;
  auto ledger = std::move(*stats::Ledger::Open(dir.path()));
  // A realistic file: 90 days with two models each.
  for (int d = 0; d < 90; ++d) {
    // These runs pass through the same RecordRun as the timed ones, but before the loop, so their
    // cost is not counted.
    ledger->RecordRun({LocalDate(2026, 1, 1 + d, 10), std::chrono::seconds(3), 100, 50, 150, 2,
                       d % 2 ? "gpt-4o" : "deepseek", false});
  }
  for (auto _ : state) {
    ledger->RecordRun({{}, std::chrono::seconds(2), 100, 50, 150, 2, "gpt-4o", false});
  }
}
BENCHMARK(BM_LedgerRecordRunSyncSave)->Unit(benchmark::kMicrosecond);

void BM_LoggerToRotatingFile(benchmark::State& state) {
  testutil::TempDir dir;
  // Folder, writer and logger are locals, so with several threads each has its own set and they
  // share no file. Any rotation at the 8 MiB limit falls inside the measured time.
  auto w = *logger::NewRotatingWriter({dir.path(), "talven", 8 << 20, 3});
  logger::Logger log(logger::kInfo, w);
  for (auto _ : state) {
    log.Info("[AGENT] step finished", "run_id", "run-123", "tool", "read_file", "ok", true,
             "duration", std::chrono::milliseconds(12));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerToRotatingFile)->ThreadRange(1, 4);

// One logger shared by every thread, as the daemon's request log is: records
// per second should grow with the threads, not queue behind one lock.
// "rotating_file" appends each record itself (the baseline), "batched_file"
// hands them to a writer thread that appends them in batches, as the daemon
// does.
enum class SharedSink { kFile, kBatchedFile, kNull };
void BM_SharedLogger(benchmark::State& state, SharedSink sink) {
  // The first thread to arrive builds each static while the others wait, and all three sinks then
  // serve every case and thread count. The folder comes first because statics are destroyed in
  // reverse order, so it outlasts the loggers writing into it.
  static testutil::TempDir dir;
  static std::shared_ptr<logger::Logger> to_file = std::make_shared<logger::Logger>(
      logger::kInfo, *logger::NewRotatingWriter({dir.path(), "talven", 32 << 20, 1}));
  // A separate file name keeps these logs apart from the "talven" ones in the same folder.
  static std::shared_ptr<logger::Logger> to_batched_file = std::make_shared<logger::Logger>(
      logger::kInfo, std::make_shared<logger::BatchingWriter>(
                         *logger::NewRotatingWriter({dir.path(), "batched", 32 << 20, 1})));
  // Still formats each record and makes the write call, but no file grows or rotates.
  static std::shared_ptr<logger::Logger> to_null = std::make_shared<logger::Logger>(
      logger::kInfo, std::make_shared<logger::FdWriter>(open("/dev/null", O_WRONLY)));
  logger::Logger& log = sink == SharedSink::kFile          ? *to_file
                        : sink == SharedSink::kBatchedFile ? *to_batched_file
                                                           : *to_null;
  for (auto _ : state) {
    log.Info("request", "method", "GET", "path", "/api/health", "status", 200, "duration",
             std::chrono::microseconds(35), "remote", "127.0.0.1");
  }
  state.SetItemsProcessed(state.iterations());
}
// Rates use wall-clock time, because a thread waiting for a lock uses little CPU time and the
// queueing would otherwise be hidden.
BENCHMARK_CAPTURE(BM_SharedLogger, rotating_file, SharedSink::kFile)
    ->ThreadRange(1, 4)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SharedLogger, batched_file, SharedSink::kBatchedFile)
    ->ThreadRange(1, 4)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SharedLogger, dev_null, SharedSink::kNull)->ThreadRange(1, 4)->UseRealTime();

void BM_EventBusBroadcast8Subscribers(benchmark::State& state) {
  kernel::EventBus bus;
  std::vector<kernel::Subscription> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(bus.Subscribe("s" + std::to_string(i)));
  auto data = json::Map{{"session_id", "default"}};
  int n = 0;
  for (auto _ : state) {
    kernel::Event e = kernel::MakeEvent("task.completed", "agent", data);
    bus.Broadcast(std::move(e));
    // Seven readers keep up; subscriber 0 never reads.
    if (++n % 32 == 0) {
      // Draining is timed too, spread over 32 broadcasts. Starting at 1 leaves subscriber 0
      // unread; as this same thread broadcasts and reads, a Broadcast that waited for that
      // subscriber would never return.
      for (size_t i = 1; i < subs.size(); ++i) {
        while (subs[i]->TryPop()) {
        }
      }
    }
  }
  // Counts events, not deliveries: one broadcast to eight subscribers is one item.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventBusBroadcast8Subscribers);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
