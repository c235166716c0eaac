// Remote servers against a streamable-HTTP MCP server on 127.0.0.1: the
// handshake and its headers, the reply forms (JSON, event streams, 202/204),
// the body and line caps, status answers that leave the server usable or
// not, and what a stop does to the client and its exchanges.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "internal/mcp/http.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/testutil/http_peer.h"
#include "pkg/process/process.h"

namespace talven::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;
using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;

std::string Reply(const json::Map& id, const std::string& result_json) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + result_json + "}";
}

// A streamable-HTTP MCP server: "initialize" answered as JSON with the
// session "sess-1", notifications with 202, "tools/list" with one tool "t";
// "tools/call" by `on_call` (default: a JSON reply with the text "ok").
class RemoteServer {
 public:
  RemoteServer() {
    peer.SetHandler([this](const PeerRequest& r) { return Answer(r); });
  }
  ~RemoteServer() { peer.Release(); }

  PeerResponse Answer(const PeerRequest& r) {
    auto msg = json::Parse(r.body);
    if (!msg || !msg->is_object()) return PeerResponse::Text(400, "bad body");
    std::string method = msg->value("method", "");
    if (!msg->contains("id")) return notify ? notify(r) : PeerResponse{.status = 202};
    const json::Map& id = (*msg)["id"];
    if (method == "initialize") {
      PeerResponse p = PeerResponse::JSON(200, Reply(id, R"({"protocolVersion":"2025-03-26"})"));
      p.headers.emplace_back("Mcp-Session-Id", "sess-1");
      return p;
    }
    if (method == "tools/list") {
      if (on_list) return on_list(id);
      return PeerResponse::JSON(200, Reply(id, R"({"tools":[{"name":"t","description":"T"}]})"));
    }
    if (on_call) return on_call(id);
    return PeerResponse::JSON(200, Reply(id, R"({"content":[{"type":"text","text":"ok"}]})"));
  }

  std::string URL() const { return peer.URL() + "/mcp"; }
  std::vector<json::Map> Messages() const {
    std::vector<json::Map> out;
    for (const PeerRequest& r : peer.Requests()) out.push_back(*json::Parse(r.body));
    return out;
  }

  HttpPeer peer;
  std::function<PeerResponse(const json::Map& id)> on_list;
  std::function<PeerResponse(const json::Map& id)> on_call;
  std::function<PeerResponse(const PeerRequest&)> notify;
};

class RemoteTest : public ManagerFixture {
 protected:
  // A registry holding one remote entry "rem" for the server, loaded.
  void Load(ServerConfig extra = {}) {
    ServerConfig c = extra;
    c.name = "rem";
    if (c.transport.empty()) c.transport = " SSE ";
    if (c.url.empty()) c.url = server_.URL();
    WriteRegistry({c});
    if (!mgr_) Make();
    ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  }
  Result<std::string> CallT() {
    return mgr_->CallTool(Context::Background(), "rem", "t", {{"x", 1}});
  }

  RemoteServer server_;
};

TEST_F(RemoteTest, HandshakeThenRequestsCarryTheSession) {
  Load({.headers = {{"Accept", "application/json"}, {"Mcp-Session-Id", "mine"}, {"X-Key", "k"}}});
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "rem"));
  auto tools = mgr_->ListTools(Context::Background(), "rem");
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->tools.at(0).name, "t");

  std::vector<PeerRequest> got = server_.peer.Requests();
  ASSERT_EQ(got.size(), 3u);
  json::Map init = *json::Parse(got[0].body);
  EXPECT_EQ(init["method"], "initialize");
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["params"], json::Map::parse(R"({"protocolVersion":"2025-03-26","capabilities":{},
    "clientInfo":{"name":"riveruvo-ze","version":"1.0"}})"));
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/mcp");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");  // the configured one replaces ours
  EXPECT_EQ(got[0].Header("Mcp-Session-Id"), "mine");
  EXPECT_EQ(got[0].Header("X-Key"), "k");
  EXPECT_EQ(*json::Parse(got[1].body),
            json::Map::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(got[1].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ((*json::Parse(got[2].body))["id"], 2);
  EXPECT_EQ(got[2].Header("Mcp-Session-Id"), "sess-1");
  json::Map shook = log_->With("[MCP] 远程 server 已握手").at(0);
  EXPECT_EQ(shook["session"], "sess-1");
  EXPECT_EQ(shook["url"], server_.URL());

  // A new start makes a new client: ids from 1 again, no session until given.
  ASSERT_TRUE(mgr_->StopServer("rem"));
  server_.peer.Push(PeerResponse::JSON(200, Reply(1, "{}")));
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "rem"));
  got = server_.peer.Requests();
  EXPECT_EQ((*json::Parse(got[3].body))["id"], 1);
  EXPECT_EQ(got[3].Header("Mcp-Session-Id"), "mine");
  EXPECT_EQ(got[4].Header("Mcp-Session-Id"), "mine");
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A JSON body of exactly n bytes answering id.
PeerResponse BodyOf(const json::Map& id, size_t n) {
  std::string head =
      R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[{"type":"text","text":")";
  std::string tail = R"("}]}})";
  return PeerResponse::JSON(200, head + std::string(n - head.size() - tail.size(), 'x') + tail);
}

TEST_F(RemoteTest, ReplyForms) {
  struct Case {
    std::string name;
    std::function<PeerResponse(const json::Map& id)> answer;
    std::string error;  // "" = success
    bool unusable = false;
  };
  auto status = [](int code, std::string body = "nope") {
    return [=](const json::Map&) { return PeerResponse::Text(code, body); };
  };
  std::string snippet = std::string(300, 'e') + "…";
  std::vector<Case> cases = {
      {"sse after notifications",
       [](const json::Map& id) {
         return PeerResponse::SSE({R"({"jsonrpc":"2.0","method":"notifications/progress"})",
                                   R"({"jsonrpc":"2.0","id":99,"method":"roots/list"})",
                                   Reply(id, R"({"content":[{"type":"text","text":"ok"}]})")});
       },
       ""},
      {"sse data lines joined with nothing",
       [](const json::Map& id) {
         PeerResponse p = PeerResponse::SSE({});
         p.pieces = {PeerPiece{.data = "event: message\ndata: {\"jsonrpc\":\"2.0\",\n"},
                     PeerPiece{.data = "data:   \"id\":" + id.dump() + ",\"result\":{}}  \n\n"}};
         return p;
       },
       ""},
      {"202", [](const json::Map&) { return PeerResponse{.status = 202}; },
       "mcp http: 响应 id 不匹配（期望 3，实际 0）", true},
      {"204", [](const json::Map&) { return PeerResponse{.status = 204}; },
       "mcp http: 响应 id 不匹配（期望 3，实际 0）", true},
      {"wrong id", [](const json::Map&) { return PeerResponse::JSON(200, Reply(7, "{}")); },
       "mcp http: 响应 id 不匹配（期望 3，实际 7）", true},
      {"error reply",
       [](const json::Map& id) {
         return PeerResponse::JSON(200, R"({"jsonrpc":"2.0","id":)" + id.dump() +
                                            R"(,"error":{"code":-32602,"message":"bad args"}})");
       },
       "MCP error -32602: bad args"},
      {"not json-rpc", [](const json::Map&) { return PeerResponse::JSON(200, "[1,2]"); },
       "mcp http: 响应不是合法 JSON-RPC: json: cannot unmarshal array into a JSON-RPC response",
       true},
      {"4 MiB", [](const json::Map& id) { return BodyOf(id, 4194304); }, ""},
      // Replies past our own limits fail the call but leave the server as it was.
      {"4 MiB + 1", [](const json::Map& id) { return BodyOf(id, 4194305); },
       "mcp http: 响应超过上限 4194304 字节"},
      {"sse line past 1 MiB",
       [](const json::Map& id) {
         std::string text(kHTTPMaxLineBytes, 'x');
         return PeerResponse::SSE(
             {Reply(id, R"({"content":[{"type":"text","text":")" + text + R"("}]})")});
       },
       "mcp http: SSE 读取失败: http: line too long"},
      {"sse without reply", [](const json::Map&) { return PeerResponse::SSE({"{}"}); },
       "mcp http: SSE 流结束但未取到响应（服务端可能未回结果）", true},
      {"401", status(401), "mcp http: " + server_.URL() + " 返回 HTTP 401: nope"},
      {"404", status(404, std::string(400, 'e')),
       "mcp http: " + server_.URL() + " 返回 HTTP 404: " + snippet},
      // Byte 300 falls inside the hundredth "错": the snippet stops before it.
      {"404 cut inside a character", status(404, "e" + Repeat("错", 133)),
       "mcp http: " + server_.URL() + " 返回 HTTP 404: e" + Repeat("错", 99) + "…"},
      {"408", status(408), "mcp http: " + server_.URL() + " 返回 HTTP 408: nope", true},
      {"429", status(429), "mcp http: " + server_.URL() + " 返回 HTTP 429: nope", true},
      {"503", status(503), "mcp http: " + server_.URL() + " 返回 HTTP 503: nope", true},
  };
  Load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mgr_->StopServer("rem"));
    ASSERT_TRUE(mgr_->StartServer(Context::Background(), "rem"));
    ASSERT_TRUE(mgr_->ListTools(Context::Background(), "rem"));  // id 2
    server_.on_call = c.answer;
    auto r = CallT();  // id 3
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "mcp: call rem.t: " + c.error);
    }
    server_.on_call = nullptr;
    // Broken by the call, the channel shows so until the next call makes a
    // new one.
    ServerStatus st = mgr_->ListServers().at(0);
    EXPECT_EQ(st.state, c.unusable ? "error" : "running");
    if (c.unusable) {
      EXPECT_EQ("mcp: call rem.t: " + st.last_error, r.error().message());
    }
    auto next = CallT();
    EXPECT_TRUE(next) << next.error().message();
    EXPECT_EQ(mgr_->ListServers().at(0).state, "running");
  }
  EXPECT_EQ(log_->Count("[MCP] 远程通道不可用"), 8);
  EXPECT_EQ(mgr_->ListServers().at(0).crash_count, 0);  // remote servers never crash
}

// A listing is read as a decoder reads it: of a key given twice, the last.
// A listing that fails is kept on the server's status, which still says
// "running" (it answers calls), until one succeeds.
TEST_F(RemoteTest, ListingsAreReadAsADecoderReadsThemAndAFailureIsKept) {
  Load();
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "rem"));
  auto answer = [&](std::string result) {
    server_.on_list = [result](const json::Map& id) {
      return PeerResponse::JSON(200, Reply(id, result));
    };
  };
  answer(R"({"tools":[{"name":"first"}],"tools":[{"name":"t"},{"name":"u"}]})");
  auto tools = mgr_->ListTools(Context::Background(), "rem");
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), 2u);
  EXPECT_EQ(tools->tools[0].name, "t");
  EXPECT_EQ(tools->tools[1].name, "u");

  answer(R"({"tools":5})");
  const std::string why =
      "mcp: decode tools/list rem: json: cannot unmarshal number into field tools of type []Tool";
  EXPECT_EQ(mgr_->ListTools(Context::Background(), "rem").error().message(), why);
  ServerStatus st = mgr_->ListServers().at(0);
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.list_error, why);
  EXPECT_TRUE(CallT());  // a call that works says nothing of the listing
  EXPECT_EQ(mgr_->ListServers().at(0).list_error, why);

  server_.on_list = nullptr;
  ASSERT_TRUE(mgr_->ListTools(Context::Background(), "rem"));
  EXPECT_EQ(mgr_->ListServers().at(0).list_error, "");
}

TEST_F(RemoteTest, AFailedHandshakeStoresNothing) {
  server_.notify = [](const PeerRequest&) { return PeerResponse::JSON(200, ""); };
  Load();
  auto st = mgr_->StartServer(Context::Background(), "rem");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "mcp: start rem: mcp http: 握手通知失败: mcp http: 响应不是合法 JSON-RPC: "))
      << st.error().message();
  EXPECT_EQ(mgr_->HealthCount(), 0);
  EXPECT_EQ(CallT().error().message(), "MCP server not running: rem");
}

TEST_F(RemoteTest, TheHostIsPutToThePolicyAndHeadersMayNameSecrets) {
  MakeEngine(R"({"version":1,"net":{"deny":["127.0.0.1"]}})");
  Make();
  Load({.headers = {{"Authorization", "secret:tok"}}});
  EXPECT_EQ(mgr_->StartServer(Context::Background(), "rem").error().message(),
            "mcp: start rem: mcp: 远程启动 rem 被策略拒绝（host=127.0.0.1）: not_in_allowlist "
            "(rule: net:deny:127.0.0.1)");
  EXPECT_EQ(log_->Count("[MCP] 远程出站被策略拒绝"), 1);
  EXPECT_EQ(server_.peer.RequestCount(), 0u);

  MakeEngine(R"({"version":1})");
  Make();
  Load({.headers = {{"Authorization", " secret:tok "}}});
  EXPECT_TRUE(mgr_->StartServer(Context::Background(), "rem")
                  .error()
                  .message()
                  .find("引用的密钥未配置：Authorization→tok") != std::string::npos);
  mgr_->SetSecretResolver([](const std::string&) { return std::string("Bearer s3"); });
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "rem"));
  EXPECT_EQ(server_.peer.Requests().at(0).Header("Authorization"), "Bearer s3");
}

TEST_F(RemoteTest, CredentialsInTheURLStayOutOfLogsAndErrors) {
  std::string url =
      "http://u:s3cretpw@127.0.0.1:" + std::to_string(server_.peer.port()) + "/mcp?token=t0ken42";
  Load({.url = url});
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "rem"));
  server_.on_call = [](const json::Map&) { return PeerResponse::Text(401, "who are you"); };
  auto r = CallT();
  ASSERT_FALSE(r);
  std::string text = r.error().message() + log_->Text();
  EXPECT_EQ(text.find("s3cretpw"), std::string::npos) << text;
  EXPECT_EQ(text.find("t0ken42"), std::string::npos) << text;
  EXPECT_NE(r.error().message().find("/mcp?token=****"), std::string::npos) << r.error().message();
  server_.on_call = [](const json::Map&) { return PeerResponse::Text(503, "down"); };
  EXPECT_FALSE(CallT());
  EXPECT_EQ(log_->Text().find("s3cretpw"), std::string::npos);
}

TEST_F(RemoteTest, AStopEndsTheExchangesOfTheClient) {
  Load();
  ASSERT_TRUE(mgr_->StartServer(Context::Background(), "rem"));
  server_.on_call = [](const json::Map&) { return PeerResponse{.hold_head = true}; };
  auto call = std::async(std::launch::async, [&] { return CallT(); });
  const bool asked = server_.peer.WaitRequests(3);
  const Status stopped = mgr_->StopServer("rem");
  // A call the stop left waiting gets its answer after a while: the test
  // fails, never hangs.
  if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    server_.peer.Release();
  }
  Result<std::string> r = call.get();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_EQ(log_->Count("[MCP] 远程通道不可用"), 0);
}

// The stdio test server serving streamable HTTP on 127.0.0.1 in its own
// process, so it can be killed and started again on the same port: a real
// restart that forgets every session.
class FakeHTTPServer {
 public:
  FakeHTTPServer(std::vector<std::string> args) : args_(std::move(args)) { Start(0); }
  ~FakeHTTPServer() { Kill(); }

  void Restart() {
    Kill();
    Start(port_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  void Start(int port) {
    process::Options o;
    o.path = TALVEN_MCP_FAKE;
    o.args = args_;
    o.args.insert(o.args.end(), {"--http", std::to_string(port)});
    o.stdout_io = process::Stdio::Pipe();
    auto p = process::Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    // The server writes its port once it listens.
    std::string line;
    char c;
    while (read(proc_->Stdout().fd(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty()) << "the test server did not start";
    port_ = std::stoi(line);
  }
  void Kill() {
    if (!proc_) return;
    (void)::kill(proc_->pid(), SIGKILL);
    (void)proc_->Wait();
    proc_.reset();
  }

  std::vector<std::string> args_;
  std::unique_ptr<process::Process> proc_;
  int port_ = 0;
};

class RestartTest : public ManagerFixture {
 protected:
  // A registry with the remote entry "rem" for this server, started.
  Status StartRemote(const FakeHTTPServer& server, int64_t timeout_seconds = 0) {
    WriteRegistry({ServerConfig{.name = "rem",
                                .transport = "http",
                                .url = server.URL(),
                                .timeout_seconds = timeout_seconds}});
    Make();
    if (auto st = mgr_->LoadRegistry(Data()); !st) return st;
    return mgr_->StartServer(Context::Background(), "rem");
  }
  Result<std::string> Echo(const std::string& text) {
    return mgr_->CallTool(Context::Background(), "rem", "echo", {{"text", text}});
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const json::Map& m : Input("srv")) out.push_back(m.value("method", ""));
    return out;
  }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--log", tmp_.Join("srv.log"), "--once", tmp_.Join("once")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST_F(RestartTest, ARestartedServerIsGreetedAgainAndTheCallRetriedOnce) {
  for (std::string miss : {"404", "400"}) {
    SCOPED_TRACE(miss);
    tmp_.Write("srv.log", "");
    FakeHTTPServer server(Args({"--session-miss", miss}));
    ASSERT_TRUE(StartRemote(server));
    ASSERT_TRUE(Echo("one")) << log_->Text();
    server.Restart();  // forgets the session
    auto r = Echo("two");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, R"({"content":[{"type":"text","text":"two"}]})");
    EXPECT_EQ(Methods(), (std::vector<std::string>{
                             "initialize", "notifications/initialized", "tools/call",  // first life
                             "tools/call",  // refused: unknown session
                             "initialize", "notifications/initialized", "tools/call"}));
    EXPECT_EQ(mgr_->ListServers().at(0).state, "running");
    mgr_.reset();
  }
}

TEST_F(RestartTest, ABadCallFailsAloneAndTheNextGetsANewSession) {
  struct Case {
    std::vector<std::string> args;
    int64_t timeout_seconds = 0;
    std::string error;   // what the bad call reports, after "mcp: call rem.echo: "
    bool blamed = true;  // the server is marked and the next call shakes hands again
  };
  std::vector<Case> cases = {
      {{"--mode", "slow"}, 1, "mcp http: 请求失败: "},
      // A reply past our own limit is no fault of the server's.
      {{"--mode", "bigline", "--size", "4194305"}, 0, "mcp http: 响应超过上限 4194304 字节", false},
      {{"--mode", "wrongid"}, 0, "mcp http: 响应 id 不匹配（期望 2，实际 102）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    // A limit of our own binds the handshakes and the next call as well: a
    // try that a loaded machine made later than it goes again with twice the
    // limit.
    std::optional<FakeHTTPServer> server;
    Status started;
    Result<std::string> bad, next;
    ServerStatus st;
    for (int64_t limit = c.timeout_seconds;; limit *= 2) {
      mgr_.reset();
      tmp_.Write("srv.log", "");
      std::remove(tmp_.Join("once").c_str());
      server.emplace(Args(c.args));
      started = StartRemote(*server, limit);
      if (started) {
        bad = Echo("bad");
        st = mgr_->ListServers().at(0);
        next = Echo("next");
      }
      if ((started && next) || limit == 0 || limit >= 16) break;
    }
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("mcp: call rem.echo: " + c.error))
        << bad.error().message();
    EXPECT_EQ(st.state, c.blamed ? "error" : "running");
    EXPECT_EQ(
        st.last_error,
        c.blamed ? bad.error().message().substr(std::string("mcp: call rem.echo: ").size()) : "");
    EXPECT_TRUE(st.running);

    ASSERT_TRUE(next) << next.error().message() << log_->Text();
    EXPECT_EQ(*next, R"({"content":[{"type":"text","text":"next"}]})");
    std::vector<std::string> m = Methods();
    EXPECT_EQ(std::count(m.begin(), m.end(), "initialize"), c.blamed ? 2 : 1);
    st = mgr_->ListServers().at(0);
    EXPECT_EQ(st.state, "running");
    EXPECT_EQ(st.last_error, "");
    mgr_.reset();
  }
}

TEST(HTTPRPCTest, OnlyHTTPAndHTTPSWithAHost) {
  EXPECT_EQ(HTTPRPC::New({.url = "ftp://h/x"}).error().message(),
            R"(mcp http: 仅支持 http/https，实际 "ftp")");
  EXPECT_EQ(HTTPRPC::New({.url = "http:///x"}).error().message(), "mcp http: URL 缺少主机名");
  EXPECT_TRUE(HTTPRPC::New({.url = " https://h:1/x "}).has_value());
}

}  // namespace
}  // namespace talven::mcp
