// Requests answered on the I/O thread (Screening::run_on_loop): the same bytes
// as from a worker, no worker taken, and everything else still on workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pkg/httpserver/server.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::httpserver {
namespace {

using testing::Client;
using testing::Do;
using testing::Signal;
using testing::TestServer;

// Answers of many shapes: sizes, statuses, framing, errors.
void Shapes(ResponseWriter& w, Request& r) {
  const std::string& p = r.path();
  if (p == "/plain") {
    (void)w.Write("hello");
  } else if (p == "/json") {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Extra", "a\r\nb");
    w.WriteHeader(201);
    (void)w.Write("{\"status\":\"ok\"}\n");
  } else if (p == "/length") {
    w.Header().Set("Content-Length", "6");
    (void)w.Write("abc");
    (void)w.Write("def");
  } else if (p == "/short") {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("abc");  // less than declared
  } else if (p == "/big") {
    (void)w.Write(std::string(200 << 10, 'x'));  // past the buffer: chunked
  } else if (p == "/flush") {
    (void)w.Write("one");
    (void)w.Flush();
    (void)w.Write("two");
  } else if (p == "/empty") {
    w.WriteHeader(204);
  } else if (p == "/boom") {
    throw std::runtime_error("boom");
  } else {
    NotFound(w, r);
  }
}

// Sends request, then reads until the server closes: every byte it sent,
// with the Date fields blanked.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};  // a guard against a hang in a broken build
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[16 << 10];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  static const std::regex kDate("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(out, kDate, "\r\nDate: -\r\n");
}

TEST(OnLoop, AnswersCarryTheSameBytesAsFromAWorker) {
  Options on_loop;
  on_loop.screen = [](const Request&) { return Screening{.run_on_loop = true}; };
  TestServer loop_srv(Shapes, on_loop);
  TestServer worker_srv(Shapes);
  // Each case ends with a request asking to close, so the exchange ends.
  const std::string last = "GET /plain HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::vector<std::string> cases = {
      "GET /plain HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /json HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /length HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /short HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /big HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /flush HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "HEAD /plain HTTP/1.1\r\nHost: h\r\n\r\nHEAD /big HTTP/1.1\r\nHost: h\r\n\r\n" + last,
      "GET /plain HTTP/1.0\r\n\r\n",
      "GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + last,
      "GET /flush HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : cases) {
    std::string want = RawExchange(worker_srv.port(), request);
    ASSERT_TRUE(want.starts_with("HTTP/1.1 ")) << request;
    EXPECT_EQ(RawExchange(loop_srv.port(), request), want) << request;
  }
}

TEST(OnLoop, TakesNoWorkerWhileSlowHandlersAndBodiesStayOnWorkers) {
  Options o;
  o.io_threads = 1;    // the slow handler would stall this one loop if it ran there
  o.max_requests = 1;  // and one held worker refuses every other worker request
  o.screen = [](const Request& r) {
    return Screening{.run_on_loop = r.path().starts_with("/fast")};
  };
  Signal entered, release;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/slow") {
          entered.Fire();
          release.Wait(r.context());
        }
        auto body = r.ReadBody();
        (void)w.Write(r.path() + " " + (body ? *body : body.error().message()));
      },
      o);
  Client slow(srv.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());

  auto fast = Do(srv.port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_EQ(fast->body, "/fast ");
  auto head = Do(srv.port(), "HEAD", "/fast");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Not marked, or with a body: a worker is needed, and none is free.
  EXPECT_EQ(Do(srv.port(), "GET", "/other")->status, 503);
  EXPECT_EQ(Do(srv.port(), "POST", "/fast", "data")->status, 503);

  release.Fire();
  auto done = slow.ReadResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "/slow ");
  // The worker is free again: a body reaches the handler there.
  auto posted = Do(srv.port(), "POST", "/fast", "data");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "/fast data");
}

TEST(OnLoop, KeepsThePerClientCapAndServesPipelinedRequestsInOrder) {
  Options o;
  o.max_requests_per_client = 1;
  o.screen = [](const Request& r) { return Screening{.run_on_loop = r.path() != "/slow"}; };
  Signal entered, release;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/slow") {
          entered.Fire();
          release.Wait(r.context());
        }
        (void)w.Write(r.path());
      },
      o);
  Client held(srv.port());
  ASSERT_TRUE(held.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());
  // The address has its one request in progress: refused before any handler.
  EXPECT_EQ(Do(srv.port(), "GET", "/fast")->status, 429);
  Client other(srv.port(), "127.0.0.2");
  ASSERT_TRUE(other.Send(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\n"
      "Host: h\r\n\r\n"));
  for (const char* want : {"/a", "/b", "/c"}) EXPECT_EQ(other.ReadResponse()->body, want);
  release.Fire();
  EXPECT_EQ(held.ReadResponse()->body, "/slow");
  EXPECT_EQ(Do(srv.port(), "GET", "/fast")->body, "/fast");
}

}  // namespace
}  // namespace talven::httpserver
