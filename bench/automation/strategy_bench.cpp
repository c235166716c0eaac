// Benchmarks of the strategy interpreter: the cost of one step, params
// substitution with many variables, how long after max_duration a run in
// nested loops ends, memory after 1000 runs, and decoding a large strategy
// at the top and deep down.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/memory_probe.h"
#include "internal/strategy/expand.h"
#include "internal/strategy/interpreter.h"
#include "internal/strategy/types.h"
#include "internal/testutil/log_capture.h"

namespace talven::strategy {
namespace {

// "echo" answers its params, "nap" sleeps 1 ms, "big" answers 64 KiB.
struct Tools : ToolExecutor {
  Result<std::string> ExecuteTool(const Context& ctx, std::string_view name,
                                  std::string_view params) override {
    if (name == "nap") {
      if (!ctx.Sleep(std::chrono::milliseconds(1))) return Fail(ctx.Err());
      return std::string("ok");
    }
    if (name == "big") return std::string(64 << 10, 'b');
    return std::string(params);
  }
};

struct AllowAll : policy::Checker {
  policy::Decision Check(const Context&, const policy::Action&) override {
    return {.allowed = true};
  }
};

struct Bed {
  Bed() { ip.SetPolicyChecker(&checker); }
  void Load(const std::string& json) {
    if (!ip.LoadFromJSON(json)) std::abort();
  }
  Tools tools;
  AllowAll checker;
  Interpreter ip{
      &tools, nullptr,
      std::make_shared<logger::Logger>(logger::kInfo, std::make_shared<testutil::Discard>())};
};

std::string Steps(int n, const std::string& tool, const std::string& params) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"id": "s{}", "action": {{"type": "tool_call", "tool": "{}",)"
                       R"( "params": {}}}}})",
                       i, tool, params);
  }
  return out;
}

void BM_StepCost(benchmark::State& state) {
  Bed bed;
  const int steps = 100;
  bed.Load(R"({"id": "s", "goal": "g", "steps": [)" +
           Steps(steps, "echo", R"({"who": "{{who}}", "n": 1})") + "]}");
  for (auto _ : state) {
    auto r = bed.ip.Execute(Context(), "s", {{"who", "bob"}});
    if (!r || r->status != kCompleted) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_StepCost)->Unit(benchmark::kMicrosecond);

// 100 placeholders in the params, against the number of variables.
void BM_Substitution(benchmark::State& state) {
  Variables vars;
  for (int i = 0; i < state.range(0); ++i) vars[fmt::format("var{}", i)] = "value \"quoted\"";
  std::string params = "{";
  for (int i = 0; i < 100; ++i) {
    params += fmt::format(R"({}"k{}": "x {{{{var{}}}}} y")", i ? "," : "", i, i);
  }
  params += "}";
  for (auto _ : state) benchmark::DoNotOptimize(ExpandParams(params, vars).value());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * params.size()));
}
BENCHMARK(BM_Substitution)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A loop of 100 passes of a loop of 100 napping steps, max_duration 100 ms:
// the time from the deadline to the end of the run.
void BM_MaxDurationNestedLoops(benchmark::State& state) {
  Bed bed;
  bed.Load(R"({"id": "l", "goal": "g", "constraints": {"max_duration": 100000000}, "steps": [
      {"id": "outer", "action": {"type": "loop", "loop_iterations": 100, "sub_steps": [
        {"id": "inner", "action": {"type": "loop", "loop_iterations": 100, "sub_steps": [
          {"id": "nap", "action": {"type": "tool_call", "tool": "nap"}}]}}]}}]})");
  for (auto _ : state) {
    auto start = SteadyClock::now();
    auto r = bed.ip.Execute(Context(), "l", {});
    auto late = SteadyClock::now() - start - std::chrono::milliseconds(100);
    if (!r || r->status != kTimedOut) state.SkipWithError("run did not time out");
    state.SetIterationTime(std::chrono::duration<double>(late).count());
  }
}
BENCHMARK(BM_MaxDurationNestedLoops)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Memory after 1000 runs whose one step answers 64 KiB (the history keeps
// no outputs).
void BM_RssAfterRuns(benchmark::State& state) {
  for (auto _ : state) {
    Bed bed;
    bed.Load(R"({"id": "b", "goal": "g", "steps": [)" + Steps(1, "big", "null") + "]}");
    double before = bench::RssMiB();
    for (int i = 0; i < 1000; ++i) {
      if (!bed.ip.Execute(Context(), "b", {})) std::abort();
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = bench::RssMiB();
    state.counters["history"] = static_cast<double>(bed.ip.History().size());
  }
}
BENCHMARK(BM_RssAfterRuns)->Iterations(1)->Unit(benchmark::kMillisecond);

// Decoding a strategy of about 950 KB whose bulk (a step's params) sits at
// the bottom of Arg nested subroutines: the cost should not grow with depth.
void BM_DecodeNested(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  std::string head, tail;
  for (int i = 0; i < levels; ++i) {
    head += fmt::format(R"({{"id": "s{}", "action": {{"type": "subroutine", "sub_steps": [)", i);
    tail += "]}}";
  }
  std::string bulk = "[";
  while (bulk.size() < 950 * 1024) bulk += R"({"k": "value", "n": 12345}, )";
  bulk += "0]";
  const std::string text = R"({"id": "d", "goal": "g", "steps": [)" + head +
                           R"({"id": "b", "action": {"type": "tool_call", "params": )" + bulk +
                           "}}" + tail + "]}";
  for (auto _ : state) {
    auto s = Unmarshal(text);
    if (!s) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeNested)->Arg(0)->Arg(168)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven::strategy

BENCHMARK_MAIN();
