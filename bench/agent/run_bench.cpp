// Benchmarks of whole agent runs against a local model peer that answers at
// once: runs per second (whole and streamed), the same four model calls made
// straight through the router (the model's share of a run, so the runtime's
// own overhead is the difference), and the resident memory after 1,000 runs
// together with its growth over 1,000 more.
//
// The runtime is wired as the daemon wires it: working memory persisted in
// sessions.db, episodic memory, the usage ledger, the event bus and a policy
// engine, all in a temporary data folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "bench/memory_probe.h"
#include "internal/agent/runtime.h"
#include "internal/kernel/event_bus.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/working/working_memory.h"
#include "internal/model/router.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"
#include "internal/stats/stats.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/json.h"
#include "pkg/logger/logger.h"

namespace talven::agent {
namespace {

using testutil::PeerRequest;
using testutil::PeerResponse;

std::string Whole(std::string_view content) {
  json::Map msg{{"role", "assistant"}, {"content", std::string(content)}};
  json::Map choice{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}};
  json::Map usage{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  return json::Marshal(
      json::Map{{"id", "r"}, {"choices", json::Map::array({choice})}, {"usage", usage}});
}

std::vector<std::string> Streamed(std::string_view content) {
  json::Map delta{{"content", std::string(content)}};
  return {
      json::Marshal(
          json::Map{{"id", "c"}, {"choices", json::Map::array({json::Map{{"delta", delta}}})}}),
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
      "[DONE]"};
}

std::string AnswerFor(std::string_view body) {
  if (body.find("You are the reflection module") != std::string_view::npos) {
    return R"({"observation":"o","diagnosis":"d"})";
  }
  if (body.find("You are the planning module") != std::string_view::npos) {
    return R"({"goal":"g","steps":[{"id":"1","description":"answer"}]})";
  }
  if (body.find("You are the evaluation module") != std::string_view::npos) {
    return R"({"observation":"ok","diagnosis":"fine"})";
  }
  return "这是答复。";
}

// The daemon's wiring in a temporary data folder, with the peer as provider.
class World {
 public:
  // durable false: working memory without sessions.db, no episodes, no
  // usage ledger (the runtime's work without the stores' disk writes).
  explicit World(bool durable = true) {
    // Log records are formatted as in the daemon, then dropped.
    logger::Init(logger::kInfo, std::make_shared<testutil::Discard>());
    peer_.SetHandler([](const PeerRequest& r) {
      std::string content = AnswerFor(r.body);
      if (r.body.find("\"stream\":true") != std::string::npos) {
        return PeerResponse::SSE(Streamed(content));
      }
      return PeerResponse::JSON(200, Whole(content));
    });
    router_ = model::NewRouter({model::ProviderConfig{
        .name = "main", .endpoint = peer_.URL(), .model = "m", .is_default = true}});
    wm_ = std::make_unique<memory::WorkingMemory>(100);
    if (durable) (void)wm_->EnablePersistence(dir_.Join("data/memory/sessions.db"), nullptr);
    episodic_ = std::move(*memory::NewEpisodicMemory(dir_.Join("data")));
    ledger_ = std::move(*stats::Ledger::Open(dir_.Join("data")));
    engine_ = std::make_unique<policy::Engine>(std::optional(policy::DefaultConfig()));
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.router = router_.get(),
                                                .working_memory = wm_.get(),
                                                .policy = engine_.get(),
                                                .episodic = durable ? episodic_.get() : nullptr,
                                                .usage_ledger = durable ? ledger_.get() : nullptr,
                                                .bus = BroadcasterOf(&bus_),
                                                .workspace_root = dir_.Join("data/workspace"),
                                                .budget = DefaultRunBudget()});
  }

  Runtime& Rt() { return *rt_; }
  // Bytes the test peer keeps of the requests it logged (it keeps them all):
  // what the peer, not the runtime, adds to the process per run.
  int64_t PeerLogBytes() const {
    int64_t n = 0;
    for (const PeerRequest& r : peer_.Requests()) {
      n += static_cast<int64_t>(sizeof(PeerRequest) + r.method.capacity() + r.target.capacity() +
                                r.path.capacity() + r.query.capacity() + r.body.capacity());
      for (const auto& [k, v] : r.headers)
        n += static_cast<int64_t>(64 + k.capacity() + v.capacity());
    }
    return n;
  }
  model::Router& Router() { return *router_; }

 private:
  testutil::TempDir dir_;
  testutil::HttpPeer peer_;
  std::unique_ptr<model::Router> router_;
  std::unique_ptr<memory::WorkingMemory> wm_;
  std::unique_ptr<memory::EpisodicMemory> episodic_;
  std::unique_ptr<stats::Ledger> ledger_;
  std::unique_ptr<policy::Engine> engine_;
  kernel::EventBus bus_;
  std::unique_ptr<Runtime> rt_;
};

int64_t RssBytes() { return bench::ProcStatus("VmRSS") * 1024; }

void BM_WholeRun(benchmark::State& state) {
  World w(state.range(1) == 1);
  const bool streamed = state.range(0) == 1;
  size_t events = 0;
  EmitFunc sink = [&](const StreamEvent&) { ++events; };
  const RunRequest req{.input = "你好，介绍一下今天的安排", .sink = streamed ? sink : nullptr};
  for (auto _ : state) {
    RunOutput out = w.Rt().Run(Context(), req);
    if (!out.outcome) state.SkipWithError(out.outcome.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (streamed) {
    state.counters["events_per_run"] =
        static_cast<double>(events) / static_cast<double>(state.iterations());
  }
  std::string label = streamed ? "streamed" : "whole";
  label += state.range(1) == 1 ? ", durable stores" : ", in-memory stores";
  state.SetLabel(label);
}
BENCHMARK(BM_WholeRun)
    ->ArgNames({"streamed", "durable"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The model's share: the four calls of a run made straight through the router.
void BM_ModelCallsOnly(benchmark::State& state) {
  World w;
  const bool streamed = state.range(0) == 1;
  const char* systems[] = {"You are the reflection module", "You are the planning module",
                           "You are the execution stage", "You are the evaluation module"};
  for (auto _ : state) {
    for (const char* system : systems) {
      model::ChatRequest req;
      req.messages = {model::Message{.role = "system", .content = system},
                      model::Message{.role = "user", .content = "你好，介绍一下今天的安排"}};
      if (streamed) {
        std::string answer;
        (void)w.Router().StreamTo(Context(), req, [&](const model::StreamDelta& d) -> Status {
          if (auto* c = d.FirstChoice()) answer += c->delta.content;
          return OK();
        });
      } else {
        benchmark::DoNotOptimize(w.Router().Chat(Context(), req));
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(streamed ? "streamed, 4 calls" : "whole, 4 calls");
}
BENCHMARK(BM_ModelCallsOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory after 1,000 runs, and what 1,000 more add per run, less
// what the test peer keeps of every request: the episodes held by episodic
// memory; every other table is capped.
void BM_MemoryAfterRuns(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    const int64_t start = RssBytes();
    for (int i = 0; i < 1000; ++i)
      (void)w.Rt().Run(Context(), {.input = "你好，介绍一下今天的安排"});
    const int64_t after1000 = RssBytes();
    const int64_t peer1000 = w.PeerLogBytes();
    for (int i = 0; i < 1000; ++i)
      (void)w.Rt().Run(Context(), {.input = "你好，介绍一下今天的安排"});
    const int64_t after2000 = RssBytes();
    const int64_t peer2000 = w.PeerLogBytes();
    const double mib = 1 << 20;
    state.counters["rss_start_MiB"] = static_cast<double>(start) / mib;
    state.counters["rss_1000_MiB"] = static_cast<double>(after1000) / mib;
    state.counters["rss_1000_less_peer_log_MiB"] = static_cast<double>(after1000 - peer1000) / mib;
    state.counters["growth_B_per_run"] = static_cast<double>(after2000 - after1000) / 1000;
    state.counters["growth_less_peer_log_B_per_run"] =
        static_cast<double>((after2000 - peer2000) - (after1000 - peer1000)) / 1000;
    state.counters["history_entries"] = static_cast<double>(w.Rt().GetHistory().size());
  }
}
BENCHMARK(BM_MemoryAfterRuns)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talven::agent

BENCHMARK_MAIN();
