// The server at its limits, as clients meet it: who gives way at the
// connection limit (a stranger reading its answer slowly, a known client
// reading slower than the pace), the wait for room and its 503, a burst that
// then stops, and the bounds on what a client may park in the server's
// memory (a chunk's size line, a trailer, unfinished headers).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/httpserver/errors.h"
#include "pkg/httpserver/response.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::Client;
using testing::Do;
using testing::HeldRequests;
using testing::Signal;
using testing::TestServer;

// A ceiling on every wait below: ten times and more above the need.
constexpr auto kCeiling = std::chrono::seconds(20);

// Waits until done() holds, looking every millisecond; false past kCeiling.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kCeiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A large answer from bytes that live as long as the program, as the
// console's embedded files do.
const std::string& BigFile() {
  static const auto* file = new std::string(32 << 20, 'b');
  return *file;
}

// The bytes of /flushed: a byte, then frames flushed one by one, which the
// worker sends itself while the socket takes them.
constexpr int kFlushedFrames = 64;
const std::string& Frame() {
  static const auto* frame = new std::string(64 << 10, 'f');
  return *frame;
}

void Serve(ResponseWriter& w, Request& r) {
  if (r.path() == "/big") {
    w.Header().Set("Content-Length", std::to_string(BigFile().size()));
    (void)w.WriteStatic(BigFile());
    return;
  }
  if (r.path() == "/written") {
    // On a worker, flushed at once: the loop writes all of it.
    w.Header().Set("Content-Length", std::to_string(BigFile().size()));
    if (w.WriteStatic(BigFile())) (void)w.Flush();
    return;
  }
  if (r.path() == "/flushed") {
    // The first byte goes through the loop, the frames after it mostly
    // straight from the worker.
    w.Header().Set("Content-Length", std::to_string(1 + kFlushedFrames * Frame().size()));
    if (!w.Write("f") || !w.Flush()) return;
    for (int i = 0; i < kFlushedFrames; ++i) {
      if (!w.Write(Frame()) || !w.Flush()) return;
    }
    return;
  }
  if (r.method() == "POST") {
    auto body = r.ReadBody();
    if (!body)
      return PlainError(w, body.error().message(), Is(body.error(), ErrTimeout) ? 408 : 400);
    (void)w.Write(std::to_string(body->size()));
    return;
  }
  (void)w.Write(r.path());
}

// Requests with "X-Key: ok" are a known client's, the rest a stranger's;
// /big is answered on the loop, /stream reads its body as it comes.
Screening Sort(const Request& r) {
  Screening s;
  s.stranger = r.Header("X-Key") != "ok";
  s.run_on_loop = r.path() == "/big";
  s.stream_body = r.path() == "/stream";
  return s;
}

std::string Get(std::string_view path, bool known) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n{}\r\n", path, known ? "X-Key: ok\r\n" : "");
}

// A client that asked for an answer (/big unless said) through a small
// receive buffer and reads nothing: the server's write of the answer waits
// for it.
class SlowReader {
 public:
  SlowReader(int port, bool known, std::string_view path = "/big") : c_(port, "127.0.0.1", 2048) {
    EXPECT_TRUE(c_.Send(Get(path, known)));
  }
  Client& Raw() { return c_; }

 private:
  Client c_;
};

Options AtTheLimit() {
  Options o;
  o.max_connections = 2;
  o.room_wait = std::chrono::hours(1);  // a waiting client is never refused here
  o.screen = Sort;
  return o;
}

// At the connection limit a stranger whose answer is still on its way gives
// way first, however slowly it reads: here its answer's write waits on a
// client that reads nothing, beside a known client's idle connection that
// stays open for its next request.
TEST(Limits, AStrangerReadingItsAnswerSlowlyGivesWayFirst) {
  TestServer srv(Serve, AtTheLimit());
  Client known(srv.port());
  ASSERT_TRUE(known.Send(Get("/", true)));
  ASSERT_EQ(known.ReadResponse()->status, 200);
  SlowReader stranger(srv.port(), false);
  // Its answer has begun: the first bytes wait in its socket.
  ASSERT_TRUE(Eventually([&] { return stranger.Raw().Available() > 0; }));
  auto newcomer = Do(srv.port(), "GET", "/new", "", "X-Key: ok\r\n");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->status, 200);
  EXPECT_TRUE(Eventually([&] { return stranger.Raw().ServerClosed(); }));
  ASSERT_TRUE(known.Send(Get("/again", true)));
  auto again = known.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/again");
}

// A known client's answer is held to a minimum reading pace as a body is to
// its sending pace. The bytes the client took (written by the loop, or sent
// by the worker itself) pay for its silence, at most read_timeout of it:
// while they do, its answer keeps its place at the connection limit and a
// newcomer is refused once room_wait passed. Once behind, it gives way to a
// newcomer at once; it is closed only once the grace has passed too.
TEST(Limits, AKnownClientsAnswerKeepsItsPlaceAtItsPaceGivesWayBehindItAndIsClosedPastTheGrace) {
  struct Case {
    const char* name;
    Duration read_timeout;  // the most silence the bytes taken buy (and the header's bound)
    Duration body_grace;
    int64_t min_rate;
    Duration room_wait;
    const char* path;   // both readers'
    size_t read_first;  // what each reads before the newcomer comes
    int newcomer;       // its status
    int closed;         // readers the server closed; the others read their whole answers
  };
  const auto hour = std::chrono::hours(1);
  const auto ms = [](int n) { return Duration(milliseconds(n)); };
  // Reading 8 MiB at 1 MiB a second's pace buys eight seconds; the worker's
  // frames, taken by the sockets' buffers, a minute at 1 KiB a second.
  const Case cases[] = {
      {"written by the loop, at its pace", hour, ms(200), 1 << 20, ms(300), "/written", 8 << 20,
       503, 0},
      {"sent by the worker, at its pace", hour, ms(200), 1024, ms(300), "/flushed", 0, 503, 0},
      {"behind, within the grace", seconds(1), hour, 1024, hour, "/big", 0, 200, 1},
      {"behind, past the grace", seconds(1), seconds(1), 1024, hour, "/big", 0, 200, 2},
  };
  for (const Case& c : cases) {
    Options o = AtTheLimit();
    o.read_timeout = c.read_timeout;
    o.body_grace = c.body_grace;
    o.min_body_rate = c.min_rate;
    o.room_wait = c.room_wait;
    TestServer srv(Serve, o);
    SlowReader a(srv.port(), true, c.path), b(srv.port(), true, c.path);
    for (SlowReader* r : {&a, &b}) {
      ASSERT_TRUE(Eventually([&] { return r->Raw().Available() > 0; })) << c.name;
      if (c.read_first > 0) {
        ASSERT_TRUE(r->Raw().ReadExactly(c.read_first)) << c.name;
      }
    }
    // Then nothing until the newcomer's answer: reading would keep them at
    // their pace.
    auto newcomer = Do(srv.port(), "GET", "/new", "", "X-Key: ok\r\n");
    ASSERT_TRUE(newcomer) << c.name;
    EXPECT_EQ(newcomer->status, c.newcomer) << c.name;
    if (c.closed == 2) {
      for (SlowReader* r : {&a, &b}) {
        EXPECT_TRUE(Eventually([&] { return r->Raw().ServerClosed(); })) << c.name;
      }
      continue;
    }
    int whole = 0;
    for (SlowReader* r : {&a, &b}) {
      if (c.read_first > 0) {
        whole += r->Raw().ReadExactly(BigFile().size() - c.read_first).has_value() ? 1 : 0;
        continue;
      }
      auto answer = r->Raw().ReadResponse();
      whole += answer && answer->status == 200 ? 1 : 0;
    }
    EXPECT_EQ(whole, 2 - c.closed) << c.name;
  }
}

// A body that brings 256 KiB at once (256 s ahead of its pace) and then
// nothing has bought at most read_timeout of silence: it is answered 408
// soon after, read ahead by the server or streamed to its handler.
TEST(Limits, ABurstThenSilenceIsCutWithinTheReadLimit) {
  Options o;
  o.screen = Sort;
  o.read_timeout = seconds(1);  // bounds the header too: far above its need
  o.body_grace = milliseconds(200);
  TestServer srv(Serve, o);
  for (const char* target : {"/", "/stream"}) {
    Client c(srv.port());
    ASSERT_TRUE(
        c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nX-Key: ok\r\n"
                           "Content-Length: 1048576\r\n\r\n{}",
                           target, std::string(256 << 10, 'x'))));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 408) << target;
    EXPECT_TRUE(c.WaitClosed()) << target;
  }
}

std::optional<testing::Response> Answer503(Client& c) {
  auto r = c.ReadResponse();
  EXPECT_TRUE(r);
  if (r) {
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->headers.Get("Retry-After"), "1");
  }
  return r;
}

// With every place held, a newcomer waits room_wait and not less before its
// 503; after room came back and a client got in, a second shortage waits
// room_wait anew. Each shortage begins once the server let go of every
// connection of the one before.
TEST(Limits, ANewcomerWaitsRoomWaitBeforeIts503InEveryShortage) {
  Options o;
  o.max_connections = 2;
  o.room_wait = milliseconds(300);
  HeldRequests held;
  TestServer srv(held.HoldOrEchoPath(), o);
  for (int shortage = 0; shortage < 2; ++shortage) {
    Client a(srv.port()), b(srv.port());
    for (Client* c : {&a, &b}) ASSERT_TRUE(c->Send(Get("/hold", false)));
    ASSERT_TRUE(held.WaitHeld(2 * (shortage + 1)));
    const auto began = std::chrono::steady_clock::now();
    Client newcomer(srv.port());
    ASSERT_TRUE(newcomer.Send(Get("/new", false)));
    ASSERT_TRUE(Answer503(newcomer)) << shortage;
    EXPECT_GE(std::chrono::steady_clock::now() - began, o.room_wait) << shortage;
    held.Release();
    for (Client* c : {&a, &b}) ASSERT_EQ(c->ReadResponse()->body, "/hold");
    // The held connections are idle now and make room: a client gets in.
    std::unique_ptr<Client> in;
    ASSERT_TRUE(Eventually([&] {
      in = std::make_unique<Client>(srv.port());
      if (!in->Send(Get("/in", false))) return false;
      auto served = in->ReadResponse();
      return served && served->status == 200;
    }));
    for (Client* c : {&a, &b, &newcomer, in.get()}) ASSERT_TRUE(c->CloseAndAwaitRelease());
  }
}

// At most 16 refusals are on their way at once: 16 newcomers that keep
// their sockets after their 503 are refused at once; the 17th is answered
// only once one of theirs has ended (the server ends each after a short
// linger, or its client closes it), so when its answer comes the server
// has let go of at least one of theirs. No window of time is assumed.
TEST(Limits, SixteenRefusalsAtOnceAndTheNextWhenOneEnds) {
  Options o;
  o.max_connections = 2;
  o.room_wait = Duration::zero();
  HeldRequests held;
  TestServer srv(held.HoldOrEchoPath(), o);
  Client a(srv.port()), b(srv.port());
  for (Client* c : {&a, &b}) ASSERT_TRUE(c->Send(Get("/hold", false)));
  ASSERT_TRUE(held.WaitHeld(2));
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 16; ++i) {
    refused.push_back(std::make_unique<Client>(srv.port()));
    ASSERT_TRUE(refused.back()->Send(Get("/new", false)));
    ASSERT_TRUE(Answer503(*refused.back())) << i;
  }
  Client last(srv.port());
  ASSERT_TRUE(last.Send(Get("/new", false)));
  ASSERT_TRUE(Answer503(last));
  int ended = 0;
  for (const auto& c : refused) ended += c->ServerReleased() ? 1 : 0;
  EXPECT_GE(ended, 1) << "a 17th refusal went out while 16 were on their way";
  held.Release();
}

// A chunk's size line (its size and extensions, without its line end) of
// more than 4 KiB is answered 400 and closed as soon as that much of it
// came, whether its end ever comes; one of 4 KiB is read as any other, and
// a trailer may be as long as a header.
TEST(Limits, AChunkLineIsBoundedAndATrailerMayBeAsLongAsAHeader) {
  TestServer srv(Serve, Options{.screen = Sort});
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A size line of n bytes: "2;x=" and n - 4 more.
  const auto line = [](size_t n) { return "2;x=" + std::string(n - 4, 'e'); };
  struct Case {
    const char* name;
    std::string sent;  // sent first, read whole by the server before the rest
    std::string rest;  // sent once the first part was read, when the server has not answered
    int status;
    std::string body;
  };
  const std::string field(60000, 't');
  const std::string end = "\r\nhi\r\n0\r\n\r\n";
  const Case cases[] = {
      {"a short extension", line(3000) + end, "", 200, "2"},
      {"a line one byte under the bound", line(4095) + end, "", 200, "2"},
      {"a line at the bound", line(4096) + end, "", 200, "2"},
      {"a line at the bound whose end comes later", line(4096), end, 200, "2"},
      {"a line at the bound and its CR, whose LF comes later", line(4096) + "\r", end.substr(1),
       200, "2"},
      {"a line one byte over the bound", line(4097) + end, "", 400, ""},
      {"a line over the bound whose end never comes", line(4097), "", 400, ""},
      {"a long extension whose end never comes", line(8 << 10), "", 400, ""},
      {"a long extension in one piece", line(256 << 10) + end, "", 400, ""},
      {"a size line of many digits", std::string(8 << 10, '0') + "2" + end, "", 400, ""},
      {"a trailer as long as a header",
       "2\r\nhi\r\n0\r\nX-T1: " + field + "\r\nX-T2: " + field + "\r\n\r\n", "", 200, "2"},
  };
  for (const Case& c : cases) {
    Client client(srv.port());
    ASSERT_TRUE(client.Send(head + c.sent)) << c.name;
    if (!c.rest.empty()) {
      ASSERT_TRUE(Eventually([&] { return client.UnreadByServer() == 0; })) << c.name;
      ASSERT_TRUE(client.Send(c.rest)) << c.name;
    }
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body) << c.name;
    } else {
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
  }
}

// While a request is served, nothing of the client's next request is read:
// its bytes wait in the socket until the answer is out (the loop only
// watches for the client going away). The server has seen them come by the
// time it answered another client on its one loop.
TEST(Limits, TheNextRequestIsNotReadWhileTheAnswerIsUnderWay) {
  Options o;
  o.io_threads = 1;
  HeldRequests held;
  TestServer srv(held.HoldOrEchoPath(), o);
  Client c(srv.port());
  ASSERT_TRUE(c.Send(Get("/hold", false)));
  ASSERT_TRUE(held.WaitHeld(1));
  const std::string next = Get("/next", false);
  ASSERT_TRUE(c.Send(next));
  auto other = Do(srv.port(), "GET", "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(c.UnreadByServer(), static_cast<int64_t>(next.size()));
  held.Release();
  for (const char* want : {"/hold", "/next"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
}

// What clients park in unfinished headers is bounded in sum: past the
// budget the connections whose headers began the longest ago are closed,
// however recently they sent a byte, while a client that sends a large
// header whole is served, and the newest parked header may still be
// finished and served. A header read whole is charged only while it comes.
// The header's own time limits are hours here: only the budget closes.
TEST(Limits, ParkedHeadersAreBoundedInSumTheOldestClosedFirst) {
  Options o;
  o.max_parked_bytes = 500 << 10;
  o.read_header_timeout = std::chrono::hours(1);
  o.read_timeout = std::chrono::hours(1);
  TestServer srv(Serve, o);
  const std::string part(50000, 'p');
  std::string fields;  // 150 KB
  for (int i = 0; i < 3; ++i) fields += fmt::format("X-{}: {}\r\n", i, part);
  // A kept-alive client whose long header was read whole, idle now.
  Client known(srv.port());
  ASSERT_TRUE(known.Send("GET /known HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n"));
  ASSERT_EQ(known.ReadResponse()->body, "/known");
  // Each parker holds about 200 KiB of the budget (a header of 200 KB, its
  // last field unfinished): two fit, three do not.
  auto park = [&](const char* path) {
    auto c = std::make_unique<Client>(srv.port());
    EXPECT_TRUE(
        c->Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n{}X-L: {}", path, fields, part)));
    EXPECT_TRUE(Eventually([&] { return c->UnreadByServer() == 0; })) << path;
    return c;
  };
  auto first = park("/first");
  auto second = park("/second");
  // The first keeps sending: it is still the oldest.
  ASSERT_TRUE(first->Send(part));
  ASSERT_TRUE(Eventually([&] { return first->UnreadByServer() == 0; }));
  auto third = park("/third");
  EXPECT_TRUE(Eventually([&] { return first->ServerClosed(); }));
  // A large header sent whole is served, and the oldest parker left makes
  // room for it.
  Client honest(srv.port());
  ASSERT_TRUE(honest.Send("GET /whole HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n"));
  auto served = honest.ReadResponse();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "/whole");
  EXPECT_TRUE(Eventually([&] { return second->ServerClosed(); }));
  ASSERT_TRUE(third->Send("\r\n\r\n"));
  auto newest = third->ReadResponse();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->body, "/third");
  // The idle client parked nothing and kept its place.
  ASSERT_TRUE(known.Send(Get("/again", false)));
  auto again = known.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/again");
}

// A stranger's body read ahead, and the buffer it is read through, count
// against the same budget as unfinished headers: past it the strangers
// whose requests began the longest ago are closed, while the newest may
// still finish and be served. A known client's body is not charged. Each
// stranger here holds about 128 KiB (64 KiB read ahead, 64 KiB of room):
// six do not fit, though what they sent (384 KiB) would.
TEST(Limits, StrangersBodiesCountAgainstTheParkedBudget) {
  Options o = Options{.screen = Sort};
  o.max_parked_bytes = 600 << 10;
  o.read_header_timeout = std::chrono::hours(1);
  o.read_timeout = std::chrono::hours(1);
  o.body_grace = std::chrono::hours(1);  // no pace closes them
  TestServer srv(Serve, o);
  const auto post = [](bool known) {
    return fmt::format("POST / HTTP/1.1\r\nHost: h\r\n{}Content-Length: 65536\r\n\r\n{}",
                       known ? "X-Key: ok\r\n" : "", std::string(65535, 'b'));
  };
  Client known(srv.port());
  ASSERT_TRUE(known.Send(post(true)));
  ASSERT_TRUE(Eventually([&] { return known.UnreadByServer() == 0; }));
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 6; ++i) {
    strangers.push_back(std::make_unique<Client>(srv.port()));
    ASSERT_TRUE(strangers.back()->Send(post(false))) << i;
    ASSERT_TRUE(Eventually([&] { return strangers.back()->UnreadByServer() == 0; })) << i;
  }
  EXPECT_TRUE(Eventually([&] { return strangers.front()->ServerClosed(); }));
  for (Client* c : {strangers.back().get(), &known}) {
    ASSERT_TRUE(c->Send("b"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "65536");
  }
}

// A header longer than the connection's buffer keeps is read in pieces
// wherever the pieces are cut, the end of the header among them, and what
// follows it (a body, the next request) is read as sent.
TEST(Limits, ALongHeaderIsReadWhereverItsPiecesAreCut) {
  TestServer srv(Serve, Options{.screen = Sort});
  const std::string field(50000, 'f');
  const std::string head =
      fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nX-A: {}\r\nX-B: {}\r\nContent-Length: 2\r\n\r\n",
                  field, field);
  const std::string sent = head + "hi" + Get("/next", false);
  const size_t end = head.size();
  // Cut before, inside and after the blank line, and at odd places before.
  for (size_t cut : {size_t{1}, size_t{16385}, end - 4, end - 3, end - 2, end - 1, end, end + 1}) {
    Client c(srv.port());
    ASSERT_TRUE(c.Send(sent.substr(0, cut))) << cut;
    ASSERT_TRUE(Eventually([&] { return c.UnreadByServer() == 0; })) << cut;
    ASSERT_TRUE(c.Send(sent.substr(cut))) << cut;
    auto first = c.ReadResponse();
    ASSERT_TRUE(first) << cut;
    EXPECT_EQ(first->body, "2") << cut;
    auto next = c.ReadResponse();
    ASSERT_TRUE(next) << cut;
    EXPECT_EQ(next->body, "/next") << cut;
  }
}

}  // namespace
}  // namespace talven::httpserver
