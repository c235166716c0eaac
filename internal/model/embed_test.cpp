/*
 * Drives Router::Embed against a scripted peer and checks both the request it sends and the result
 * or error it returns. Each test queues an answer or installs a handler before calling the router,
 * then reads back the recorded requests. The peer's request count and the recorded waits run on
 * through a test, so later expectations include earlier calls.
 */
#include <gtest/gtest.h>

#include "internal/model/router_fixture_test.h"

namespace talven::model {
namespace {

using EmbedTest = RouterFixture;

// Each vec is pasted in as raw JSON, so "[]" yields an empty vector. The doubled braces are fmt's
// escape for literal ones.
std::string Vectors(const std::vector<std::pair<int, std::string>>& entries) {
  std::string data;
  for (const auto& [index, vec] : entries) {
    if (!data.empty()) data += ",";
    data += fmt::format(R"({{"object":"embedding","index":{},"embedding":{}}})", index, vec);
  }
  return R"({"object":"list","data":[)" + data +
         R"(],"model":"e","usage":{"prompt_tokens":2,"total_tokens":2}})";
}

TEST_F(EmbedTest, VectorsComeBackInInputOrder) {
  auto router = Make({Provider()});
  // The answer arrives in reverse, so the expected order below holds only if the router sorts by
  // index.
  peer_.Push(PeerResponse::JSON(200, Vectors({{2, "[3.5]"}, {1, "[2]"}, {0, "[1,-1e-3]"}})));
  auto got = router->Embed(Context(), "", "  embed-small  ", {"a", "b", "c"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::vector<float>>{{1.0f, -0.001f}, {2.0f}, {3.5f}}));
  auto req = peer_.Requests().at(0);
  EXPECT_EQ(req.path, "/v1/embeddings");
  EXPECT_EQ(req.body, R"({"model":"embed-small","input":["a","b","c"]})");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(EmbedTest, AnswersThatCannotBePairedWithTheirTextsFail) {
  auto router = Make({Provider()});
  // The second case lists index 1 first, so the empty vector is reported at index 0 after sorting.
  // In the third, the repeated 0 passes the count check and is caught at position 1.
  struct Case {
    std::string answer, want;
  } cases[] = {
      {Vectors({{0, "[1]"}}), "embedding response has 1 vectors for 2 inputs"},
      {Vectors({{1, "[1]"}, {0, "[]"}}), "embedding provider returned empty vector at index 0"},
      {Vectors({{0, "[1]"}, {0, "[2]"}}),
       "embedding response indexes are not 0..1: found 0 at position 1"},
      {Vectors({{0, "[1]"}, {5, "[2]"}}),
       "embedding response indexes are not 0..1: found 5 at position 1"},
  };
  for (const auto& c : cases) {
    // Each answer fails every attempt the same way.
    peer_.SetHandler([&](const PeerRequest&) { return PeerResponse::JSON(200, c.answer); });
    auto got = router->Embed(Context(), "main", "", {"x", "y"});
    ASSERT_FALSE(got) << c.want;
    EXPECT_TRUE(Is(got.error(), ErrAllFailed));
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    router->Reload({Provider()});  // keep the breaker out of the way
  }
}

TEST_F(EmbedTest, RetriesAndLimits) {
  auto router = Make({Provider()});
  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(400, "bad input"); });
  auto bad = router->Embed(Context(), "", "", {"x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "all model providers failed: provider returned 400: bad input");
  // A 400 is not retried, so one request is all the peer sees.
  EXPECT_EQ(peer_.RequestCount(), 1u);

  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(503, "busy"); });
  auto busy = router->Embed(Context(), "", "", {"x"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrAllFailed));
  // Cumulative: one request for the 400 plus three for the 503, the first try and two retries.
  EXPECT_EQ(peer_.RequestCount(), 4u);
  EXPECT_EQ(Waits(), (std::vector<Duration>{500ms, 1000ms}));

  auto none = Make({});
  EXPECT_TRUE(none->Embed(Context(), "", "", {})->empty());
  // The size check also comes before provider lookup, so this router without providers still
  // reports the limit.
  auto too_many = router->Embed(Context(), "", "", std::vector<std::string>(257, "t"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "model: embedding input count 257 exceeds limit 256");

  ProviderConfig no_model = Provider();
  no_model.model = "";
  auto unnamed = Make({no_model});
  // The blank name is trimmed to nothing, and the configured fallback is empty as well.
  EXPECT_TRUE(Is(unnamed->Embed(Context(), "", " ", {"x"}).error(), ErrNoEmbedModel));
}

}  // namespace
}  // namespace talven::model
