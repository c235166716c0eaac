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
#include "pkg/httpserver/testclient.h"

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

void Serve(ResponseWriter& w, Request& r) {
  if (r.path() == "/big") {
    w.Header().Set("Content-Length", std::to_string(BigFile().size()));
    (void)w.WriteStatic(BigFile());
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

// A client that asked for /big through a small receive buffer and reads
// nothing: the server's write of the answer waits for it.
class SlowReader {
 public:
  SlowReader(int port, bool known) : c_(port, "127.0.0.1", 2048) {
    EXPECT_TRUE(c_.Send(Get("/big", known)));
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
// its sending pace: a client that stops reading keeps its place while the
// bytes it took pay for its silence (at most read_timeout of it), then gives
// way to a waiting client, and is closed once the grace has passed too.
TEST(Limits, AKnownClientReadingSlowerThanThePaceGivesWayThenIsClosed) {
  Options o = AtTheLimit();
  o.read_timeout = seconds(1);  // the most silence a burst of reading buys (and the header's bound)
  o.body_grace = seconds(1);
  TestServer srv(Serve, o);
  SlowReader a(srv.port(), true), b(srv.port(), true);
  for (SlowReader* r : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return r->Raw().Available() > 0; }));
  }
  // Both places are held by answers on their way to known clients; the
  // newcomer is let in once one of them falls behind.
  auto newcomer = Do(srv.port(), "GET", "/new", "", "X-Key: ok\r\n");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->status, 200);
  // Read nothing of them: reading would bring them back to their pace.
  for (SlowReader* r : {&a, &b}) {
    EXPECT_TRUE(Eventually([&] { return r->Raw().ServerClosed(); }));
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
// room_wait anew.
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
    std::optional<testing::Response> served;
    ASSERT_TRUE(Eventually([&] {
      served = Do(srv.port(), "GET", "/in");
      return served && served->status == 200;
    }));
  }
}

// At most 16 refusals are on their way at once: 16 newcomers that keep
// their sockets after their 503 are refused at once; the 17th is answered
// only once one of theirs has ended (the server ends each after a short
// linger, or its client closes it).
TEST(Limits, SixteenRefusalsAtOnceAndTheNextWhenOneEnds) {
  Options o;
  o.max_connections = 2;
  o.room_wait = Duration::zero();
  HeldRequests held;
  TestServer srv(held.HoldOrEchoPath(), o);
  Client a(srv.port()), b(srv.port());
  for (Client* c : {&a, &b}) ASSERT_TRUE(c->Send(Get("/hold", false)));
  ASSERT_TRUE(held.WaitHeld(2));
  // Each refusal lingers about half a second after its answer (or until
  // its client closes), so none can have ended before then.
  const auto none_ended_before = std::chrono::steady_clock::now() + milliseconds(500);
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 16; ++i) {
    refused.push_back(std::make_unique<Client>(srv.port()));
    ASSERT_TRUE(refused.back()->Send(Get("/new", false)));
    ASSERT_TRUE(Answer503(*refused.back())) << i;
  }
  Client last(srv.port());
  ASSERT_TRUE(last.Send(Get("/new", false)));
  const auto left = std::chrono::duration_cast<milliseconds>(none_ended_before -
                                                             std::chrono::steady_clock::now());
  if (left > milliseconds::zero()) {
    EXPECT_FALSE(last.Readable(left)) << "a 17th refusal went out while 16 were on their way";
  }
  refused.front()->Close();
  EXPECT_TRUE(Answer503(last));
  held.Release();
}

// A chunk's size line longer than a few KiB is answered 400 and closed as
// soon as that much of it came, whether its end ever comes; a short
// extension is read as before, and a trailer may be as long as a header.
TEST(Limits, AChunkLineIsBoundedAndATrailerMayBeAsLongAsAHeader) {
  TestServer srv(Serve, Options{.screen = Sort});
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;  // the rest is never sent
    int status;
    std::string body;
  };
  const std::string field(60000, 't');
  const Case cases[] = {
      {"a short extension", "2;x=" + std::string(3000, 'e') + "\r\nhi\r\n0\r\n\r\n", 200, "2"},
      {"a long extension whose end never comes", "2;x=" + std::string(8 << 10, 'e'), 400, ""},
      {"a long extension in one piece",
       "2;x=" + std::string(256 << 10, 'e') + "\r\nhi\r\n0\r\n\r\n", 400, ""},
      {"a size line of many digits", std::string(8 << 10, '0') + "2\r\nhi\r\n0\r\n\r\n", 400, ""},
      {"a trailer as long as a header",
       "2\r\nhi\r\n0\r\nX-T1: " + field + "\r\nX-T2: " + field + "\r\n\r\n", 200, "2"},
  };
  for (const Case& c : cases) {
    Client client(srv.port());
    ASSERT_TRUE(client.Send(head + c.sent)) << c.name;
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
