// Helpers shared by the daemon benchmarks: a free loopback port, a raw health
// probe, the resident set size of a process, and the Release `talven`
// executable started as `talven daemon` in a folder of its own (standard
// error to a file there, so a failed start can be shown).
//
// The including target defines TALVEN_EXE; TALVEN_BENCH_EXE in the
// environment names another executable instead (an older build, to measure a
// baseline with the same harness in the same run), and TALVEN_BENCH_BASELINE
// names a second one that benchmarks built for it (Builds) measure beside
// the first, case by case. Single-threaded use.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include "bench/memory_probe.h"
#include "internal/testutil/crowd.h"
#include "internal/testutil/net.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/process/process.h"

namespace talven::bench {

using testutil::FreePort;

// A connected loopback socket, or -1.
inline int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback connection to `port` from the local address `source` (so the
// daemon's per-client limiter sees a client of its own), without Nagle's
// delay; -1 when it fails.
inline int DialFrom(int port, in_addr_t source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET /api/health; true on a 200.
inline bool HealthOK(int port) {
  int fd = Dial(port);
  if (fd < 0) return false;
  bool ok = false;
  const char req[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    ok = n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
  }
  close(fd);
  return ok;
}

inline int64_t RSSKiB(pid_t pid) { return ProcStatus("VmRSS", std::to_string(pid)); }

// The CPU time a process has spent so far (user and system, all its
// threads), in seconds: measure stretches of a second or more.
using testutil::CPUSeconds;

// The machine's load average over the last minute, to report beside a figure
// taken on a shared machine.
inline double MachineLoad() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// The peak resident size of a process (VmHWM) in KiB, and lowering it to the
// size it has now (false when the kernel refused), so that the peak read
// after a stretch of work is that stretch's own.
inline int64_t PeakRSSKiB(pid_t pid) { return ProcStatus("VmHWM", std::to_string(pid)); }
inline bool ResetPeakRSS(pid_t pid) {
  int fd = open(fmt::format("/proc/{}/clear_refs", pid).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = write(fd, "5", 1) == 1;
  close(fd);
  return done;
}

// A device key of a benchmark: it signs a login challenge (the nonce and the
// time stamp as sent) and names its public key, both in hex.
struct DeviceKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  DeviceKey() { crypto_sign_keypair(pk, sk); }
  std::string Sign(const std::string& nonce, const std::string& timestamp) const {
    const std::string msg = nonce + timestamp;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return hex::Encode({reinterpret_cast<const char*>(sig), sizeof sig});
  }
  std::string PublicKeyHex() const {
    return hex::Encode({reinterpret_cast<const char*>(pk), sizeof pk});
  }
};

// How a Daemon is started: which executable (empty: the one of the run, see
// the top), at what log level, under which hard limit of open files (0: as
// this process), and on which CPUs (a taskset list such as "0-1"; empty:
// any).
struct DaemonOptions {
  std::string exe;
  std::string log_level = "warn";
  int max_files = 0;
  std::string cpus;
};

// `talven daemon -data <dir>/data -skills <dir>/skills -port <port>` started
// in dir and polled until /api/health answers 200; with max_files, under
// that hard limit of open files (the daemon raises its soft limit to the
// hard one). The destructor stops it with SIGTERM and reaps it.
class Daemon {
 public:
  Daemon(const std::string& dir, int port, std::string log_level = "warn", int max_files = 0)
      : Daemon(dir, port,
               DaemonOptions{.log_level = std::move(log_level), .max_files = max_files}) {}
  Daemon(const std::string& dir, int port, const DaemonOptions& opts) : dir_(dir), port_(port) {
    process::Options o;
    const char* other = std::getenv("TALVEN_BENCH_EXE");
    o.path = !opts.exe.empty() ? opts.exe : other != nullptr && *other != '\0' ? other : TALVEN_EXE;
    // Each wrapper execs what follows it, so the pid stays the daemon's.
    if (!opts.cpus.empty()) {
      o.args = {"-c", opts.cpus, o.path};
      o.path = "/usr/bin/taskset";
    }
    if (opts.max_files > 0) {
      o.args.insert(o.args.begin(), {fmt::format("--nofile={0}:{0}", opts.max_files), o.path});
      o.path = "/usr/bin/prlimit";
    }
    for (std::string arg : {"daemon", "-data"}) o.args.push_back(arg);
    o.args.insert(o.args.end(), {dir + "/data", "-skills", dir + "/skills"});
    o.args.insert(o.args.end(), {"-port", std::to_string(port), "-log-level", opts.log_level});
    o.dir = dir;
    for (const std::string& e : process::Environ()) {
      if (!e.starts_with("XDG_CONFIG_HOME=")) o.env.push_back(e);
    }
    o.env.push_back("XDG_CONFIG_HOME=" + dir + "/xdg");
    log_fd_ = open((dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    o.stderr_io = process::Stdio::Fd(log_fd_);
    o.stdout_io = process::Stdio::Fd(log_fd_);
    auto t0 = std::chrono::steady_clock::now();
    auto p = process::Process::Start(o);
    if (!p) {
      error_ = p.error().message();
      return;
    }
    proc_ = std::move(*p);
    while (!HealthOK(port)) {
      if (proc_->Exited()) {
        error_ = "daemon exited before serving:\n" + Log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    start_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  ~Daemon() {
    Stop();
    if (log_fd_ >= 0) close(log_fd_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Empty once the daemon serves; else why it does not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // From exec to the first 200 of /api/health.
  double start_seconds() const { return start_seconds_; }
  int64_t RSSKiB() const { return bench::RSSKiB(pid()); }
  int64_t PeakRSSKiB() const { return bench::PeakRSSKiB(pid()); }
  bool ResetPeakRSS() const { return bench::ResetPeakRSS(pid()); }

  // Standard error and output of the daemon so far.
  std::string Log() const {
    auto text = os::ReadFile(dir_ + "/daemon.log");
    return text ? *text : "";
  }

  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    (void)proc_->Wait();
    proc_.reset();
  }

 private:
  std::string dir_;
  int port_;
  int log_fd_ = -1;
  std::unique_ptr<process::Process> proc_;
  std::string error_;
  double start_seconds_ = 0;
};

// A build of the daemon that a benchmark measures: "new" is the one of the
// run (TALVEN_BENCH_EXE, or the one built with the benchmark); "old" is the
// executable TALVEN_BENCH_BASELINE names, when it names one. A benchmark
// registered once for each (see RegisterEachBuild) runs them one after the
// other, case by case, so both see the same load; with
// --benchmark_repetitions=N and --benchmark_enable_random_interleaving=true
// the runs of both are shuffled together.
struct Build {
  std::string name;
  std::string exe;
};

inline std::vector<Build> Builds() {
  const char* exe = std::getenv("TALVEN_BENCH_EXE");
  std::vector<Build> builds{{"new", exe != nullptr && *exe != '\0' ? exe : TALVEN_EXE}};
  if (const char* old = std::getenv("TALVEN_BENCH_BASELINE"); old != nullptr && *old != '\0')
    builds.push_back({"old", old});
  return builds;
}

// Registers `run(state, build)` as "<name>/build:<build>" for each build,
// next to each other; `apply` sets the runs' arguments and units.
template <class Run, class Apply>
void RegisterEachBuild(const std::string& name, Run run, Apply apply) {
  for (const Build& build : Builds()) {
    apply(
        benchmark::RegisterBenchmark((name + "/build:" + build.name).c_str(),
                                     [run, build](benchmark::State& state) { run(state, build); }));
  }
}

}  // namespace talven::bench
