// Cold start of `talven daemon`: the time from exec to the first 200 answer of
// "/api/health", on an empty data folder and on a populated one (10,000
// episodes over 90 days, 1,000 notes, 100 documents, 50 skills), and the
// resident set size one second after the first 200.
//
// Each iteration starts the Release executable as a child process on a free
// port, polls the health route over raw loopback connections, then stops it
// with SIGTERM (not timed).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "internal/memory/episode.h"
#include "internal/memory/system.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"
#include "pkg/process/process.h"

namespace talven {
namespace {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// One GET /api/health; true on a 200.
bool HealthOK(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      ssize_t n = read(fd, buf, sizeof buf - 1);
      ok = n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    }
  }
  close(fd);
  return ok;
}

int64_t RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

struct Started {
  std::unique_ptr<process::Process> proc;
  double seconds = 0;
};

Started StartDaemon(const std::string& dir, int port) {
  process::Options o;
  o.path = TALVEN_EXE;
  o.args = {"daemon", "-data", dir + "/data", "-skills", dir + "/skills", "-port",
            std::to_string(port), "-log-level", "warn"};
  o.dir = dir;
  o.env = process::Environ();
  o.env.push_back("XDG_CONFIG_HOME=" + dir + "/xdg");
  auto t0 = std::chrono::steady_clock::now();
  auto p = process::Process::Start(o);
  if (!p) std::abort();
  while (!HealthOK(port)) {
    if ((*p)->Exited()) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto t1 = std::chrono::steady_clock::now();
  return {std::move(*p), std::chrono::duration<double>(t1 - t0).count()};
}

void Stop(process::Process& p) {
  (void)p.Signal(SIGTERM);
  (void)p.Wait();
}

constexpr const char* kWords[] = {"deploy", "server", "report", "budget", "invoice", "search",
                                  "summary", "backup", "network", "schedule", "翻译", "总结",
                                  "报告", "检查", "日志", "邮件"};

// 10,000 episodes in day files, 1,000 notes, 100 documents, 50 skills.
void Populate(const std::string& dir) {
  std::string data = dir + "/data";
  std::string episodes = data + "/episodes";
  (void)os::MkdirAll(episodes, 0750);
  std::mt19937_64 rng(7);
  const Time base = Now();
  std::map<std::string, std::string> files;
  for (int i = 0; i < 10000; ++i) {
    memory::Episode ep;
    ep.ID = "ep-" + std::to_string(i);
    ep.Status = i % 4 == 0 ? "failure" : "success";
    for (int w = 0; w < 10; ++w) ep.TaskDesc += std::string(kWords[rng() % 16]) + " ";
    ep.Tags = std::vector<std::string>{"chat"};
    ep.Duration = std::chrono::seconds(3);
    ep.Timestamp = base - std::chrono::seconds(static_cast<int64_t>(rng() % (90 * 86400)));
    files[FormatDate(ep.Timestamp) + ".jsonl"] += *memory::MarshalEpisode(ep) + "\n";
  }
  for (const auto& [name, body] : files) (void)os::WriteFile(episodes + "/" + name, body, 0640);
  logger::Init(logger::kError, nullptr);
  auto sys = memory::NewSystem(Context::Background(), data, nullptr);
  if (!sys) std::abort();
  for (int i = 0; i < 1000; ++i) {
    (void)(*sys)->Notes->Append("note " + std::to_string(i) + " about " + kWords[i % 16], "bench");
  }
  for (int i = 0; i < 100; ++i) {
    std::string body = "# Doc " + std::to_string(i) + "\n\n";
    for (int l = 0; l < 60; ++l) body += std::string(kWords[(i + l) % 16]) + " line text\n";
    (void)(*sys)->Docs->Put("notes/doc-" + std::to_string(i), body);
  }
  (void)(*sys)->Close();
  (void)os::MkdirAll(dir + "/skills", 0755);
  for (int i = 0; i < 50; ++i) {
    std::string name = "skill-" + std::to_string(i);
    (void)os::WriteFile(dir + "/skills/" + name + ".json",
                        R"({"name":")" + name +
                            R"(","description":"does a thing","version":"1.0","content":"steps"})",
                        0644);
  }
}

void Run(benchmark::State& state, bool populated) {
  testutil::TempDir tmp;
  if (populated) Populate(tmp.path());
  double rss = 0;
  for (auto _ : state) {
    // An empty folder is a fresh one every time (a start leaves key files).
    std::unique_ptr<testutil::TempDir> fresh;
    if (!populated) fresh = std::make_unique<testutil::TempDir>();
    int port = FreePort();
    Started s = StartDaemon(populated ? tmp.path() : fresh->path(), port);
    state.SetIterationTime(s.seconds);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss = static_cast<double>(RSSKiB(s.proc->pid()));
    Stop(*s.proc);
    state.ResumeTiming();
  }
  state.counters["idle_rss_MiB"] = rss / 1024.0;
}

void BM_ColdStartEmpty(benchmark::State& state) { Run(state, false); }
void BM_ColdStartPopulated(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_ColdStartEmpty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ColdStartPopulated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
