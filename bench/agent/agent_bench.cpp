// Benchmarks of the agent runtime's core: the bookkeeping of a run (register
// and end, no model call), the context block over a long session, and the
// extractive fold of a long Chinese conversation.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "internal/agent/context/compress.h"
#include "internal/agent/runtime.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/memory/working/working_memory.h"

namespace talven::agent {
namespace {

// One Chinese message of a working conversation: a decision, a path, a URL,
// a version and some chatter, about 150 characters.
std::string ChineseMessage(int i) {
  // The remainders make paths and versions recur while URLs and step numbers stay distinct:
  // message 20 names conf/3.yaml and v2.2.1, but deploy/20 and step 20.
  return fmt::format(
      "第 {} 轮：我们决定改用新的部署方案，因为旧方案的根因是配置口径不一致。\n"
      "配置文件在 /srv/app/conf/{}.yaml，参考 https://docs.example.com/deploy/{} 。\n"
      "版本 v2.{}.1 已经修复了上限阈值的问题，下一步要补回滚脚本 `rollback.sh --step {}`。\n"
      "其余是寒暄，今天辛苦了，谢谢大家的配合。",
      i, i % 17, i, i % 9, i);
}

void BM_RunBookkeeping(benchmark::State& state) {
  // Arg 1: with a 600 s timer.
  Runtime rt(RuntimeDeps{.budget = state.range(0) == 1 ? std::optional(DefaultRunBudget())
                                                       : std::nullopt});
  Context ctx;
  for (auto _ : state) {
    auto begun = RuntimeTestPeer(rt).BeginRun(ctx);
    benchmark::DoNotOptimize(begun);
    // Ending each run in the iteration that began it keeps open runs from piling up and slowing
    // later iterations.
    RuntimeTestPeer(rt).EndRun(begun->second);
  }
  state.SetLabel(state.range(0) == 1 ? "budget with timer" : "no budget");
}
BENCHMARK(BM_RunBookkeeping)->Arg(0)->Arg(1);

void BM_RunBookkeepingParallel(benchmark::State& state) {
  // Shared by the four threads. Only thread 0 creates it, and the others must not touch it before
  // the loop, whose start is a barrier that all threads wait at.
  static Runtime* rt = nullptr;
  if (state.thread_index() == 0) {
    rt = new Runtime(RuntimeDeps{.budget = DefaultRunBudget()});
  }
  Context ctx;
  for (auto _ : state) {
    auto begun = RuntimeTestPeer(*rt).BeginRun(ctx);
    begun->second->AddUsage(model::Usage{.prompt_tokens = 10, .completion_tokens = 5});
    RuntimeTestPeer(*rt).EndRun(begun->second);
  }
  // The loop's end is a barrier too, so no thread still uses the runtime here. Clearing the
  // pointer leaves nothing stale for the next call of this function.
  if (state.thread_index() == 0) {
    delete rt;
    rt = nullptr;
  }
}
BENCHMARK(BM_RunBookkeepingParallel)->Threads(4)->UseRealTime();

void BM_BuildContext(benchmark::State& state) {
  memory::WorkingMemory wm(10);
  for (int i = 0; i < 200; ++i) {
    (void)wm.AppendMessage(kDefaultSession, memory::Message{.role = i % 2 ? "assistant" : "user",
                                                            .content = ChineseMessage(i)});
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i)
    lines.push_back(fmt::format("- [user 10:{:02d}] 结论：第 {} 段改用方案", i, i));
  (void)wm.SetContextDigest(kDefaultSession, MergeDigest("", lines, {"/srv/app", "v2.1.1"}), 170);
  // The runtime holds a bare pointer to wm, so wm is declared first and destroyed last.
  Runtime rt(RuntimeDeps{.working_memory = &wm});
  int64_t max_len = state.range(0);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string block = RuntimeTestPeer(rt).BuildContext(max_len);
    // Overwritten, not summed: the counter reports the size of the last block built.
    bytes = block.size();
    benchmark::DoNotOptimize(block);
  }
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildContext)->Arg(2000)->Arg(4000);

void BM_ExtractiveFold200Chinese(benchmark::State& state) {
  std::vector<std::string> contents;
  for (int i = 0; i < 200; ++i) contents.push_back(ChineseMessage(i));
  std::vector<MessageView> msgs;
  Time t = Now();
  size_t chars = 0;
  // contents is already complete, so no later push_back can move the strings that the entries are
  // built from.
  for (int i = 0; i < 200; ++i) {
    msgs.push_back({i % 2 ? "assistant" : "user", contents[i], t});
    // size() counts UTF-8 bytes, three for a Chinese character, which is the unit
    // SetBytesProcessed needs.
    chars += contents[i].size();
  }
  for (auto _ : state) {
    DigestParts parts = FoldMessages(msgs);
    // Merging into an empty digest each time keeps the iterations equal, as nothing carries over
    // from the one before.
    std::string digest = MergeDigest("", parts.summary, parts.facts);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chars));
}
BENCHMARK(BM_ExtractiveFold200Chinese)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talven::agent

BENCHMARK_MAIN();
