// Internal to pkg/httpserver: who gives way at the connection limit, and
// what a client waiting for room is told. Plain values with the time passed
// in, written once for the acceptor (loop 0), which picks the connection to
// close, and for each connection's own loop, which decides again whether it
// still gives way when it is asked to close.
//
// The order, first to last:
//   1. a stranger's connection (its request has no standing with the
//      server's owner: Screening::stranger), while its header, its body or
//      its answer is on the way, or while it idles: the oldest first;
//   2. a body, or an answer, that has fallen behind its minimum pace
//      (BodyPace, counted without the grace): the longest behind first;
//   3. a connection kept alive between requests, or whose next request's
//      header is on its way: the one idle the longest first.
// A handler at work, and a body or an answer at its pace, never give way.
// With none to close a client waits up to room_wait for one; past that it,
// and every client that comes while none gives way, is answered 503 at once,
// with at most kMostRefusing such answers on their way; the stretch without
// room ends only when a client is let into a place.
#pragma once

#include <cstdint>
#include <optional>

#include "pkg/base/times.h"
#include "pkg/httpserver/body_pace.h"

namespace talven::httpserver::internal {

// Where a connection stands, as its own loop sees it.
struct Standing {
  enum class Stage : uint8_t {
    kClosed,   // gone, or handed over to a WebSocket
    kIdle,     // kept alive between requests, or let in and silent so far
    kHeader,   // a request's header is on its way
    kBody,     // a read of the request's body waits for the client
    kHandler,  // the handler works; nothing waits for the client
    kAnswer,   // a write of the answer waits for the client to read
  };
  Stage stage = Stage::kClosed;
  // No standing with the owner; a connection is one until its first
  // request is screened.
  bool stranger = true;
  // When the request under way began, or when the connection went idle.
  SteadyTime since{};
  // When the read or write pending falls behind its pace (BodyPace's
  // behind_at), BodyPace::kNever for none.
  SteadyTime behind_at = BodyPace::kNever;
};

// How a connection gives way: its rank (lower first) and, within a rank,
// since when (earlier first; a time to come while a body or an answer still
// keeps its pace).
struct GiveWay {
  enum Rank : uint8_t { kStranger = 0, kBehind = 1, kIdle = 2 };
  Rank rank = kIdle;
  SteadyTime since{};

  // As one number, for the acceptor to weigh a connection from another
  // thread: 0 for none; else lower first.
  int64_t Packed() const;
  static std::optional<GiveWay> Unpack(int64_t packed);
};

// Whether, and how, a connection standing so gives way; none for a handler
// at work or a closed connection.
std::optional<GiveWay> GivesWay(const Standing& s);
// Whether it gives way at now (a body or an answer still at its pace does
// only once it falls behind).
bool GivesWayNow(const Standing& s, SteadyTime now);

// A client waits for room and no connection gives way: how long it may
// wait, and when it and those after it are refused. Loop 0's own.
class RoomWait {
 public:
  // 503 answers on their way at once, at most, past the connection limit.
  static constexpr int kMostRefusing = 16;

  explicit RoomWait(Duration wait) : wait_(wait) {}

  struct Step {
    enum Kind : uint8_t {
      kWaitUntil,     // look again at `until`, or when a connection may give way
      kRefuse,        // let the client in only to answer it 503
      kHoldRefusals,  // as many refusals as may be are on their way: wait for one to end
    };
    Kind kind = kWaitUntil;
    SteadyTime until{};
  };
  // What to do at now with refusing 503 answers on their way.
  Step NoRoom(SteadyTime now, int refusing);
  // A client was let into a place: the stretch without room is over.
  void RoomMade() { short_since_.reset(); }
  bool short_of_room() const { return short_since_.has_value(); }

 private:
  Duration wait_;
  std::optional<SteadyTime> short_since_;
};

}  // namespace talven::httpserver::internal
