// Streams whose chunks are out of the ordinary: lines past the router's line
// limit, the provider's error object inside the stream, and characters whose
// UTF-16 halves come in separate chunks.
#include <gtest/gtest.h>

#include <thread>

#include "internal/model/router.h"
#include "internal/model/router_fixture_test.h"
#include "internal/testutil/chat_completion.h"

namespace talven::model {
namespace {

using RouterStreamTest = RouterFixture;

// What a stream handed over: its content and reasoning, joined, the last
// finish reason and the usage record.
struct Collected {
  std::string content;
  std::string reasoning;
  std::string finish;
  std::optional<Usage> usage;
  DeltaFn Fn() {
    return [this](const StreamDelta& d) {
      if (const StreamChoice* c = d.FirstChoice()) {
        content += c->delta.content;
        reasoning += c->delta.ReasoningText();
        if (!c->finish_reason.empty()) finish = c->finish_reason;
      }
      if (d.usage) usage = d.usage;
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
    // The cut is shown as one: the text so far, then the notice of it.
    EXPECT_EQ(got.content, "head " + std::string(kStreamCutNotice));
    EXPECT_EQ(got.finish, "length");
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

TEST_F(RouterStreamTest, AnErrorInsideAnAnswerIsReadAsTheSameErrorOverHTTP) {
  struct Case {
    std::string error;  // the provider's error object
    int status;         // the status the same error comes with over HTTP
    bool too_long;      // ... and whether that answer is context-too-long
  };
  const Case cases[] = {
      {R"({"message":"This model's maximum context length is 8192 tokens. However, your )"
       R"(messages resulted in 9000 tokens.","type":"invalid_request_error","param":"messages",)"
       R"("code":"context_length_exceeded"})",
       400, true},
      {R"({"message":"prompt is too long: 210000 tokens > 200000 maximum"})", 400, true},
      {R"("上下文长度超出模型限制")", 400, true},
      {R"({"message":"Rate limit reached for requests","type":"requests",)"
       R"("code":"rate_limit_exceeded"})",
       429, false},
      {R"({"message":"busy, try a smaller context window later","code":"503"})", 503, false},
      // A status named only by its type is that status: a refused request is
      // not retried.
      {R"({"message":"Unrecognized request argument supplied: foo","type":"invalid_request_error"})",
       400, false},
  };
  // Attempts made and whether the failure is context-too-long.
  struct Outcome {
    size_t requests;
    bool too_long;
    bool operator==(const Outcome&) const = default;
  };
  auto run = [&](PeerResponse answer, bool stream) {
    peer_.SetHandler([answer](const PeerRequest&) { return answer; });
    auto router = Make({Provider()});  // a fresh breaker each time
    size_t before = peer_.RequestCount();
    Status st;
    if (stream) {
      st = router->StreamTo(Context(), Ask(), Collected().Fn());
    } else if (auto whole = router->Chat(Context(), Ask()); !whole) {
      st = Fail(whole.error());
    }
    EXPECT_FALSE(st);
    if (st) return Outcome{0, false};
    EXPECT_TRUE(Is(st.error(), ErrAllFailed)) << st.error().message();
    return Outcome{peer_.RequestCount() - before, Is(st.error(), ErrContextTooLong)};
  };
  for (const Case& c : cases) {
    const std::string body = R"({"error":)" + c.error + "}";
    Outcome over_http = run(PeerResponse::JSON(c.status, body), false);
    EXPECT_EQ(over_http.too_long, c.too_long) << c.error;
    EXPECT_EQ(over_http.requests, c.status == 400 ? 1u : 4u) << c.error;
    // The same error inside a stream, and as a whole answer of status 200.
    // After some text it is a plain failure: a retry with less context would
    // show the answer twice.
    EXPECT_EQ(run(PeerResponse::SSE({body}), true), (Outcome{1, c.too_long})) << c.error;
    EXPECT_EQ(run(PeerResponse::SSE({Chunk("Hi "), body}), true), (Outcome{1, false})) << c.error;
    EXPECT_EQ(run(PeerResponse::JSON(200, body), false), over_http) << c.error;
  }
  // A stream that is too long for the model is its failure like any other.
  EXPECT_EQ(logs_->Count("stream failed"), 2 * std::size(cases)) << logs_->Text();
}

// Some gateways put an empty "error" member on answers that succeeded.
TEST_F(RouterStreamTest, AnEmptyErrorMemberIsNoFailure) {
  for (std::string e : {"null", R"("")", "{}", "[]", "false"}) {
    peer_.SetHandler([e](const PeerRequest&) {
      return PeerResponse::JSON(200, R"({"error":)" + e +
                                         R"(,"choices":[{"index":0,"message":{"role":"assistant",)"
                                         R"("content":"ok"},"finish_reason":"stop"}]})");
    });
    auto whole = Make({Provider()})->Chat(Context(), Ask());
    ASSERT_TRUE(whole) << e << ": " << whole.error().message();
    ASSERT_TRUE(whole->FirstChoice()) << e;
    EXPECT_EQ(whole->FirstChoice()->message.content, "ok") << e;
    peer_.SetHandler([e](const PeerRequest&) {
      return PeerResponse::SSE(
          {R"({"error":)" + e + R"(,"choices":[{"delta":{"content":"ok"}}]})", "[DONE]"});
    });
    Collected got;
    auto st = Make({Provider()})->StreamTo(Context(), Ask(), got.Fn());
    ASSERT_TRUE(st) << e << ": " << st.error().message();
    EXPECT_EQ(got.content, "ok") << e;
  }
}

TEST_F(RouterStreamTest, AChunkThatIsNotAnObjectIsTheProvidersFailure) {
  auto router = Make({Provider()});
  for (std::string chunk : {R"("Hello there")", "[1,2]", "null", "42"}) {
    peer_.Push(PeerResponse::SSE({chunk, "[DONE]"}));
    Collected got;
    auto st = router->StreamTo(Context(), Ask(), got.Fn());
    ASSERT_FALSE(st) << chunk;
    EXPECT_TRUE(Is(st.error(), ErrAllFailed));
    EXPECT_EQ(st.error().message(),
              "all model providers failed: provider sent a stream chunk that is not a JSON "
              "object: " +
                  chunk);
  }
  // A whole answer alike (to a router whose breaker those four left shut).
  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::JSON(200, "null"); });
  auto whole = Make({Provider()})->Chat(Context(), Ask());
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message().find(
                "decode response: provider sent an answer that is not a JSON object: null"),
            std::string::npos)
      << whole.error().message();
}

TEST_F(RouterStreamTest, AnAnswerWhoseFinishReasonCameIsComplete) {
  RouterOptions o = Options();
  o.stream_idle = 500ms;
  auto router = NewRouter({Provider()}, o);
  const std::string usage =
      R"({"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})";
  struct Case {
    std::vector<std::string> chunks;  // then the provider stalls before its "[DONE]"
    bool stream_usage;                // the request asks for the usage record
    std::optional<int64_t> total;     // the usage handed over
  };
  const Case cases[] = {
      // Finish and usage are in: nothing is waited for.
      {{Chunk("Hel"), testutil::DeltaChunk("content", "lo", "stop"), usage}, true, 9},
      {{Chunk("Hel"), testutil::DeltaChunk("content", "lo", "stop")}, false, std::nullopt},
      // The usage record never comes: the idle time-out ends the answer.
      {{Chunk("Hel"), testutil::DeltaChunk("content", "lo", "stop")}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    PeerResponse stalled = PeerResponse::SSE(c.chunks);
    stalled.hold_end = true;
    peer_.Push(stalled);
    ChatRequest req = Ask();
    if (!c.stream_usage) req.stream_options = StreamOptions{.include_usage = false};
    Collected got;
    auto st = router->StreamTo(Context(), req, got.Fn());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got.content, "Hello");
    EXPECT_EQ(got.finish, "stop");
    EXPECT_EQ(got.usage ? std::optional(got.usage->total_tokens) : std::nullopt, c.total);
  }
  EXPECT_EQ(logs_->Count("stream failed"), 0) << logs_->Text();
}

// A provider that has sent all the caller uses and then stalls before its
// "[DONE]" holds no one up, however long the idle time-out: the call returns
// and leaves while the peer still holds the connection open. What the peer
// sends once the stall ends (an error object) would fail a reader that was
// still reading.
TEST_F(RouterStreamTest, AFinishedAnswerReturnsWhileTheProviderStalls) {
  RouterOptions o = Options();
  o.stream_idle = 60s;
  auto usage = [](int64_t total) {
    return R"({"id":"c1","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
           R"("total_tokens":)" +
           std::to_string(total) + "}}";
  };
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // then the provider stalls
    bool stream_usage;                // the request asks for the usage record
    std::optional<int64_t> total;     // the usage handed over last
  };
  const Case cases[] = {
      {"finish, then usage",
       {Chunk("Hel"), testutil::DeltaChunk("content", "lo", "stop"), usage(9)},
       true,
       9},
      {"finish, no usage asked for",
       {Chunk("Hel"), testutil::DeltaChunk("content", "lo", "stop")},
       false,
       std::nullopt},
      // A running count before the finish reason is not the answer's usage:
      // the final one is still waited for.
      {"running counts, finish, then usage",
       {R"({"id":"c1","choices":[{"delta":{"content":"Hel"}}],"usage":{"total_tokens":2}})",
        R"({"id":"c1","choices":[{"delta":{"content":"lo"}}],"usage":{"total_tokens":3}})",
        testutil::DeltaChunk("", "", "stop"), usage(9)},
       true,
       9},
  };
  for (const Case& c : cases) {
    HttpPeer peer;  // one each: a release lets every later hold go
    PeerResponse stalled = PeerResponse::SSE(c.chunks);
    stalled.pieces.push_back(
        PeerPiece{.data = R"(data: {"error":{"message":"late failure","code":500}})"
                          "\n\n",
                  .hold = true});
    ProviderConfig provider = Provider();
    provider.endpoint = peer.URL();
    auto router = NewRouter({provider}, o);
    peer.Push(stalled);
    ChatRequest req = Ask();
    if (!c.stream_usage) req.stream_options = StreamOptions{.include_usage = false};
    Collected got;
    Status st = Fail("not returned");
    std::thread call([&] { st = router->StreamTo(Context(), req, got.Fn()); });
    bool left = peer.WaitClosedByClient(1);
    peer.Release();  // the stall ends only now
    call.join();
    EXPECT_TRUE(left) << c.name << ": the call waited for the stall to end";
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(got.content, "Hello") << c.name;
    EXPECT_EQ(got.finish, "stop") << c.name;
    EXPECT_EQ(got.usage ? std::optional(got.usage->total_tokens) : std::nullopt, c.total) << c.name;
  }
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
