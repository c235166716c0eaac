// Workspace and memory routes in process: each request goes through the
// whole gateway (Server::ServeHTTP, authentication off) with a recording
// writer, so the figures are the handlers' own cost without sockets.
//
//   BM_UploadWithIngest/0..2  a 20 KB text file, a 50-page PDF, a 10 MB XLSX:
//                             the upload route including the memory document
//                             written in the request
//   BM_UploadBesideSameSize   a new 1 MiB file with 2,000 files of that size
//                             present, none hashed before (the first check
//                             reads them for its tenth of a second, the
//                             walker the rest, outside the requests)
//   BM_UploadDuringStartWalk  a 64 KiB upload made during a start's walk of
//                             the workspace (its index removed; the second
//                             upload of the start), into an empty workspace
//                             and into 100,000 files
//   BM_UploadAfterBurst       a 64 KiB upload right after 20,000 files appear
//                             behind the store (in new folders, or in 200
//                             folders it watches), against none appearing
//   BM_Backfill2000           the backfill over 2,000 files without documents
//   BM_Tree                   the tree route over a workspace of 2,440 entries
//   BM_EpisodeList200         GET /api/v1/memory?limit=200 over 5,000 episodes
//   BM_WikiView500            GET /api/v1/memory/wiki over 500 linked documents
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "internal/doctext/testing/zip_writer.h"
#include "internal/gateway/server.h"
#include "internal/ingest/ingest.h"
#include "internal/memory/system.h"
#include "internal/testutil/tempdir.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/multipart.h"
#include "pkg/httpserver/recorder.h"
#include "pkg/logger/logger.h"

namespace talven {
namespace {

void QuietLog() {
  static auto sink = std::make_shared<logger::FdWriter>(open("/dev/null", O_WRONLY));
  logger::Init(logger::kError, sink);
}

// A gateway over a memory system and workspace in a temporary data folder.
struct Env {
  Env() {
    QuietLog();
    auto sys = memory::NewSystem(Context::Background(), tmp.Join("data"), logger::Get());
    if (!sys) std::abort();
    mem = std::move(*sys);
    Reopen();
  }
  // A new workspace store, and a gateway over it, on the same folders: what
  // a start of the daemon makes.
  void Reopen() {
    gw.reset();
    store.reset();
    auto ws = workspace::Store::New(tmp.Join("data/workspace"));
    if (!ws) std::abort();
    store = std::move(*ws);
    gateway::Config cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.auth_disabled = true;
    cfg.memory_sys = mem.get();
    cfg.workspace = store.get();
    cfg.rate_limit_per_second = 1e12;
    cfg.rate_limit_burst = 1 << 30;
    auto s = gateway::New(cfg);
    if (!s) std::abort();
    gw = std::move(*s);
  }
  ~Env() {
    gw.reset();
    (void)mem->Close();
  }

  httpserver::ResponseRecorder Serve(const std::string& method, const std::string& target,
                                     std::string body = "", const std::string& type = "") {
    httpserver::Request r(method, target, std::move(body));
    r.set_remote_addr("127.0.0.1:40000");
    r.headers().Set("Host", "127.0.0.1:5000");
    if (!type.empty()) r.headers().Set("Content-Type", type);
    httpserver::ResponseRecorder w;
    gw->ServeHTTP(w, r);
    return w;
  }

  // Uploads one file; false (with the reason in state) unless it answers 200.
  bool Upload(benchmark::State& state, const std::string& name, const std::string& data) {
    httpclient::MultipartWriter form;
    form.AddFile("file", name, data);
    std::string type = form.ContentType();
    auto w = Serve("POST", "/api/v1/workspace/upload", form.Finish(), type);
    if (w.code() == 200) return true;
    state.SkipWithError(("upload: " + std::to_string(w.code()) + " " + w.body()).c_str());
    return false;
  }

  testutil::TempDir tmp;
  std::unique_ptr<memory::System> mem;
  std::unique_ptr<workspace::Store> store;
  std::unique_ptr<gateway::Server> gw;
};

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string TextFile() {
  std::string out;
  for (int i = 0; out.size() < 20000; ++i) out += "line " + std::to_string(i) + " of the notes\n";
  return out;
}

// Fifty pages of forty text lines each, uncompressed.
std::string Pdf50() {
  std::string objs = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  std::string kids;
  for (int p = 0; p < 50; ++p) kids += std::to_string(10 + p) + " 0 R ";
  objs += "2 0 obj\n<< /Type /Pages /Kids [" + kids + "] /Count 50 >>\nendobj\n";
  objs += "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n";
  for (int p = 0; p < 50; ++p) {
    std::string content = "BT /F1 10 Tf 50 780 Td 12 TL\n";
    for (int l = 0; l < 40; ++l)
      content +=
          "(page " + std::to_string(p) + " line " + std::to_string(l) + " quarterly figures) '\n";
    content += "ET";
    objs +=
        std::to_string(10 + p) +
        " 0 obj\n<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents " +
        std::to_string(100 + p) + " 0 R >>\nendobj\n";
    objs += std::to_string(100 + p) + " 0 obj\n<< /Length " + std::to_string(content.size()) +
            " >>\nstream\n" + content + "\nendstream\nendobj\n";
  }
  return "%PDF-1.4\n" + objs + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

// One stored (uncompressed) sheet of about 10 MB.
std::string Xlsx10MB() {
  std::string sheet = "<worksheet><sheetData>";
  std::mt19937_64 rng(3);
  while (sheet.size() < (10 << 20)) {
    sheet += "<row>";
    for (int c = 0; c < 8; ++c) sheet += "<c><v>" + std::to_string(rng() % 1000000) + "</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  return doctext::testing::MakeZip(
      {{"[Content_Types].xml", "<Types/>"}, {"xl/worksheets/sheet1.xml", sheet, true}});
}

void BM_UploadWithIngest(benchmark::State& state) {
  static const std::string kText = TextFile(), kPdf = Pdf50(), kXlsx = Xlsx10MB();
  const std::pair<std::string, const std::string*> files[] = {
      {"notes.txt", &kText}, {"report.pdf", &kPdf}, {"sheet.xlsx", &kXlsx}};
  const auto& [name, data] = files[state.range(0)];
  Env env;
  for (auto _ : state) {
    if (!env.Upload(state, name, *data)) break;
    state.PauseTiming();
    (void)env.store->Delete(name);  // the next upload is new content again
    state.ResumeTiming();
  }
  state.SetLabel(name + " " + std::to_string(data->size() >> 10) + " KiB");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}
BENCHMARK(BM_UploadWithIngest)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadBesideSameSize(benchmark::State& state) {
  constexpr size_t kSize = 1 << 20;
  Env env;
  for (int i = 0; i < 2000; ++i) {
    (void)os::MkdirAll(env.tmp.Join("data/workspace/d" + std::to_string(i / 100)), 0750);
    env.tmp.Write("data/workspace/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                  RandomBytes(kSize, i));
  }
  uint64_t seed = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    std::string data = RandomBytes(kSize, seed++);
    state.ResumeTiming();
    if (!env.Upload(state, "new.bin", data)) break;
    state.PauseTiming();
    (void)env.store->Delete("new.bin");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UploadBesideSameSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Median, p90 and the 1-minute load average as counters.
void Report(benchmark::State& state, std::vector<double> took) {
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    state.counters["p50_ms"] = took[took.size() / 2];
    state.counters["p90_ms"] = took[took.size() * 9 / 10];
  }
  std::ifstream load("/proc/loadavg");
  double one = -1;
  load >> one;
  state.counters["loadavg"] = one;
}

// count files of a few bytes under the workspace, 100 to a folder named
// prefix and its number.
void WriteFiles(Env& env, const std::string& prefix, int count) {
  const std::string ws = env.tmp.Join("data/workspace");
  for (int d = 0; d * 100 < count; ++d) {
    const std::string dir = ws + "/" + prefix + std::to_string(d);
    (void)os::MkdirAll(dir, 0750);
    for (int i = d * 100; i < std::min(count, d * 100 + 100); ++i) {
      (void)os::WriteFile(dir + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i),
                          0600);
    }
  }
}

// One timed upload of 64 KiB of new content (the n-th) into *took.
bool TimedUpload(benchmark::State& state, Env& env, int64_t n, std::vector<double>* took) {
  std::string data(64 << 10, 'u');
  std::snprintf(data.data(), 32, "upload %lld ", static_cast<long long>(n));
  state.ResumeTiming();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = env.Upload(state, "new.bin", data);
  took->push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  state.PauseTiming();
  return ok;
}

void BM_UploadDuringStartWalk(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Env env;
  WriteFiles(env, "w", files);
  const std::string index = workspace::IndexPath(env.tmp.Join("data/workspace"));
  std::vector<double> took;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(index + suffix);
    env.Reopen();
    // As the daemon does: the walk is marked begun before it serves, then
    // made off the request path.
    env.store->BeginIndexSync();
    std::thread sync([&env] { (void)env.store->SyncIndex(); });
    // The first request of a new gateway and store pays for what they open
    // on first use; the second, still during the walk, is timed.
    bool ok = env.Upload(state, "warm.bin", "warm-up " + std::to_string(n));
    ok = ok && TimedUpload(state, env, n++, &took);
    sync.join();
    (void)env.store->Delete("new.bin");
    state.ResumeTiming();
    if (!ok) break;
  }
  Report(state, std::move(took));
  state.SetLabel(files == 0 ? "empty workspace" : "100,000 files, no saved index");
}
BENCHMARK(BM_UploadDuringStartWalk)
    ->Arg(0)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

void BM_UploadAfterBurst(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  const bool into_watched = state.range(1) == 1;
  Env env;
  const std::string ws = env.tmp.Join("data/workspace");
  const std::string index = workspace::IndexPath(ws);
  std::vector<double> took;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    env.gw.reset();
    env.store.reset();
    (void)os::RemoveAll(ws);
    for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(index + suffix);
    for (int d = 0; d < 200; ++d) (void)os::MkdirAll(ws + "/o" + std::to_string(d), 0750);
    env.Reopen();
    (void)env.store->SyncIndex();
    if (!env.Upload(state, "warm.bin", "warm-up " + std::to_string(n))) break;
    WriteFiles(env, into_watched ? "o" : "n", burst);
    const bool ok = TimedUpload(state, env, n++, &took);
    state.ResumeTiming();
    if (!ok) break;
  }
  Report(state, std::move(took));
  state.SetLabel(burst == 0     ? "nothing appears"
                 : into_watched ? "into watched folders"
                                : "in new folders");
}
BENCHMARK(BM_UploadAfterBurst)
    ->Args({0, 0})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->ArgNames({"burst", "into"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

void BM_Backfill2000(benchmark::State& state) {
  Env env;
  for (int i = 0; i < 2000; ++i) {
    env.tmp.Write(
        "data/workspace/d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt",
        "file " + std::to_string(i) + " text\n");
  }
  ingest::BackfillCounts n;
  for (auto _ : state) {
    state.PauseTiming();
    (void)os::RemoveAll(env.tmp.Join("data/memory/docs"));
    (void)os::MkdirAll(env.tmp.Join("data/memory/docs"), 0750);
    state.ResumeTiming();
    n = ingest::BackfillUploadedDocs(Context::Background(), *env.store, *env.mem->docs);
  }
  state.counters["ingested"] = static_cast<double>(n.ingested);
}
BENCHMARK(BM_Backfill2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tree(benchmark::State& state) {
  Env env;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 60; ++f) {
      env.tmp.Write("data/workspace/dir" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                    "x");
    }
  }
  for (auto _ : state) {
    auto w = env.Serve("GET", "/api/v1/workspace/tree");
    if (w.code() != 200) state.SkipWithError("tree failed");
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_Tree)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EpisodeList200(benchmark::State& state) {
  Env env;
  for (int i = 0; i < 5000; ++i) {
    memory::Episode ep;
    ep.id = "ep-" + std::to_string(i);
    ep.task_desc = "deploy service " + std::to_string(i) + " and write the report";
    ep.status = "success";
    ep.tags = std::vector<std::string>{"ops"};
    (void)env.mem->episodic->Record(ep);
  }
  for (auto _ : state) {
    auto w = env.Serve("GET", "/api/v1/memory?limit=200");
    if (w.code() != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_EpisodeList200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WikiView500(benchmark::State& state) {
  Env env;
  for (int i = 0; i < 500; ++i) {
    std::string body = "---\ntitle: Page " + std::to_string(i) + "\naliases: p" +
                       std::to_string(i) + "\n---\n\n# Page " + std::to_string(i) + "\n\n";
    for (int l = 0; l < 5; ++l) body += "See [[page-" + std::to_string((i * 7 + l) % 520) + "]].\n";
    for (int l = 0; l < 30; ++l) body += "Some text of the page, line " + std::to_string(l) + ".\n";
    (void)env.mem->docs->Put("wiki/page-" + std::to_string(i), body);
  }
  for (auto _ : state) {
    auto w = env.Serve("GET", "/api/v1/memory/wiki");
    if (w.code() != 200) state.SkipWithError("wiki failed");
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_WikiView500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
