// Streams whose chunks are out of the ordinary: lines past the router's line
// limit, the provider's error object inside the stream, and characters whose
// UTF-16 halves come in separate chunks.
#include <gtest/gtest.h>

#include "internal/model/router.h"
#include "internal/model/router_fixture_test.h"

namespace talven::model {
namespace {

using RouterStreamTest = RouterFixture;

// What a stream handed over: its content and reasoning, joined.
struct Collected {
  std::string content;
  std::string reasoning;
  DeltaFn Fn() {
    return [this](const StreamDelta& d) {
      if (const StreamChoice* c = d.FirstChoice()) {
        content += c->delta.content;
        reasoning += c->delta.ReasoningText();
      }
      return OK();
    };
  }
};

TEST_F(RouterStreamTest, LinesPastTheLimitCutTheAnswerWithoutBlamingTheProvider) {
  RouterOptions o = Options();
  o.stream_idle = 30s;  // megabytes are on their way: no read may be taken for a stall
  auto router = NewRouter({Provider()}, o);
  // More cuts than the breaker's threshold, in deltas of either size.
  for (size_t bytes : {300'000u, 2'700'000u, 300'000u, 2'700'000u, 300'000u, 2'700'000u}) {
    std::string big = Chunk(std::string(bytes, 'x'));
    peer_.Push(PeerResponse::SSE({Chunk("head "), big, big, big, "[DONE]"}));
    Collected got;
    auto st = router->StreamTo(Context(), Ask(), got.Fn());
    ASSERT_FALSE(st) << bytes;
    EXPECT_TRUE(Is(st.error(), ErrStreamLineTooLong)) << st.error().message();
    EXPECT_FALSE(Is(st.error(), ErrAllFailed)) << st.error().message();
    EXPECT_EQ(got.content, "head ");
  }
  EXPECT_EQ(logs_->Count("stream failed"), 0) << logs_->Text();
  EXPECT_EQ(logs_->Count("stream cut at an over-long line"), 6);
  // The breaker stayed shut: the provider is still asked.
  peer_.Push(PeerResponse::SSE({Chunk("fine"), "[DONE]"}));
  Collected got;
  ASSERT_TRUE(router->StreamTo(Context(), Ask(), got.Fn()));
  EXPECT_EQ(got.content, "fine");
  EXPECT_EQ(peer_.RequestCount(), 7u);
}

TEST_F(RouterStreamTest, AnErrorObjectInsideAStreamIsTheProvidersFailure) {
  HttpPeer backup;
  backup.SetHandler([](const PeerRequest&) {
    return PeerResponse::SSE({Chunk("from backup"), "[DONE]"});
  });
  ProviderConfig second{.name = "backup", .endpoint = backup.URL(), .model = "m-2"};
  auto router = Make({Provider(), second});
  struct Case {
    std::vector<std::string> chunks;  // as the provider sends them: no "[DONE]" after the error
    std::string before;               // what reached the caller first
    std::string message;
  };
  const Case cases[] = {
      {{R"({"error":{"message":"Rate limit reached for requests","type":"requests",)"
        R"("param":null,"code":"rate_limit_exceeded"}})"},
       "",
       "Rate limit reached for requests (rate_limit_exceeded)"},
      {{Chunk("partial "),
        R"({"error":{"message":"The server had an error while processing your request","code":500}})"},
       "partial ",
       "The server had an error while processing your request (500)"},
      {{R"({"error":"overloaded"})"}, "", "overloaded"},
      {{R"({"error":{"code":503}})"}, "", R"({"code":503})"},
      {{R"({"error":{"message":"cut \ud83d here","type":"server_error"}})"},
       "",
       "cut \uFFFD here (server_error)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    peer_.Push(PeerResponse::SSE(c.chunks));
    Collected got;
    auto st = router->StreamTo(Context(), Ask(), got.Fn());
    ASSERT_FALSE(st) << c.message;
    EXPECT_TRUE(Is(st.error(), ErrAllFailed));
    EXPECT_EQ(st.error().message(),
              "all model providers failed: provider sent an error in the stream: " + c.message);
    EXPECT_EQ(got.content, c.before);
    ++n;
    ASSERT_EQ(logs_->Count("stream failed"), n);
    EXPECT_EQ(logs_->With("stream failed").back().value("failures", 0), n);
  }
  // Five failures opened the breaker: the next call without a name goes to
  // the other provider.
  Collected got;
  auto st = router->StreamTo(Context(), Ask(), got.Fn());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.content, "from backup");
  EXPECT_EQ(peer_.RequestCount(), 5u);
  EXPECT_EQ(backup.RequestCount(), 1u);
}

// A chunk whose delta sets field to the raw JSON string text.
std::string Raw(std::string_view field, std::string_view text) {
  return R"({"id":"c1","choices":[{"delta":{")" + std::string(field) + R"(":")" +
         std::string(text) + R"("}}]})";
}

TEST_F(RouterStreamTest, HalvesOfACharacterInSeparateChunksAreJoined) {
  auto router = Make({Provider()});
  const std::string usage =
      R"({"id":"c1","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  struct Case {
    std::vector<std::string> chunks;
    std::string content;
    std::string reasoning;
  };
  const Case cases[] = {
      {{Chunk(R"(\ud83d)"), Chunk(R"(\ude00)")}, "\U0001F600", ""},
      {{Chunk(R"(a\uD83D)"), usage, Chunk(R"(\uDE00b)")}, "a\U0001F600b", ""},
      {{Chunk(R"(\ud83d\ude00)")}, "\U0001F600", ""},
      {{Raw("reasoning_content", R"(\ud83d)"), Chunk("a"), Raw("reasoning_content", R"(\ude00)")},
       "a",
       "\U0001F600"},
      // Halves that meet no partner take U+FFFD's place, never vanish.
      {{Chunk(R"(x\ud83d)"), Chunk("y")}, "x\uFFFDy", ""},
      {{Chunk(R"(\ude00x\ud83dy)")}, "\uFFFDx\uFFFDy", ""},
      {{Chunk(R"(end\ud83d)")}, "end\uFFFD", ""},
      // The provider's own U+FDD0 is read as nothing special.
      {{Chunk("\xEF\xB7\x90"), Chunk(R"(\ufdd0\ue03d)")}, "\uFFFD\uFFFD\uE03D", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chunks = c.chunks;
    chunks.push_back("[DONE]");
    peer_.Push(PeerResponse::SSE(chunks));
    Collected got;
    auto st = router->StreamTo(Context(), Ask(), got.Fn());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got.content, c.content) << c.chunks.front();
    EXPECT_EQ(got.reasoning, c.reasoning) << c.chunks.front();
  }

  // A whole answer with a lone half reads too, with U+FFFD in its place.
  peer_.Push(PeerResponse::JSON(200,
                                R"({"id":"r1","choices":[{"index":0,"message":{"role":"assistant",)"
                                R"("content":"a\ud83d"},"finish_reason":"stop"}]})"));
  auto whole = router->Chat(Context(), Ask());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->choices.at(0).message.content, "a\uFFFD");
}

}  // namespace
}  // namespace talven::model
