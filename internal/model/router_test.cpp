/*
 * Runs a real Router against an in-process HTTP peer and judges it by the requests that arrive,
 * the errors that come back and the waits it records. Answers are scripted either one at a time
 * with Push or for whatever comes next with SetHandler. Breaker failures pile up inside a router
 * from one call to the next, so the order of calls within a test matters, and request counts show
 * whether a call was sent or refused. Back-off goes into a list instead of being slept, and
 * cool-downs pass by moving the fixture's clock.
 */
#include "internal/model/router.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/model/router_fixture_test.h"
#include "internal/testutil/net.h"
#include "pkg/base/retry.h"

namespace talven::model {
namespace {

using RouterTest = RouterFixture;

TEST_F(RouterTest, ChatSendsTheWireFormatWithHeadersAndVersionRule) {
  // Both providers carry is_default, and the unnamed request lands on the first of them. The
  // second endpoint already ends in a version segment and a slash, so the router adds neither
  // "/v1" nor a second slash: "/api/v4/" becomes "/api/v4/chat/completions", while the bare URL
  // becomes "/v1/chat/completions".
  auto router = Make({Provider("plain"), Provider("v4", "/api/v4/")});
  peer_.SetHandler(
      [](const PeerRequest&) { return PeerResponse::JSON(200, ChatCompletion("hello", 1, 2)); });

  ChatRequest req = Ask();
  req.temperature = 0.2;
  auto resp = router->Chat(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_NE(resp->FirstChoice(), nullptr);
  EXPECT_EQ(resp->FirstChoice()->message.content, "hello");
  EXPECT_EQ(resp->usage.total_tokens, 3);
  ASSERT_TRUE(router->Chat(Context(), Ask("v4")));

  auto got = peer_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  EXPECT_EQ(got[1].path, "/api/v4/chat/completions");
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("User-Agent"), "Talven/0.4.0");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  // The body is compared as text, so member order and number format are pinned too, and an option
  // left unset must not appear. The request named no model; "m-1" comes from the provider's
  // configuration.
  EXPECT_EQ(
      got[0].body,
      R"({"model":"m-1","messages":[{"role":"user","content":"q"}],"stream":false,"temperature":0.2})");
}

TEST_F(RouterTest, RetriesFollowTheStatusOfTheAnswer) {
  // A retryable status gets four attempts with waits doubling from 500ms between them, hence three
  // waits. The wording about context length is matched whatever its case, but only under a status
  // that refuses the request: the 500 case carries similar words and is still retried as a plain
  // failure.
  struct Case {
    int status;
    std::string body;
    size_t want_requests;
    std::vector<Duration> want_waits;
    bool too_long;
  } cases[] = {
      {429, "slow down", 4, {500ms, 1000ms, 2000ms}, false},
      {401, "bad key", 1, {}, false},
      {400, R"({"error":"This model's MAXIMUM CONTEXT length is 8192"})", 1, {}, true},
      {413, "上下文过长", 1, {}, true},
      {500, "maximum context exceeded", 4, {500ms, 1000ms, 2000ms}, false},
  };
  for (const auto& c : cases) {
    // Each case has its own peer and router, so request counts start at zero and the four failures
    // of one case cannot push the next one over the breaker's threshold of five. The waits belong
    // to the fixture and have to be cleared by hand.
    HttpPeer peer;
    peer.SetHandler([&](const PeerRequest&) { return PeerResponse::Text(c.status, c.body); });
    waits_.clear();
    auto router =
        NewRouter({ProviderConfig{.name = "p", .endpoint = peer.URL(), .model = "m"}}, Options());
    auto resp = router->Chat(Context(), Ask());
    ASSERT_FALSE(resp) << c.status;
    const Error& err = resp.error();
    EXPECT_TRUE(Is(err, ErrAllFailed)) << c.status;
    EXPECT_EQ(Is(err, ErrContextTooLong), c.too_long) << c.status << ": " << err.message();
    // For the 413 case this reads "all model providers failed: model: context too long: provider
    // returned 413: ..."; for 401 the middle part is absent. The provider's body is passed on word
    // for word.
    EXPECT_EQ(err.message(),
              fmt::format("all model providers failed: {}provider returned {}: {}",
                          c.too_long ? "model: context too long: " : "", c.status, c.body));
    EXPECT_EQ(peer.RequestCount(), c.want_requests) << c.status;
    EXPECT_EQ(Waits(), c.want_waits) << c.status;
    EXPECT_FALSE(peer.Requests()[0].HasHeader("Authorization"));  // no key configured
  }
}

TEST_F(RouterTest, WholeAnswersThatStallAreCutAndRetried) {
  RouterOptions o = Options();
  o.body_idle = 100ms;  // the stall never ends: whenever the cut comes, it is the same
  auto router = NewRouter({Provider()}, o);
  peer_.SetHandler([](const PeerRequest&) {
    PeerResponse r;
    // The head promises 500 bytes but only 11 follow, so the client has to keep reading. The
    // failure is therefore the idle cut and not a parse error on a finished body.
    r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "500"}};
    r.pieces = {PeerPiece{.data = R"({"id":"r1",)"}};
    r.hold_end = true;
    return r;
  });
  auto resp = router->Chat(Context(), Ask());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrStreamIdle));
  EXPECT_TRUE(Is(resp.error(), ErrAllFailed));
  EXPECT_EQ(resp.error().message(),
            "all model providers failed: decode response: model: read idle timeout");
  EXPECT_EQ(peer_.RequestCount(), 4u);

  router->Reload({Provider()});  // four failures: keep the breaker out of the second case
  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::JSON(200, "{not json"); });
  auto broken = router->Chat(Context(), Ask());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("decode response: json:"), std::string::npos)
      << broken.error().message();
  // Malformed JSON under status 200 is retried like the stall was: four more requests on top of
  // the first four.
  EXPECT_EQ(peer_.RequestCount(), 8u);
}

TEST_F(RouterTest, BreakerOpensAfterFiveFailuresAndCoolsDown) {
  auto router = Make({Provider()});
  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(500, "down"); });

  ASSERT_FALSE(router->Chat(Context(), Ask()));  // four failed attempts
  EXPECT_EQ(peer_.RequestCount(), 4u);
  auto fifth = router->Chat(Context(), Ask());  // the fifth failure opens the breaker
  ASSERT_FALSE(fifth);
  // The second call's first attempt was failure number five. Its next attempt meets the open
  // breaker and sends nothing, so the count stops at 5 instead of reaching 8.
  EXPECT_EQ(peer_.RequestCount(), 5u);
  EXPECT_TRUE(Is(fifth.error(), ErrAllFailed));
  EXPECT_NE(fifth.error().message().find("provider main 处于熔断冷却中（连续失败 5 次）"),
            std::string::npos)
      << fifth.error().message();

  // Within the cool-down nothing is sent, whether named or chosen by default.
  auto named = router->Chat(Context(), Ask("main"));
  ASSERT_FALSE(named);
  auto unnamed = router->Chat(Context(), Ask());
  ASSERT_FALSE(unnamed);
  // With no provider named, the error lists those that are cooling down. The fifth call above had
  // already settled on "main", so its error names that provider and its failure count instead.
  EXPECT_EQ(unnamed.error().message(),
            "all model providers failed: 全部 provider 处于熔断冷却中（main）");
  EXPECT_FALSE(router->StreamTo(Context(), Ask("main"), [](const StreamDelta&) { return OK(); }));
  EXPECT_EQ(peer_.RequestCount(), 5u);
  EXPECT_EQ(router->ContextWindow(""), 0);

  // After it, calls go through; one more failure opens it again at once.
  Advance(30s);
  ASSERT_FALSE(router->Chat(Context(), Ask("main")));
  // The peer still answers 500, which would normally bring four attempts. Only one is sent because
  // the failure count was not cleared by the cool-down, so this single failure shuts the provider
  // out again.
  EXPECT_EQ(peer_.RequestCount(), 6u);

  // A success after the cool-down closes it for good.
  Advance(30s);
  peer_.SetHandler(
      [](const PeerRequest&) { return PeerResponse::JSON(200, ChatCompletion("ok", 1, 2)); });
  ASSERT_TRUE(router->Chat(Context(), Ask()));
  // These two failures show that the success set the count back to zero. Had the old count
  // survived, the first 401 would have opened the breaker and the second call would not have been
  // sent, leaving 8 requests instead of 9.
  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(401, "no"); });
  ASSERT_FALSE(router->Chat(Context(), Ask()));
  ASSERT_FALSE(router->Chat(Context(), Ask()));
  EXPECT_EQ(peer_.RequestCount(), 9u);
  EXPECT_NE(logs_->Text().find("circuit breaker open, skipping provider"), std::string::npos);
  // The key went out in the Authorization header of these requests; it must not turn up in the
  // log, even at debug level.
  EXPECT_EQ(logs_->Text().find(kKey), std::string::npos);

  // Reload gives fresh breakers.
  router->Reload({Provider()});
  ASSERT_FALSE(router->Chat(Context(), Ask()));
  EXPECT_EQ(peer_.RequestCount(), 10u);
}

TEST_F(RouterTest, CallsTheCallerStoppedDoNotOpenTheBreaker) {
  auto router = Make({Provider()});
  peer_.SetHandler([](const PeerRequest&) {
    PeerResponse held = PeerResponse::JSON(200, ChatCompletion("late", 1, 2));
    // Holding back the head keeps the call waiting for its answer until it is cancelled, so it
    // cannot succeed first.
    held.hold_head = true;
    return held;
  });
  // Six calls are one more than the breaker's threshold: if cancellations counted, the sixth would
  // be refused. The peer's request count runs on across the loop, so call i waits for the i-th
  // request before cancelling.
  for (size_t i = 1; i <= 6; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::thread stopper([&, i, cancel = cancel] {
      peer_.WaitRequests(i);
      cancel();
    });
    auto resp = router->Chat(ctx, Ask());
    // Join before asserting: a failed ASSERT returns from the test, and destroying a thread that
    // is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrContextDone)) << resp.error().message();
  }
  EXPECT_EQ(peer_.RequestCount(), 6u);  // the sixth call was still sent
  EXPECT_EQ(router->ResolveConfig("")->name, "main");
}

// Lowers this process's soft limit of open files to its lowest free
// descriptor, so no descriptor can be made until it goes out of scope.
class NoFreeDescriptors {
 public:
  // EXPECT is used here because the ASSERT forms return from the function, which a constructor
  // does not allow.
  NoFreeDescriptors() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // dup hands out the lowest free descriptor, which is closed again at once. The soft limit is
    // one above the highest number allowed, so if 0 to 6 are in use, dup gives 7 and a limit of 7
    // leaves nothing to hand out. Descriptors already open keep working.
    int lowest = dup(2);
    EXPECT_GE(lowest, 0);
    close(lowest);
    // Starting from the saved value leaves the hard limit as it was, so the destructor can raise
    // the soft limit back without privileges.
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  // The limit belongs to the whole process, so a copy going out of scope would restore it while
  // the original still relies on it.
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// Out of descriptors here, a call fails at once: the provider was never
// reached, so nothing is retried and its breaker (opened by one failure
// here) is not fed; with descriptors back, calls go through.
TEST_F(RouterTest, ALocalDescriptorShortageIsNotTheProvidersFailure) {
  RouterOptions o = Options();
  // With a threshold of 1, a single failure wrongly counted would make the calls at the end of the
  // test be refused.
  o.breaker_threshold = 1;
  auto router = NewRouter({Provider()}, o);
  {
    // The library loaded and set up while descriptors are plenty (nothing
    // listens there).
    httpclient::Client warm;
    (void)warm.Do(Context(), {.url = fmt::format("http://127.0.0.1:{}/", testutil::FreePort())});
  }
  // The results live outside the inner scope so that they are checked after the limit is restored.
  Result<ChatResponse> chat = Fail("not called");
  Status stream = Fail("not called");
  Result<std::vector<std::vector<float>>> embed = Fail("not called");
  {
    NoFreeDescriptors none;
    chat = router->Chat(Context(), Ask());
    stream = router->StreamTo(Context(), Ask(), [](const StreamDelta&) { return OK(); });
    embed = router->Embed(Context(), "", "", {"x"});
  }
  for (const Error& err : {chat.error(), stream.error(), embed.error()}) {
    EXPECT_TRUE(Is(err, ErrAllFailed)) << err.message();
    // The error still counts as transient, yet no wait was recorded and no request arrived: the
    // shortage is recognised before the usual retry rule applies.
    EXPECT_TRUE(Is(err, ErrTransient)) << err.message();
    EXPECT_NE(err.message().find("socket: too many open files"), std::string::npos)
        << err.message();
  }
  EXPECT_EQ(peer_.RequestCount(), 0u);
  EXPECT_TRUE(Waits().empty());

  // Pushed answers are used in order, so the whole answer must be queued before the stream to
  // match the calls below.
  peer_.Push(PeerResponse::JSON(200, ChatCompletion("ok", 1, 2)));
  peer_.Push(PeerResponse::SSE({Chunk("a"), "[DONE]"}));
  auto again = router->Chat(Context(), Ask());
  ASSERT_TRUE(again) << again.error().message();
  auto streamed = router->StreamTo(Context(), Ask(), [](const StreamDelta&) { return OK(); });
  EXPECT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(peer_.RequestCount(), 2u);
}

TEST_F(RouterTest, StreamDeliversDeltasInOrderUpToDone) {
  auto router = Make({Provider()});
  // Only "Hel" and "lo" may reach the text: the malformed chunk is skipped without ending the
  // stream, the usage chunk has no choices, and what follows "[DONE]" is ignored.
  PeerResponse sse = PeerResponse::SSE({Chunk("Hel"), "{broken", Chunk("lo"),
                                        R"({"id":"c1","choices":[],"usage":{"prompt_tokens":1,)"
                                        R"("completion_tokens":2,"total_tokens":3}})",
                                        "[DONE]", Chunk("after done")});
  // This piece goes out ahead of the chunks: a comment line, an event line, and a data line with
  // no blank after its colon. None of the three adds to the text expected below.
  sse.pieces.insert(sse.pieces.begin(),
                    {PeerPiece{.data = ": ping\n\nevent: x\ndata:" + Chunk("no blank") + "\n\n"}});
  peer_.Push(sse);

  std::string text;
  int usage_total = 0;
  auto st = router->StreamTo(Context(), Ask(), [&](const StreamDelta& d) {
    // FirstChoice gives null for the usage chunk, whose choices are empty, so it has to be tested
    // before use.
    if (const StreamChoice* c = d.FirstChoice()) text += c->delta.content;
    if (d.usage) usage_total = static_cast<int>(d.usage->total_tokens);
    return OK();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(usage_total, 3);
  auto got = peer_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  // The request set no stream options; asking for the usage record is what the router does by
  // default.
  EXPECT_NE(got[0].body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
            std::string::npos)
      << got[0].body;

  // A stream that simply ends, without "[DONE]" or even a line end, succeeds too.
  PeerResponse cut;
  cut.pieces = {PeerPiece{.data = "data: " + Chunk("x") + "\n\ndata: " + Chunk("y")}};
  peer_.Push(cut);
  text.clear();
  ASSERT_TRUE(router->StreamTo(Context(), Ask(), [&](const StreamDelta& d) {
    if (const StreamChoice* c = d.FirstChoice()) text += c->delta.content;
    return OK();
  }));
  EXPECT_EQ(text, "xy");
}

TEST_F(RouterTest, StreamedAndWholeCallsShareOneKeptAliveConnection) {
  auto router = Make({Provider()});
  auto ignore = [](const StreamDelta&) { return OK(); };
  for (int i = 0; i < 20; ++i) {
    peer_.Push(PeerResponse::SSE({Chunk("a"), "[DONE]"}));
    ASSERT_TRUE(router->StreamTo(Context(), Ask(), ignore)) << i;
    if (i % 5 == 4) {
      peer_.Push(PeerResponse::JSON(200, ChatCompletion("whole")));
      ASSERT_TRUE(router->Chat(Context(), Ask())) << i;
    }
  }
  // Twenty streams plus a whole call after i = 4, 9, 14 and 19 make 24 requests. One connection
  // for all of them means each stream left its connection fit for reuse after "[DONE]".
  EXPECT_EQ(peer_.RequestCount(), 24u);
  EXPECT_EQ(peer_.Connections(), 1u);
}

TEST_F(RouterTest, StreamFailuresAndTheirBreakerCounts) {
  RouterOptions o = Options();
  o.stream_idle = 100ms;  // the stall never ends; the delta before it comes with the head
  auto router = NewRouter({Provider()}, o);
  // An idle stream is cut and counts once.
  PeerResponse idle;
  idle.headers = {{"Content-Type", "text/event-stream"}};
  idle.pieces = {PeerPiece{.data = "data: " + Chunk("a") + "\n\n"}};
  idle.hold_end = true;
  peer_.Push(idle);
  int deltas = 0;
  auto count = [&](const StreamDelta&) {
    ++deltas;
    return OK();
  };
  auto st = router->StreamTo(Context(), Ask(), count);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrStreamIdle)) << st.error().message();
  EXPECT_TRUE(Is(st.error(), ErrAllFailed));
  // The idle error stands bare here, whereas a whole answer that stalls carries "decode response:
  // " in front. The delta received before the stall was still handed over.
  EXPECT_EQ(st.error().message(), "all model providers failed: model: read idle timeout");
  EXPECT_EQ(deltas, 1);

  // A context-too-long answer to a stream.
  peer_.Push(PeerResponse::Text(422, "prompt is too long"));
  st = router->StreamTo(Context(), Ask(), count);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrContextTooLong));

  // The caller's cancellation comes back as it is and counts nothing: after
  // three cancelled streams, three more failures still leave the breaker shut.
  for (int i = 0; i < 3; ++i) {
    // The copy swaps where the peer stalls: before the head instead of after the first chunk, so
    // no delta arrives before the cancellation.
    PeerResponse held = idle;
    held.hold_end = false;
    held.hold_head = true;
    peer_.Push(held);
    // Taken before the call starts, since the peer's count includes the earlier requests and the
    // stopper must wait for this one.
    size_t seen = peer_.RequestCount() + 1;
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::thread stopper([&, cancel = cancel] {
      peer_.WaitRequests(seen);
      cancel();
    });
    st = router->StreamTo(ctx, Ask(), count);
    stopper.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().message();
    EXPECT_FALSE(Is(st.error(), ErrAllFailed));
  }
  // Chat would retry a 503, but a stream gets one attempt, so two answers serve two calls. The
  // breaker's count goes from 2 (the idle cut and the 422) to 4, one short of opening.
  for (int i = 0; i < 2; ++i) peer_.Push(PeerResponse::Text(503, "busy"));
  EXPECT_FALSE(router->StreamTo(Context(), Ask(), count));
  EXPECT_FALSE(router->StreamTo(Context(), Ask(), count));
  size_t before = peer_.RequestCount();
  peer_.Push(PeerResponse::SSE({"[DONE]"}));
  EXPECT_TRUE(router->StreamTo(Context(), Ask(), count));  // 4 failures so far: still sent
  EXPECT_EQ(peer_.RequestCount(), before + 1);
}

TEST_F(RouterTest, CallbackErrorEndsTheStreamAndReleasesTheConnection) {
  auto router = Make({Provider()});
  PeerResponse open = PeerResponse::SSE({Chunk("a"), Chunk("b")});
  // The peer keeps the answer open after both chunks, so the close awaited at the end can only
  // come from the router giving up the connection.
  open.hold_end = true;
  peer_.Push(open);
  const Error mine = Error::New("sink closed");
  int calls = 0;
  auto st = router->StreamTo(Context(), Ask(), [&](const StreamDelta&) {
    ++calls;
    return Status(Fail(mine));
  });
  ASSERT_FALSE(st);
  // The caller gets its own error back and can tell its own stop from a provider's failure. The
  // second chunk is not delivered once the callback has failed.
  EXPECT_TRUE(st.error().SameAs(mine));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(peer_.WaitClosedByClient(1));
}

TEST_F(RouterTest, DefaultChoiceSkipsOpenBreakersInListOrder) {
  ProviderConfig first = Provider("first");
  first.is_default = false;
  first.model = "model-a";
  ProviderConfig second = Provider("second");
  second.model = "model-b";
  auto router = Make({first, second});
  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::Text(401, "no"); });
  // A 401 is not retried, so each call is one request and one failure: five calls open the breaker
  // of "second", the default.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(router->Chat(Context(), Ask("second")));
  EXPECT_EQ(router->ResolveConfig("")->name, "first");
  ASSERT_FALSE(router->Chat(Context(), Ask()));
  EXPECT_NE(peer_.Requests().back().body.find(R"("model":"model-a")"), std::string::npos);
  // The unnamed call above was the first failure of "first", so four more make five. The last call
  // then finds both breakers open and sends nothing: 5 + 1 + 4 = 10 requests.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(router->Chat(Context(), Ask("first")));
  auto both = router->Chat(Context(), Ask());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "all model providers failed: 全部 provider 处于熔断冷却中（first, second）");
  EXPECT_EQ(peer_.RequestCount(), 10u);
}

TEST_F(RouterTest, ProviderChoiceJSONModeAndContextWindow) {
  ProviderConfig first{.name = "first", .endpoint = peer_.URL(), .model = "shared"};
  // The model here is deliberately the same word as the other provider's name, so a lookup of
  // "first" could match either one.
  ProviderConfig deep{.name = "deep",
                      .provider = "deepseek",
                      .endpoint = peer_.URL(),
                      .model = "first",
                      .is_default = true,
                      .context_window = 64000};
  auto router = Make({first, deep});
  EXPECT_EQ(router->ResolveConfig("")->name, "deep");
  EXPECT_EQ(router->ResolveConfig("first")->name, "first");  // names before models
  EXPECT_EQ(router->ResolveConfig("shared")->name, "first");
  EXPECT_TRUE(Is(router->ResolveConfig("nope").error(), ErrModelNotFnd));
  EXPECT_EQ(router->ContextWindow("deep"), 64000);
  // A mix-up of name and model would give 64000 here. A provider without a configured window and
  // an unknown name both yield 0, not an error.
  EXPECT_EQ(router->ContextWindow("first"), 0);
  EXPECT_EQ(router->ContextWindow("nope"), 0);

  EXPECT_FALSE(router->JSONMode(""));       // the first provider, default or not
  EXPECT_FALSE(router->JSONMode("first"));  // matched by name in one pass
  // JSON mode follows the provider kind, "deepseek" here, and is empty for the other provider.
  EXPECT_TRUE(router->JSONMode("deep"));
  EXPECT_EQ(router->JSONMode("deep")->type, "json_object");

  // A router without providers can be built; the error comes at the first call, and is ErrNoModels
  // even when a name was asked for.
  auto empty = Make({});
  EXPECT_TRUE(Is(empty->Chat(Context(), Ask()).error(), ErrNoModels));
  EXPECT_TRUE(Is(empty->ResolveConfig("x").error(), ErrNoModels));

  auto masked = Router::MaskProviderConfigs({Provider()});
  EXPECT_EQ(masked[0].api_key, Router::MaskKey(kKey));
  // The digits come from the middle of the test key, so the masked form must not show that part.
  EXPECT_EQ(masked[0].api_key.find("0123456789"), std::string::npos);
  EXPECT_EQ(router->ListProviders().size(), 2u);
}

}  // namespace
}  // namespace talven::model
