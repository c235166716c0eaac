// Test-only client and server fixture (see testclient_test_util.h).
#include "pkg/httpserver/testclient_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace talven::httpserver::testing {

// A failed connect ends in Close, which leaves fd_ at -1, and that is what connected() reports;
// callers must check it before using the client.
Client::Client(int port, const char* from, int receive_buffer) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Before connecting, so the window the client offers is that small.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // The port stays 0, so the kernel picks a free one; the bind only fixes the source address, such
  // as 127.0.0.2.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A guard against hangs in a broken build, not a timing assumption.
  timeval tv{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Small writes leave at once rather than waiting for earlier data to be acknowledged, so a test
  // can send a request in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return;
  }
  // The port chosen by the kernel is kept because Server() finds this connection's row by it.
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    local_port_ = ntohs(self.sin_port);
  }
}

Client::~Client() { Close(); }

// Resetting fd_ makes a second call harmless: without it the destructor could close a descriptor
// number that has since been reused. local_port_ and buf_ are left as they were.
void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One send may take only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a SIGPIPE that
// would end the test process.
bool Client::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Appends whatever one recv delivers to buf_, which the reading methods consume from the front.
// End of stream, an error and the 60-second receive timeout all give false.
bool Client::Fill() {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;  // a signal, not the end of the stream
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Bytes after the line ending stay in buf_ for the next read: with "A\r\nB" buffered, this returns
// "A" and leaves "B". A CRLF split across two receives is still found, since the search runs over
// the whole buffer again.
std::optional<std::string> Client::ReadLine() {
  for (;;) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

std::optional<std::string> Client::ReadExactly(size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Discards buffered and incoming bytes alike, so nothing can be parsed afterwards. A receive
// timeout gives false, as its errno is not ECONNRESET.
bool Client::WaitClosed() {
  buf_.clear();
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET;
  }
}

int Client::local_port() const { return local_port_; }

// Counts only what the kernel holds; bytes already moved into buf_ by an earlier read are not
// included.
int Client::Available() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return n;
}

// poll also reports a socket as ready at end of stream, so true can mean that the server closed.
// Bytes already in buf_ are not considered.
bool Client::Readable(std::chrono::milliseconds wait) const {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// The server's end of this connection in /proc/net/tcp: local address
// 127.0.0.1 (0100007F) at the server's port, remote at this client's port;
// its fourth column is the state (01: established), its fifth
// "tx_queue:rx_queue" in hex.
std::optional<Client::ServerEnd> Client::Server() const {
  FILE* f = ::fopen("/proc/net/tcp", "re");
  if (f == nullptr) return std::nullopt;
  // The table prints ports as four uppercase hex digits, so port 8080 is looked up as
  // "0100007F:1F90".
  const std::string local = fmt::format("0100007F:{:04X}", port_);
  // Only the port is compared on the remote side, because the client may have bound to another
  // loopback address.
  const std::string remote = fmt::format(":{:04X}", local_port());
  std::optional<ServerEnd> out;
  char line[512];
  while (!out && ::fgets(line, sizeof line, f) != nullptr) {
    char l[64], r[64], state[16], queues[64];
    unsigned long inode = 0;
    // Skipped fields still have to be matched to reach the inode. The table's heading line fails
    // at the number and is passed over, as it yields four fields rather than five.
    if (std::sscanf(line, "%*s %63s %63s %15s %63s %*s %*s %*s %*s %lu", l, r, state, queues,
                    &inode) != 5) {
      continue;
    }
    if (local != l || !std::string_view(r).ends_with(remote)) continue;
    const char* colon = std::strchr(queues, ':');
    if (colon == nullptr) continue;
    // The receive queue follows the colon, so "00000000:0000000A" means 10 unread bytes. The inode
    // turns 0 once no process holds the socket, even while the kernel still keeps the row.
    out = ServerEnd{.unread = std::strtoll(colon + 1, nullptr, 16),
                    .open = std::string_view(state) == "01",
                    .held = inode != 0};
  }
  ::fclose(f);
  return out;
}

std::optional<int64_t> Client::UnreadByServer() const {
  auto end = Server();
  if (!end) return std::nullopt;
  return end->unread;
}

// A row that is gone counts as closed, and so does any state other than established.
bool Client::ServerClosed() const {
  auto end = Server();
  return !end || !end->open;
}

bool Client::ServerReleased() const {
  auto end = Server();
  return !end || !end->held;
}

// Works after Close because Server() needs only the two stored port numbers, not the descriptor.
// The table offers no notification, so it is polled every millisecond.
bool Client::CloseAndAwaitRelease() {
  Close();
  const auto until = std::chrono::steady_clock::now() + kWaitCeiling;
  while (!ServerReleased()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<Response> Client::ReadHead() {
  auto status_line = ReadLine();
  if (!status_line || !status_line->starts_with("HTTP/1.1 ")) return std::nullopt;
  Response r;
  // The prefix checked above is 9 characters long, and atoi stops at the space after the code:
  // "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::atoi(status_line->c_str() + 9);
  for (;;) {
    auto line = ReadLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    // Splitting at the first colon keeps later ones in the value, as in "Host: a:80".
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.Add(line->substr(0, colon), value);
  }
  return r;
}

std::optional<std::string> Client::ReadChunk() {
  auto size_line = ReadLine();
  if (!size_line) return std::nullopt;
  // Parsing stops at the first character that is not a hex digit, so an extension is ignored:
  // "1a;x=1" gives 26.
  size_t n = std::stoul(*size_line, nullptr, 16);
  if (n == 0) {
    // The last chunk: trailer lines up to an empty one.
    for (;;) {
      auto line = ReadLine();
      if (!line) return std::nullopt;
      if (line->empty()) return std::string();
    }
  }
  // The two extra bytes are the CRLF that closes the chunk; leaving them in buf_ would make the
  // next size line read as empty.
  auto data = ReadExactly(n + 2);
  if (!data || !data->ends_with("\r\n")) return std::nullopt;
  return data->substr(0, n);
}

std::optional<Response> Client::ReadResponse(bool head_request) {
  auto r = ReadHead();
  if (!r) return std::nullopt;
  // These responses end at their headers even when they carry a Content-Length, so waiting for a
  // body would block until the timeout.
  bool no_body = head_request || r->status == 204 || r->status == 304 || r->status / 100 == 1;
  if (no_body) return r;
  // Checked before Content-Length because chunked framing takes precedence when both are present.
  if (r->headers.HasToken("Transfer-Encoding", "chunked")) {
    for (;;) {
      auto chunk = ReadChunk();
      if (!chunk) return std::nullopt;
      if (chunk->empty()) break;
      r->body += *chunk;
    }
    return r;
  }
  if (r->headers.Has("Content-Length")) {
    auto body = ReadExactly(std::stoul(std::string(r->headers.Get("Content-Length"))));
    if (!body) return std::nullopt;
    r->body = std::move(*body);
    return r;
  }
  // With neither framing header the body runs until the connection ends, so everything buffered by
  // then belongs to it.
  while (Fill()) {
  }
  r->body = std::move(buf_);
  buf_.clear();
  return r;
}

// Each line in extra_headers must end with its own CRLF, since the text is pasted in just before
// the blank line. The connection closes on return, when the local client is destroyed.
std::optional<Response> Do(int port, const std::string& method, const std::string& target,
                           const std::string& body, const std::string& extra_headers) {
  Client c(port);
  if (!c.connected()) return std::nullopt;
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}", method, target, port,
                                extra_headers);
  if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  if (!c.Send(req)) return std::nullopt;
  return c.ReadResponse(method == "HEAD");
}

// ---------------------------------------------------------------- Signal, HeldRequests

void Signal::Fire() {
  // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check and
  // its sleep. The flag is never reset, so a later Wait returns at once.
  std::lock_guard<std::mutex> g(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Signal::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, kWaitCeiling, [&] { return fired_; });
}

bool Signal::Wait(const Context& request) {
  std::unique_lock<std::mutex> lk(mu_);
  return request.Wait(lk, cv_, [&] { return fired_; });
}

HeldRequests::~HeldRequests() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  cv_.notify_all();
}

// Each arrival takes the next number and waits until released_ reaches it. If three arrive they
// hold 1 to 3; Release sets released_ to 3 and frees them, while a fourth gets 4 and waits on.
void HeldRequests::Arrive(const Context& request) {
  std::unique_lock<std::mutex> lk(mu_);
  const int mine = ++held_;
  // Wakes a test blocked in WaitHeld, which shares this condition variable with the held handlers.
  cv_.notify_all();
  request.Wait(lk, cv_, [&] { return ended_ || released_ >= mine; });
}

// held_ is a running total that Release does not lower, so n counts arrivals since construction:
// to wait for one more after two were released, pass 3.
bool HeldRequests::WaitHeld(int n) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, kWaitCeiling, [&] { return held_ >= n; });
}

void HeldRequests::Release() {
  std::lock_guard<std::mutex> g(mu_);
  released_ = held_;
  cv_.notify_all();
}

Handler HeldRequests::HoldOrEchoPath() {
  // The handler captures this object by pointer, so the object must outlive the server's use of
  // it.
  return [this](ResponseWriter& w, Request& r) {
    if (r.path() == "/hold") Arrive(r.context());
    (void)w.Write(r.path());
  };
}

// ---------------------------------------------------------------- WsClient

// The sample key of RFC 6455 section 1.3 and its accept value.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::optional<Response> WsClient::Handshake(const std::string& target, const std::string& extra) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      target, kKey, extra);
  if (!c_.Send(req)) return std::nullopt;
  // Only the head is read: after a 101 the following bytes are frames, and any that arrived early
  // stay in the client's buffer for ReadFrame.
  auto r = c_.ReadHead();
  if (r && r->status == 101 && r->headers.Get("Sec-WebSocket-Accept") != kAccept) {
    return std::nullopt;
  }
  if (r && r->status != 101 && r->headers.Has("Content-Length")) {
    auto body = c_.ReadExactly(std::stoul(std::string(r->headers.Get("Content-Length"))));
    if (body) r->body = *body;
  }
  return r;
}

// Opcode and fin are sent as given, so tests can build fragmented or invalid sequences.
bool WsClient::SendFrame(int opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  size_t n = payload.size();
  // Lengths below 126 fit in the second byte, whose top bit marks the frame as masked: 5 becomes
  // 0x85. A length of 300 becomes 0xFE, 0x01, 0x2C, and from 65536 on eight big-endian bytes
  // follow 0xFF.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return c_.Send(f);
}

std::optional<WsClient::Frame> WsClient::ReadFrame() {
  auto head = c_.ReadExactly(2);
  if (!head) return std::nullopt;
  Frame fr;
  fr.fin = (*head)[0] & 0x80;
  fr.opcode = (*head)[0] & 0x0F;
  uint64_t n = static_cast<unsigned char>((*head)[1]) & 0x7F;
  if ((*head)[1] & 0x80) return std::nullopt;  // servers never mask
  if (n == 126 || n == 127) {
    auto ext = c_.ReadExactly(n == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    n = 0;
    // Folds the big-endian bytes together, so 0x01 0x2C gives 300. The cast stops bytes of 0x80
    // and above from being sign-extended and spoiling the higher bits.
    for (char c : *ext) n = (n << 8) | static_cast<unsigned char>(c);
  }
  auto payload = c_.ReadExactly(n);
  if (!payload) return std::nullopt;
  fr.payload = std::move(*payload);
  return fr;
}

// ---------------------------------------------------------------- TestServer

TestServer::TestServer(Handler h, Options o) {
  o.handler = std::move(h);
  // Overrides any address the caller set; port 0 lets the kernel choose, so the real port is known
  // only after Listen.
  o.addr = "127.0.0.1:0";
  if (o.io_threads == 0) o.io_threads = 2;
  server_ = std::make_unique<Server>(std::move(o));
  auto listened = server_->Listen();
  EXPECT_TRUE(listened) << (listened ? "" : listened.error().message());
  port_ = server_->port();
  // Serve gets its own thread because it runs until shutdown. Listening comes first, so a test can
  // connect as soon as the constructor returns.
  serve_ = std::thread([this] { (void)server_->Serve(); });
}

void TestServer::JoinServe() {
  // A test may have joined already, and joining a thread twice throws; the check lets the
  // destructor call this again.
  if (serve_.joinable()) serve_.join();
}

TestServer::~TestServer() {
  // The order matters: Close makes Serve return, the join waits for that, and only then may the
  // server the thread was using be destroyed.
  server_->Close();
  JoinServe();
  server_.reset();
}

}  // namespace talven::httpserver::testing
