// Mux: the request router. A pattern is "[METHOD ]/path", where a path
// segment "{name}" matches one non-empty segment, a last segment
// "{name...}" matches the rest of the path, a trailing "/" makes the pattern
// match the whole sub-tree below it, and a last segment "{$}" matches only
// the path ending in that slash. "GET" patterns also serve "HEAD".
//
// When several patterns match, segments are compared from the left: a literal
// beats "{name}", which beats a sub-tree; at equal paths a pattern with a
// method beats one without. A path matched only under other methods gets 405
// with "Allow"; no match at all gets 404. Matching is done on the escaped
// path, segment by segment, and path values are decoded afterwards, so "%2F"
// stays inside its segment. Paths that are not clean ("//", "/./", "/../")
// are redirected (301) to their clean form.
//
// Handle may be called while serving; matching takes a shared lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace talven::httpserver {

// A handler runs on a worker thread and may block (unless the server was
// told it never does: Screening::run_on_loop).
using Handler = std::function<void(ResponseWriter&, Request&)>;

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers a handler; fails on a malformed pattern or one registered
  // already. Routes are numbered in the order they are registered, from 0.
  Status Handle(std::string_view pattern, Handler handler);

  // Routes the request: sets its pattern and path values and runs the handler,
  // or answers 301, 404 or 405 itself.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Handler that calls ServeHTTP on this mux (which must outlive it).
  Handler AsHandler() const;
  // The number of the route ServeHTTP would run for this method and escaped
  // path; -1 when the mux would answer itself (a redirect to the clean path,
  // 400, 404 or 405). One match, for an owner that asks of a request's route
  // once (a server's screen) and keeps the number on the request.
  int Match(std::string_view method, std::string_view path) const;
  // Serves r by the route Match gave for its method and path, without
  // matching again: sets its pattern and path values and runs the handler;
  // ServeHTTP when route is -1.
  void ServeRoute(int route, ResponseWriter& w, Request& r) const;

  struct Route;
  struct Node;

 private:
  mutable SharedMutex mu_;
  std::unique_ptr<Node> root_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Route>> routes_ GUARDED_BY(mu_);
};

}  // namespace talven::httpserver
