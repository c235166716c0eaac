#include "internal/testutil/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>

namespace talven::testutil {

namespace {

// Binds 127.0.0.1:port (0: the kernel picks) and gives the port back at
// once; 0 when it is taken.
int TryBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    got = ntohs(a.sin_port);
  }
  close(fd);
  return got;
}

// The lowest port the kernel hands out for outgoing connections.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 0;
  return low;
}

}  // namespace

// A port the kernel picked for a bind is one it also hands out for outgoing
// connections, so a test that connects a lot can take it before the daemon
// binds it. Ports below that range are only ever taken by a bind: one is
// picked at random there, from a sequence of this process's own.
int FreePort() {
  static const int kEphemeralLow = EphemeralLow();
  constexpr int kFloor = 10000;
  if (kEphemeralLow - kFloor >= 1000) {
    static std::atomic<uint32_t> next{std::random_device{}()};
    const uint32_t span = static_cast<uint32_t>(kEphemeralLow - kFloor);
    for (int i = 0; i < 64; ++i) {
      const int port = kFloor + static_cast<int>(next.fetch_add(7919) % span);
      if (TryBind(port) == port) return port;
    }
  }
  return TryBind(0);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace talven::testutil
