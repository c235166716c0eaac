// Uploads through the real executable: the Release `talven daemon` as a child
// process (authentication off), a client posting over loopback.
//
// - BM_Upload64MiB/0: a 64 MiB multipart upload whose "path" field comes
//   first (the file part streams into the store); /1: the file part first
//   (it is spooled until the form names its folder). Bytes per second, and
//   the daemon's peak resident memory (VmHWM) before and after, in MiB:
//   flat when nothing holds the file in memory. Each upload is deleted again
//   (not timed) so the next is new content.
// - BM_Upload64KiB/0, /2000, /10000, /100000: one 64 KiB upload of new
//   content (multipart, then filed into memory) into a workspace of that many
//   small files, 100 to a folder, plus ten files of exactly 64 KiB (they are
//   the duplicate candidates). Only the file count differs: in every case the
//   start-up backfill files the same 2,000 other files into memory, which are
//   then removed from the workspace behind the daemon's back (their
//   documents stay). Timed after that and one warm-up upload; each upload is
//   deleted again, not timed. The goal: the time at 1e4 and 1e5 files within
//   1.5x of the empty one.
// - BM_ColdStart/0..1: exec to the first 200 of /api/health with an empty
//   workspace and with 2,000 files that have no documents yet (the backfill
//   runs after "ready", so the two should match).
// - BM_UploadAtStart/files/saved: the first upload of a start, sent the moment
//   /api/health first answers, into an empty workspace and into 100,000
//   files (100 to a folder), with the content index the last run saved
//   (saved:1) and without it (saved:0, removed before each start). Each
//   iteration is a start; "settle_ms" is how long after health the start's
//   walk and backfill took. The goal: the upload within 1.5x of the empty one.
//   Median and p90 of 40 starts.
// - BM_UploadBesideSameSize/45, /46: a new upload of 45 bytes (the size of all
//   100,000 workspace files) against one of 46 (a size no file has), after
//   the start's walk and backfill and two uploads of that size (the first
//   has the walker hash every file of it, outside the requests; the timed
//   ones may run beside that). The goal: the same size within 1.5x of the
//   unique one.
// - BM_UploadAfterBurst/burst/into: a 64 KiB upload right after 20,000 files
//   of 100 to a folder appear behind the running daemon (into:0, in new
//   folders; into:1, in 200 folders it already watches, more folder events
//   than the kernel queues), against none appearing (burst:0). Each
//   iteration is a start on an empty index. The goal: within 1.5x of burst:0.
// - BM_UploadsAfterStart/saved/size: signed in as the console is (a
//   device's challenge and signed answer), seven uploads of new content of
//   size bytes in a row, the first sent the moment /api/health first
//   answers, beside 50,000 files made outside the daemon, 45 bytes each, none
//   hashed yet; with the content index the last start saved (saved:1,
//   walked, no file read) or without one (saved:0). Each iteration is such
//   a start and, right after it, one of its baseline: with saved:1 the same
//   start with uploads of 46 bytes (a size no file has), with saved:0 a
//   start in an empty workspace with uploads of the same size. "p50_ms" and
//   "first_p50_ms" (the first upload of each start) against "base_p50_ms"
//   and "base_first_p50_ms", and their ratio. The goals: saved:1/size:45
//   and saved:0 within 1.5x of their baselines.
// Each of the last four reports median and p90 and the 1-minute load average.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "bench/daemon/bench_util.h"
#include "bench/memory_probe.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/multipart.h"

namespace talven {
namespace {

using bench::Daemon;
using bench::FreePort;

int64_t PeakKiB(pid_t pid) { return bench::ProcStatus("VmHWM", std::to_string(pid)); }

void NoAuth(const testutil::TempDir& tmp) {
  tmp.Write("data/config.json", R"({"auth": {"enabled": false}})");
}

httpclient::Response Send(int port, const std::string& method, const std::string& path,
                          std::string body = "", const std::string& type = "",
                          const std::string& from = "") {
  httpclient::Client client;
  httpclient::Request req{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(port) + path,
                          .body = std::move(body)};
  if (!type.empty()) req.headers.Set("Content-Type", type);
  if (!from.empty()) req.headers.Set("X-Forwarded-For", from);
  req.direct = true;
  req.timeout = std::chrono::minutes(2);
  auto resp = client.Do(Context::Background(), req);
  return resp ? *resp : httpclient::Response{};
}

double LoadAverage() {
  std::ifstream load("/proc/loadavg");
  double one = -1;
  load >> one;
  return one;
}

// Median, p90 and the load average as counters.
void Report(benchmark::State& state, std::vector<double> took) {
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    state.counters["p50_ms"] = took[took.size() / 2];
    state.counters["p90_ms"] = took[took.size() * 9 / 10];
    state.counters["max_ms"] = took.back();
  }
  state.counters["loadavg"] = LoadAverage();
}

// count files under root, 100 to a folder named prefix and its number, each
// holding content(i).
bool WriteTree(const std::string& root, const std::string& prefix, int count,
               const std::function<std::string(int)>& content) {
  for (int d = 0; d * 100 < count; ++d) {
    const std::string dir = root + "/" + prefix + std::to_string(d);
    if (!os::MkdirAll(dir, 0750)) return false;
    for (int i = d * 100; i < std::min(count, d * 100 + 100); ++i) {
      if (!os::WriteFile(dir + "/f" + std::to_string(i) + ".txt", content(i), 0600)) return false;
    }
  }
  return true;
}

// A multipart body uploading data as in/new.bin; the content type in *type.
std::string UploadForm(const std::string& data, std::string* type) {
  httpclient::MultipartWriter form;
  form.AddField("path", "in");
  form.AddFile("file", "new.bin", data);
  *type = form.ContentType();
  return form.Finish();
}

// Waits for the start's backfill to be logged as done; false after 5 minutes.
bool AwaitBackfill(const Daemon& d) {
  const auto t0 = std::chrono::steady_clock::now();
  while (d.Log().find("补入档完成") == std::string::npos) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::minutes(5)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void BM_Upload64MiB(benchmark::State& state) {
  const bool folder_first = state.range(0) == 0;
  testutil::TempDir tmp;
  NoAuth(tmp);
  Daemon d(tmp.path(), FreePort());
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  std::string data(64 << 20, 'a');
  const int64_t before = PeakKiB(d.pid());
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::snprintf(data.data(), 32, "upload %lld ", static_cast<long long>(n++));
    httpclient::MultipartWriter form;
    if (folder_first) form.AddField("path", "in");
    form.AddFile("file", "big.bin", data);
    if (!folder_first) form.AddField("path", "in");
    std::string type = form.ContentType();
    std::string body = form.Finish();
    state.ResumeTiming();
    auto resp = Send(d.port(), "POST", "/api/v1/workspace/upload", std::move(body), type);
    if (resp.status != 200) {
      state.SkipWithError(("upload: " + std::to_string(resp.status) + " " + resp.body).c_str());
      break;
    }
    state.PauseTiming();
    (void)Send(d.port(), "DELETE", "/api/v1/workspace?path=in/big.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["peak_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["peak_after_MiB"] = static_cast<double>(PeakKiB(d.pid())) / 1024;
  state.SetLabel(folder_first ? "path first (streamed)" : "file first (spooled)");
}
BENCHMARK(BM_Upload64MiB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

void BM_Upload64KiB(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  testutil::TempDir tmp;
  // Every request names a client of its own (trusted proxy header): the
  // per-client rate limit is not what is measured.
  tmp.Write("data/config.json",
            R"({"auth": {"enabled": false}, "server": {"trust_proxy_headers": true}})");
  const std::string ws = tmp.Join("data/workspace");
  auto write_files = [&](const std::string& prefix, int count) {
    for (int d = 0; d * 100 < count; ++d) {
      std::string dir = ws + "/" + prefix + std::to_string(d);
      if (!os::MkdirAll(dir, 0750)) return false;
      for (int i = d * 100; i < std::min(count, d * 100 + 100); ++i) {
        if (!os::WriteFile(dir + "/f" + std::to_string(i) + ".txt",
                           "file " + std::to_string(i) + "\n", 0600)) {
          return false;
        }
      }
    }
    return true;
  };
  // "a" sorts first: the backfill (first 2,000 in walk order) files these.
  if (!write_files("a", 2000) || !write_files("w", files)) return state.SkipWithError("write");
  std::string data(64 << 10, 'b');
  for (int i = 0; i < 10; ++i) {
    std::snprintf(data.data(), 32, "same size %d ", i);
    (void)os::MkdirAll(ws + "/same", 0750);
    if (!os::WriteFile(ws + "/same/s" + std::to_string(i) + ".bin", data, 0600)) {
      return state.SkipWithError("write");
    }
  }
  Daemon d(tmp.path(), FreePort(), "info");
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  // The start-up backfill files every workspace file into memory; wait for
  // it (and the index walk before it) to end.
  auto t0 = std::chrono::steady_clock::now();
  while (d.Log().find("补入档完成") == std::string::npos) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::minutes(5)) {
      return state.SkipWithError("backfill did not finish");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double settle_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (int d = 0; d < 20; ++d) (void)os::RemoveAll(ws + "/a" + std::to_string(d));
  data.assign(64 << 10, 'a');
  int64_t n = 0;
  std::vector<double> took;
  {
    httpclient::MultipartWriter form;
    form.AddFile("file", "warm.bin", "warm-up");
    std::string type = form.ContentType();
    if (Send(d.port(), "POST", "/api/v1/workspace/upload", form.Finish(), type, "10.0.0.1")
            .status != 200) {
      return state.SkipWithError("warm-up upload");
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::snprintf(data.data(), 32, "upload %lld ", static_cast<long long>(n++));
    httpclient::MultipartWriter form;
    form.AddField("path", "in");
    form.AddFile("file", "new.bin", data);
    std::string type = form.ContentType();
    std::string body = form.Finish();
    state.ResumeTiming();
    auto client = [&n](int k) {
      return "10." + std::to_string(k) + "." + std::to_string(n / 256) + "." +
             std::to_string(n % 256);
    };
    auto u0 = std::chrono::steady_clock::now();
    auto resp =
        Send(d.port(), "POST", "/api/v1/workspace/upload", std::move(body), type, client(1));
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - u0).count());
    if (resp.status != 200 || resp.body.find("in/new.bin") == std::string::npos) {
      state.SkipWithError(("upload: " + std::to_string(resp.status) + " " + resp.body).c_str());
      break;
    }
    state.PauseTiming();
    (void)Send(d.port(), "DELETE", "/api/v1/workspace?path=in/new.bin", "", "", client(2));
    state.ResumeTiming();
  }
  state.counters["files"] = files;
  state.counters["settle_ms"] = settle_ms;
  // The mean is at the mercy of a busy machine; the median and p90 less so.
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    state.counters["p50_ms"] = took[took.size() / 2];
    state.counters["p90_ms"] = took[took.size() * 9 / 10];
  }
}
BENCHMARK(BM_Upload64KiB)
    ->Arg(0)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);

void BM_ColdStart(benchmark::State& state) {
  testutil::TempDir tmp;
  NoAuth(tmp);
  if (state.range(0) == 1) {
    for (int i = 0; i < 2000; ++i) {
      tmp.Write("data/workspace/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt",
                "file " + std::to_string(i) + "\n");
    }
  }
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)os::RemoveAll(tmp.Join("data/memory/docs"));
    state.ResumeTiming();
    Daemon d(tmp.path(), FreePort());
    if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
    total += d.start_seconds();
    state.PauseTiming();
    d.Stop();
    state.ResumeTiming();
  }
  state.counters["start_ms"] = total * 1000 / static_cast<double>(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "2,000 workspace files" : "empty workspace");
}
BENCHMARK(BM_ColdStart)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_UploadAtStart(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const bool saved = state.range(1) == 1;
  testutil::TempDir tmp;
  NoAuth(tmp);
  const std::string ws = tmp.Join("data/workspace");
  if (!os::MkdirAll(ws, 0750)) return state.SkipWithError("mkdir");
  for (int d = 0; d * 100 < files; ++d) {
    const std::string dir = ws + "/w" + std::to_string(d);
    if (!os::MkdirAll(dir, 0750)) return state.SkipWithError("mkdir");
    for (int i = d * 100; i < std::min(files, d * 100 + 100); ++i) {
      if (!os::WriteFile(dir + "/f" + std::to_string(i) + ".txt",
                         "file " + std::to_string(i) + "\n", 0600)) {
        return state.SkipWithError("write");
      }
    }
  }
  const std::string index = tmp.Join("data/workspace-index.db");
  // A first start files what the backfill files and saves the index; every
  // timed start then finds the same memory.
  auto settle = [&](Daemon& d) {
    const auto t0 = std::chrono::steady_clock::now();
    while (d.Log().find("补入档完成") == std::string::npos &&
           std::chrono::steady_clock::now() - t0 < std::chrono::minutes(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  {
    Daemon first(tmp.path(), FreePort(), "info");
    if (!first.error().empty()) return state.SkipWithError(first.error().c_str());
    if (files > 0) settle(first);
  }
  std::string data(64 << 10, 'u');
  std::vector<double> took, settled;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!saved) {
      for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(index + suffix);
    }
    (void)::truncate(tmp.Join("daemon.log").c_str(), 0);
    std::snprintf(data.data(), 32, "upload %lld ", static_cast<long long>(n++));
    httpclient::MultipartWriter form;
    form.AddField("path", "in");
    form.AddFile("file", "new.bin", data);
    const std::string type = form.ContentType();
    std::string body = form.Finish();
    Daemon d(tmp.path(), FreePort(), "info");
    if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
    state.ResumeTiming();
    const auto u0 = std::chrono::steady_clock::now();
    auto resp = Send(d.port(), "POST", "/api/v1/workspace/upload", std::move(body), type);
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - u0).count());
    state.PauseTiming();
    if (resp.status != 200 || resp.body.find("in/new.bin") == std::string::npos) {
      state.SkipWithError(("upload: " + std::to_string(resp.status) + " " + resp.body).c_str());
      break;
    }
    if (files > 0) settled.push_back(settle(d));
    d.Stop();
    (void)os::Remove(ws + "/in/new.bin");
    state.ResumeTiming();
  }
  std::sort(settled.begin(), settled.end());
  Report(state, std::move(took));
  if (!settled.empty()) state.counters["settle_ms"] = settled[settled.size() / 2];
  state.counters["files"] = files;
}
BENCHMARK(BM_UploadAtStart)
    ->Args({0, 1})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->ArgNames({"files", "saved"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

void BM_UploadBesideSameSize(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  testutil::TempDir tmp;
  tmp.Write("data/config.json",
            R"({"auth": {"enabled": false}, "server": {"trust_proxy_headers": true}})");
  const std::string ws = tmp.Join("data/workspace");
  // 100,000 distinct files of 45 bytes each.
  auto file = [](int i) {
    std::string s = "same size " + std::to_string(i) + " ";
    s.resize(45, '.');
    return s;
  };
  if (!WriteTree(ws, "w", 100000, file)) return state.SkipWithError("write");
  // A second past the last write: the hashes taken below count as settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Daemon d(tmp.path(), FreePort(), "info");
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  if (!AwaitBackfill(d)) return state.SkipWithError("backfill did not finish");
  int64_t n = 0;
  auto client = [&n](int k) {
    return "10." + std::to_string(k) + "." + std::to_string(n / 256) + "." +
           std::to_string(n % 256);
  };
  // One upload of new content of that size, then its deletion; in the loop
  // (took given) only the upload is timed.
  auto upload = [&](std::vector<double>* took) {
    if (took != nullptr) state.PauseTiming();
    std::string data = "upload " + std::to_string(n++) + " ";
    data.resize(static_cast<size_t>(size), '-');
    std::string type;
    std::string body = UploadForm(data, &type);
    if (took != nullptr) state.ResumeTiming();
    const auto u0 = std::chrono::steady_clock::now();
    auto resp =
        Send(d.port(), "POST", "/api/v1/workspace/upload", std::move(body), type, client(1));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - u0).count();
    if (took != nullptr) {
      took->push_back(ms);
      state.PauseTiming();
    }
    const bool ok = resp.status == 200 && resp.body.find("in/new.bin") != std::string::npos;
    (void)Send(d.port(), "DELETE", "/api/v1/workspace?path=in/new.bin", "", "", client(2));
    if (took != nullptr) state.ResumeTiming();
    return ok;
  };
  // The first of that size reads them for the time a check has, and the
  // walker hashes the rest; the second finds those known.
  for (int i = 0; i < 2; ++i) {
    if (!upload(nullptr)) return state.SkipWithError("warm-up upload");
  }
  std::vector<double> took;
  for (auto _ : state) {
    if (!upload(&took)) {
      state.SkipWithError("upload");
      break;
    }
  }
  Report(state, std::move(took));
  state.SetLabel(size == 45 ? "the size of 100,000 files" : "a size no file has");
}
BENCHMARK(BM_UploadBesideSameSize)
    ->Arg(45)
    ->Arg(46)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

void BM_UploadAfterBurst(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  const bool into_old = state.range(1) == 1;
  testutil::TempDir tmp;
  NoAuth(tmp);
  const std::string ws = tmp.Join("data/workspace");
  const std::string index = tmp.Join("data/workspace-index.db");
  std::string data(64 << 10, 'u');
  std::vector<double> took;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)os::RemoveAll(ws);
    for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(index + suffix);
    // The folders of into:1, watched from the start (empty in every case).
    for (int f = 0; f < 200; ++f) (void)os::MkdirAll(ws + "/o" + std::to_string(f), 0750);
    Daemon d(tmp.path(), FreePort(), "info");
    if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
    // A first upload once the start's walk is done (an empty tree: at once).
    std::string type;
    std::snprintf(data.data(), 32, "warm %lld ", static_cast<long long>(n));
    if (Send(d.port(), "POST", "/api/v1/workspace/upload", UploadForm(data, &type), type).status !=
        200) {
      return state.SkipWithError("warm-up upload");
    }
    auto content = [](int i) { return "burst file " + std::to_string(i) + "\n"; };
    if (burst > 0 && !WriteTree(ws, into_old ? "o" : "n", burst, content)) {
      return state.SkipWithError("write");
    }
    std::snprintf(data.data(), 32, "upload %lld ", static_cast<long long>(n++));
    std::string body = UploadForm(data, &type);
    state.ResumeTiming();
    const auto u0 = std::chrono::steady_clock::now();
    auto resp = Send(d.port(), "POST", "/api/v1/workspace/upload", std::move(body), type);
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - u0).count());
    state.PauseTiming();
    if (resp.status != 200 || resp.body.find("in/new") == std::string::npos) {
      state.SkipWithError(("upload: " + std::to_string(resp.status) + " " + resp.body).c_str());
      break;
    }
    d.Stop();
    state.ResumeTiming();
  }
  Report(state, std::move(took));
  state.SetLabel(burst == 0 ? "nothing appears"
                 : into_old ? "into watched folders"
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

// A device of the console's: its key pair, and a session token from the
// challenge and its signed answer.
struct Device {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Device() { crypto_sign_keypair(pk, sk); }

  std::string Login(int port) const {
    auto ch = json::Parse(
        Send(port, "POST", "/api/v1/auth/challenge", R"({"device_id":""})", "application/json")
            .body);
    if (!ch) return "";
    const std::string nonce = ch->value("nonce", "");
    const std::string msg = nonce + ch->value("timestamp", "");
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    json::Map verify{{"nonce", nonce},
                     {"signature", hex::Encode({reinterpret_cast<const char*>(sig), sizeof sig})},
                     {"device_id", ""},
                     {"public_key", hex::Encode({reinterpret_cast<const char*>(pk), sizeof pk})}};
    auto session = json::Parse(
        Send(port, "POST", "/api/v1/auth/verify", json::Marshal(verify), "application/json").body);
    return session ? session->value("token", "") : "";
  }
};

// One upload of data as in/<name> with the session token; the time it took
// in milliseconds, or a negative number when it was not stored or reused.
double TimedUpload(int port, const std::string& token, const std::string& name,
                   const std::string& data) {
  httpclient::MultipartWriter form;
  form.AddField("path", "in");
  form.AddFile("file", name, data);
  httpclient::Client client;
  httpclient::Request req{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/workspace/upload",
      .body = form.Finish()};
  req.headers.Set("Content-Type", form.ContentType());
  req.headers.Set("Authorization", "Bearer " + token);
  req.direct = true;
  req.timeout = std::chrono::minutes(2);
  const auto t0 = std::chrono::steady_clock::now();
  auto resp = client.Do(Context::Background(), req);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return resp && resp->status == 200 ? ms : -1;
}

// A data folder for the daemon: 45-byte files made outside it (none with
// files 0), and the content index a first start saved, none of them hashed.
struct UploadSetup {
  testutil::TempDir tmp;
  std::string index = tmp.Join("data/workspace-index.db");
  std::string pristine;  // the index as that start left it

  std::string Make(int files) {
    const std::string ws = tmp.Join("data/workspace");
    auto file = [](int i) {
      std::string s = "same size " + std::to_string(i) + " ";
      s.resize(45, '.');
      return s;
    };
    if (!os::MkdirAll(ws, 0750) || !WriteTree(ws, "w", files, file)) return "write";
    // It walks the tree and files the backfill's documents, so every timed
    // start finds the same.
    Daemon first(tmp.path(), FreePort(), "info");
    if (!first.error().empty()) return first.error();
    if (files > 0 && !AwaitBackfill(first)) return "backfill did not finish";
    first.Stop();
    auto saved = os::ReadFile(index);
    if (!saved) return "no index saved";
    pristine = *saved;
    return "";
  }

  // A start (with the index as first saved, or none), seven uploads of size
  // bytes into the times, and the stop; what went wrong, or empty.
  std::string Uploads(const Device& device, bool saved, size_t size, int64_t* n,
                      std::vector<double>* firsts, std::vector<double>* all) {
    for (const char* suffix : {"", "-wal", "-shm"}) (void)os::Remove(index + suffix);
    if (saved && !os::WriteFile(index, pristine, 0600)) return "index";
    (void)::truncate(tmp.Join("daemon.log").c_str(), 0);
    Daemon d(tmp.path(), FreePort(), "info");
    if (!d.error().empty()) return d.error();
    const std::string token = device.Login(d.port());
    if (token.empty()) return "sign-in failed";
    for (int k = 0; k < 7; ++k) {
      std::string data = "upload " + std::to_string((*n)++) + " ";
      data.resize(size, '-');
      const double ms = TimedUpload(d.port(), token, "u" + std::to_string(k) + ".bin", data);
      if (ms < 0) return "upload failed";
      if (k == 0) firsts->push_back(ms);
      all->push_back(ms);
    }
    d.Stop();
    (void)os::RemoveAll(tmp.Join("data/workspace/in"));
    return "";
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_UploadsAfterStart(benchmark::State& state) {
  const bool saved = state.range(0) == 1;
  const size_t size = static_cast<size_t>(state.range(1));
  UploadSetup many, empty;
  if (auto err = many.Make(50000); !err.empty()) return state.SkipWithError(err.c_str());
  if (!saved) {
    if (auto err = empty.Make(0); !err.empty()) return state.SkipWithError(err.c_str());
  }
  const Device device;
  std::vector<double> firsts, all, base_firsts, base_all;
  int64_t n = 0;
  for (auto _ : state) {
    std::string err = many.Uploads(device, saved, size, &n, &firsts, &all);
    if (err.empty()) {
      err = saved ? many.Uploads(device, true, 46, &n, &base_firsts, &base_all)
                  : empty.Uploads(device, true, size, &n, &base_firsts, &base_all);
    }
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.counters["first_p50_ms"] = Median(firsts);
  state.counters["base_first_p50_ms"] = Median(base_firsts);
  state.counters["base_p50_ms"] = Median(base_all);
  state.counters["ratio"] = Median(all) / Median(base_all);
  Report(state, std::move(all));
  state.SetLabel(saved ? fmt::format("{} B beside 50,000 files of 45 B, against 46 B", size)
                       : fmt::format("{} B at a start without an index, against none", size));
}
BENCHMARK(BM_UploadsAfterStart)
    ->Args({1, 45})
    ->Args({0, 46})
    ->Args({0, 45})
    ->ArgNames({"saved", "size"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(7);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
