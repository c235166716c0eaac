// Benchmarks of the plug-in runtime: compiling with instrumentation against
// module size, the fixed cost of one call at two module sizes, a CPU loop
// with and without the interrupt checks, how long after its deadline a
// guest is stopped in each phase, peak memory of 8 parallel calls of 16 MiB,
// and a module renamed into the folder until it is loaded.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/memory_probe.h"
#include "internal/plugin/runtime.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/wasm/wasm.h"

namespace talven::plugin {
namespace {

std::string Fixture(const std::string& name) {
  return *os::ReadFile(std::string(TALVEN_WASM_FIXTURES) + "/" + name + ".wasm");
}

void Leb(std::string* out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out->push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
}

void Section(std::string* module, uint8_t id, const std::string& body) {
  module->push_back(static_cast<char>(id));
  Leb(module, body.size());
  *module += body;
}

// A plug-in with "alloc", a "run" that returns empty output, and `fillers`
// more functions, each a small counting loop.
std::string GeneratedPlugin(int fillers) {
  std::string m("\0asm\1\0\0\0", 8);
  Section(&m, 1, std::string("\x02\x60\x01\x7f\x01\x7f\x60\x02\x7f\x7f\x01\x7f", 12));
  std::string funcs;
  Leb(&funcs, fillers + 2);
  funcs += std::string("\x00\x01", 2) + std::string(fillers, '\0');
  Section(&m, 3, funcs);
  Section(&m, 5, std::string("\x01\x00\x01", 3));
  std::string exports("\x03", 1);
  exports += std::string("\x06memory\x02\x00", 9) +
             std::string(
                 "\x05"
                 "alloc\x00\x00",
                 8) +
             std::string("\x03run\x00\x01", 6);
  Section(&m, 7, exports);
  const std::string alloc("\x00\x41\x80\x08\x0b", 5);
  const std::string run("\x00\x41\x00\x41\x00\x36\x02\x00\x41\x00\x0b", 11);
  const std::string filler(
      "\x00\x03\x40\x20\x00\x41\x01\x6a\x22\x00\x41\xe4\x00\x49\x0d\x00\x0b\x20\x00\x0b", 20);
  std::string code;
  Leb(&code, fillers + 2);
  for (const std::string* body : {&alloc, &run}) {
    Leb(&code, body->size());
    code += *body;
  }
  for (int i = 0; i < fillers; ++i) {
    Leb(&code, filler.size());
    code += filler;
  }
  Section(&m, 10, code);
  return m;
}

struct AllowAll : policy::Checker {
  policy::Decision Check(const Context&, const policy::Action&) override {
    return {.allowed = true};
  }
};

// A runtime on a fresh folder whose records go nowhere.
struct Bed {
  explicit Bed(Duration timeout = std::chrono::seconds(30)) {
    Config cfg = DefaultConfig(tmp.Join("plugins"));
    cfg.execution_timeout = timeout;
    auto sink = std::make_shared<testutil::Discard>();
    rt = std::move(
        *Runtime::New(cfg, std::make_shared<logger::Logger>(logger::kInfo, sink), &checker));
  }
  void Put(const std::string& file, const std::string& bytes) {
    if (!rt->Load(tmp.Write("plugins/" + file, bytes))) std::abort();
  }
  testutil::TempDir tmp;
  AllowAll checker;
  std::unique_ptr<Runtime> rt;
};

void BM_Compile(benchmark::State& state) {
  std::string bytes = GeneratedPlugin(static_cast<int>(state.range(0)));
  wasm::CompileOptions opts{.max_memory_pages = 256, .instrument = state.range(1) == 1};
  for (auto _ : state) {
    std::string error;
    auto m = wasm::Module::Compile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   opts, &error);
    if (!m) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["module_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(state.range(1) ? "instrumented" : "plain");
}
BENCHMARK(BM_Compile)
    ->ArgsProduct({{10, 1000, 10000, 50000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_CallFixedCost(benchmark::State& state) {
  Bed bed;
  std::string bytes = GeneratedPlugin(static_cast<int>(state.range(0)));
  bed.Put("gen.wasm", bytes);
  for (auto _ : state) {
    auto out = bed.rt->Call(Context(), "gen", "run", "");
    if (!out) state.SkipWithError(out.error().message().c_str());
  }
  state.counters["module_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
}
BENCHMARK(BM_CallFixedCost)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CpuLoop(benchmark::State& state) {
  std::string bytes = Fixture("cpu");
  std::string error;
  auto mod = wasm::Module::Compile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   {.instrument = state.range(0) == 1}, &error);
  std::atomic<bool> stop{false};
  auto inst =
      wasm::Instance::New(mod, {{}, [&] { return stop.load(std::memory_order_relaxed); }}, &error);
  std::vector<uint64_t> res;
  for (auto _ : state) {
    if (!inst->Call("count", {1000000}, &res, &error)) state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
  state.SetLabel(state.range(0) ? "instrumented" : "plain");
}
BENCHMARK(BM_CpuLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Time from the call's deadline to the call's return, for a guest spinning
// in an entry point, in the start section, in "_start", and asleep in
// poll_oneoff.
void BM_DeadlineToAbort(benchmark::State& state) {
  const Duration timeout = std::chrono::milliseconds(50);
  Bed bed(timeout);
  const char* cases[][2] = {
      {"spin", "run"}, {"spin_start", "run"}, {"spin_wasi_start", "run"}, {"wasi", "sleep"}};
  const char* plugin = cases[state.range(0)][0];
  bed.Put(std::string(plugin) + ".wasm", Fixture(plugin));
  for (auto _ : state) {
    auto start = SteadyClock::now();
    auto out = bed.rt->Call(Context(), plugin, cases[state.range(0)][1], "");
    auto late = SteadyClock::now() - start - timeout;
    if (out) state.SkipWithError("the guest was not stopped");
    state.SetIterationTime(std::chrono::duration<double>(late).count());
  }
  state.SetLabel(std::string(plugin) + "." + cases[state.range(0)][1]);
}
BENCHMARK(BM_DeadlineToAbort)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// 8 calls at once, each instance's memory grown to its 16 MiB limit by an
// input of almost 16 MiB (echo's "none" answers nothing).
void BM_PeakRssParallel(benchmark::State& state) {
  Bed bed;
  bed.Put("echo.wasm", Fixture("echo"));
  std::string input((16 << 20) - (64 << 10), 'x');
  double before = bench::PeakRssMiB();
  for (auto _ : state) {
    std::vector<std::thread> calls;
    for (int i = 0; i < 8; ++i) {
      calls.emplace_back([&] {
        auto out = bed.rt->Call(Context(), "echo", "none", input);
        if (!out) {
          std::fprintf(stderr, "echo: %s\n", out.error().message().c_str());
          std::abort();
        }
      });
    }
    for (auto& t : calls) t.join();
  }
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
  state.counters["peak_before_MiB"] = before;
}
BENCHMARK(BM_PeakRssParallel)->Iterations(3)->Unit(benchmark::kMillisecond);

// A new build renamed into the watched folder until it is the one loaded
// (the watch waits 100 ms after each event before loading).
void BM_RenameToLoaded(benchmark::State& state) {
  Bed bed;
  if (!bed.rt->WatchAndReload(Context())) std::abort();
  std::string base = Fixture("echo");
  int build = 0;
  for (auto _ : state) {
    std::string bytes = base;
    Section(&bytes, 0,
            "\x05"
            "build" +
                std::to_string(build++));  // a custom section
    std::string staged = bed.tmp.Write("stage/echo.wasm", bytes);
    std::string loaded_before = bed.rt->List().empty() ? "" : bed.rt->List()[0].checksum;
    auto start = SteadyClock::now();
    if (!os::Rename(staged, bed.tmp.Join("plugins/echo.wasm"))) std::abort();
    auto until = start + std::chrono::seconds(10);
    while (SteadyClock::now() < until) {
      auto list = bed.rt->List();
      if (!list.empty() && list[0].checksum != loaded_before) break;
      std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
}
BENCHMARK(BM_RenameToLoaded)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven::plugin

BENCHMARK_MAIN();
