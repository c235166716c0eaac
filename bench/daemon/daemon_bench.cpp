// Cold start of `talven daemon`: the time from exec to the first 200 answer of
// "/api/health", on an empty data folder and on a populated one (10,000
// episodes over 90 days, 1,000 notes, 100 documents, 50 skills), and the
// resident set size one second after the first 200.
//
// Each iteration starts the Release executable as a child process on a free
// port, polls the health route over raw loopback connections, then stops it
// with SIGTERM (not timed).
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <thread>

#include "bench/daemon/bench_util.h"
#include "bench/daemon/populate.h"
#include "internal/memory/episodic/episode.h"
#include "internal/memory/system.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven {
namespace {

using bench::Daemon;
using bench::FreePort;
using bench::Populate;

void Run(benchmark::State& state, bool populated) {
  testutil::TempDir tmp;
  if (populated) Populate(tmp.path());
  double rss = 0;
  for (auto _ : state) {
    // An empty folder is a fresh one every time (a start leaves key files).
    std::unique_ptr<testutil::TempDir> fresh;
    if (!populated) fresh = std::make_unique<testutil::TempDir>();
    Daemon d(populated ? tmp.path() : fresh->path(), FreePort());
    if (!d.error().empty()) {
      state.SkipWithError(d.error().c_str());
      break;
    }
    state.SetIterationTime(d.start_seconds());
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss = static_cast<double>(d.RSSKiB());
    d.Stop();
    state.ResumeTiming();
  }
  state.counters["idle_rss_MiB"] = rss / 1024.0;
}

void BM_ColdStartEmpty(benchmark::State& state) { Run(state, false); }
void BM_ColdStartPopulated(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_ColdStartEmpty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ColdStartPopulated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
