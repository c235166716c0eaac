// Memory figures of a running process for benchmark counters: the lines of
// /proc/<pid>/status (resident size, its resettable peak, thread count) and
// the lifetime peak the kernel keeps for getrusage. Linux only; each call
// reads afresh, so keep it outside timed loops.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace talven::bench {

// The number on the "<field>:" line of /proc/<pid>/status: "VmRSS" and
// "VmHWM" in KiB, "Threads" as a count; -1 when the file or line is missing.
inline int64_t ProcStatus(std::string_view field, std::string_view pid = "self") {
  std::ifstream in("/proc/" + std::string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// ProcStatus in MiB, for counters that report memory that way.
inline double ProcStatusMiB(std::string_view field, std::string_view pid = "self") {
  return static_cast<double>(ProcStatus(field, pid)) / 1024.0;
}

// This process's resident size now, in MiB.
inline double RssMiB() { return ProcStatusMiB("VmRSS"); }

// The peak resident size over this process's whole life, in MiB (not lowered
// by ResetPeakRss).
inline double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Lowers this process's peak resident size (VmHWM) to its current size.
inline void ResetPeakRss() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, "5", 1);
  close(fd);
}

}  // namespace talven::bench
