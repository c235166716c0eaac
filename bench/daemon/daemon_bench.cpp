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
#include "internal/memory/episode.h"
#include "internal/memory/system.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven {
namespace {

using bench::Daemon;
using bench::FreePort;

constexpr const char* kWords[] = {"deploy",  "server", "report",  "budget",   "invoice", "search",
                                  "summary", "backup", "network", "schedule", "翻译",    "总结",
                                  "报告",    "检查",   "日志",    "邮件"};

// 10,000 episodes in day files, 1,000 notes, 100 documents, 50 skills.
void Populate(const std::string& dir) {
  std::string data = dir + "/data";
  std::string episodes = data + "/episodes";
  (void)os::MkdirAll(episodes, 0750);
  std::mt19937_64 rng(7);
  const Time base = Now();
  std::map<std::string, std::string> files;
  for (int i = 0; i < 10000; ++i) {
    memory::Episode ep;
    ep.ID = "ep-" + std::to_string(i);
    ep.Status = i % 4 == 0 ? "failure" : "success";
    for (int w = 0; w < 10; ++w) ep.TaskDesc += std::string(kWords[rng() % 16]) + " ";
    ep.Tags = std::vector<std::string>{"chat"};
    ep.Duration = std::chrono::seconds(3);
    ep.Timestamp = base - std::chrono::seconds(static_cast<int64_t>(rng() % (90 * 86400)));
    files[FormatDate(ep.Timestamp) + ".jsonl"] += *memory::MarshalEpisode(ep) + "\n";
  }
  for (const auto& [name, body] : files) (void)os::WriteFile(episodes + "/" + name, body, 0640);
  logger::Init(logger::kError, nullptr);
  auto sys = memory::NewSystem(Context::Background(), data, nullptr);
  if (!sys) std::abort();
  for (int i = 0; i < 1000; ++i) {
    (void)(*sys)->Notes->Append("note " + std::to_string(i) + " about " + kWords[i % 16], "bench");
  }
  for (int i = 0; i < 100; ++i) {
    std::string body = "# Doc " + std::to_string(i) + "\n\n";
    for (int l = 0; l < 60; ++l) body += std::string(kWords[(i + l) % 16]) + " line text\n";
    (void)(*sys)->Docs->Put("notes/doc-" + std::to_string(i), body);
  }
  (void)(*sys)->Close();
  (void)os::MkdirAll(dir + "/skills", 0755);
  for (int i = 0; i < 50; ++i) {
    std::string name = "skill-" + std::to_string(i);
    (void)os::WriteFile(dir + "/skills/" + name + ".json",
                        R"({"name":")" + name +
                            R"(","description":"does a thing","version":"1.0","content":"steps"})",
                        0644);
  }
}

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
