/*
 * Checks the peer with requests written by hand over bare sockets: one test sends two requests on
 * one connection, the other has clients wait on held answers. RawClient keeps what it read past a
 * mark, so successive answers can be taken one at a time.
 */
#include "internal/testutil/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace talven::testutil {
namespace {

// A bare client socket, so the peer is checked without any HTTP library.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { close(fd_); }
  void Send(std::string_view s) { ASSERT_EQ(send(fd_, s.data(), s.size(), 0), ssize_t(s.size())); }
  // Reads until `until` has been seen.
  std::string ReadUntil(std::string_view until) {
    while (buf_.find(until) == std::string::npos) {
      char tmp[4096];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf_.append(tmp, size_t(n));
    }
    size_t end = buf_.find(until);
    // If the connection ends before the mark, all that came is returned, so a failed comparison
    // shows it.
    if (end == std::string::npos) return std::exchange(buf_, "");
    std::string out = buf_.substr(0, end + until.size());
    buf_.erase(0, end + until.size());
    return out;
  }

 private:
  int fd_;
  std::string buf_;
};

TEST(HttpPeerTest, DecodesChunkedBodiesAndKeepsConnectionsAlive) {
  HttpPeer peer;
  peer.Push(PeerResponse::Text(201, "first"));
  peer.Push(PeerResponse::SSE({"x", "[DONE]"}));
  RawClient c(peer.port());
  // The chunks "abc" and "de" must join to "abcde"; a trailer left in the buffer would spoil the
  // next request's first line.
  c.Send(
      "POST /up?a=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("first"),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 5\r\n\r\nfirst");
  c.Send("GET /events HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  std::string second = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(second.find("Transfer-Encoding: chunked"), std::string::npos);
  // 9 is the event's length: 6 for "data: ", 1 for "x" and 2 for the newlines.
  EXPECT_NE(second.find("9\r\ndata: x\n\n\r\n"), std::string::npos);

  ASSERT_TRUE(peer.WaitRequests(2));
  auto got = peer.Requests();
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/up");
  EXPECT_EQ(got[0].query, "a=1");
  EXPECT_EQ(got[0].body, "abcde");
  EXPECT_TRUE(got[0].chunked);
  EXPECT_EQ(got[1].path, "/events");
  EXPECT_EQ(peer.Connections(), 1u);
}

TEST(HttpPeerTest, HoldsUntilReleasedAndNoticesClientsLeaving) {
  HttpPeer peer;
  PeerResponse held = PeerResponse::Text(200, "late");
  held.hold_head = true;
  peer.Push(held);
  // One copy for each client: the first is used up by the one that leaves.
  peer.Push(held);
  {
    RawClient gone(peer.port());
    gone.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Leaving only once the request is logged means it has reached the peer and takes the first
    // held answer.
    ASSERT_TRUE(peer.WaitRequests(1));
  }
  EXPECT_TRUE(peer.WaitClosedByClient(1));

  RawClient c(peer.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(peer.WaitRequests(2));
  peer.Release();
  EXPECT_NE(c.ReadUntil("late").find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace talven::testutil
