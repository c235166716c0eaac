// Self-evolution's costs: the build gate's real build of this tree (warm,
// after a one-file change and as a no-op) against its 300 s deadline, the
// C++ syntax check of a real source file and of a 5,000-line file, the
// reflector over 10,000 episodes, and failure analysis of five patterns
// against a provider that answers at once.
//
// The build benchmarks need a configured Debug/Ninja build folder of this
// tree: TALVEN_BENCH_TREE (the source root, default ".") and
// TALVEN_BENCH_BUILD (default "<tree>/build"); they are skipped without one.
// The one-file change appends a comment to internal/agent/execute.cpp and
// puts the file back afterwards.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "internal/evolution/engine.h"
#include "internal/evolution/syntax.h"
#include "internal/kernel/kernel.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/model/router.h"
#include "internal/policy/engine.h"
#include "internal/reflector/reflector.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"
#include "pkg/process/process.h"

namespace talven {
namespace {

// Each build benchmark goes through HaveBuild and then Build, which clocks itself and returns
// seconds for SetIterationTime; the syntax, reflector and analysis benchmarks are timed by the
// library around their loops. Failures go to SkipWithError, so they appear as errors in the report
// instead of ending the run. The builds work in place on the tree and build folder that Env
// resolves, where a variable set to an empty string counts as unset. The reflector and analysis
// benchmarks need none of that: their data is made in memory.
std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string Tree() { return Env("TALVEN_BENCH_TREE", "."); }
// With TALVEN_BENCH_TREE=/src and no TALVEN_BENCH_BUILD this gives /src/build; with neither set,
// the build folder under the current directory.
std::string BuildDir() { return Env("TALVEN_BENCH_BUILD", path::Join(Tree(), "build")); }

void Quiet() {
  // The library may call a benchmark function several times while it settles on an iteration
  // count. The static's initialiser runs once per process, so the discarding logger is installed
  // once and log output stays out of the timings.
  static bool done = [] {
    logger::Init(logger::kError, std::make_shared<testutil::Discard>());
    return true;
  }();
  (void)done;
}

// One `cmake --build` on two cores; the seconds it took.
double Build(benchmark::State& state) {
  auto cmake = process::LookPath("cmake");
  if (!cmake) {
    state.SkipWithError("no cmake");
    return 0;
  }
  process::Options o{
      .path = *cmake, .args = {"--build", BuildDir(), "-j", "2"}, .env = process::Environ()};
  auto start = SteadyClock::now();
  auto out = process::Run(Context::Background(), o, {}, 1 << 20);
  double secs = Seconds(SteadyClock::now() - start);
  // The 0 returned after an error is only a placeholder; SkipWithError has already marked the run
  // as failed. When an untimed warm-up build fails this way, the timed loop that follows runs no
  // iterations.
  if (!out || !out->status.Success()) {
    state.SkipWithError("build failed");
    return 0;
  }
  return secs;
}

bool HaveBuild(benchmark::State& state) {
  // The cache file is what a CMake configure step leaves behind, and `cmake --build` needs a
  // configured folder. Generator and build type are not checked here.
  if (os::Exists(path::Join(BuildDir(), "CMakeCache.txt"))) return true;
  state.SkipWithError("no configured build folder (TALVEN_BENCH_BUILD)");
  return false;
}

void BM_BuildGateNoop(benchmark::State& state) {
  if (!HaveBuild(state)) return;
  Build(state);  // warm up: bring the tree up to date first
  for (auto _ : state) state.SetIterationTime(Build(state));
  // Shown beside the measured time for comparison; nothing in the loop checks a build against it.
  state.counters["deadline_s"] = Seconds(evolution::kBuildGateTimeout);
}
// The work happens in a child process, so the seconds Build returns are reported instead of this
// process's own CPU time. The fixed count of two keeps the library from repeating long builds to
// find a count.
BENCHMARK(BM_BuildGateNoop)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

void BM_BuildGateOneFileChange(benchmark::State& state) {
  if (!HaveBuild(state)) return;
  std::string file = path::Join(Tree(), "internal/agent/execute.cpp");
  // Read before the first edit, because every edit and the final restore are written from this
  // copy.
  auto original = os::ReadFile(file);
  if (!original) {
    state.SkipWithError("no internal/agent/execute.cpp");
    return;
  }
  // Untimed: it brings the tree up to date, so that the first timed build has only the edited
  // file's consequences to handle.
  Build(state);
  int n = 0;
  // Every round writes the original plus one numbered line, so the second round ends in "// bench
  // change 2" alone and the file does not grow. The write itself is not measured, since Build
  // starts its clock later.
  for (auto _ : state) {
    (void)os::WriteFile(file, *original + "// bench change " + std::to_string(++n) + "\n", 0644);
    state.SetIterationTime(Build(state));
  }
  (void)os::WriteFile(file, *original, 0644);
  // Rebuilds from the restored source, so the objects in the build folder match it again for
  // whatever builds there next.
  Build(state);
  state.counters["deadline_s"] = Seconds(evolution::kBuildGateTimeout);
}
BENCHMARK(BM_BuildGateOneFileChange)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

void BM_SyntaxCheckExecuteCpp(benchmark::State& state) {
  auto src = os::ReadFile(path::Join(Tree(), "internal/agent/execute.cpp"));
  if (!src) {
    state.SkipWithError("no internal/agent/execute.cpp (set TALVEN_BENCH_TREE)");
    return;
  }
  // Tree() may be relative, as its default "." is, so the root is made absolute once, outside the
  // timing.
  std::string root = *path::Abs(Tree());
  for (auto _ : state) {
    std::string msg =
        evolution::CheckCppSyntax(Context::Background(), *src, ".cpp", {.tree_root = root});
    // CheckCppSyntax reports through its text: an empty string means the source passed, anything
    // else is the message to show.
    if (!msg.empty()) state.SkipWithError(msg.c_str());
  }
}
BENCHMARK(BM_SyntaxCheckExecuteCpp)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SyntaxCheck5000Lines(benchmark::State& state) {
  std::string src = "#include <string>\n#include <vector>\n";
  // Two include lines and 4,998 one-line functions make the 5,000. The index in each name keeps
  // the definitions distinct, and the doubled braces are fmt's escapes for single ones.
  for (int i = 0; i < 4998; ++i) {
    src += fmt::format("int f{}(const std::vector<int>& v) {{ return v.empty() ? {} : v[0]; }}\n",
                       i, i);
  }
  // An empty folder is enough as the root, because the generated source includes only standard
  // headers.
  testutil::TempDir root;
  for (auto _ : state) {
    std::string msg =
        evolution::CheckCppSyntax(Context::Background(), src, ".cpp", {.tree_root = root.path()});
    if (!msg.empty()) state.SkipWithError(msg.c_str());
  }
}
BENCHMARK(BM_SyntaxCheck5000Lines)->Unit(benchmark::kMillisecond)->Iterations(5);

// Episodes in memory; List hands out the whole set.
class Episodes : public memory::EpisodicStore {
 public:
  Status Append(const Context&, const memory::Episode&) override { return OK(); }
  Result<int64_t> Count(const Context&) override { return static_cast<int64_t>(eps.size()); }
  // Both integer arguments are ignored, so a caller gets the full set whatever range it asks for.
  // The vector of pointers is copied on each call, and that copy is part of the reflector's
  // measured time.
  Result<std::vector<memory::EpisodePtr>> List(const Context&, int64_t, int64_t) override {
    return eps;
  }
  Result<std::vector<memory::Episode>> Search(const Context&, std::string_view, int64_t) override {
    return std::vector<memory::Episode>{};
  }
  std::vector<memory::EpisodePtr> eps;
};

void BM_Reflector10000Episodes(benchmark::State& state) {
  Quiet();
  // Each text takes exactly one integer, which the snprintf below relies on. Messages of one kind
  // differ only in that number.
  const char* errors[] = {"fetch failed: connection refused at http://10.0.0.%d/api",
                          "error: context deadline exceeded after %d ms",
                          "read /srv/data/file%d.txt failed: permission denied",
                          "error: job %d not found", "tool failed: invalid argument %d"};
  Episodes store;
  Time now = Now();
  for (int i = 0; i < 10000; ++i) {
    auto ep = std::make_shared<memory::Episode>();
    ep->id = "ep-" + std::to_string(i);
    ep->task_desc = "task " + std::to_string(i);
    // Indexes divisible by 3 succeed: 3,334 successes and 6,666 failures. As 3 and 5 share no
    // factor, the failures spread over all five texts, about 1,333 each.
    ep->status = i % 3 == 0 ? "success" : "failure";
    char msg[128];
    std::snprintf(msg, sizeof msg, errors[i % 5], i);
    ep->tool_chain = std::vector<memory::ToolCallRecord>{{.tool = "t", .result = "ok"},
                                                         {.tool = "u", .result = msg}};
    ep->duration = std::chrono::milliseconds(i % 7000);
    // Episodes lie 30 s apart, so the oldest is 9,999 * 30 = 299,970 s old, about 83 hours. That
    // is well inside the 168-hour limit given to the reflector; a much wider spacing would push
    // episodes past it.
    ep->timestamp = now - std::chrono::seconds(i * 30);
    store.eps.push_back(std::move(ep));
  }
  reflector::Reflector r(&store,
                         {.min_cluster_size = 3, .max_pattern_age = std::chrono::hours(168)});
  size_t patterns = 0;
  for (auto _ : state) {
    auto got = r.AnalyzeFailures(Context::Background());
    // A failed analysis leaves 0 here, so a "patterns" counter of zero also covers the error case.
    patterns = got ? got->size() : 0;
  }
  state.counters["patterns"] = static_cast<double>(patterns);
}
BENCHMARK(BM_Reflector10000Episodes)->Unit(benchmark::kMillisecond);

// Hands the engine the same prepared patterns through every method, which keeps the reflector's
// own clustering out of the engine's timing.
class FixedPatterns : public reflector::ReflectorInterface {
 public:
  Result<std::vector<reflector::PatternPtr>> AnalyzeFailures(const Context&) override {
    return patterns;
  }
  std::vector<reflector::PatternPtr> GetPatterns() const override { return patterns; }
  std::vector<reflector::PatternPtr> GetTopPatterns(size_t) const override { return patterns; }
  std::vector<reflector::PatternPtr> patterns;
};

void BM_AnalyzeFailuresFivePatterns(benchmark::State& state) {
  Quiet();
  testutil::HttpPeer peer;
  peer.SetHandler([](const testutil::PeerRequest&) {
    return testutil::WholeAnswer(
        R"(Patch: {"description":"d","patch_type":"add","target_file":"skills/fix.md",)"
        R"("code_change":"# fix\n","explanation":"e","confidence":0.8})");
  });
  // The only model is the local peer, so each completion is a loopback HTTP round trip with a
  // fixed answer.
  model::Router router({{.name = "local",
                         .endpoint = peer.URL(),
                         .api_key = "k",
                         .model = "m",
                         .is_default = true}});
  testutil::TempDir tree;
  kernel::Kernel kernel;
  policy::Engine checker;
  FixedPatterns reflector;
  for (int i = 0; i < 5; ++i) {
    auto p = std::make_shared<reflector::FailurePattern>();
    p->id = "pattern-" + std::to_string(i + 1);
    p->signature = "fetch failed: connection refused";
    p->error_category = "network";
    p->frequency = 3;
    p->occurrences.resize(3, {.error_message = "fetch failed: connection refused"});
    reflector.patterns.push_back(std::move(p));
  }
  // The engine is given plain pointers to these locals. They are declared before it and so are
  // destroyed after it; keep that order.
  evolution::Engine engine(&router, nullptr, &kernel, &reflector, &checker,
                           {.base_dir = tree.path()});
  engine.SetRequireApproval(true);
  for (auto _ : state) {
    auto r = engine.AnalyzeFailures(Context::Background());
    // One patch per pattern is expected. Without the check, a round that dropped some would merely
    // look faster.
    if (!r || r->patches.size() != 5) state.SkipWithError("analysis failed");
    // The reset between rounds is kept off the clock. Switching approval off and on again leaves
    // the queue empty and approval required, the state the first round started from.
    state.PauseTiming();
    engine.SetRequireApproval(false);  // empties the queue
    engine.SetRequireApproval(true);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnalyzeFailuresFivePatterns)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
