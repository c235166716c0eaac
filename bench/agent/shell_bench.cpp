// Benchmarks of the acting tools: a bare spawn and wait against a start in a
// containment domain, draining a 1 GiB writer under the output cap, the time
// from a command's deadline to its dead tree, memory with eight commands
// writing at full speed, and the cost of a delegation beyond its model calls.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fmt/format.h>

#include "bench/memory_probe.h"
#include "internal/agent/runtime.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/memory/working/working_memory.h"
#include "internal/model/router.h"
#include "internal/policy/types.h"
#include "internal/sandbox/sandbox.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"
#include "pkg/process/process.h"

namespace talven::agent {
namespace {

std::string Which(const char* name) { return process::LookPath(name).value_or(name); }

void BM_SpawnAndWait(benchmark::State& state) {
  process::Options o{.path = Which("true")};
  for (auto _ : state) {
    auto p = process::Process::Start(o);
    if (!p || !(*p)->Wait()) state.SkipWithError("spawn failed");
  }
}
BENCHMARK(BM_SpawnAndWait)->UseRealTime();

// A domain opened per call, the program spawned in it, the domain closed.
void BM_SpawnInDomain(benchmark::State& state) {
  const bool cgroup = state.range(0) == 1;
  process::Options o{.path = Which("true")};
  sandbox::AttachOptions ao{.allow_cgroup = cgroup};
  std::string mechanism;
  for (auto _ : state) {
    auto h = sandbox::Open({.memory_mb = 512, .cpu_seconds = 30}, false, ao);
    if (!h) {
      state.SkipWithError(h.error().message().c_str());
      break;
    }
    auto p = (*h)->Spawn(o);
    if (!p || !(*p)->Wait()) state.SkipWithError("spawn failed");
    mechanism = (*h)->Applied().mechanism;
    (*h)->Close();
  }
  state.SetLabel(mechanism);
}
BENCHMARK(BM_SpawnInDomain)->Arg(1)->Arg(0)->UseRealTime();

// 1 GiB through the merged output pipe; 256 KiB is kept.
void BM_DrainOneGibibyte(benchmark::State& state) {
  Runtime rt(RuntimeDeps{});
  const std::string head = Which("head");
  for (auto _ : state) {
    auto r =
        RuntimeTestPeer(rt).RunCommand(Context(), std::chrono::seconds(300), head,
                                       {"head", "-c", "1073741824", "/dev/zero"}, std::nullopt);
    if (!r || r->find("（输出超过 262144 字节已截断）") == std::string::npos) {
      state.SkipWithError("drain failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 30);
}
BENCHMARK(BM_DrainOneGibibyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A script with a background child and a foreground sleep, limited to
// 200 ms: the time beyond the limit until the call returns with the tree dead.
void BM_DeadlineToDeadTree(benchmark::State& state) {
  const bool domain = state.range(0) == 1;
  char tmpl[] = "/tmp/shell-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string script = dir + "/tree.sh";
  (void)os::WriteFile(script, "#!/bin/sh\nsleep 3001 &\nsleep 3002\n", 0755);
  Runtime rt(RuntimeDeps{});
  std::optional<policy::SandboxRequirement> req;
  req = policy::SandboxRequirement{domain ? "required" : "off", {}};
  const auto limit = std::chrono::milliseconds(200);
  for (auto _ : state) {
    SteadyTime start = SteadyClock::now();
    auto r = RuntimeTestPeer(rt).RunCommand(Context(), limit, script, {script}, req);
    auto beyond = SteadyClock::now() - start - limit;
    if (r) state.SkipWithError("no time-out");
    state.SetIterationTime(std::chrono::duration<double>(beyond).count());
  }
  (void)os::RemoveAll(dir);
  state.SetLabel(domain ? "mode required" : "mode off");
}
BENCHMARK(BM_DeadlineToDeadTree)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Eight commands at once, each writing 256 MiB as fast as it can.
void BM_EightWritersRSS(benchmark::State& state) {
  static Runtime* rt = nullptr;
  static double before = 0;
  if (state.thread_index() == 0) {
    before = bench::RssMiB();
    rt = new Runtime(RuntimeDeps{});
  }
  const std::string head = Which("head");
  for (auto _ : state) {
    auto r =
        RuntimeTestPeer(*rt).RunCommand(Context(), std::chrono::seconds(300), head,
                                        {"head", "-c", "268435456", "/dev/zero"}, std::nullopt);
    if (!r) state.SkipWithError("command failed");
  }
  if (state.thread_index() == 0) {
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = bench::RssMiB();
    delete rt;
    rt = nullptr;
  }
}
BENCHMARK(BM_EightWritersRSS)
    ->Threads(8)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A delegation against an instant model peer, against a plain run of the
// same four model calls: the difference is what delegating adds.
void BM_DelegateAgainstPlainRun(benchmark::State& state) {
  const bool delegate = state.range(0) == 1;
  // Log records are formatted as in the daemon, then dropped.
  logger::Init(logger::kInfo, std::make_shared<testutil::Discard>());
  testutil::HttpPeer peer;
  peer.SetHandler([](const testutil::PeerRequest& r) {
    return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), {.llm = "done"});
  });
  model::RouterOptions ro;
  ro.max_retries = 0;
  auto router = model::NewRouter({model::ProviderConfig{.name = "main",
                                                        .endpoint = peer.URL(),
                                                        .api_key = "k",
                                                        .model = "m",
                                                        .is_default = true}},
                                 std::move(ro));
  memory::WorkingMemory wm(10);
  Runtime rt(RuntimeDeps{.router = router.get(), .working_memory = &wm});
  int turn = 0;
  for (auto _ : state) {
    if (delegate) {
      auto r = RuntimeTestPeer(rt).RunSubagent(Context(), SubagentRequest{.task = "t", .steps = 5});
      if (!r) state.SkipWithError(r.error().message().c_str());
    } else {
      // A fresh session each time, as the child has.
      auto r = rt.Run(WithSession(Context(), fmt::format("s{}", ++turn)), {.input = "t"});
      if (!r.outcome) state.SkipWithError(r.outcome.error().message().c_str());
    }
  }
  state.counters["model_calls_per_iter"] =
      static_cast<double>(peer.RequestCount()) / static_cast<double>(state.iterations());
  state.SetLabel(delegate ? "delegate" : "plain run");
}
BENCHMARK(BM_DelegateAgainstPlainRun)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven::agent

BENCHMARK_MAIN();
