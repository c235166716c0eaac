// Hot paths of governance: one policy decision (alone and from 8 threads),
// audit appends (which must never wait), the audit writer's throughput, and
// verifying a full set of audit files.
#include <benchmark/benchmark.h>

#include "internal/audit/store.h"
#include "internal/policy/engine.h"
#include "internal/testutil/tempdir.h"

namespace talven {
namespace {

// Times policy decisions and the audit store separately. The policy benchmarks share one engine,
// built on first use, and pass it an Action prepared before the loop, so the loop holds little but
// Check, even with 8 threads. The audit benchmarks each open a store in a temporary directory,
// fill it through Append and close it before they read its counters or verify its files.
policy::Engine& SharedEngine() {
  // A function-local static is initialised once even when 8 threads arrive together; the engine is
  // never deleted, so no thread can outlive it.
  static policy::Engine* e = [] {
    auto cfg = policy::ParseConfig(R"({"version":1,
      "tools":{"allow":["read_file","write_file","web_fetch","shell","memory_search",
                        "memory_write","delegate","verify_quote","list_tools","image"],
               "deny":["rm_rf","format_disk","a","b","c","d","e","f","g","h"]},
      "exec":{"allow":{"/usr/bin/git":["status","*"],"/usr/bin/make":[]}},
      "files":{"protected":["/srv/talven/data/config.json","/srv/talven/data/policy.json",
                            "/srv/talven/internal/kernel","/srv/talven/cmd/talven"]},
      "transform":[{"kind":"tool_call","target":"web*","pattern":"sk-[A-Za-z0-9]{8,}"},
                   {"kind":"tool_call","target":"shell","pattern":"password=\\S+"},
                   {"kind":"tool_call","target":"image","pattern":"token=\\w+"}]})");
    policy::EngineOptions o;
    // Fixed capabilities keep the engine's input the same on every host.
    o.caps = [] { return sandbox::Caps{"linux", "cgroup-v2", true, true, true, true}; };
    return new policy::Engine(*cfg, o);
  }();
  return *e;
}

policy::Action ToolCall(std::string target, std::string payload) {
  policy::Action a;
  a.kind = policy::kToolCall;
  a.caller.kind = policy::kCallerAgent;
  a.target = std::move(target);
  a.risk = policy::kRiskMedium;
  a.payload = std::move(payload);
  return a;
}

void BM_EngineCheckToolCall(benchmark::State& state) {
  policy::Engine& e = SharedEngine();
  // The target fits the web* transform, but the payload holds no sk- key, so this is the case
  // without a rewrite.
  policy::Action a =
      ToolCall("web_fetch", R"({"url":"https://example.com/a?b=c","max_bytes":65536})");
  for (auto _ : state) benchmark::DoNotOptimize(e.Check(Context(), a));
}
BENCHMARK(BM_EngineCheckToolCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_EngineCheckRewrite(benchmark::State& state) {
  policy::Engine& e = SharedEngine();
  // Here the pattern matches: sk- is followed by 12 characters, and it asks for at least 8.
  policy::Action a =
      ToolCall("web_fetch", R"({"url":"https://x","headers":{"auth":"sk-abcdef123456"}})");
  for (auto _ : state) benchmark::DoNotOptimize(e.Check(Context(), a));
}
BENCHMARK(BM_EngineCheckRewrite)->Threads(1)->Threads(8)->UseRealTime();

void BM_EngineCheckExec(benchmark::State& state) {
  policy::Engine& e = SharedEngine();
  policy::Action a;
  a.kind = policy::kExecSpawn;
  a.caller.kind = policy::kCallerAgent;
  a.target = "/usr/bin/git";
  // Lines up with the allow entry for git: status is named there and -s falls to the "*".
  a.args = {"status", "-s"};
  for (auto _ : state) benchmark::DoNotOptimize(e.Check(Context(), a));
}
BENCHMARK(BM_EngineCheckExec)->Threads(1)->Threads(8)->UseRealTime();

void BM_EngineCheckFileWrite(benchmark::State& state) {
  policy::Engine& e = SharedEngine();
  policy::Action a;
  a.kind = policy::kFileWrite;
  a.caller.kind = policy::kCallerAgent;
  // Lies outside all four protected paths.
  a.target = "/tmp/talven-bench/workspace/notes/today.md";
  for (auto _ : state) benchmark::DoNotOptimize(e.Check(Context(), a));
}
BENCHMARK(BM_EngineCheckFileWrite)->Threads(1)->Threads(8)->UseRealTime();

// The index makes each target distinct, as in /usr/bin/curl-7; the other fields stay the same.
audit::Event DenyEvent(int i) {
  return {"exec_spawn",
          "agent",
          "/usr/bin/curl-" + std::to_string(i),
          "high",
          "not_in_allowlist",
          "exec:/usr/bin/curl"};
}

// Append alone, queue of 1024: what a denying caller pays. Events that do not
// fit are dropped (counted), never waited for.
void BM_AuditAppend(benchmark::State& state) {
  testutil::TempDir dir;
  auto s = std::move(*audit::Store::Open({.dir = dir.path()}));
  int i = 0;
  for (auto _ : state) s->Append(DenyEvent(i++));
  (void)s->Close();
  state.counters["written"] = static_cast<double>(s->Stats().written);
  state.counters["dropped"] = static_cast<double>(s->Stats().dropped);
}
// Without UseRealTime the calling thread's CPU time counts, which leaves out the writer's work.
BENCHMARK(BM_AuditAppend)->Unit(benchmark::kNanosecond);

// The writer: records sealed, hashed and written per second, rotation included.
void BM_AuditWriterThroughput(benchmark::State& state) {
  const int n = 50000;
  for (auto _ : state) {
    state.PauseTiming();
    testutil::TempDir dir;
    // The queue holds all 50,000 events, so none is dropped even if the writer lags, and the rate
    // below may count n records per iteration.
    auto s = std::move(*audit::Store::Open({.dir = dir.path(), .queue_size = n}));
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) s->Append(DenyEvent(i));
    (void)s->Close();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuditWriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Verify over the full default set: five 8 MiB archives and the current file.
void BM_AuditVerifyFullSet(benchmark::State& state) {
  testutil::TempDir dir;
  // Room for 1,048,576 events, well above the 200,000 appended, so the files receive the full set.
  auto s = std::move(*audit::Store::Open({.dir = dir.path(), .queue_size = 1 << 20}));
  const int n = 200000;  // about 50 MiB: five rotations and a partly filled current file
  for (int i = 0; i < n; ++i) s->Append(DenyEvent(i));
  (void)s->Close();
  audit::Stats st = s->Stats();
  for (auto _ : state) {
    // Verify runs on the closed store and nothing is appended in the loop, so every iteration
    // checks the same files.
    auto v = s->Verify();
    // An error from Verify and a completed check that found a mismatch both end the benchmark.
    if (!v || !v->ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(v);
  }
  state.counters["files"] = static_cast<double>(st.files);
  state.counters["MiB"] = static_cast<double>(st.bytes) / (1 << 20);
  // Takes one more Verify, outside the timed loop, to get the number of records checked.
  state.counters["records"] = static_cast<double>(s->Verify()->checked);
}
BENCHMARK(BM_AuditVerifyFullSet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
