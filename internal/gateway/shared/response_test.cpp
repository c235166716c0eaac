#include "internal/gateway/shared/response.h"

#include <gtest/gtest.h>

#include "pkg/base/times.h"

namespace talven::shared {
namespace {

TEST(SharedResponseTest, NewErrorCarriesSecondsAndNoDetails) {
  int64_t before = UnixSeconds(Now());
  ErrorResponse e = NewError(kCodeNotFound, "skill <x> & co", 404);
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, before + 2);  // seconds, not milliseconds
  std::string body = json::Marshal(e.ToJSON());
  EXPECT_EQ(
      body,
      R"({"code":"not_found","message":"skill \u003cx\u003e \u0026 co","status":404,"timestamp":)" +
          std::to_string(e.timestamp) + "}");
  e.details = json::Object::object();
  EXPECT_EQ(e.ToJSON().count("details"), 0u);
  e.details = json::Object{{"field", "name"}};
  EXPECT_EQ(e.ToJSON()["details"]["field"], "name");
}

TEST(SharedResponseTest, OKResponseOmitsAnEmptyMessage) {
  EXPECT_EQ(json::Marshal(OKResponse{"ok", ""}.ToJSON()), R"({"status":"ok"})");
  EXPECT_EQ(json::Marshal(OKResponse{"ok", "已投递"}.ToJSON()),
            R"({"status":"ok","message":"已投递"})");
}

}  // namespace
}  // namespace talven::shared
