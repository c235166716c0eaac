#include "internal/gateway/shared/response.h"

#include <gtest/gtest.h>

#include "pkg/base/times.h"

namespace talven::shared {
namespace {

TEST(SharedResponseTest, NewErrorCarriesSecondsAndNoDetails) {
  int64_t before = UnixSeconds(Now());
  ErrorResponse e = NewError(CodeNotFound, "skill <x> & co", 404);
  EXPECT_GE(e.Timestamp, before);
  EXPECT_LE(e.Timestamp, before + 2);  // seconds, not milliseconds
  std::string body = json::Marshal(e.ToJSON());
  EXPECT_EQ(
      body,
      R"({"code":"not_found","message":"skill \u003cx\u003e \u0026 co","status":404,"timestamp":)" +
          std::to_string(e.Timestamp) + "}");
  e.Details = json::Object::object();
  EXPECT_EQ(e.ToJSON().count("details"), 0u);
  e.Details = json::Object{{"field", "name"}};
  EXPECT_EQ(e.ToJSON()["details"]["field"], "name");
}

TEST(SharedResponseTest, OKResponseOmitsAnEmptyMessage) {
  EXPECT_EQ(json::Marshal(OKResponse{"ok", ""}.ToJSON()), R"({"status":"ok"})");
  EXPECT_EQ(json::Marshal(OKResponse{"ok", "已投递"}.ToJSON()),
            R"({"status":"ok","message":"已投递"})");
}

}  // namespace
}  // namespace talven::shared
