// Cost of relaying a streamed completion: from the provider's SSE line on the
// wire to the StreamTo callback (HTTP read, line split, JSON decode, the
// callback on the reading thread), against a local peer; and the fixed cost of
// one short call, streamed against whole, with the connections each opened.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "internal/model/router.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"

namespace talven::model {
namespace {

using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerResponse;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Chunk(std::string_view content) {
  return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"m","choices":[{"index":0,"delta":{"content":")" +
         std::string(content) + R"("},"finish_reason":null}]})";
}

RouterOptions Quiet() {
  RouterOptions o;
  o.log = std::make_shared<logger::Logger>(logger::kError, logger::Stderr());
  return o;
}

ChatRequest Ask() { return ChatRequest{.messages = {Message{.role = "user", .content = "q"}}}; }

// Deltas per second when the provider writes chunks back to back.
void BM_StreamRelayThroughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  HttpPeer peer;
  PeerResponse sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  for (int i = 0; i < n; ++i)
    sse.pieces.push_back(PeerPiece{.data = "data: " + Chunk("tok") + "\n\n"});
  sse.pieces.push_back(PeerPiece{.data = "data: [DONE]\n\n"});
  peer.SetHandler([&](const auto&) { return sse; });
  Router router({ProviderConfig{.name = "p", .endpoint = peer.URL(), .model = "m"}}, Quiet());
  int64_t deltas = 0;
  for (auto _ : state) {
    auto st = router.StreamTo(Context(), Ask(), [&](const StreamDelta& d) {
      if (d.FirstChoice() != nullptr) ++deltas;
      return OK();
    });
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(deltas);
}
BENCHMARK(BM_StreamRelayThroughput)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Added latency per chunk: each chunk carries the peer's send time; the
// callback subtracts it from its own clock. Chunks are spaced (the argument,
// in microseconds; 5,000 is a model's token pace) so they do not queue behind
// each other. "wakeups_per_chunk" counts the reading thread's context
// switches per chunk: it sleeps until a chunk arrives and hands it to the
// callback itself, so 1 is the least there can be.
void BM_StreamRelayLatency(benchmark::State& state) {
  const int n = 200;
  const auto gap = std::chrono::microseconds(state.range(0));
  HttpPeer peer;
  PeerResponse sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  for (int i = 0; i < n; ++i) {
    sse.pieces.push_back(PeerPiece{.delay = gap, .make = [] {
                                     return "data: " + Chunk(std::to_string(SteadyNanos())) +
                                            "\n\n";
                                   }});
  }
  sse.pieces.push_back(PeerPiece{.data = "data: [DONE]\n\n"});
  peer.SetHandler([&](const auto&) { return sse; });
  Router router({ProviderConfig{.name = "p", .endpoint = peer.URL(), .model = "m"}}, Quiet());
  std::vector<int64_t> lat;
  lat.reserve(static_cast<size_t>(n) * 64);
  int64_t switches = 0;
  for (auto _ : state) {
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    auto st = router.StreamTo(Context(), Ask(), [&](const StreamDelta& d) {
      int64_t now = SteadyNanos();
      if (const StreamChoice* c = d.FirstChoice()) {
        lat.push_back(now - std::strtoll(c->delta.content.c_str(), nullptr, 10));
      }
      return OK();
    });
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    switches += (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0
                       : static_cast<double>(lat[static_cast<size_t>(p * (lat.size() - 1))]) / 1e3;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["chunks"] = static_cast<double>(lat.size());
  state.counters["wakeups_per_chunk"] =
      lat.empty() ? 0 : static_cast<double>(switches) / static_cast<double>(lat.size());
}
BENCHMARK(BM_StreamRelayLatency)
    ->Arg(200)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The same chunks at the same spacing read by the HTTP client alone (no
// decode, no callback): the floor the relay adds to.
void BM_HttpLineLatency(benchmark::State& state) {
  const int n = 200;
  const auto gap = std::chrono::microseconds(state.range(0));
  HttpPeer peer;
  PeerResponse sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  for (int i = 0; i < n; ++i) {
    sse.pieces.push_back(PeerPiece{
        .delay = gap, .make = [] { return "data: " + std::to_string(SteadyNanos()) + "\n\n"; }});
  }
  peer.SetHandler([&](const auto&) { return sse; });
  httpclient::Client client;
  httpclient::Request req;
  req.url = peer.URL();
  std::vector<int64_t> lat;
  for (auto _ : state) {
    auto r = client.StreamLines(Context(), req, nullptr, [&](std::string_view line) {
      int64_t now = SteadyNanos();
      if (line.starts_with("data: ")) {
        lat.push_back(now - std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10));
      }
      return OK();
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = lat.empty() ? 0 : lat[lat.size() / 2] / 1e3;
  state.counters["p90_us"] = lat.empty() ? 0 : lat[lat.size() * 9 / 10] / 1e3;
  state.counters["p99_us"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100] / 1e3;
}
BENCHMARK(BM_HttpLineLatency)
    ->Arg(200)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// One short answer per call: "whole" is the baseline for "stream". The
// "connects" counter is the TCP connections the peer accepted over all calls.
void BM_CallFixedCost(benchmark::State& state, bool stream) {
  HttpPeer peer;
  PeerResponse answer = stream ? testutil::StreamedAnswer("hi") : testutil::WholeAnswer("hi");
  peer.SetHandler([&](const auto&) { return answer; });
  Router router({ProviderConfig{.name = "p", .endpoint = peer.URL(), .model = "m"}}, Quiet());
  for (auto _ : state) {
    Status st;
    if (stream) {
      st = router.StreamTo(Context(), Ask(), [](const StreamDelta&) { return OK(); });
    } else {
      auto r = router.Chat(Context(), Ask());
      st = r ? OK() : Status(Fail(r.error()));
    }
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["calls"] = static_cast<double>(state.iterations());
  state.counters["connects"] = static_cast<double>(peer.Connections());
}
BENCHMARK_CAPTURE(BM_CallFixedCost, whole, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CallFixedCost, stream, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CallFixedCost, stream20, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(20);

// The decode step alone: one SSE data payload to a StreamDelta.
void BM_DecodeDelta(benchmark::State& state) {
  std::string payload = Chunk("Hello, world");
  for (auto _ : state) {
    auto j = json::Parse(payload);
    StreamDelta d;
    benchmark::DoNotOptimize(FromJSON(*j, &d));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDelta);

}  // namespace
}  // namespace talven::model

BENCHMARK_MAIN();
