// The terminal client in process: its text forms, its key file, the
// authorised requests against a fake gateway on 127.0.0.1, the remote chat
// stream, the catalog and memory renderings, and the line editor at a
// pseudo-terminal.
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/talven/cli/cli_backend.h"
#include "cmd/talven/cli/cli_http.h"
#include "cmd/talven/cli/cli_input.h"
#include "cmd/talven/cli/cli_remote.h"
#include "cmd/talven/cli/cli_text.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/pty.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"

namespace talven::cmd {
namespace {

using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;
using namespace std::chrono_literals;

// Each part of the status line appears when its value says something. No usage leaves the elapsed
// time alone, a total of 0 drops the token block, cached tokens of 0 drop the cache note, an empty
// model drops the model, and a single call is not counted out loud while 3 are. Times below a
// millisecond round rather than truncate, so 1500 µs reads 2ms.
TEST(CliText, TurnStatus) {
  struct Case {
    std::optional<CliUsage> usage;
    Duration elapsed;
    std::string want;
  } cases[] = {
      {std::nullopt, 850ms, "[ 耗时 850ms ]"},
      {CliUsage{1000, 234, 1234, 512, 3, "deepseek-flash"}, 4213ms,
       "[ 用量 1234 tokens（入 1000 / 出 234，缓存命中 512） · 模型 deepseek-flash · 3 次调用 · "
       "耗时 "
       "4.213s ]"},
      {CliUsage{10, 5, 15, 0, 1, ""}, 2min, "[ 用量 15 tokens（入 10 / 出 5） · 耗时 2m0s ]"},
      {CliUsage{0, 0, 0, 0, 0, "m"}, 0ms, "[ 模型 m · 耗时 0s ]"},
      {std::nullopt, std::chrono::microseconds(1500), "[ 耗时 2ms ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(TurnStatus(c.usage, c.elapsed), c.want);
}

TEST(CliText, ArgsLinesAndHumanForms) {
  // An empty argument object still gives the call its parentheses, whereas a reasoning line
  // without text gives an empty string and not a bare dot.
  EXPECT_EQ(TraceLine("tool_call", "read_file", json::Map::object(), ""), "· 调用 read_file()\n");
  // Just the outermost braces are dropped. A nested object keeps its own, so {"a":{"b":1}} becomes
  // "a":{"b":1}.
  EXPECT_EQ(FormatArgs(json::Map{{"a", {{"b", 1}}}}), R"("a":{"b":1})");
  // Inserted as z then a, printed as a then z: the order of the arguments does not depend on how
  // the map was filled.
  EXPECT_EQ(FormatArgs(json::Map{{"z", 1}, {"a", "x"}}), R"("a":"x","z":1)");
  EXPECT_EQ(TraceLine("reasoning", "", nullptr, ""), "");
  EXPECT_EQ(TraceLine("reasoning", "", nullptr, "thinking"), "· thinking\n");
  // The limit counts the text without the ellipsis: 200 characters pass unchanged, while 201
  // become 200 plus "…", one character over the limit. It counts characters and not bytes, so the
  // five Chinese characters below keep four under a limit of 4, though those four take 12 bytes in
  // UTF-8.
  std::string s200(200, 'x');
  EXPECT_EQ(OneLine(s200, 200), s200);
  EXPECT_EQ(OneLine(s200 + "y", 200), s200 + "…");
  // Runs of blanks, tabs and line breaks shrink to one space and the ends are trimmed, which keeps
  // a trace to one line.
  EXPECT_EQ(OneLine("  a \n\t b  ", 10), "a b");
  EXPECT_EQ(OneLine("五个汉字啊", 4), "五个汉字…");
  // A log record: one line whatever its values hold, controls escaped.
  EXPECT_EQ(LogTraceLine(R"({"time":"t","level":"WARN","msg":"call failed","provider":"main",)"
                         R"("attempt":2,"ok":true,"error":"a \"b\"\n\u001b[2J"})"
                         "\n"),
            R"(· [WARN] call failed provider=main attempt=2 ok=true error="a \"b\"\n\x1b[2J")"
            "\n");
  EXPECT_EQ(LogTraceLine("not a record\n"), "· \"not a record\"\n");
  // The members keep the order they came in, b before a. Going through a container that sorts its
  // keys would swap them and fail here. Text that does not parse is handed back as it is.
  EXPECT_EQ(IndentJSON(R"({"b":1,"a":[2]})"), "{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}");
  EXPECT_EQ(IndentJSON("not json"), "not json");
  // The unit changes exactly at 1024, so 1023 still prints as whole bytes, without a decimal.
  EXPECT_EQ(HumanSize(1023), "1023 B");
  EXPECT_EQ(HumanSize(1024), "1.0 KiB");
  EXPECT_EQ(HumanSize(1048576), "1.0 MiB");
  EXPECT_EQ(HumanDuration(999), "999ms");
  EXPECT_EQ(HumanDuration(1000), "1.0s");
  // Zero stands for a duration that was not recorded, so it must not print as 0ms.
  EXPECT_EQ(HumanDuration(0), "未记录");
  // A time that does not parse is shown as it came, which the memory renderings rely on for their
  // odd timestamps.
  EXPECT_EQ(HumanTime("garbage"), "garbage");
}

// The scheme is lowered but the host keeps its case, outer blanks go, and several trailing slashes
// go together. The slashes matter because request paths start with one of their own. An address
// without a scheme gets http.
TEST(CliHttp, NormalizeBaseURL) {
  EXPECT_EQ(NormalizeBaseURL("  HTTPS://Host:5000//  "), "https://Host:5000");
  EXPECT_EQ(NormalizeBaseURL("localhost:5000"), "http://localhost:5000");
  EXPECT_EQ(NormalizeBaseURL("http://127.0.0.1:5000/"), "http://127.0.0.1:5000");
}

// Follows the key file through three loads: created, read back, and replaced when its contents
// cannot be a key pair.
TEST(CliKeys, OwnerOnlyFileReplacedWhenDamaged) {
  testutil::TempDir tmp;
  auto first = LoadOrCreateCLIKeys(tmp.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string file = tmp.Join("auth/cli_key.json");
  EXPECT_EQ(testutil::ModeOf(file), 0600u);
  EXPECT_EQ(testutil::ModeOf(tmp.Join("auth")), 0700u);
  auto again = LoadOrCreateCLIKeys(tmp.path());
  ASSERT_TRUE(again.has_value());
  // The same public key shows that the second load read the file. A new pair on each start would
  // change the client's identity.
  EXPECT_EQ(again->pub, first->pub);

  // A sign key of 32 bytes is damage; the file was also left readable by all.
  tmp.Write("auth/cli_key.json", json::Marshal(json::Map{{"sign_key", std::string(64, 'a')},
                                                         {"verify_key", std::string(64, 'b')}}));
  // Widened on purpose before the reload: writing new keys into an existing file would normally
  // leave its mode alone, so the 0600 checked at the end shows that the replacement sets it again.
  ASSERT_TRUE(os::Chmod(file, 0644).has_value());
  ::testing::internal::CaptureStdout();
  // The 64 hex digits decode to 32 bytes, while an Ed25519 secret key in libsodium has 64. The
  // load must therefore succeed with a new pair, and say so on standard output, instead of
  // failing.
  auto fresh = LoadOrCreateCLIKeys(tmp.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CLI 密钥文件损坏，重新生成\n");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->pub, first->pub);
  EXPECT_EQ(testutil::ModeOf(file), 0600u);
}

// A gateway on 127.0.0.1: the two login steps (the signature is checked) and
// whatever the test answers for the rest.
class FakeGateway {
 public:
  // The handler holds a pointer to this object, so a gateway must stay where it was built, and the
  // destructor stops the peer first. Members die in reverse order, which would otherwise take api
  // away before peer.
  FakeGateway() {
    peer.SetHandler([this](const PeerRequest& r) { return Answer(r); });
  }
  ~FakeGateway() { peer.Stop(); }

  // The login paths are answered here before api is asked, so a test's handler sees just the
  // requests that come after a login, and a renewed login works without any help from the test.
  PeerResponse Answer(const PeerRequest& r) {
    if (r.path == "/api/v1/auth/challenge") {
      if (auth_off) return PeerResponse::JSON(503, R"({"error":"authentication not configured"})");
      return PeerResponse::JSON(200, R"({"nonce":"n-1","timestamp":"2026-01-01T00:00:00Z"})");
    }
    if (r.path == "/api/v1/auth/verify") {
      auto j = json::Parse(r.body);
      std::string pub, sig;
      // Sizes are checked along with the hex because the verify call below reads fixed lengths
      // through raw pointers: a shorter signature or key would be read past its end.
      if (!j || !hex::Decode(j->value("public_key", ""), &pub) ||
          !hex::Decode(j->value("signature", ""), &sig) || sig.size() != crypto_sign_BYTES ||
          pub.size() != crypto_sign_PUBLICKEYBYTES) {
        return PeerResponse::JSON(400, R"({"error":"bad"})");
      }
      // The signed text is the nonce followed directly by the timestamp, with no separator: "n-1"
      // and "2026-01-01T00:00:00Z". It must match what the challenge answer above hands out, so
      // change the two together.
      std::string msg = "n-12026-01-01T00:00:00Z";
      if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                      reinterpret_cast<const unsigned char*>(msg.data()),
                                      msg.size(),
                                      reinterpret_cast<const unsigned char*>(pub.data())) != 0) {
        return PeerResponse::JSON(401, R"({"error":"bad signature"})");
      }
      // The number in the token goes up with each login, tok-1 and then tok-2, which lets a test
      // tell from the Authorization header which login a request was made under.
      return PeerResponse::JSON(200, R"({"token":"tok-)" + std::to_string(++logins) + R"("})");
    }
    if (api) return api(r);
    return PeerResponse::JSON(404, R"({"error":"not found"})");
  }

  // Login traffic is left out, so index 0 is the first request made for the test's own purpose.
  // HttpPeer::WaitRequests is not filtered this way and counts the login steps too.
  std::vector<PeerRequest> APIRequests() const {
    std::vector<PeerRequest> out;
    for (PeerRequest& r : peer.Requests()) {
      if (!r.path.starts_with("/api/v1/auth/")) out.push_back(std::move(r));
    }
    return out;
  }

  HttpPeer peer;
  // Atomic because the handler runs on another thread than the test, which is blocked in its own
  // request at that time.
  std::atomic<int> logins = 0;
  std::atomic<bool> auth_off = false;
  // Unlike the two above it is a plain function object, so replace it only while no request is
  // under way. Left empty, it means 404 for whatever is not a login.
  std::function<PeerResponse(const PeerRequest&)> api;
};

class CliClientTest : public ::testing::Test {
 protected:
  // Builds the client without logging in, so a test can first arrange how the login goes. The
  // temporary directory takes the client's key file.
  void SetUp() override {
    auto c = CliClient::New(gw_.peer.URL(), tmp_.path());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = std::move(*c);
  }
  testutil::TempDir tmp_;
  FakeGateway gw_;
  // Declared last and so destroyed first, while the gateway and the key directory are still there.
  std::unique_ptr<CliClient> client_;
};

TEST_F(CliClientTest, LoginThenOneReloginOn401WithTheSameBody) {
  ASSERT_TRUE(client_->Authenticate().has_value());
  // "cli-" and 16 more characters.
  EXPECT_EQ(client_->device().size(), 20u);
  EXPECT_TRUE(client_->device().starts_with("cli-"));
  std::atomic<int> calls = 0;
  // Refuses the first request and accepts the second. The client has to log in again in between,
  // on its own, for SendJSON to succeed.
  gw_.api = [&](const PeerRequest&) {
    return ++calls == 1 ? PeerResponse::JSON(401, R"({"error":"expired"})")
                        : PeerResponse::JSON(201, R"({"ok":true})");
  };
  std::string payload = R"({"a":1})";
  auto r = client_->SendJSON("PUT", "/api/v1/x", &payload);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto reqs = gw_.APIRequests();
  // Exactly two: the refused request and its one repeat. The repeat must carry the new token and
  // the full payload, which fails if the body was used up by the first attempt.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(reqs[1].body, payload);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
}

TEST_F(CliClientTest, StatusRules) {
  ASSERT_TRUE(client_->Authenticate().has_value());
  // Reading and sending differ on an empty success: 204 is fine for a send, but a GET needs a body
  // to return, so there it is an error whose text after the status is empty. The 401 here is
  // permanent, so it is still refused after the client's new login, and that second answer is what
  // gets reported.
  struct Case {
    int status;
    bool get_ok, send_ok;
    std::string get_err;
  } cases[] = {
      {200, true, true, ""},
      {204, false, true, "(204) "},
      {401, false, false, R"((401) {"error":"no"})"},
      {503, false, false, R"((503) {"error":"no"})"},
  };
  for (const Case& c : cases) {
    gw_.api = [&](const PeerRequest&) {
      return PeerResponse::JSON(c.status, c.status == 204 ? "" : R"({"error":"no"})");
    };
    auto g = client_->GetJSON("/api/v1/status");
    EXPECT_EQ(g.has_value(), c.get_ok) << c.status;
    if (!g) {
      EXPECT_EQ(g.error().message(), c.get_err);
    }
    // The null payload also covers a send without a body.
    EXPECT_EQ(client_->SendJSON("POST", "/api/v1/x", nullptr).has_value(), c.send_ok) << c.status;
  }
}

TEST_F(CliClientTest, LoginErrors) {
  gw_.auth_off = true;
  auto st = client_->Authenticate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(挑战失败(503)：{"error":"authentication not configured"})");
  // Creating a client contacts nobody, so it succeeds even for a port where nothing listens. The
  // failure shows up at the first login step.
  auto nobody = CliClient::New("http://127.0.0.1:1", tmp_.path());
  ASSERT_TRUE(nobody.has_value());
  st = (*nobody)->Authenticate();
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, since the rest is the wording of the connection error.
  EXPECT_TRUE(st.error().message().starts_with("请求挑战：")) << st.error().message();
}

// ---- the remote chat stream

class RemoteChatTest : public CliClientTest {
 protected:
  void SetUp() override {
    CliClientTest::SetUp();
    ASSERT_TRUE(client_->Authenticate().has_value());
    // The logged-in client moves into the back end, so client_ is null from here on and these
    // tests reach it through backend_.
    backend_ = std::make_unique<RemoteBackend>(std::move(client_), false);
  }

  // Runs one chat turn and gathers its three outlets: answer text through the sink, trace lines
  // from captured standard output, and the outcome. deltas_ and usage_ are not cleared between
  // calls, so a test that calls this in a loop should look at the returned outcome.
  ChatOutcome Chat() {
    // Copies the text, because the view is good only for as long as the callback runs.
    sink_.on_delta = [this](std::string_view d) { deltas_.emplace_back(d); };
    sink_.on_usage = [this](const CliUsage& u) { usage_ = u; };
    sink_.run = &run_;
    ::testing::internal::CaptureStdout();
    ChatOutcome out = backend_->Chat(Context::Background(), "hi", sink_);
    printed_ = ::testing::internal::GetCapturedStdout();
    return out;
  }

  // One server-sent event: a data line and the blank line that ends it. Without the second line
  // break, a frame would run into the next one.
  static std::string Frame(const std::string& json) { return "data: " + json + "\n\n"; }

  std::unique_ptr<RemoteBackend> backend_;
  ChatRun run_;
  ChatSink sink_;
  std::vector<std::string> deltas_;
  std::optional<CliUsage> usage_;
  std::string printed_;
};

// The [DONE] line is not JSON, has no blank after its colon and comes before the usage frame. It
// must be passed over and not taken as the end, or the usage would be lost; the done frame is what
// ends the stream.
TEST_F(RemoteChatTest, FramesSplitAcrossWrites) {
  std::string all =
      Frame(R"({"type":"run","run_id":"r-1"})") + Frame(R"({"type":"content","content":"Hel"})") +
      Frame(R"({"type":"reasoning","content":"· [execute] step"})") +
      Frame(R"({"type":"content","content":"lo"})") + "data:[DONE]\n\n" +
      Frame(
          R"({"type":"usage","model":"m-1","usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"calls":2}})") +
      Frame(R"({"type":"done"})");
  gw_.api = [&](const PeerRequest&) {
    PeerResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    // Pieces of 7 bytes cut through field names, JSON strings and the blank lines between frames,
    // so the reader has to join what it gets before looking for a frame's end. The last piece may
    // be shorter, as substr stops at the end of the text.
    for (size_t i = 0; i < all.size(); i += 7)
      r.pieces.push_back(PeerPiece{.data = all.substr(i, 7)});
    return r;
  };
  ChatOutcome out = Chat();
  // The message after << is evaluated only when the check fails, so an absent error is not
  // dereferenced.
  EXPECT_FALSE(out.err) << out.err->message();
  EXPECT_FALSE(out.stopped);
  EXPECT_EQ(out.answer, "Hello");
  EXPECT_EQ(deltas_, (std::vector<std::string>{"Hel", "lo"}));
  // The reasoning text goes to standard output and stays out of the answer and the deltas. The
  // first dot is the trace line's own mark, the second belongs to the content.
  EXPECT_EQ(printed_, "\n· · [execute] step\n");
  ASSERT_TRUE(usage_);
  EXPECT_EQ(usage_->total_tokens, 15);
  EXPECT_EQ(usage_->calls, 2);
  EXPECT_EQ(usage_->model, "m-1");
  auto reqs = gw_.APIRequests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::Parse(reqs[0].body);
  ASSERT_TRUE(body.has_value());
  // The model is sent even when none was chosen, as an empty string.
  EXPECT_EQ(*body, (json::Map{{"message", "hi"}, {"model", ""}, {"use_agent", true}}));
}

TEST_F(RemoteChatTest, Endings) {
  const std::string content = Frame(R"({"type":"content","content":"part"})");
  const std::string stopped =
      Frame(R"({"type":"stopped","error":"已按用户请求停止","reason":"user"})");
  // How a turn ends. A cut stream is an error but keeps the text received, an error frame drops
  // it, and a stopped frame settles the outcome: whatever follows, be it done, an error or a cut,
  // the text is kept and no error is reported. A refusal before the stream starts gives the status
  // and the body.
  struct Case {
    std::string name;
    PeerResponse resp;
    std::string answer, err, stop;
  } cases[] = {
      {"cut before done", PeerResponse::Text(200, content), "part",
       "流在 done 之前中断（已收到的内容保留）", ""},
      {"stopped then done",
       PeerResponse::Text(200, content + stopped + Frame(R"({"type":"done"})")), "part", "",
       "已按用户请求停止"},
      {"stopped then error",
       PeerResponse::Text(200, content + stopped + Frame(R"({"type":"error","error":"x"})")),
       "part", "", "已按用户请求停止"},
      {"stopped then cut", PeerResponse::Text(200, content + stopped), "part", "",
       "已按用户请求停止"},
      {"error frame",
       PeerResponse::Text(200, content + Frame(R"({"type":"error","error":"boom"})")), "", "boom",
       ""},
      {"draining", PeerResponse::JSON(503, R"({"error":"draining"})"), "",
       R"((503) {"error":"draining"})", ""},
  };
  for (Case& c : cases) {
    gw_.api = [&](const PeerRequest&) { return c.resp; };
    ChatOutcome out = Chat();
    EXPECT_EQ(out.answer, c.answer) << c.name;
    EXPECT_EQ(out.err ? out.err->message() : "", c.err) << c.name;
    EXPECT_EQ(out.stopped ? out.stopped->detail : "", c.stop) << c.name;
  }
}

TEST_F(RemoteChatTest, AFrameOfALongDeltaIsReadWhole) {
  // A model's stream line of 250,000 "<" comes back from the daemon as a
  // frame of 1.5 MB: each "<" is written "\u003c".
  const std::string text(250'000, '<');
  // The content comes before the type in the marshalled frame, so what kind of frame it is becomes
  // known only after the long text has been read.
  json::Object content;
  content["content"] = text;
  content["type"] = "content";
  const std::string all = Frame(json::Marshal(content)) + Frame(R"({"type":"done"})");
  gw_.api = [&](const PeerRequest&) { return PeerResponse::Text(200, all); };
  ChatOutcome out = Chat();
  EXPECT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.answer, text);
}

TEST_F(RemoteChatTest, StopBeforeTheIDIsSentWhenTheHeadArrives) {
  std::atomic<int> stops = 0;
  gw_.api = [&](const PeerRequest& r) {
    if (r.path == "/api/v1/chat/stop") {
      ++stops;
      return PeerResponse::JSON(200, R"({"stopped":true,"count":1})");
    }
    PeerResponse resp;
    // The run id is given in this header alone and no run frame follows, so the stop can be sent
    // only if the id is taken from the head.
    resp.headers = {{"Content-Type", "text/event-stream"}, {"X-Talven-Run-Id", "run-9"}};
    // Keeps the answer back until Release(), which holds the client in the state under test:
    // request sent, run id not yet known.
    resp.hold_head = true;
    resp.pieces = {
        PeerPiece{.data = Frame(R"({"type":"stopped","error":"stopped by user","reason":"user"})")},
        PeerPiece{.data = Frame(R"({"type":"done"})")}};
    return resp;
  };
  // Ctrl+C lands before the daemon has answered: remembered, sent with the head.
  EXPECT_TRUE(run_.Stop());
  // Released whatever happens: a held head never outlives the test.
  std::thread release([&] {
    EXPECT_TRUE(gw_.peer.WaitRequests(3));  // challenge, verify, stream
    gw_.peer.Release();
  });
  // Blocks until the head is released, which is why the release has to come from another thread.
  ChatOutcome out = Chat();
  release.join();
  ASSERT_TRUE(out.stopped);
  EXPECT_EQ(out.stopped->detail, "stopped by user");
  EXPECT_EQ(stops.load(), 1);
  auto reqs = gw_.APIRequests();
  // The chat request and one stop. Two stops would mean the remembered one was sent again when the
  // stopped frame came in.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"run_id":"run-9"})");
}

// The count traces it: the early Stop calls nothing, Set runs the function at once for it (1), and
// a later Stop runs it directly (2). That last Stop returns the function's own false, whereas the
// early one could only say that it was remembered.
TEST(ChatRun, StopWaitsForTheFunctionAndRunsItOnce) {
  ChatRun run;
  int calls = 0;
  EXPECT_TRUE(run.Stop());
  run.Set([&] {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(run.Stop());
  EXPECT_EQ(calls, 2);
}

TEST_F(RemoteChatTest, ModelOverrideChecksTheDaemonsProviders) {
  gw_.api = [](const PeerRequest&) {
    return PeerResponse::JSON(200, R"({"providers":[{"name":"local"},{"name":""},{"name":"b"}]})");
  };
  // Names are matched with their case, so "Local" is not "local". The provider with an empty name
  // is left out of the suggestions, because nobody could choose it.
  auto st = backend_->SetModel(Context::Background(), "Local");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(模型 "Local" 不存在；可用：local, b)");
  // Blanks around the name are trimmed before the lookup, and the trimmed form is what is stored.
  ASSERT_TRUE(backend_->SetModel(Context::Background(), " local ").has_value());
  EXPECT_EQ(backend_->CurrentModel(), "local");
  gw_.api = [](const PeerRequest&) { return PeerResponse::JSON(200, R"({"providers":[]})"); };
  st = backend_->SetModel(Context::Background(), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "daemon 未配置模型（data/config.json 的 models 为空）");
  // An object where the list belongs must not pass for an empty list, which would wrongly tell the
  // user that no models are configured.
  gw_.api = [](const PeerRequest&) { return PeerResponse::JSON(200, R"({"providers":{}})"); };
  st = backend_->SetModel(Context::Background(), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().message(),
      "无法获取模型列表：json: cannot unmarshal object into field providers of type []Provider");
}

TEST_F(RemoteChatTest, MemoryPathsAndQueries) {
  // Tells the two operations apart by method alone, so the paths can be checked afterwards from
  // the recorded requests.
  gw_.api = [](const PeerRequest& r) {
    if (r.method == "PUT") return PeerResponse::JSON(200, R"({"name":"a/b c"})");
    return PeerResponse::JSON(200, R"({"episodes":[],"stats":{"entries":0,"index_ok":true}})");
  };
  auto set = backend_->Memory(Context::Background(),
                              MemoryRequest{.op = "doc_set", .name = "a/b c", .content = "x\n"});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->notice, "已保存 a/b c（2 字节）");
  auto eps = backend_->Memory(Context::Background(),
                              MemoryRequest{.op = "episodes", .query = "deploy now"});
  ASSERT_TRUE(eps.has_value());
  auto reqs = gw_.APIRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The slash in the name is escaped so that it stays one path segment and does not point to
  // another route. A blank is %20 in a path but + in the query below, where the limit of 20 is
  // filled in without being asked for.
  EXPECT_EQ(reqs[0].target, "/api/v1/memory/docs/a%2Fb%20c");
  EXPECT_EQ(reqs[0].body, R"({"content":"x\n"})");
  EXPECT_EQ(reqs[1].target, "/api/v1/memory?limit=20&q=deploy+now");
  EXPECT_EQ(RenderMemory("episodes", &*eps),
            "情节记忆：0 条（索引 0/0；召回台账 0，晋升 0，归档 0）\n（无记录）");
}

// Every answer whose members the back end reads must be one JSON object: a
// list or broken text is refused in words naming what was read, never taken
// for an empty answer.
TEST_F(RemoteChatTest, AnswersThatAreNotObjectsAreRefusedInWords) {
  const Context& ctx = Context::Background();
  // Fills in a name and an id for each operation, so that none is turned away for lacking an
  // argument before its answer has been read. Like the helper below, it reduces the result to a
  // bare status, which lets one table hold them together.
  auto memory = [&](std::string op) {
    auto r = backend_->Memory(ctx, MemoryRequest{.op = op, .name = "n", .ids = {"a"}});
    return r ? Status(OK()) : Status(Fail(r.error()));
  };
  auto text = [](const Result<std::string>& r) {
    return r ? Status(OK()) : Status(Fail(r.error()));
  };
  // One body is valid JSON of the wrong kind, the other is not JSON at all. They fail at different
  // steps but must be introduced by the same words.
  for (const std::string body : {"[1]", "{broken"}) {
    SCOPED_TRACE(body);
    gw_.api = [&](const PeerRequest&) { return PeerResponse::JSON(200, body); };
    // The calls are made while this table is being built, so the handler must be in place before
    // it.
    struct Case {
      Status got;
      std::string want;  // the error's start
    } cases[] = {
        {text(backend_->MCP(ctx)), "解析服务器列表失败："},
        {text(backend_->MCPCatalog(ctx)), "解析目录响应失败："},
        {backend_->SetModel(ctx, "x"), "无法获取模型列表：解析模型列表失败："},
        {memory("episodes"), "解析情节记忆失败："},
        {memory("episode_rm"), "解析删除回执失败："},
        {memory("docs"), "解析文档列表失败："},
        {memory("doc"), "解析文档失败："},
    };
    for (const Case& c : cases) {
      ASSERT_FALSE(c.got.has_value()) << c.want;
      EXPECT_TRUE(c.got.error().message().starts_with(c.want)) << c.got.error().message();
      // The exact ending is checked for the list only, where the client words the mismatch. For
      // the broken text the parser's own message follows and is not pinned down.
      if (body == "[1]") {
        EXPECT_TRUE(
            c.got.error().message().ends_with("失败：json: cannot unmarshal array into an object"))
            << c.got.error().message();
      }
    }
    // An answer that cannot be decoded must not be reported as a run that was stopped.
    EXPECT_FALSE(backend_->StopRun("r-1"));
    // Written whatever the answer says: one that does not decode counts none.
    auto cleared = backend_->Memory(ctx, MemoryRequest{.op = "episode_clear"});
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
    EXPECT_EQ(cleared->notice, "档案已经是空的（没有写入任何墓碑）");
  }
}

// The install report names every environment key still to fill, the
// installed server's tools that the bridge pass refused, and how many of its
// tools went past the caps (its own count, not the bridge answer's total).
TEST_F(RemoteChatTest, MCPAddNamesEveryEnvironmentKey) {
  // The answers carry decoys: the bridge also refuses a tool of another server and gives 50 as
  // left out, while the server's own start answer says 44. The report must name "a b" alone and
  // use 44.
  gw_.api = [](const PeerRequest& r) {
    if (r.path == "/api/v1/mcp/catalog") {
      return PeerResponse::JSON(
          200,
          R"({"entries":[{"name":"fake","description":"d","command":"node","args":["s.js"],"env_keys":["A","TOKEN"]},{"name":"other","description":"o","command":"x"}],"total":2,"source":"remote","fetched_at":"2026-03-04T05:06:07+08:00"})");
    }
    if (r.path == "/api/v1/mcp/bridge") {
      return PeerResponse::JSON(
          200,
          R"({"status":"partial","tools":3,"refused":[{"server":"fake","name":"a b","reason":"bad name"},{"server":"other","name":"x","reason":"taken"}],"left_out":50})");
    }
    if (r.path == "/api/v1/mcp/servers/fake/start") {
      return PeerResponse::JSON(200, R"({"name":"fake","status":"running","left_out":44})");
    }
    return PeerResponse::JSON(200, R"({"status":"ok"})");
  };
  auto cat = backend_->MCPCatalog(Context::Background());
  ASSERT_TRUE(cat.has_value()) << cat.error().message();
  // The time is cut to minutes, and the entry without environment keys gets no note about them.
  EXPECT_EQ(*cat,
            "MCP 市场目录（来源：远端目录，拉取于 2026-03-04 05:06）\n"
            "- fake               d（node s.js）（需要环境变量：A, TOKEN）\n"
            "- other              o（x）\n"
            "提示：/mcp add <条目名> 一键安装");
  auto missing = backend_->MCPAdd(Context::Background(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), R"(目录里没有条目 "nope"；可用：fake, other)");
  auto rep = backend_->MCPAdd(Context::Background(), "fake");
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  EXPECT_EQ(*rep,
            "已安装并启动 fake。\n"
            "  已接入 Agent 工具面：当前 3 个 MCP 工具可用。\n"
            "  ! 工具 \"a b\" 未接入 Agent：bad name\n"
            "  另有 44 个工具超出接入上限，未接入 Agent\n"
            "  注意：该条目需要补齐环境变量 A, TOKEN（在 data/mcp_registry.json 或 Web "
            "控制台填写后重启该 server）");
  // Each lookup fetches the catalog afresh, so the first three requests are catalogs: the listing,
  // the unknown name and the install. The add is therefore at index 3 and the start at 4, and a
  // further catalog call above would shift both.
  auto reqs = gw_.APIRequests();
  ASSERT_GE(reqs.size(), 5u);
  // The keys still to be filled are not sent as empty values. They are only named in the report,
  // for the user to complete.
  EXPECT_EQ(reqs[3].body,
            R"({"name":"fake","command":"node","args":["s.js"],"env":null,"work_dir":""})");
  EXPECT_EQ(reqs[4].target, "/api/v1/mcp/servers/fake/start");

  // A name the daemon already has: its refusal is the install's error, and
  // nothing is started or bridged.
  const std::string taken =
      R"({"code":"conflict","message":"已有同名服务器 \"fake\"：换一个名称，或先移除已有的那个"})";
  // Copies the earlier handler into the new one before gw_.api is replaced. Captured by reference,
  // installed would be this very lambda and call itself without end.
  gw_.api = [installed = gw_.api, taken](const PeerRequest& r) {
    if (r.method == "POST" && r.path == "/api/v1/mcp/servers") {
      return PeerResponse::JSON(409, taken);
    }
    return installed(r);
  };
  const size_t asked = gw_.APIRequests().size();
  auto again = backend_->MCPAdd(Context::Background(), "fake");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "安装 fake 失败：(409) " + taken);
  reqs = gw_.APIRequests();
  ASSERT_EQ(reqs.size(), asked + 2);  // the catalog and the refused add
  EXPECT_EQ(reqs.back().target, "/api/v1/mcp/servers");
}

TEST(CliCatalog, ReportsAndEmptyCatalogs) {
  CatalogView empty{.source = "builtin"};
  EXPECT_EQ(RenderCatalog(empty),
            "MCP 市场目录（来源：内置清单）\n（目录为空）\n提示：/mcp add <条目名> 一键安装");
  // With nothing to suggest, the message says that the catalog is empty and where it came from,
  // instead of listing names.
  auto f = FindCatalogEntry(empty, "x");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), R"(目录里没有条目 "x"（当前目录为空，来源：内置清单）)");
  // A catalog can be empty and still have things to tell: the problem goes above the list and the
  // refused entries below it. An entry without a name gets a placeholder, padded by characters and
  // not bytes so that the reasons line up.
  CatalogView v{.source = "cache", .problem = "offline", .rejected = {{"", "bad command"}}};
  EXPECT_EQ(RenderCatalog(v),
            "MCP 市场目录（来源：本地缓存）\n⚠ offline\n（目录为空）\n! "
            "目录中被拒的条目（不会被安装）：\n"
            "! (未命名)            bad command\n提示：/mcp add <条目名> 一键安装");
  // K has a value and is not mentioned, while B holds just a blank and counts as not filled in.
  CatalogEntryView e{.name = "s", .env = {{"K", "secret:k"}, {"B", " "}}};
  // A failed start does not undo the install: the report says that the entry is registered, then
  // what went wrong, and still lists the missing keys.
  EXPECT_EQ(InstallReport(e, Error::New("no such file"), 0, std::nullopt, {}),
            "已安装 s（注册表已写入），但启动失败：no such file\n"
            "  该条目依赖的命令/参数需在本机可用；修好后可重启 daemon 或在 Web 控制台启动。\n"
            "  注意：该条目需要补齐环境变量 B（在 data/mcp_registry.json 或 Web 控制台填写后重启该 "
            "server）");
  e.env.clear();
  EXPECT_EQ(InstallReport(e, std::nullopt, 0, std::nullopt, {}),
            "已安装并启动 s。\n  该 server 未上报工具，无新增工具。");
  // A bridge error takes the place of the tool count, so the 2 is not shown as if those tools were
  // usable.
  EXPECT_EQ(InstallReport(e, std::nullopt, 2, Error::New("t/o"), {}),
            "已安装并启动 s。\n  工具接入未完成：t/o（可在 Web 控制台「接入 Agent」重试）");
}

// Outside text on the client's own lines shows as itself when it can, and
// otherwise escaped, never live: an escape sequence, a line break or a mark
// that reverses the line.
TEST(CliText, OutsideTextIsShownEscaped) {
  const std::string hostile = "broke \x1b[2J\u202eevil\u202c\nend";
  const std::string escaped = R"("broke \x1b[2J\u202eevil\u202c\nend")";
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"a name that shows", Shown("my server"), "my server"},
      {"a name with a quote", Shown(R"(a"b)"), R"("a\"b")"},
      {"a name with a mark", Shown("天气\u200f"), R"("天气\u200f")"},
      {"a message with quotes and backslashes",
       ShownMessage(R"(mcp: invalid name "天气\u200f": C:\x)"),
       R"(mcp: invalid name "天气\u200f": C:\x)"},
      {"a message with controls and marks", ShownMessage(hostile), escaped},
      {"a message with only a mark", ShownMessage("a \u202eb"), R"("a \u202eb")"},
      {"a message that is not UTF-8", ShownMessage(std::string("a\xff") + "b"), R"("a\xffb")"},
      {"catalog description, problem, key and reason",
       RenderCatalog(
           CatalogView{.source = "remote",
                       .problem = hostile,
                       .entries = {{.name = "s", .description = hostile, .env = {{"K\u202e", ""}}}},
                       .rejected = {{"r", hostile}}}),
       "MCP 市场目录（来源：远端目录）\n⚠ " + escaped + "\n- s                  " + escaped +
           R"(（需要环境变量："K\u202e"）)" + "\n! 目录中被拒的条目（不会被安装）：\n! r" +
           std::string(16, ' ') + escaped + "\n提示：/mcp add <条目名> 一键安装"},
      {"start failure",
       InstallReport({.name = "s\u202e"}, Error::New(hostile), 0, std::nullopt, {}),
       R"(已安装 "s\u202e"（注册表已写入），但启动失败：)" + escaped +
           "\n  该条目依赖的命令/参数需在本机可用；修好后可重启 daemon 或在 Web 控制台启动。"},
      {"bridge failure and a refusal",
       InstallReport({.name = "s"}, std::nullopt, 0, Error::New(hostile), {{"t", hostile}}),
       "已安装并启动 s。\n  工具接入未完成：" + escaped +
           "（可在 Web 控制台「接入 Agent」重试）\n  ! 工具 \"t\" 未接入 Agent：" + escaped},
      {"a daemon's JSON", IndentJSON(R"({"d":"a\u202eb\ud83d\ude00c\u200d\udb40\udc01"})"),
       "{\n  \"d\": \"a\\u202eb😀c\\u200d\\udb40\\udc01\"\n}"},
      {"a log value of one word", LogTraceLine(R"({"level":"WARN","msg":"m","v":"a\u202eb"})"),
       "· [WARN] m v=\"a\\u202eb\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CliMemory, Renderings) {
  // One result is filled step by step and rendered under several operations, each of which reads
  // its own members, so what an earlier step left behind does not show up later.
  MemoryResult r;
  EXPECT_EQ(RenderMemory("docs", &r), "（无记忆文档）\n新建：/memory doc set SOUL");
  r.docs = {{"notes", 1024, "garbage-time"}};
  EXPECT_EQ(RenderMemory("docs", &r), "- notes                     1.0 KiB  garbage-time");
  // A name without content is an empty document, which reads differently from having no result at
  // all, the null case below.
  r.doc_name = "notes";
  EXPECT_EQ(RenderMemory("doc", &r), "（notes 是空文档）");
  EXPECT_EQ(RenderMemory("doc", nullptr), "（无结果）");
  // The line break in the description must become a blank, or the entry would fall out of its
  // two-line form. The timestamp that does not parse is shown as it is, and 1500 ms becomes 1.5s.
  r.episodes = {{.id = "a1",
                 .task_desc = "deploy\nthe app",
                 .status = "success",
                 .tags = {"x", "y"},
                 .timestamp = "bad",
                 .duration_ms = 1500,
                 .recall_count = 2,
                 .unique_queries = 1,
                 .promoted = true}};
  EXPECT_EQ(RenderMemory("episodes", &r),
            "- [bad] success ↑ deploy the app（1.5s）\n  id=a1 召回 2（1 个查询） 标签 x,y");
  // The first list holds the ids deleted, the second those not found. One deletion is enough for
  // success, with the missing ids named in the notice; when nothing was deleted the result is an
  // error, so a mistyped id is not taken for done.
  auto del = EpisodeDeleteResult({"a1"}, {"zz"});
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->notice, "已删除 1 条情节记忆（重启不复活）；1 条不在档案里：zz");
  auto none = EpisodeDeleteResult({}, {"a", "b"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "没有删除任何条目：a, b 不在档案里（/memory recent 查看现存 id）");
}

// ---- the line editor at a terminal

// The editor in process at a pseudo-terminal, its keys scripted (its echo
// goes to the terminal, unread).
class TerminalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside the helper returns only from the helper, so the wrapper is needed to
    // end SetUp as well.
    ASSERT_NO_FATAL_FAILURE(testutil::OpenPty(&master_, &slave_));
    modes_ = TerminalModes::Open(slave_, slave_);
    ASSERT_NE(modes_, nullptr);
    // The editor's mode before anything is typed, as at the client's prompt.
    modes_->EnterLineMode();
  }
  void TearDown() override {
    // The modes work on slave_, so they go before it is closed. Descriptors start at -1 because
    // TearDown also runs after a failed SetUp and must close only what was opened.
    modes_.reset();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<TerminalModes> modes_;
};

// Keys as they came, on the test's own clock: each read hands over pieces
// stamped with their time from the start, and a wait is answered by whether
// the next read's first piece came by its deadline (which is recorded).
class ScriptedKeys : public KeySource {
 public:
  struct Piece {
    std::chrono::milliseconds at;
    std::string bytes;
  };
  using ReadScript = std::vector<Piece>;
  // A fixed origin: deadlines are exact offsets from it, and no real time passes in these tests.
  static constexpr KeyClock::time_point kStart{std::chrono::hours(1)};

  // waits belongs to the caller and must outlive the reader that owns this source.
  ScriptedKeys(std::vector<ReadScript> reads, std::vector<KeyClock::duration>* waits)
      : reads_(std::move(reads)), waits_(waits) {}
  // Hands over one scripted read per call, its pieces stamped separately, so bytes that arrive
  // together can still carry different times. The end is reported once the script runs out.
  Got Read(StampedBytes* into) override {
    if (next_ == reads_.size()) return Got::kEnd;
    for (const Piece& p : reads_[next_]) into->Append(p.bytes, kStart + p.at);
    ++next_;
    return Got::kBytes;
  }
  // Neither sleeps nor takes anything: a true answer leaves the pieces for the next Read. Input
  // exactly at the deadline still counts. Each scripted read needs at least one piece, since the
  // first one's time is looked up here.
  bool Wait(KeyClock::time_point deadline) override {
    waits_->push_back(deadline - kStart);
    return next_ < reads_.size() && kStart + reads_[next_].front().at <= deadline;
  }

 private:
  std::vector<ReadScript> reads_;
  std::vector<KeyClock::duration>* waits_;
  size_t next_ = 0;
};

// An Esc starts a key's sequence only with the bytes that came within the
// window from its own arrival, whatever read brings them: typed during a
// turn, the Esc and the text after it reach the prompt in one read; a key's
// sequence left unfinished by a pause ends, and what follows is typed; the
// editor waits for a key's other bytes until the window from the Esc's own
// arrival ends, neither longer nor shorter.
TEST_F(TerminalReaderTest, AKeysSequenceIsWhatCameWithinTheWindowFromItsEsc) {
  using Ms = std::chrono::milliseconds;
  // The window's ends are counted in windows. A person's pause is not: an
  // Esc and the key after it, typed quickly by hand, are 80 ms apart, and a
  // window that long would take them for a key.
  constexpr Ms kW = kEscapeWindow;
  constexpr Ms kQuickHand{80};
  // A completed key leaves no text, and an Esc left alone is dropped while what follows is typed:
  // "ab", Esc, then "[Dc" gives "abc" if it comes after two fifths of the window, but "x", Esc,
  // "[1;" and 80 ms later "5Dy" give "x[1;5Dy". Esc O with a keypad letter is typed as text even
  // when it comes whole.
  struct Case {
    std::string name;
    std::vector<ScriptedKeys::ReadScript> reads;
    std::string line;
    // Count and deadlines must both match. An empty list means that the stamps within one read
    // settled the matter without waiting. Two equal deadlines mean that a further byte did not
    // restart the window: with "[" at 3/5 and "Dc" at 7/5, both waits end at 1, so "[Dc" is typed.
    // An Esc at 4/5 is waited for until 9/5, so "[D" at 8/5 still completes its key.
    std::vector<Ms> waits;  // the deadlines of the waits, from the start
  } cases[] = {
      // Typed during a turn: one read at the next prompt.
      {"Esc during a turn, then O and a keypad letter",
       {{{0ms, "\x1b"}, {kQuickHand, "Ok, later\r"}}},
       "Ok, later",
       {}},
      {"Esc during a turn, then O and a slash letter",
       {{{0ms, "\x1b"}, {kQuickHand, "Oops later\r"}}},
       "Oops later",
       {}},
      {"Esc during a turn, then [",
       {{{0ms, "\x1b"}, {kQuickHand, "[draft] plan\r"}}},
       "[draft] plan",
       {}},
      {"Esc during a turn, then O and an arrow's letter",
       {{{0ms, "\x1b"}, {kQuickHand, "OAuth setup\r"}}},
       "OAuth setup",
       {}},
      {"a key's sequence cut by a pause, in one read",
       {{{0ms, "x\x1b[1;"}, {kQuickHand, "5Dy\r"}}},
       "x[1;5Dy",
       {}},
      // Unfinished at the prompt: the editor waits out the window only.
      {"Alt+[, a pause, then typing",
       {{{0ms, "\x1b["}}, {{kQuickHand, "hello\r"}}},
       "[hello",
       {kW}},
      {"Alt+Shift+O, a pause, then typing",
       {{{0ms, "\x1bO"}}, {{kQuickHand, "All good\r"}}},
       "OAll good",
       {kW}},
      {"pause, then O and a keypad letter",
       {{{0ms, "\x1b"}}, {{kQuickHand, "Ok, thanks\r"}}},
       "Ok, thanks",
       {kW}},
      {"pause, then O and a slash letter",
       {{{0ms, "\x1b"}}, {{kQuickHand, "Oops wrong\r"}}},
       "Oops wrong",
       {kW}},
      {"pause, then [", {{{0ms, "\x1b"}}, {{kQuickHand, "[draft] plan\r"}}}, "[draft] plan", {kW}},
      {"pause after typed text", {{{0ms, "ab\x1b"}}, {{kQuickHand, "Oc\r"}}}, "abOc", {kW}},
      {"a key's other bytes soon after its Esc",
       {{{0ms, "ab\x1b"}}, {{kW * 2 / 5, "[Dc\r"}}},
       "abc",
       {kW}},
      {"a key whole in one read", {{{0ms, "a\x1bOA\x1b[200~b\x1b[201~\r"}}}, "ab", {}},
      {"Esc O and a keypad letter in one read", {{{0ms, "a\x1bOq\x1bOkb\r"}}}, "aOqOkb", {}},
      // The window's both ends: from the read that brought the Esc, not
      // from the next read nor from an earlier one.
      {"the window is the Esc's, not the next read's",
       {{{0ms, "\x1b"}}, {{kW * 3 / 5, "["}}, {{kW * 7 / 5, "Dc\r"}}},
       "[Dc",
       {kW, kW}},
      {"the window is the Esc's, not an earlier read's",
       {{{0ms, "a"}}, {{kW * 4 / 5, "\x1b"}}, {{kW * 8 / 5, "[Dc\r"}}},
       "ac",
       {kW * 9 / 5}},
      {"the window is the Esc's, not an earlier byte's of its read",
       {{{0ms, "a"}, {kW * 4 / 5, "\x1b"}}, {{kW * 8 / 5, "[Dc\r"}}},
       "ac",
       {kW * 9 / 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyClock::duration> waits;
    // A new reader for each case, so no held bytes carry over into the next one.
    TerminalReader reader(std::make_unique<ScriptedKeys>(c.reads, &waits), modes_.get());
    std::string line;
    EXPECT_EQ(reader.ReadLine(&line), InputReader::Outcome::kLine);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(waits, std::vector<KeyClock::duration>(c.waits.begin(), c.waits.end()));
  }
}

// A paste is data: once it is open, an Esc is either its end or text, however
// late the rest of the end comes (a read may cut it anywhere), and no Esc in
// it is waited for as a key's. A line break typed after the end ends the line.
TEST_F(TerminalReaderTest, APastesEndCutByALateReadStillEndsThePaste) {
  using Ms = std::chrono::milliseconds;
  // Far past any window: the rule has no time in it.
  constexpr Ms kLate = kEscapeWindow * 100;
  // The break inside the paste, \r\n, becomes a single \n and does not end the line, while the \r
  // after the end mark does. An Esc that turns out not to begin the end mark is kept in the text,
  // unlike one typed at the prompt, which is dropped.
  struct Case {
    std::string name;
    std::vector<ScriptedKeys::ReadScript> reads;
    std::string line;
  } cases[] = {
      {"cut after its Esc", {{{0ms, "\x1b[200~one\r\ntwo\x1b"}}, {{kLate, "[201~\r"}}}, "one\ntwo"},
      {"cut inside its parameters", {{{0ms, "\x1b[200~one\x1b[20"}}, {{kLate, "1~\r"}}}, "one"},
      {"cut before its last byte", {{{0ms, "\x1b[200~one\x1b[201"}}, {{kLate, "~\r"}}}, "one"},
      {"cut in three, each late",
       {{{0ms, "\x1b[200~one\x1b"}}, {{kLate, "[2"}}, {{kLate * 2, "01~"}}, {{kLate * 3, "\r"}}},
       "one"},
      {"an Esc that is not the end is text",
       {{{0ms, "\x1b[200~a\x1b"}}, {{kLate, "[Db\x1b[201~\r"}}},
       "a\x1b[Db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyClock::duration> waits;
    TerminalReader reader(std::make_unique<ScriptedKeys>(c.reads, &waits), modes_.get());
    std::string line;
    EXPECT_EQ(reader.ReadLine(&line), InputReader::Outcome::kLine);
    EXPECT_EQ(line, c.line);
    // The mark outlasts ReadLine, so the caller can still ask afterwards whether the line it got
    // held a paste.
    EXPECT_TRUE(reader.Pasted());
    // No waits at all: inside a paste the reader goes straight to its next read, however late that
    // one is.
    EXPECT_EQ(waits, std::vector<KeyClock::duration>{});
  }
}

// The wait itself: input counts when it came before the deadline; a deadline
// already past waits for nothing, as an Esc held from an earlier read has
// long been alone.
TEST(TerminalInput, WaitForInputCountsWhatCameBeforeTheDeadline) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // Nothing has been written, so this one really waits out its millisecond.
  EXPECT_FALSE(WaitForInput(p[0], std::chrono::steady_clock::now() + 1ms));
  ASSERT_EQ(write(p[1], "x", 1), 1);
  // Returns at once because a byte is ready; the long deadline just keeps a slow machine from
  // failing the test.
  EXPECT_TRUE(WaitForInput(p[0], std::chrono::steady_clock::now() + 60s));
  // The byte is still unread, as waiting does not consume it, and yet the answer is false: a
  // deadline in the past wins over input that is ready.
  EXPECT_FALSE(WaitForInput(p[0], std::chrono::steady_clock::now() - 1ms));
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace talven::cmd
