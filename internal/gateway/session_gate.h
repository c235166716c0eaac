// The session check, made by one piece wherever it applies: at the header,
// by the HTTP server's screen, before a byte of a body is read (so a route
// that needs a session answers a request without one at once, and a crowd
// without sessions makes room before the user does), and again in a route's
// own chain once the body is whole, for a session that ended while its
// request came: when the handler starts for a body read ahead, at the end of
// the body for one the handler reads as it arrives (an upload), before the
// handler can store or install what it brought. Internal to the package;
// safe from any thread (the authenticator keeps its own lock).
#pragma once

#include "internal/gateway/server.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"
#include "pkg/httpserver/server.h"

namespace talven::gateway {

// What a request's token says: nothing to check (authentication off by
// configuration), a session that is valid, or the reason it is refused.
enum class SessionVerdict { kOff, kValid, kMissing, kInvalid, kUnconfigured };

SessionVerdict CheckSession(const Config& cfg, const httpserver::Request& r);
bool Admits(SessionVerdict v);

// The answer to a request refused for its session: 401, or 503 while no
// authenticator is wired although authentication is on.
void AnswerRefusedSession(httpserver::ResponseWriter& w, SessionVerdict v);

// Wraps a route that needs a session. For a body the handler reads as it
// arrives (streamed), the read that would bring the body's last bytes (or
// find its end) checks the session again first; when it ended meanwhile that
// read fails, nothing after it reaches the handler's answer, and the route
// answers as the check at the start would have (401).
httpserver::Handler RequireSession(const Config& cfg, bool streamed, httpserver::Handler next);

// The server's screen, as to the session: a request with no valid session
// is a stranger's, and one for a route that needs a session (its row says
// so) is refused with `refuse`, which must answer as AnswerRefusedSession
// does and never wait.
httpserver::Screening ScreenSession(const Config& cfg, bool needs_session,
                                    const httpserver::Handler& refuse,
                                    const httpserver::Request& r);

}  // namespace talven::gateway
