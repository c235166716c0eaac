/*
 * Exercises the router through recorded responses. The MuxTest fixture registers one set of
 * overlapping patterns before each of its tests, and each handler answers with its own name and
 * path values, so a body shows which route ran and with what. The fixture's "GET /" route catches
 * whatever GET finds nowhere else, so the 404 test needs a Mux of its own.
 */
#include "pkg/httpserver/mux.h"

#include <gtest/gtest.h>

#include "pkg/httpserver/recorder.h"

namespace talven::httpserver {
namespace {

// A handler that answers its own name and the path values it was given.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* key : {"name", "path", "x"}) {
      if (!r.PathValue(key).empty()) out += fmt::format(" {}={}", key, r.PathValue(key));
    }
    (void)w.Write(out);
  };
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Position in this list is the route's number: detail is 1 and remove is 2, which the Match
    // checks rely on.
    for (const auto& [pattern, name] : std::vector<std::pair<std::string, std::string>>{
             {"GET /api/health", "health"},
             {"GET /api/v1/skills/{name}", "detail"},
             {"DELETE /api/v1/skills/{name}", "remove"},
             {"GET /api/v1/skills/market", "market"},
             {"PUT /api/v1/skills/{name}/enabled", "enabled"},
             {"DELETE /api/v1/memory/episodes", "clear"},
             {"GET /files/{path...}", "files"},
             {"/any/{x}", "any"},
             {"GET /exact/{$}", "exact"},
             {"GET /", "console"},
         }) {
      ASSERT_TRUE(mux_.Handle(pattern, Named(name))) << pattern;
    }
  }

  ResponseRecorder Serve(const std::string& method, const std::string& target) {
    Request r(method, target);
    ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }
  // The same, by the route Match numbers, as a server's screen would keep it.
  ResponseRecorder ServeMatched(const std::string& method, const std::string& target) {
    Request r(method, target);
    ResponseRecorder w;
    // Match and ServeRoute get the same method and path, as ServeRoute does not check that the
    // number fits.
    mux_.ServeRoute(mux_.Match(r.method(), r.path()), w, r);
    return w;
  }

  Mux mux_;
};

TEST_F(MuxTest, RoutesByPrecedenceAndMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // GET on a%2Fb/enabled finds a node with PUT alone and ends at the console route. POST /nothing
  // is 405, not 404, since "GET /" accepts that path under another method.
  std::vector<Case> cases = {
      {"GET", "/api/v1/skills/market", 200, "market"},
      {"DELETE", "/api/v1/skills/market", 200, "remove name=market"},
      {"GET", "/api/v1/skills/foo", 200, "detail name=foo"},
      {"GET", "/api/v1/skills/a%2Fb", 200, "detail name=a/b"},
      {"PUT", "/api/v1/skills/a%2Fb/enabled", 200, "enabled name=a/b"},
      {"GET", "/api/v1/skills/a%2Fb/enabled", 200, "console"},
      {"GET", "/api/v1/memory/episodes", 200, "console"},
      {"HEAD", "/api/health", 200, "health"},
      {"GET", "/files/a/b%20c", 200, "files path=a/b c"},
      {"GET", "/files/a%2Fb/c%20d/", 200, "files path=a/b/c d/"},
      {"GET", "/api/v1/skills/a%zz", 400, "400 Bad Request\n"},
      {"POST", "/any/1", 200, "any x=1"},
      {"GET", "/exact/", 200, "exact"},
      {"GET", "/exact/x", 200, "console"},
      {"GET", "/api/health?x=1", 200, "health"},
      {"POST", "/api/v1/skills/foo", 405, "Method Not Allowed\n"},
      {"POST", "/nothing", 405, "Method Not Allowed\n"},
      {"GET", "/bad%zzescape", 400, "400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    for (const ResponseRecorder& w :
         {Serve(c.method, c.target), ServeMatched(c.method, c.target)}) {
      EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target;
      EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    }
  }
  // Routes are numbered as they were registered; what the mux answers
  // itself has none.
  EXPECT_EQ(mux_.Match("GET", "/api/health"), 0);
  EXPECT_EQ(mux_.Match("DELETE", "/api/v1/skills/x"), 2);
  EXPECT_EQ(mux_.Match("GET", "/a/../api/health"), -1);
  EXPECT_EQ(mux_.Match("POST", "/nothing"), -1);
  // A route's number given with a path it cannot decode: the same 400.
  Request r("GET", "/api/v1/skills/a%zz");
  ResponseRecorder w;
  // Match gives 1 for the good path. The request's own path fails to decode, so ServeRoute hands
  // over to ServeHTTP.
  mux_.ServeRoute(mux_.Match("GET", "/api/v1/skills/x"), w, r);
  EXPECT_EQ(w.code(), 400);
}

TEST_F(MuxTest, MethodNotAllowedListsAllowedMethods) {
  // The {name} node has GET and DELETE, "GET /" adds GET again, and HEAD comes with GET; the list
  // is in alphabetical order.
  EXPECT_EQ(Serve("POST", "/api/v1/skills/foo").headers().Get("Allow"), "DELETE, GET, HEAD");
  EXPECT_EQ(Serve("PUT", "/anything").headers().Get("Allow"), "GET, HEAD");
}

TEST_F(MuxTest, RedirectsUncleanPaths) {
  // "/a/.." cancels out and the double slash shrinks to one; the query is carried over.
  ResponseRecorder w = Serve("GET", "/a/../api//health?x=1");
  EXPECT_EQ(w.code(), 301);
  EXPECT_EQ(w.headers().Get("Location"), "/api/health?x=1");
}

TEST_F(MuxTest, SetsMatchedPattern) {
  Request r("GET", "/api/v1/skills/x");
  ResponseRecorder w;
  mux_.ServeHTTP(w, r);
  EXPECT_EQ(r.pattern(), "GET /api/v1/skills/{name}");
}

TEST(Mux, UnknownPathIsNotFound) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("GET /x", Named("x")));
  Request r("GET", "/y");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(Mux, RejectsBadAndConflictingPatterns) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("GET /a/{id}", Named("a")));
  // "GET /a/{other}" fails as a repeat of {id}, since wildcard names do not count in a conflict;
  // "GET /a//b" has an empty inner segment, and "G@T" is not a valid method.
  for (const char* bad : {"", "GET", "GET a", "GET /a/{id}", "GET /a/{other}", "GET /{x}/{x}",
                          "GET /{rest...}/x", "GET /a//b", "GET /a{b}", "G@T /x"}) {
    EXPECT_FALSE(mux.Handle(bad, Named("bad"))) << bad;
  }
  // Another method at the same node is no conflict, even under a different wildcard name.
  EXPECT_TRUE(mux.Handle("DELETE /a/{other}", Named("b")));
}

}  // namespace
}  // namespace talven::httpserver
