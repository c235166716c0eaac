// Media: one image generation whose answer carries a 16 MiB picture in
// Base64 (~22.4 MB), a 64 MiB video download (and one that stops at the cap
// of 64 MiB + 1), inspection of a 64 MiB MP4 whose moov comes last and of a
// file of 10,000 boxes, and probe_media of a 64 MiB file (read whole) against
// a 100 MiB one (1 MiB head read).
//
// Baseline: filling a freshly allocated 64 MiB buffer, which on a machine
// whose page faults are slow (a loaded virtual machine) costs more than any
// parsing here; every benchmark that reads 64 MiB pays it once.
//
// Peak memory: the process's high-water mark is reset before each benchmark
// (/proc/self/clear_refs) and read after it; "rss_growth_MiB" is that peak
// above the resident size when the benchmark began. The local peer lives in
// this process, so its copy of each answer counts too.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/memory_probe.h"
#include "internal/agent/runtime.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/agent/tools/tool_names.h"
#include "internal/media/client.h"
#include "internal/media/inspect.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/base64.h"
#include "pkg/base/os.h"

namespace talven {
namespace {

using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;

// Resets the high-water mark and remembers where the benchmark started.
struct PeakMemory {
  PeakMemory() {
    bench::ResetPeakRss();
    base = bench::ProcStatusMiB("VmRSS");
  }
  void Report(benchmark::State& state) const {
    double peak = bench::ProcStatusMiB("VmHWM");
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_growth_MiB"] = peak - base;
  }
  double base = 0;
};

std::string BE(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string Box(std::string_view type, std::string_view content) {
  return BE(8 + content.size(), 4) + std::string(type) + std::string(content);
}

// ftyp, an mdat that fills the file to `size`, then a moov with a track.
std::string MP4MoovLast(size_t size) {
  std::string moov =
      Box("moov",
          Box("mvhd", std::string(12, '\0') + BE(1000, 4) + BE(60000, 4) + std::string(80, '\0')) +
              Box("trak",
                  Box("tkhd", std::string(76, '\0') + BE(1920u << 16, 4) + BE(1080u << 16, 4))));
  std::string head = Box("ftyp", std::string("isom\0\0\0\0isom", 12));
  size_t mdat = size - head.size() - moov.size();
  std::string out = head + BE(mdat, 4) + "mdat";
  out.resize(head.size() + mdat, '\0');
  return out + moov;
}

media::Config ImageSettings(const HttpPeer& peer) {
  media::Config c;
  c.enabled = true;
  c.base_url = peer.URL() + "/v1";
  c.api_key = "sk-bench-0123456789";
  c.model = "img-1";
  c.video = media::VideoConfig{.enabled = true, .model = "vid-1"};
  return c.Requirement().first;
}

void BM_BaselineFresh64MiBBuffer(benchmark::State& state) {
  for (auto _ : state) {
    std::string buf(64 << 20, '\0');
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_BaselineFresh64MiBBuffer)->Unit(benchmark::kMillisecond);

void BM_GenerateImage16MiBBase64(benchmark::State& state) {
  std::string picture(media::kMaxImageBytes, '\0');
  picture.replace(0, 8, "\x89PNG\r\n\x1a\n");
  for (size_t i = 8; i < picture.size(); i += 4096) picture[i] = static_cast<char>(i);
  const std::string answer =
      R"({"data":[{"b64_json":")" + base64::Encode(picture) + R"("}],"model":"img-1"})";
  std::string().swap(picture);
  HttpPeer peer;
  peer.SetHandler([&](const PeerRequest&) { return PeerResponse::JSON(200, answer); });
  auto client = media::NewClient(ImageSettings(peer));
  PeakMemory mem;
  for (auto _ : state) {
    auto r = client->GenerateImage(Context(), "a cat", "");
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  mem.Report(state);
  state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_GenerateImage16MiBBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Submit, one status query answered "succeeded", then the download: a body
// of exactly 64 MiB (range 0) or 100 MiB sent chunked, which stops at the
// cap (range 1).
void BM_GenerateVideoDownload(benchmark::State& state) {
  const bool over = state.range(0) == 1;
  const std::string body(over ? 100 << 20 : media::kMaxVideoBytes, 'v');
  HttpPeer peer;
  peer.SetHandler([&](const PeerRequest& r) {
    if (r.method == "POST") return PeerResponse::JSON(200, R"({"id":"t1"})");
    if (r.path == "/file.mp4") {
      if (!over) return PeerResponse::Text(200, body, "video/mp4");
      PeerResponse chunked;
      for (size_t at = 0; at < body.size(); at += 4 << 20) {
        chunked.pieces.push_back(PeerPiece{.data = body.substr(at, 4 << 20)});
      }
      return chunked;
    }
    return PeerResponse::JSON(200, R"({"status":"succeeded","url":"/file.mp4"})");
  });
  auto client = media::NewClient(
      ImageSettings(peer),
      media::ClientOptions{.sleep = [](const Context&, Duration) { return true; }});
  PeakMemory mem;
  for (auto _ : state) {
    auto r = client->GenerateVideo(Context(), "waves", 0, "");
    if (over == r.has_value()) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
  mem.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * media::kMaxVideoBytes);
}
BENCHMARK(BM_GenerateVideoDownload)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("over_cap")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InspectMP464MiBMoovLast(benchmark::State& state) {
  const std::string mp4 = MP4MoovLast(64 << 20);
  for (auto _ : state) {
    media::MediaInfo info = media::Inspect(mp4, "clip.mp4");
    if (info.duration_ms != 60000) state.SkipWithError("moov not read");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_InspectMP464MiBMoovLast)->Unit(benchmark::kMicrosecond);

void BM_Inspect10000Boxes(benchmark::State& state) {
  std::string data = Box("ftyp", std::string("isom\0\0\0\0isom", 12));
  for (int i = 0; i < 10000; ++i) data += Box("free", "0123456789abcdef");
  data += Box("moov", Box("mvhd", std::string(12, '\0') + BE(1000, 4) + BE(500, 4) +
                                      std::string(80, '\0')));
  for (auto _ : state) {
    media::MediaInfo info = media::Inspect(data, "boxes.mp4");
    if (info.duration_ms != 500) state.SkipWithError("moov not read");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_Inspect10000Boxes)->Unit(benchmark::kMicrosecond);

// probe_media through the runtime's tool call (policy check included) on a
// file of 64 MiB (read whole) or 100 MiB (only the first 1 MiB read).
void BM_ProbeMedia(benchmark::State& state) {
  testutil::TempDir dir;
  const int64_t size = state.range(0) << 20;
  std::string file = dir.Join("ws/clip.mp4");
  std::string mp4 = MP4MoovLast(static_cast<size_t>(size));
  dir.Write("ws/clip.mp4", mp4);
  std::string().swap(mp4);
  policy::Engine engine{std::optional(policy::DefaultConfig())};
  auto rt = std::make_unique<agent::Runtime>(
      agent::RuntimeDeps{.policy = &engine, .workspace_root = dir.Join("ws")});
  agent::ToolArgs args{{"path", "clip.mp4"}};
  PeakMemory mem;
  for (auto _ : state) {
    auto r = agent::RuntimeTestPeer(*rt).ExecuteTool(Context(), agent::kToolProbeMedia, args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  mem.Report(state);
}
BENCHMARK(BM_ProbeMedia)->Arg(64)->Arg(100)->ArgName("MiB")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
