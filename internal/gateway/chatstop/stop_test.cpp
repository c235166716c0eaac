/*
 * Pins the JSON text of the stop bodies and checks which request bodies are accepted and what
 * run_id they yield.
 */
#include "internal/gateway/chatstop/stop.h"

#include <gtest/gtest.h>

namespace talven::chatstop {
namespace {

TEST(StopBodies, EmptyFieldsAreLeftOut) {
  // Whole texts are compared, so a reordered or extra key fails too.
  EXPECT_EQ(json::Marshal(StopResponse{}.ToJSON()), R"({"stopped":false,"count":0})");
  StopResponse one{.stopped = true, .run_id = "run-1", .stopped_ids = {"run-1"}, .count = 1};
  EXPECT_EQ(json::Marshal(one.ToJSON()),
            R"({"stopped":true,"run_id":"run-1","stopped_ids":["run-1"],"count":1})");
  EXPECT_EQ(json::Marshal(StopRequest{}.ToJSON()), "{}");
}

TEST(StopBodies, RequestReadsLikeARecord) {
  struct Case {
    std::string body;
    bool ok;
    std::string id;
  } cases[] = {
      {"null", true, ""},
      {"{}", true, ""},
      {R"({"run_id":"run-a"})", true, "run-a"},
      {R"({"RUN_ID":"run-b","other":1})", true, "run-b"},
      {R"({"run_id":null})", true, ""},
      {R"({"run_id":5})", false, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto j = json::Parse(c.body);
    // Stops the test when a case is not valid JSON, since j is dereferenced next.
    ASSERT_TRUE(j) << c.body;
    auto r = StopRequest::FromJSON(*j);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // A rejected body has no value to read, so its id goes unchecked.
    if (r) {
      EXPECT_EQ(r->run_id, c.id) << c.body;
    }
  }
}

}  // namespace
}  // namespace talven::chatstop
