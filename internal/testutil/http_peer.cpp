/*
 * Runs a small HTTP/1.1 server on plain sockets: one thread accepts, and a thread per connection
 * loops over reading a request, logging it, choosing its answer and sending that. Bytes read past
 * a request stay in the connection's buffer for the next one. mu_ guards the queue, the handler,
 * the log, the connection list and the counters; cv_ wakes waiters when the log or the count of
 * closed connections grows. Stop and release are signalled by closing a pipe's write end: the read
 * end then reports a hang-up to every poll, now and later, so no byte is written to either pipe.
 */
#include "internal/testutil/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/testutil/net.h"
#include "pkg/base/text.h"

namespace talven::testutil {

namespace {

// Compared before each further read while the head's end is missing, so a head may pass it by up
// to one read of 64 KiB.
constexpr size_t kMaxHead = 1 << 20;

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads b as far as a reaches; the casts are
  // needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FindHeader(const PeerHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (SameName(k, name)) return v;
  }
  return "";
}

bool HasHeaderIn(const PeerHeaders& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return SameName(kv.first, name); });
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void ClosePair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    // Stop and Release set the end they close to -1, so it is not closed again here, when its
    // number may belong to another descriptor.
    if (p[i] >= 0) close(p[i]);
    p[i] = -1;
  }
}

}  // namespace

std::string PeerRequest::Header(std::string_view name) const { return FindHeader(headers, name); }
bool PeerRequest::HasHeader(std::string_view name) const { return HasHeaderIn(headers, name); }

PeerResponse PeerResponse::Text(int status, std::string body, std::string content_type) {
  PeerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

PeerResponse PeerResponse::JSON(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

PeerResponse PeerResponse::SSE(const std::vector<std::string>& data) {
  PeerResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // The blank line ends an event. Without a Content-Length the pieces go out chunked, so item "x"
  // becomes one chunk of 9 bytes, "data: x\n\n".
  for (const auto& d : data) r.pieces.push_back(PeerPiece{.data = "data: " + d + "\n\n"});
  return r;
}

HttpPeer::HttpPeer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("peer: socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0) {
    close(listen_fd_);
    throw std::runtime_error("peer: bind/listen");
  }
  // Port 0 let the kernel choose at bind; the chosen port is read back here.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0 || pipe2(release_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("peer: pipe");
  }
  // Started last, since the loop polls both the listener and the stop pipe. Clients that connect
  // before it runs wait in the listen backlog.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpPeer::~HttpPeer() {
  Stop();
  close(listen_fd_);
  ClosePair(stop_pipe_);
  ClosePair(release_pipe_);
}

// The accept thread is joined first, so no connection is added afterwards and conn_threads_ can be
// walked without mu_. Holding mu_ over those joins would deadlock, because each Serve takes it on
// its way out.
void HttpPeer::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  close(stop_pipe_[1]);
  stop_pipe_[1] = -1;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    // Shut down, not closed: this wakes a thread blocked on the socket, while Serve still uses the
    // descriptor and closes it itself.
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conn_threads_) t.join();
}

std::string HttpPeer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpPeer::Push(PeerResponse r) {
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_back(std::move(r));
}

void HttpPeer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> g(mu_);
  handler_ = std::move(h);
}

std::vector<PeerRequest> HttpPeer::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

size_t HttpPeer::RequestCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_.size();
}

bool HttpPeer::WaitRequests(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return log_.size() >= n; });
}

void HttpPeer::Release() {
  std::lock_guard<std::mutex> g(mu_);
  if (released_) return;
  released_ = true;
  close(release_pipe_[1]);
  release_pipe_[1] = -1;
}

size_t HttpPeer::Connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return connections_;
}

size_t HttpPeer::ClosedByClient() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_by_client_;
}

bool HttpPeer::WaitClosedByClient(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_by_client_ >= n; });
}

// Takes mu_, so callers must not hold it. It is called after a read that found the client gone, a
// wait that saw it leave or a failed send; each of these ends the Serve loop, so a connection is
// counted at most once.
void HttpPeer::NoteClosedByClient() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++closed_by_client_;
  }
  cv_.notify_all();
}

void HttpPeer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each piece leaves at once, as from a streaming server (no Nagle delay).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Listed before its thread starts, so that Stop can reach it and Serve's erase finds it.
    conn_fds_.push_back(fd);
    ++connections_;
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// A hold waits without a time limit and a delay waits at most its length. When several things
// happen at once, stopping outranks the client's leaving, which outranks the release.
HttpPeer::Wake HttpPeer::WaitFor(int fd, bool hold, Duration delay) {
  for (;;) {
    // POLLIN is not asked of the client, so a next request sent early does not end the wait;
    // POLLRDHUP reports the client closing its sending side even while bytes are unread.
    pollfd fds[3] = {{fd, POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}, {release_pipe_[0], POLLIN, 0}};
    // A plain delay leaves the release pipe out, so Release does not shorten it.
    nfds_t n = hold ? 3 : 2;
    timespec ts{};
    timespec* tsp = nullptr;
    if (!hold) {
      // A negative delay counts as 0. 1.5 s, or 1500000000 ns, splits into 1 s and 500000000 ns.
      auto ns = std::max<int64_t>(0, delay.count());
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    int rc = ppoll(fds, n, tsp, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Wake::kStopping;
    if (fds[1].revents != 0) return Wake::kStopping;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return Wake::kClientGone;
    if (hold && fds[2].revents != 0) return Wake::kReleased;
    if (rc == 0) return Wake::kReady;
  }
}

void HttpPeer::Serve(int fd) {
  std::string buf;
  for (;;) {
    PeerRequest req;
    if (!ReadRequest(fd, &buf, &req)) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Logged before the answer is chosen, so a test can await a request whose answer is still
      // held.
      log_.push_back(req);
    }
    cv_.notify_all();
    PeerResponse resp = Answer(req);
    if (!SendAnswer(fd, req, resp)) break;
    if (resp.close || SameName(req.Header("Connection"), "close")) break;
  }
  // Erase and close share one hold of mu_: once closed, the number may be reused, and Stop must
  // not shut down a stranger's descriptor.
  std::lock_guard<std::mutex> g(mu_);
  std::erase(conn_fds_, fd);
  close(fd);
}

namespace {

// Reads more bytes into buf; false at end of stream, on error or when stopping.
// `gone` tells whether the client closed.
bool ReadMore(int fd, int stop_fd, std::string* buf, bool* gone) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Looked at before recv: Stop closes the pipe before it shuts the sockets down, so the end of
    // stream this causes is not taken for the client leaving.
    if (fds[1].revents != 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *gone = true;
      return false;
    }
    buf->append(tmp, static_cast<size_t>(n));
    return true;
  }
}

}  // namespace

// Takes one request from the front of buf, reading more only when bytes are lacking, and erases
// just what it used. False ends the connection.
bool HttpPeer::ReadRequest(int fd, std::string* buf, PeerRequest* req) {
  bool gone = false;
  auto more = [&] {
    bool ok = ReadMore(fd, stop_pipe_[0], buf, &gone);
    if (gone) NoteClosedByClient();
    return ok;
  };
  size_t end;
  while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
    if (buf->size() > kMaxHead || !more()) return false;
  }
  // These views point into buf, so all that is kept must be copied into req before the erase
  // below.
  std::string_view head(buf->data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target lies between the first and the last space: "POST /up?a=1 HTTP/1.1" gives target
  // "/up?a=1", path "/up" and query "a=1". A line with fewer than two spaces is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req->target.find('?');
  req->path = req->target.substr(0, q);
  req->query = q == std::string::npos ? "" : req->target.substr(q + 1);
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req->headers.emplace_back(text::TrimBlanks(h.substr(0, colon)),
                              text::TrimBlanks(h.substr(colon + 1)));
  }
  buf->erase(0, end + 4);

  // Must precede reading the body, which such a client may hold back until it sees this interim
  // answer.
  if (SameName(req->Header("Expect"), "100-continue") &&
      !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  if (SameName(req->Header("Transfer-Encoding"), "chunked")) {
    req->chunked = true;
    for (;;) {
      size_t le;
      while ((le = buf->find("\r\n")) == std::string::npos) {
        if (!more()) return false;
      }
      // Parsing stops at the first character that is no hex digit, so the extension in "2;ext=1"
      // is ignored and the size is 2.
      size_t size = std::strtoul(buf->substr(0, le).c_str(), nullptr, 16);
      buf->erase(0, le + 2);
      // After the last chunk, "Trailer: t\r\n\r\n" loses its first 12 bytes as a trailer line; the
      // line end then found at position 0 ends the loop.
      if (size == 0) {
        // Trailers end with an empty line.
        while ((le = buf->find("\r\n")) != 0) {
          if (le == std::string::npos) {
            if (!more()) return false;
          } else {
            buf->erase(0, le + 2);
          }
        }
        buf->erase(0, 2);
        return true;
      }
      // The 2 bytes are the line end that follows a chunk's data; it is erased but kept out of the
      // body.
      while (buf->size() < size + 2) {
        if (!more()) return false;
      }
      req->body.append(*buf, 0, size);
      buf->erase(0, size + 2);
    }
  }
  size_t length = std::strtoul(req->Header("Content-Length").c_str(), nullptr, 10);
  while (buf->size() < length) {
    if (!more()) return false;
  }
  req->body = buf->substr(0, length);
  buf->erase(0, length);
  return true;
}

PeerResponse HttpPeer::Answer(const PeerRequest& req) {
  Handler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!queue_.empty()) {
      PeerResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // Copied so that it runs without mu_: a handler may then call Push or Requests on this peer,
    // and a slow one does not block other connections.
    h = handler_;
  }
  if (h) return h(req);
  return PeerResponse::Text(404, "no scripted answer for " + req.method + " " + req.target);
}

bool HttpPeer::SendAnswer(int fd, const PeerRequest& req, const PeerResponse& resp) {
  auto wait = [&](bool hold, Duration delay) {
    Wake w = WaitFor(fd, hold, delay);
    if (w == Wake::kClientGone) NoteClosedByClient();
    return w == Wake::kReady || w == Wake::kReleased;
  };
  if (resp.hold_head && !wait(true, Duration{0})) return false;

  // Framing has three cases: a body without pieces gets a computed Content-Length unless one is
  // set, pieces under a set Content-Length go out raw, and other pieces go out chunked.
  bool has_length = HasHeaderIn(resp.headers, "Content-Length");
  bool chunked = !resp.pieces.empty() && !has_length;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  if (resp.pieces.empty() && !has_length)
    head += fmt::format("Content-Length: {}\r\n", resp.body.size());
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (resp.close) head += "Connection: close\r\n";
  head += "\r\n";
  bool no_body = req.method == "HEAD";
  if (resp.pieces.empty() && !no_body) head += resp.body;
  // What is ready goes out in one write: the head with every piece that
  // neither waits nor is made at its sending, so the client meets no pause
  // the script did not ask for (a loaded machine may stall this thread
  // between two writes for longer than a client's idle limit).
  std::string out = std::move(head);
  auto flush = [&] {
    bool sent = SendAll(fd, out);
    out.clear();
    if (!sent) NoteClosedByClient();
    return sent;
  };
  // HEAD gets the same header lines but no body; the pieces' holds and delays are skipped too.
  if (no_body) return flush();
  for (const auto& piece : resp.pieces) {
    const bool waits = piece.hold || piece.delay.count() > 0;
    // What precedes a waiting piece is sent before the wait, so the client has it meanwhile.
    if ((waits || piece.make) && !out.empty() && !flush()) return false;
    if (waits && !wait(piece.hold, piece.delay)) return false;
    std::string data = piece.make ? piece.make() : piece.data;
    // An empty piece must not become a chunk, since a chunk of size 0 ends the body.
    if (data.empty()) continue;
    // The size is in hex: 26 bytes of data are announced as "1a".
    out += chunked ? fmt::format("{:x}\r\n{}\r\n", data.size(), data) : data;
  }
  if (resp.hold_end) {
    // The client gets all but the end of the body before the hold begins.
    if (!out.empty() && !flush()) return false;
    if (!wait(true, Duration{0})) return false;
  }
  if (chunked) out += "0\r\n\r\n";
  // Nothing is left when a hold has already flushed an answer that is not chunked.
  return out.empty() || flush();
}

}  // namespace talven::testutil
