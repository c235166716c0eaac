// Episodic memory under load: Record per episode, SearchScored latency
// (p50/p99 over the iterations) at 10,000, 100,000 and 1,000,000 held
// episodes for a rare Latin term, a common term and a CJK query, the open
// time of a store (day files read, full-text index rebuilt or kept, ledger
// loaded) and its first search, and the resident size of a process holding
// an open store ("resident": measured in a fresh process of this program).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include <malloc.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench/memory/episode_corpus.h"
#include "bench/memory_probe.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::memory {
namespace {

std::shared_ptr<logger::Logger> Quiet() {
  static auto log =
      std::make_shared<logger::Logger>(logger::kError, std::make_shared<testutil::Discard>());
  return log;
}

using corpus::MakeEpisode;
using corpus::WriteCorpus;

struct Store {
  std::unique_ptr<testutil::TempDir> dir;
  std::unique_ptr<EpisodicMemory> em;
  double open_ms = 0;
};

Store& StoreOf(int n) {
  static std::map<int, Store> stores;
  Store& s = stores[n];
  if (!s.em) {
    s.dir = std::make_unique<testutil::TempDir>();
    WriteCorpus(s.dir->path(), n);
    auto t0 = std::chrono::steady_clock::now();
    s.em = std::move(*NewEpisodicMemory(s.dir->path(), {.log = Quiet()}));
    s.open_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    s.em->WaitIndexWarm();  // timed here: searches, not the fill after open
  }
  return s;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
}

// The thread's CPU time, in microseconds.
double ThreadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// p50/p99/max of the elapsed time, and the p99 of the CPU time the search
// itself used ("cpu_p99_us"): an elapsed tail far above it is time the
// thread spent waiting for a core, not searching.
void BM_SearchScored(benchmark::State& state, const char* query) {
  const int n = static_cast<int>(state.range(0));
  Store& s = StoreOf(n);
  std::vector<double> us, cpu;
  size_t hits = 0;
  for (auto _ : state) {
    const double c0 = ThreadCPUMicros();
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.em->SearchScored(query, 10);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(ThreadCPUMicros() - c0);
    hits = r.size();
    benchmark::DoNotOptimize(r);
  }
  Percentiles(state, us);
  std::sort(cpu.begin(), cpu.end());
  if (!cpu.empty())
    state.counters["cpu_p99_us"] = cpu[std::min(cpu.size() - 1, cpu.size() * 99 / 100)];
  state.counters["results"] = static_cast<double>(hits);
}
BENCHMARK_CAPTURE(BM_SearchScored, rare_latin, "zanzibar")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);
BENCHMARK_CAPTURE(BM_SearchScored, common_latin, "server restart")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);
BENCHMARK_CAPTURE(BM_SearchScored, cjk, "数据库连接")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

void BM_Record(benchmark::State& state) {
  Store& s = StoreOf(static_cast<int>(state.range(0)));
  std::mt19937_64 rng(7);
  int i = 0;
  std::vector<double> us;
  for (auto _ : state) {
    Episode ep = MakeEpisode(rng, 1'000'000 + i, 1000, Now());
    ep.id = "rec-" + std::to_string(i++);
    auto t0 = std::chrono::steady_clock::now();
    if (!s.em->Record(std::move(ep))) state.SkipWithError("record failed");
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_Record)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The heap one more held episode costs (the record, its search text, its
// full-text ranker row and index row caches), from malloc's own count of
// bytes in use: episodes like the ones an agent turn records, into a fresh
// store.
void BM_HeldEpisodeBytes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    testutil::TempDir dir;
    auto em = std::move(*NewEpisodicMemory(dir.path(), {.log = Quiet()}));
    em->WaitIndexWarm();
    auto turn = [](int i) {
      Episode ep;
      ep.id = "run-" + std::to_string(1797329513835580479 + i);
      ep.task_desc = "say hi to visitor " + std::to_string(i);
      ep.status = "success";
      ep.duration = milliseconds(15);
      ep.tags = std::vector<std::string>{"agent", "session:default"};
      return ep;
    };
    for (int i = 0; i < 500; ++i) (void)em->Record(turn(i));  // caches warmed
    // Bytes in use: small blocks plus the large ones malloc maps on their own.
    auto in_use = [] {
      const struct mallinfo2 m = mallinfo2();
      return static_cast<double>(m.uordblks + m.hblkhd);
    };
    const double before = in_use();
    for (int i = 500; i < 500 + n; ++i) (void)em->Record(turn(i));
    per = (in_use() - before) / n;
  }
  state.counters["heap_bytes_per_episode"] = per;
}
BENCHMARK(BM_HeldEpisodeBytes)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParseEpisode(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::string line = *MarshalEpisode(MakeEpisode(rng, 1, 1000, Now()));
  for (auto _ : state) benchmark::DoNotOptimize(ParseEpisode(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ParseEpisode)->Unit(benchmark::kMicrosecond);

// Opening a store of n episodes: "rebuild" removes the index first (a first
// start, or one whose index no longer matches the day files: the baseline),
// "kept" reopens with the index the previous start left.
void BM_Open(benchmark::State& state, bool keep) {
  const int n = static_cast<int>(state.range(0));
  testutil::TempDir dir;
  WriteCorpus(dir.path(), n);
  const std::string index = dir.path() + "/episodes/index.db";
  (void)NewEpisodicMemory(dir.path(), {.log = Quiet()});  // leaves an index behind
  for (auto _ : state) {
    if (!keep) {
      state.PauseTiming();
      for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(index + suffix);
      state.ResumeTiming();
    }
    auto em = NewEpisodicMemory(dir.path(), {.log = Quiet()});
    benchmark::DoNotOptimize(em);
  }
  state.counters["episodes"] = n;
}
// The first search of a common two-word query right after opening a store of
// n episodes with a kept index (the in-memory ranker not filled yet), and the
// second one right after it.
void BM_FirstSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testutil::TempDir dir;
  WriteCorpus(dir.path(), n);
  (void)NewEpisodicMemory(dir.path(), {.log = Quiet()});  // leaves an index behind
  std::vector<double> first, second;
  for (auto _ : state) {
    auto em = std::move(*NewEpisodicMemory(dir.path(), {.log = Quiet()}));
    for (auto* into : {&first, &second}) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(em->SearchScored("server restart", 10));
      into->push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  state.counters["first_ms_p50"] = first[first.size() / 2];
  state.counters["first_ms_max"] = first.back();
  state.counters["second_ms_p50"] = second[second.size() / 2];
}
BENCHMARK(BM_FirstSearch)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_CAPTURE(BM_Open, rebuild, false)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Open, kept, true)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The resident set of this process, in bytes.
double ResidentBytes() { return static_cast<double>(bench::ProcStatus("VmRSS")) * 1024; }

// Child mode: opens the store under dir, prints the resident size before
// anything, with an empty store open, after the open and after the
// in-memory ranking is filled, and exits. The empty store is opened, warmed
// and searched first, so that what every store costs (the code and caches
// it touches) is in its figure, not in the bytes per episode.
int ResidentChild(const char* dir) {
  const double bare = ResidentBytes();
  double empty = 0;
  {
    testutil::TempDir none;
    auto em = std::move(*NewEpisodicMemory(none.path(), {.log = Quiet()}));
    em->WaitIndexWarm();
    (void)em->SearchScored("server restart", 10);
    (void)em->SearchScored("数据库连接", 10);
    empty = ResidentBytes();
  }
  const double c0 = ThreadCPUMicros();
  const auto t0 = std::chrono::steady_clock::now();
  auto em = std::move(*NewEpisodicMemory(dir, {.log = Quiet()}));
  const double open_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double open_cpu_ms = (ThreadCPUMicros() - c0) / 1000;
  const double opened = ResidentBytes();
  const struct mallinfo2 m = mallinfo2();
  fprintf(stderr, "open %.1f ms (this thread's CPU %.1f ms)\n", open_ms, open_cpu_ms);
  fprintf(stderr, "heap in use after open: %.1f MiB, sqlite %.1f MiB\n",
          static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0,
          static_cast<double>(sqlite3_memory_used()) / 1048576.0);
  em->WaitIndexWarm();
  (void)em->SearchScored("server restart", 10);
  (void)em->SearchScored("数据库连接", 10);
  const double warm = ResidentBytes();
  const struct mallinfo2 w = mallinfo2();
  fprintf(stderr, "heap in use when warm: %.1f MiB\n",
          static_cast<double>(w.uordblks + w.hblkhd) / 1048576.0);
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "RssAnon:", 8) == 0 || strncmp(line, "RssFile:", 8) == 0) {
        fprintf(stderr, "%s", line);
      }
    }
    fclose(f);
  }
  printf("%.0f %.0f %.0f %.0f\n", bare, empty, opened, warm);
  return 0;
}

// The resident size of a fresh process of this program that opens a store
// of n episodes (index kept from an earlier open), after the open and once
// warm, and the bytes per episode above the same process before it opened
// any store ("bytes_per_episode") and with an empty store open
// ("bytes_per_episode_over_empty").
void BM_Resident(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testutil::TempDir dir;
  WriteCorpus(dir.path(), n);
  (void)NewEpisodicMemory(dir.path(), {.log = Quiet()});  // leaves an index behind
  double bare = 0, empty = 0, opened = 0, warm = 0;
  for (auto _ : state) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) state.SkipWithError("no self");
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      execl(self, self, "--resident", dir.path().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, got);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (sscanf(out.c_str(), "%lf %lf %lf %lf", &bare, &empty, &opened, &warm) != 4) {
      state.SkipWithError("child failed");
    }
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["rss_bare_mib"] = bare / mib;
  state.counters["rss_empty_mib"] = empty / mib;
  state.counters["rss_open_mib"] = opened / mib;
  state.counters["rss_warm_mib"] = warm / mib;
  state.counters["bytes_per_episode"] = (warm - bare) / n;
  state.counters["bytes_per_episode_over_empty"] = (warm - empty) / n;
}
BENCHMARK(BM_Resident)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int SearchLoop(const char* dir, const char* query, int count) {
  auto em = std::move(*NewEpisodicMemory(dir, {.log = Quiet()}));
  em->WaitIndexWarm();
  std::vector<double> us;
  size_t hits = 0;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    hits = em->SearchScored(query, 10).size();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) return 1;
  std::sort(us.begin(), us.end());
  printf("p50 %.0f us, p99 %.0f us, %zu results\n", us[us.size() / 2], us[us.size() * 99 / 100],
         hits);
  return 0;
}

}  // namespace
}  // namespace talven::memory

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--resident") == 0) {
    return talven::memory::ResidentChild(argv[2]);
  }
  // A corpus of n episodes under dir, its index left by one open: for
  // profiling an open or a search outside the benchmarks.
  if (argc == 4 && strcmp(argv[1], "--write-corpus") == 0) {
    talven::memory::WriteCorpus(argv[2], atoi(argv[3]));
    (void)talven::memory::NewEpisodicMemory(argv[2], {.log = talven::memory::Quiet()});
    return 0;
  }
  // Opens the store under dir (index kept), waits for it to be warm and runs
  // the query count times, printing p50/p99 in microseconds: for profiling a
  // search on its own.
  if (argc == 5 && strcmp(argv[1], "--search") == 0) {
    return talven::memory::SearchLoop(argv[2], argv[3], atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
