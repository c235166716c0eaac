/*
 * Keeps a crowd of loopback connections open against a local server and counts how they end, with
 * helpers that pace data by the server's reading and take process figures from /proc. The
 * constructor opens the sockets and starts one thread, which visits each socket once a beat to
 * read, feed, close or reopen it. Sockets and counters are shared under mu_, which that thread
 * holds for a whole round. It signals cv_ after each round, and the waiting methods then check
 * their counts again, giving up at kWaitBound.
 */
#include "internal/testutil/crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>

#include "internal/testutil/net.h"

namespace talven::testutil {

namespace {

// Connects to 127.0.0.1:port from the given loopback address; -1 on failure.
int DialFrom(int port, uint32_t from_host_order, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Has to come before connect, because the window offered to the server is settled during the
  // handshake.
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(from_host_order);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what the server sent; true at the end of the stream (or a reset).
bool ReadAvailable(int fd, std::string& got) {
  char buf[512];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Zero is an orderly end. EAGAIN only means that nothing waits at the moment, so the
    // connection counts as open; other errors, such as a reset, count as its end.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Reads nothing, so that the server's answer waits for room in the socket:
// peeks at its status line, and is true once the server ended the
// connection.
bool WatchEnd(int fd, std::string& got) {
  // Twelve bytes are what StatusOf needs, as in "HTTP/1.1 200". A peek returns the same bytes each
  // time, so got is replaced and not appended to.
  if (got.size() < 12) {
    char head[12];
    ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) got.assign(head, static_cast<size_t>(n));
  }
  // POLLRDHUP reports the server's end even while unread data lies in the socket, where recv would
  // have to drain that data first.
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Takes the three digits after "HTTP/1.1 ", so "HTTP/1.1 503 ..." gives 503. Anything else gives
// 0, the count under which connections that ended without a status are kept.
int StatusOf(const std::string& got) {
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  const std::string digits = got.substr(9, 3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoi(digits);
}

}  // namespace

Crowd::Crowd(int port, int size, CrowdPlan plan)
    : port_(port),
      plan_(std::move(plan)),
      socks_(static_cast<size_t>(size)),
      reopen_(plan_.reopen) {
  // No lock is needed yet, as the thread starts only after every socket was tried.
  for (size_t i = 0; i < socks_.size(); ++i) Open(i);
  thread_ = std::thread([this] { Run(); });
}

Crowd::~Crowd() {
  {
    // Set under mu_ so that the thread cannot miss it between testing stop_ and going to sleep.
    // The sockets are closed only after the join, when nothing else uses them.
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (Sock& s : socks_) {
    if (s.fd >= 0) close(s.fd);
  }
}

bool Crowd::StopReopeningAndWaitAllEnded() {
  std::unique_lock lk(mu_);
  // Run reads the flag under the same lock, so no connection opens after this and open_ can only
  // fall.
  reopen_ = false;
  return cv_.wait_for(lk, kWaitBound, [&] { return open_ == 0; });
}

bool Crowd::WaitEnded(int status, int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWaitBound, [&] { return ended_[status] >= n; });
}

bool Crowd::WaitLetIn(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWaitBound, [&] { return let_in_ >= n; });
}

bool Crowd::WaitEndedInAll(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWaitBound, [&] {
    int ended = 0;
    for (const auto& [status, count] : ended_) ended += count;
    return ended >= n;
  });
}

bool Crowd::WaitFedOrEnded(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, kWaitBound, [&] { return fed_or_ended_ >= n; });
}

int Crowd::Ended(int status) {
  std::lock_guard g(mu_);
  return ended_[status];
}

int Crowd::EndedInAll() {
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& [status, count] : ended_) n += count;
  return n;
}

int Crowd::EndedOtherwise(std::initializer_list<int> expected) {
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& [status, count] : ended_) {
    if (std::find(expected.begin(), expected.end(), status) == expected.end()) n += count;
  }
  return n;
}

std::string Crowd::Endings() {
  std::lock_guard g(mu_);
  std::string out;
  for (const auto& [status, count] : ended_) {
    out += std::to_string(status) + "x" + std::to_string(count) + " ";
  }
  return out;
}

void Crowd::Open(size_t i) {
  Sock& s = socks_[i];
  s = Sock{};
  // Gives each socket its own source address: index 0 is 127.subnet.1.0, and index 300 is 556, or
  // 127.subnet.2.44. An index of 65280 or more would spill into the subnet byte.
  const uint32_t from = (127u << 24) | (plan_.subnet << 16) | static_cast<uint32_t>(256 + i);
  s.fd = DialFrom(port_, from, plan_.receive_buffer);
  // A failed attempt leaves fd at -1 and open_ untouched, and Run tries the slot again next beat
  // while reopen_ holds.
  if (s.fd < 0) return;
  if (!SendAll(s.fd, plan_.head)) {
    close(s.fd);
    s.fd = -1;
    return;
  }
  ++open_;
}

void Crowd::Feed(Sock& s) {
  if (plan_.piece == 0) return;
  // Without a feed the same filler is sent for as long as the connection lasts. With one, pieces
  // follow s.fed: 10 bytes in pieces of 4 go out as 4, 4 and 2. The min keeps substr in range, and
  // at the end of the feed the piece is empty.
  const std::string filler = plan_.feed.empty() ? std::string(plan_.piece, 'x') : "";
  std::string_view piece =
      plan_.feed.empty()
          ? filler
          : std::string_view(plan_.feed).substr(std::min(s.fed, plan_.feed.size()), plan_.piece);
  if (piece.empty()) return;
  ssize_t n = send(s.fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // Only the bytes that the socket took count, so the rest of a short or refused send goes out
  // again on a later beat.
  if (n > 0) s.fed += static_cast<size_t>(n);
  if (!s.settled && !plan_.feed.empty() && s.fed >= plan_.feed.size()) {
    s.settled = true;
    ++fed_or_ended_;
  }
}

// Takes in what the server sent and sends the next piece; at the end of the
// stream, notes how it ended. Under mu_.
void Crowd::Poll(Sock& s) {
  const bool ended = plan_.reads ? ReadAvailable(s.fd, s.got) : WatchEnd(s.fd, s.got);
  // The first byte of an answer, or an end without one, counts as let in, once per connection.
  if (!s.let_in && (ended || !s.got.empty())) {
    s.let_in = true;
    ++let_in_;
  }
  if (!ended) return Feed(s);
  ++ended_[StatusOf(s.got)];
  // A connection whose feed went out whole was counted in Feed already, so each one adds a single
  // count.
  if (!s.settled) ++fed_or_ended_;
  close(s.fd);
  s.fd = -1;
  --open_;
}

void Crowd::Run() {
  std::unique_lock lk(mu_);
  // The wait gives up mu_ for the length of a beat, which is when the waiting and counting methods
  // get their turn.
  while (!cv_.wait_for(lk, plan_.beat, [&] { return stop_; })) {
    for (size_t i = 0; i < socks_.size(); ++i) {
      if (socks_[i].fd >= 0) {
        Poll(socks_[i]);
      } else if (reopen_) {
        Open(i);
      }
    }
    cv_.notify_all();
  }
}

// Asks the server to close after the page, so reading to the end yields all of it. The result is
// the first script source that starts with a slash, or "/" when there is none or the connection
// fails.
std::string PageScriptPath(int port) {
  const int fd = DialFrom(port, INADDR_LOOPBACK, 0);
  if (fd < 0) return "/";
  std::string page;
  if (SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) page.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::smatch m;
  if (std::regex_search(page, m, std::regex(R"re(<script[^>]*\ssrc="(/[^"]+)")re"))) return m[1];
  return "/";
}

namespace {

int64_t StatusKiB(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow at once, so a longer field name with the same beginning does not
    // match. The number parser skips the blanks and stops before the unit.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

// The server's end is the line whose local address is 127.0.0.1 (0100007F)
// at the server's port and whose remote one ends in the client's port; its
// queues column is "tx_queue:rx_queue" in hex.
int64_t UnreadByServer(int port, int client_port) {
  std::ifstream in("/proc/net/tcp");
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::snprintf(remote, sizeof remote, ":%04X", client_port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    if (!(fields >> slot >> l >> r >> state >> queues)) continue;
    if (l != local || !r.ends_with(remote)) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    // The part after the colon is the receive queue, so "00000000:00000200" gives 512 unread
    // bytes.
    return std::stoll(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

size_t SendAsRead(int fd, int port, std::string_view data, size_t piece) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  const int local_port = ntohs(local.sin_port);
  size_t sent = 0;
  while (sent < data.size()) {
    // The limit starts anew for each piece. A result of -1, when the connection is not listed,
    // also ends the wait, and the send is then tried.
    const auto until = std::chrono::steady_clock::now() + Crowd::kWaitBound;
    while (UnreadByServer(port, local_port) > 0) {
      if (std::chrono::steady_clock::now() > until) return sent;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const std::string_view part = data.substr(sent, piece);
    if (!SendAll(fd, part)) break;
    sent += part.size();
  }
  return sent;
}

size_t SendAsReadThenEnd(int port, uint32_t from, std::string_view head, std::string_view rest,
                         size_t piece) {
  const int fd = DialFrom(port, from, 0);
  if (fd < 0) return 0;
  // Bounds each recv below, not the drain as a whole.
  timeval bound{.tv_sec = Crowd::kWaitBound.count(), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  size_t sent = 0;
  if (SendAll(fd, head)) sent = head.size() + SendAsRead(fd, port, rest, piece);
  // Closes only the sending side: the server sees the end of the data and can still answer. Its
  // answer is read and dropped until it closes or falls silent.
  shutdown(fd, SHUT_WR);
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  return sent;
}

double CPUSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; after it come the state (field
  // 3), ..., utime and stime (fields 14 and 15).
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skip;
  // Skips fields 3 to 13, so the next two read are 14 and 15. Their sum is in clock ticks: 250 at
  // 100 ticks a second is 2.5 seconds.
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long utime = -1, stime = -1;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t ResidentKiB(int pid) { return StatusKiB(pid, "VmRSS"); }

int64_t PeakResidentKiB(int pid) { return StatusKiB(pid, "VmHWM"); }

bool ResetPeakResident(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The write reaches the kernel only here, so the stream's state tells of a refusal only after
  // the flush.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace talven::testutil
