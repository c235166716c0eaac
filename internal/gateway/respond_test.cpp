/*
 * Pins the gateway's reply bodies and its failure table by what a client would receive. The body
 * tests compare marshalled text exactly or parse what a ResponseRecorder captured, while the table
 * test asks ReplyFor for the status and code alone. Expected errors are built from the services'
 * own sentinels, plain, wrapped or joined, so the rows are checked together with the error
 * matching they rely on. The tests share no state and can run in any order.
 */
#include "internal/gateway/respond.h"

#include <gtest/gtest.h>

#include "internal/channel/errors.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/skill/definition.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/times.h"
#include "pkg/httpserver/recorder.h"

namespace talven::gateway {
namespace {

TEST(ReplyBodyTest, NewErrorCarriesSecondsAndNoDetails) {
  int64_t before = UnixSeconds(Now());
  ErrorResponse e = NewError(kCodeNotFound, "skill <x> & co", 404);
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, before + 2);  // seconds, not milliseconds
  std::string body = json::Marshal(e.ToJSON());
  // Comparing the whole text fixes the field order too, and the escaping of <, > and & inside
  // strings. The timestamp is taken from e itself, so a clock tick cannot break the match.
  EXPECT_EQ(
      body,
      R"({"code":"not_found","message":"skill \u003cx\u003e \u0026 co","status":404,"timestamp":)" +
          std::to_string(e.timestamp) + "}");
  // Details that are present but empty must vanish just like absent ones: ToJSON tests the
  // content, not only the optional.
  e.details = json::Object::object();
  EXPECT_EQ(e.ToJSON().count("details"), 0u);
  e.details = json::Object{{"field", "name"}};
  EXPECT_EQ(e.ToJSON()["details"]["field"], "name");
}

TEST(ReplyBodyTest, OKResponseOmitsAnEmptyMessage) {
  EXPECT_EQ(json::Marshal(OKResponse{"ok", ""}.ToJSON()), R"({"status":"ok"})");
  EXPECT_EQ(json::Marshal(OKResponse{"ok", "已投递"}.ToJSON()),
            R"({"status":"ok","message":"已投递"})");
}

// Each kind answers its own errors, in its own order, and leaves every other
// error to its catch-all: a sentinel one kind knows is nothing to another.
TEST(FailureTableTest, EachKindMapsItsOwnErrors) {
  // Puts the sentinel inside another error, so a row matches only if the lookup goes through Is
  // and not through the outer error or its text.
  auto wrapped = [](const Error& e) { return Error::Wrapping("op: " + e.message(), e); };
  // In the joined case ErrInvalidPath comes first, yet 404 is expected: the order of the table's
  // rows decides, not the order within the error. The 502 case expects internal_error because
  // CodeFor has no code of its own for that status.
  struct Case {
    Failure kind;
    Error err;
    int status;
    std::string_view code;
  } cases[] = {
      {Failure::kWorkspaceStore, wrapped(workspace::ErrNotFound), 404, kCodeNotFound},
      {Failure::kWorkspaceStore, wrapped(workspace::ErrInvalidPath), 400, kCodeBadRequest},
      {Failure::kWorkspaceStore,
       Error::Join("both", {workspace::ErrInvalidPath, workspace::ErrNotFound}), 404,
       kCodeNotFound},
      {Failure::kWorkspaceStore, workspace::ErrTooLarge, 500, kCodeInternalError},
      {Failure::kWorkspaceSave, workspace::ErrTooLarge, 400, kCodeBadRequest},
      {Failure::kWorkspaceSave, workspace::ErrNotFound, 500, kCodeInternalError},
      {Failure::kDocRead, memory::ErrDocTooLarge, 500, kCodeInternalError},
      {Failure::kDocWrite, memory::ErrDocTooLarge, 400, kCodeBadRequest},
      {Failure::kDocRead, memory::ErrDocNotFound, 404, kCodeNotFound},
      {Failure::kSkillLookup, skill::ErrInvalidPayload, 500, kCodeInternalError},
      {Failure::kSkillInstall, skill::ErrInvalidPayload, 400, kCodeBadRequest},
      {Failure::kSkillInstall, skill::ErrNotFound, 500, kCodeInternalError},
      {Failure::kChannel, channel::ErrStaleTimestamp, 403, kCodeForbidden},
      {Failure::kChannel, channel::ErrQueueFull, 429, kCodeRateLimited},
      {Failure::kChannel, Error::New("peer hung up"), 502, kCodeInternalError},
      {Failure::kMCPAdd, Error::New("bad command"), 400, kCodeBadRequest},
  };
  for (const Case& c : cases) {
    FailureReply got = ReplyFor(c.kind, c.err);
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.code, c.code) << c.err.message();
  }
}

// The kind names the body: the older one for the workspace and documents,
// the newer one for skills, MCP servers, provider files and channels.
TEST(FailureTableTest, KindChoosesTheBody) {
  httpserver::ResponseRecorder older;
  WriteFailure(older, Failure::kDocWrite, memory::ErrInvalidDocName);
  EXPECT_EQ(older.code(), 400);
  // The ASSERT after a parse ends the test before a failed result would be dereferenced.
  auto o = json::Parse(older.body());
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["error"], memory::ErrInvalidDocName.message());
  EXPECT_EQ((*o)["status"], 400);
  // Exactly error, status and timestamp: a code or details field slipping into the older body
  // would change the count.
  EXPECT_EQ(o->size(), 3u);

  httpserver::ResponseRecorder newer;
  WriteFailure(newer, Failure::kSkillLookup, skill::ErrNotFound);
  EXPECT_EQ(newer.code(), 404);
  EXPECT_EQ(newer.headers().Get("Content-Type"), "application/json");
  auto n = json::Parse(newer.body());
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["code"], "not_found");
  EXPECT_EQ((*n)["message"], skill::ErrNotFound.message());
  EXPECT_EQ((*n)["status"], 404);
  EXPECT_EQ(n->count("error"), 0u);
}

TEST(ReplyBodyTest, BodyTooLargeNamesTheLimitInItsUnit) {
  // 4 << 20 reaches the 1 << 20 threshold and is shifted down by 20 to 4; 64 << 10 is 65536, below
  // it, and is shifted by 10 to 64.
  for (auto [limit, want] : {std::pair<int64_t, std::string>{4 << 20, "4 MiB"},
                             {64 << 10, "64 KiB"},
                             {8 << 10, "8 KiB"}}) {
    httpserver::ResponseRecorder w;
    WriteBodyTooLarge(w, limit);
    EXPECT_EQ(w.code(), 400);
    auto b = json::Parse(w.body());
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["error"], "request body too large (limit " + want + ")");
  }
}

}  // namespace
}  // namespace talven::gateway
