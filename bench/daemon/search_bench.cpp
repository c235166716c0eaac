// Searching episodes through the API of the Release `talven daemon`: the
// round trip of GET /api/v1/memory?q=...&limit=L (search, records read back,
// recall counted, the answer with its "stats") for a rare, a common and a CJK
// query ("zanzibar", "server restart", "数据库连接", the corpus of
// bench/memory/episode_corpus.h) at 10,000, 100,000 and 1,000,000 held
// episodes. One keep-alive connection, one request after the other, moved to
// a fresh loopback address every 90 requests (the per-client rate limiter);
// connecting is not timed. "vs_1e4" is the p50 over the p50 of the same
// request at 10,000 episodes in the same run.
//
//   search_bench [--search_data=DIR] [benchmark flags]
//
// DIR keeps the data folders between runs (n10000/, n100000/, n1000000/,
// each made once: day files, then one open that leaves the index and its
// snapshot; the million takes minutes). Without it they are made in a
// temporary folder for the run. TALVEN_BENCH_EXE names another executable
// (an older build) to measure a baseline with the same harness.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon/bench_util.h"
#include "bench/memory/episode_corpus.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPerAddress = 90;  // below the limiter's burst of 100
constexpr int kWarmUp = 50;      // requests of each query before the timed ones

std::string data_root;  // --search_data, or a temporary folder

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// The folder of the data set of n episodes, made when missing.
std::string DataSet(int n) {
  const std::string dir = fmt::format("{}/n{}", data_root, n);
  const std::string data = dir + "/data";
  if (os::Exists(data + "/episodes/index.snapshot")) return dir;
  (void)os::RemoveAll(dir);
  (void)os::MkdirAll(dir + "/skills", 0750);
  memory::corpus::WriteCorpus(data, n);
  // One open builds the index and the snapshot a start then reads.
  logger::Init(logger::kError, nullptr);
  if (auto em = memory::NewEpisodicMemory(data); em) (void)(*em)->Close();
  (void)os::WriteFile(data + "/config.json", R"({"auth": {"enabled": false}})", 0600);
  return dir;
}

// The CPU time the process has used, in clock ticks.
int64_t CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command's closing parenthesis; utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  int64_t ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stoll(field);
  }
  return ticks;
}

// Waits until the daemon has been idle for a second: the start's background
// work (the in-memory ranking of the index) is done.
void WaitIdle(pid_t pid) {
  int64_t last = CpuTicks(pid);
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t now = CpuTicks(pid);
    quiet = now - last <= 1 ? quiet + 1 : 0;
    last = now;
  }
}

std::map<int, std::unique_ptr<Daemon>>& Daemons() {
  static std::map<int, std::unique_ptr<Daemon>> daemons;
  return daemons;
}

Daemon* DaemonFor(int n, std::string* error) {
  auto& d = Daemons()[n];
  if (!d) {
    d = std::make_unique<Daemon>(DataSet(n), FreePort());
    if (!d->error().empty()) {
      *error = d->error();
      d.reset();
      return nullptr;
    }
    WaitIdle(d->pid());
  }
  return d.get();
}

// One client: a keep-alive connection from a fresh loopback address every
// kPerAddress requests.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // The status and body of one GET; 0 when the connection failed.
  int Get(const std::string& target, std::string* body) {
    if (fd_ < 0 || sent_ >= kPerAddress) {
      if (fd_ >= 0) close(fd_);
      fd_ = DialFrom(port_, Fresh());
      sent_ = 0;
      if (fd_ < 0) return 0;
    }
    ++sent_;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return Broken();
    std::string in;
    char buf[64 << 10];
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        const size_t len = cl == std::string::npos || cl > end
                               ? 0
                               : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        if (in.size() >= end + 4 + len) {
          *body = in.substr(end + 4, len);
          return std::atoi(in.c_str() + 9);
        }
      }
      const ssize_t k = read(fd_, buf, sizeof buf);
      if (k <= 0) return Broken();
      in.append(buf, static_cast<size_t>(k));
    }
  }

 private:
  int Broken() {
    close(fd_);
    fd_ = -1;
    return 0;
  }
  static in_addr_t Fresh() {
    static uint32_t next = 0;
    for (;;) {
      const uint32_t n = ++next;
      if ((n & 0xff) == 0 || (n & 0xff) == 0xff) continue;
      return htonl((127u << 24) | (3u << 16) | (n & 0xffff));
    }
  }
  int port_;
  int fd_ = -1;
  int sent_ = 0;
};

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void BM_Search(benchmark::State& state, const char* query) {
  const int n = static_cast<int>(state.range(0));
  const int limit = static_cast<int>(state.range(1));
  std::string error;
  Daemon* d = DaemonFor(n, &error);
  if (d == nullptr) return state.SkipWithError(error.c_str());
  Client client(d->port());
  const std::string target = fmt::format("/api/v1/memory?q={}&limit={}", Escape(query), limit);
  std::string body;
  for (int i = 0; i < kWarmUp; ++i) (void)client.Get(target, &body);
  std::vector<double> us;
  int64_t errors = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int status = client.Get(target, &body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (status != 200) ++errors;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  const double p50 = at(0.5);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["answer_bytes"] = static_cast<double>(body.size());
  state.counters["loadavg"] = LoadAverage();
  static std::map<std::pair<std::string, int>, double> base;
  const auto key = std::make_pair(std::string(query), limit);
  if (n == 10000) base[key] = p50;
  if (base.count(key) > 0) state.counters["vs_1e4"] = p50 / base[key];
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int limit : {10, 50}) {
    for (int n : {10000, 100000, 1000000}) b->Args({n, limit});
  }
  b->ArgNames({"n", "limit"})->Unit(benchmark::kMicrosecond)->Iterations(400);
}
BENCHMARK_CAPTURE(BM_Search, rare, "zanzibar")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Search, common, "server restart")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Search, cjk, "数据库连接")->Apply(Sizes);

}  // namespace
}  // namespace talven::bench

int main(int argc, char** argv) {
  std::unique_ptr<talven::testutil::TempDir> temp;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--search_data=")) {
      talven::bench::data_root = std::string(a.substr(14));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (talven::bench::data_root.empty()) {
    temp = std::make_unique<talven::testutil::TempDir>();
    talven::bench::data_root = temp->path();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  talven::bench::Daemons().clear();
  return 0;
}
