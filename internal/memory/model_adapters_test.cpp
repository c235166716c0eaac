// Memory against a real model Router talking to a local HTTP peer: the vector
// index refresh through "/v1/embeddings" and an extractor pass through
// "/v1/chat/completions". The two adapters below are what the daemon binds;
// they are written here the way it writes them.
#include <gtest/gtest.h>

#include "internal/memory/extractor.h"
#include "internal/memory/recall.h"
#include "internal/memory/system.h"
#include "internal/memory/vectors/vector_table.h"
#include "internal/model/router.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {
namespace {

using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// The vector index's Embedder over the router.
class SemanticEmbedder : public Embedder {
 public:
  // Borrows the router and never frees it, so r must outlive every use of this adapter.
  explicit SemanticEmbedder(model::Router* r) : router_(r) {}
  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, std::string_view provider,
                                                std::string_view mdl,
                                                const std::vector<std::string>& texts) override {
    return router_->Embed(ctx, provider, mdl, texts);
  }

 private:
  model::Router* router_;
};

// The extractor's model over the router: one user message, temperature 0.2,
// at most 4096 tokens.
class ExtractorModelAdapter : public ExtractorModel {
 public:
  explicit ExtractorModelAdapter(model::Router* r) : router_(r) {}
  // Turns one chat answer into plain text or an error. A missing router, an answer with no choices
  // and an answer of only whitespace each fail with their own message, so the caller never takes
  // an empty string for a result.
  Result<std::string> Complete(const Context& ctx, std::string_view prompt) override {
    if (!router_) return Fail("memory extractor: model router not configured");
    model::ChatRequest req;
    req.messages.push_back(model::Message{.role = "user", .content = std::string(prompt)});
    req.temperature = 0.2;
    req.max_tokens = 4096;
    // The request names neither provider nor model, which leaves both to the router's default; in
    // this fixture that is "local" with "chat-1".
    auto resp = router_->Chat(ctx, std::move(req));
    if (!resp) return Fail(resp.error());
    const model::Choice* c = resp->FirstChoice();
    if (!c) return Fail("memory extractor: model returned no choices");
    // Trimming serves only this test; the text returned below keeps its surrounding whitespace.
    // The finish reason goes into the error because it tells a cut-off answer ("length") from a
    // plain empty one.
    if (text::TrimSpace(c->message.content).empty()) {
      return Fail(Errorf("memory extractor: model returned empty content (finish_reason={})",
                         c->finish_reason));
    }
    return c->message.content;
  }

 private:
  model::Router* router_;
};

// A deterministic embedding of a text, as the peer answers it.
std::vector<float> Embedding(std::string_view t) {
  // The leading 1 keeps the vector from being all zeros even for an empty text, so it can always
  // be scaled to unit length. For "ab" the bytes 97 and 98 leave remainders 1 and 2, giving {1, 0,
  // 0.5, 0.5}.
  std::vector<float> v = {1, 0, 0, 0};
  // Unsigned char matters: UTF-8 bytes above 127 would be negative as signed chars, and a negative
  // remainder could index before the start of the vector.
  for (unsigned char c : t) v[1 + c % 3] += 0.5f;
  return v;
}

// Answers a batch of any size with one vector per input, in input order and numbered from 0, so
// each vector can be matched to its text.
PeerResponse EmbeddingsAnswer(const PeerRequest& req) {
  auto body = json::Parse(req.body);
  std::string data;
  int i = 0;
  for (const auto& input : (*body)["input"]) {
    std::vector<float> v = Embedding(input.get<std::string>());
    if (!data.empty()) data += ",";
    // Doubled braces are fmt's escape for literal ones; only the two single pairs are filled in.
    data += fmt::format(R"({{"object":"embedding","index":{},"embedding":[{}]}})", i++,
                        fmt::join(v, ","));
  }
  return PeerResponse::JSON(200, R"({"object":"list","data":[)" + data + R"(],"model":"e"})");
}

// Builds a completion body with exactly one choice. The finish reason is a parameter so that a
// test can imitate an answer cut short.
std::string ChatAnswer(std::string_view content, std::string_view finish = "stop") {
  json::Object msg;
  msg["role"] = "assistant";
  msg["content"] = content;
  json::Object choice;
  choice["index"] = 0;
  choice["message"] = msg;
  choice["finish_reason"] = finish;
  json::Object resp;
  resp["id"] = "r1";
  resp["choices"] = json::Object::array({choice});
  return json::Marshal(resp);
}

class ModelAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sys = NewSystem(Context(), dir_.path(), logs_.Logger());
    ASSERT_TRUE(sys) << sys.error().message();
    system_ = std::move(*sys);
    model::RouterOptions ro;
    ro.log = logs_.Logger();
    // Replaces real waiting: it returns at once, with false only when the context is done, so a
    // wait inside the router costs the test no time.
    ro.sleep = [](const Context& ctx, Duration) { return !ctx.Done(); };
    router_ = model::NewRouter({model::ProviderConfig{.name = "local",
                                                      .endpoint = peer_.URL(),
                                                      .api_key = "sk-local",
                                                      .model = "chat-1",
                                                      .is_default = true}},
                               ro);
  }
  // The peer keeps requests for all paths in one list, so counts are taken per path; each
  // comparison adds 0 or 1.
  size_t Requests(std::string_view path) {
    size_t n = 0;
    for (const auto& r : peer_.Requests()) n += r.path == path;
    return n;
  }

  // Members are destroyed in reverse order: the router goes before the peer it talks to, and the
  // system goes before the log and the directory it was built on.
  HttpPeer peer_;
  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  std::unique_ptr<System> system_;
  std::unique_ptr<model::Router> router_;
};

// Walks one index through its life: a first fill, a refresh with nothing to do, a refresh caught
// in flight and finally a search. The steps build on each other, since request and record counts
// carry over.
TEST_F(ModelAdaptersTest, RefreshStoresOneUnitVectorPerRecordAndThenSendsNothing) {
  Episode ep;
  ep.id = "ep-1";
  ep.task_desc = "部署服务";
  ep.status = "success";
  ASSERT_TRUE(system_->episodic->Record(ep));
  auto note = *system_->notes->Append("用户偏好中文", "");
  ASSERT_TRUE(system_->docs->Put("运维/部署", "# 部署\n步骤"));

  VectorIndex& index = *system_->index;
  index.SetEmbedder(std::make_shared<SemanticEmbedder>(router_.get()));
  // "local" has to match the provider name given to the router in SetUp, and "embed-1" is the
  // model expected in the request body below.
  index.SetSettings([] { return SemanticConfig{true, "local", "embed-1", 0.5, 0}.Normalized(); });
  peer_.SetHandler(EmbeddingsAnswer);

  ASSERT_TRUE(index.StartRefresh());
  // StartRefresh returns before the work is done, so the status and the request list are read only
  // after this wait.
  index.WaitRefresh();
  SemanticStatus st = index.Status();
  EXPECT_EQ(st.last_error, "");
  EXPECT_EQ(st.indexed, 3);
  // All three records travel in a single request, not one request each.
  EXPECT_EQ(Requests("/v1/embeddings"), 1u);
  auto body = json::Parse(peer_.Requests().back().body);
  EXPECT_EQ((*body)["model"], "embed-1");
  EXPECT_EQ((*body)["input"].size(), 3u);

  // The table holds one unit vector per episode, note and document.
  {
    auto db = sqlite::SqliteDB::Open(dir_.Join("memory/vectors.db"));
    ASSERT_TRUE(db);
    // Sorting by id gives the fixed order doc, episode, note that the comparison after the loop
    // relies on.
    auto stmt = (*db)->Prepare("SELECT id, vec FROM memory_vectors ORDER BY id");
    std::vector<std::string> ids;
    while (*stmt->Step()) {
      ids.push_back(stmt->Text(0));
      double norm = 0;
      // The sum of squares is the squared length, 1 for a unit vector. The peer's vectors are
      // longer than that for any non-empty text, so this shows that they were scaled before being
      // stored.
      for (float x : DecodeVec(stmt->Blob(1))) norm += double(x) * x;
      EXPECT_NEAR(norm, 1.0, 1e-6) << ids.back();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"doc:运维/部署", "episode:ep-1", "note:" + note->id}));
  }

  ASSERT_TRUE(index.StartRefresh());
  index.WaitRefresh();
  EXPECT_EQ(Requests("/v1/embeddings"), 1u);  // nothing changed, nothing sent

  // A refresh held at the provider makes a second start busy.
  ASSERT_TRUE(system_->notes->Append("新的笔记", ""));
  // From here on the peer receives a request but holds back its answer until Release.
  peer_.SetHandler([](const PeerRequest& r) {
    PeerResponse resp = EmbeddingsAnswer(r);
    resp.hold_head = true;
    return resp;
  });
  ASSERT_TRUE(index.StartRefresh());
  // One request came from the first refresh, so the second proves that the new refresh has reached
  // the provider and is still running when the next start is tried.
  ASSERT_TRUE(peer_.WaitRequests(2));
  EXPECT_TRUE(Is(index.StartRefresh().error(), ErrSemanticBusy));
  // Must come before WaitRefresh, which would otherwise wait on an answer that is still held.
  peer_.Release();
  index.WaitRefresh();
  EXPECT_EQ(index.Status().indexed, 4);

  // Recall asks the same provider for the query vector.
  auto recall = NewRecall(system_->episodic.get(), system_->notes.get(), system_->docs.get(),
                          DefaultRetrievalConfig());
  recall->SetSemantic(&index);
  // The query repeats the first note's text exactly, so that note is expected to rank first.
  auto hits = recall->Search("用户偏好中文", 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].ref, note->id);
}

TEST_F(ModelAdaptersTest, ExtractorPassThroughTheRouter) {
  Episode ep;
  ep.id = "ep-7";
  ep.task_desc = "配置数据库";
  ep.status = "success";
  ASSERT_TRUE(system_->episodic->Record(ep));
  // Each reply line is an episode id, "||" and a fact. Only ep-7 was recorded, so its line becomes
  // a note, while the line for ep-9 is counted as dropped.
  peer_.Push(PeerResponse::JSON(200, ChatAnswer("ep-7 || 项目使用 PostgreSQL\nep-9 || 不在这批")));

  auto adapter = NewEpisodicAdapter(system_->episodic.get());
  ExtractorOptions o;
  o.state_path = dir_.Join("memory/extractor_state.json");
  o.log = logs_.Logger();
  auto x = NewExtractor(adapter.get(), system_->notes.get(),
                        std::make_shared<ExtractorModelAdapter>(router_.get()), o);
  ExtractResult r;
  ASSERT_TRUE(x->Run(Context(), &r));
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0]->source, "episode:ep-7");
  EXPECT_EQ(r.dropped, 1);
  EXPECT_TRUE(system_->notes->HasSource("episode:ep-7"));
  auto state = json::Parse(dir_.Read("memory/extractor_state.json"));
  ASSERT_TRUE(state);
  EXPECT_GT((*state)["last_ts"].get<int64_t>(), 0);

  // An assertion rather than an expectation, because the checks below read the last request and
  // need it to be the single chat call.
  ASSERT_EQ(Requests("/v1/chat/completions"), 1u);
  auto req = json::Parse(peer_.Requests().back().body);
  EXPECT_EQ((*req)["model"], "chat-1");
  EXPECT_EQ((*req)["temperature"], 0.2);
  EXPECT_EQ((*req)["max_tokens"], 4096);
  ASSERT_EQ((*req)["messages"].size(), 1u);
  EXPECT_EQ((*req)["messages"][0]["role"], "user");
  // The prompt has to show the episode id, since the model's reply refers to episodes by it.
  EXPECT_NE((*req)["messages"][0]["content"].get<std::string>().find("episode_id: ep-7"),
            std::string::npos);

  // A second run over the same episode adds no note and does not reach the model: the request
  // count stays at 1.
  ExtractResult again;
  ASSERT_TRUE(x->Run(Context(), &again));
  EXPECT_TRUE(again.notes.empty());
  EXPECT_EQ(Requests("/v1/chat/completions"), 1u);
}

TEST_F(ModelAdaptersTest, ExtractorAdapterFailures) {
  ExtractorModelAdapter adapter(router_.get());
  // Status 200 with an empty list is a success for the router, so the failure has to come from the
  // adapter.
  peer_.Push(PeerResponse::JSON(200, R"({"id":"r","choices":[]})"));
  EXPECT_EQ(adapter.Complete(Context(), "p").error().message(),
            "memory extractor: model returned no choices");
  peer_.Push(PeerResponse::JSON(200, ChatAnswer("  ", "length")));
  EXPECT_EQ(adapter.Complete(Context(), "p").error().message(),
            "memory extractor: model returned empty content (finish_reason=length)");
  // No answer is queued here, because the null check returns before a request is built.
  ExtractorModelAdapter none(nullptr);
  EXPECT_EQ(none.Complete(Context(), "p").error().message(),
            "memory extractor: model router not configured");
}

}  // namespace
}  // namespace talven::memory
