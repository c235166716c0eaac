// Settings and the live event socket through the running daemon: provider
// keys leave masked and come back whole, a kept key never moves to another
// origin, refused changes leave config.json as it was, and a browser-style
// WebSocket client (Node's) pings, reads recent events, runs a chat turn and
// is closed with 1001 at shutdown.
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/multipart.h"
#include "pkg/process/process.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::PeerRequest;
using testutil::PeerResponse;

// Long enough that the masked form checked below, sk-1****cdef, shows its first and last four
// characters while hiding the middle.
constexpr const char* kKey = "sk-1234567890abcdef";
// The peer answers an upload with this text and the test compares the daemon's reply with it
// character for character, so key order and spacing count.
constexpr const char* kFileRecord =
    R"({"id":"file-9","object":"file","bytes":12,"created_at":1700000000,)"
    R"("filename":"a.png","purpose":"user_data"})";

// A Node with the WebSocket client (20.19 and later, as the console build
// asks): the one on the PATH, else the runtime setup installed in the tree.
// Debian 12's own Node 18 has none.
std::optional<std::string> SocketNode() {
  // Candidates are tried in order and the first that runs, exits with 0 and reports a new enough
  // version wins, so an old Node on the PATH does not hide a usable one in the tree. For example,
  // v20.19.0 and v22.1.0 pass, while v18.19.0 and v20.9.0 do not.
  std::vector<std::string> candidates;
  if (auto found = process::LookPath("node")) candidates.push_back(*found);
  candidates.push_back(std::string(TALVEN_SOURCE_DIR) + "/.tools/node/bin/node");
  for (const std::string& path : candidates) {
    process::Options o;
    o.path = path;
    o.args = {"--version"};
    auto out = process::Run(Context(), o);
    int major = 0, minor = 0;
    if (out && out->status.code == 0 &&
        std::sscanf(out->out.c_str(), "v%d.%d", &major, &minor) == 2 &&
        (major > 20 || (major == 20 && minor >= 19))) {
      return path;
    }
  }
  // No usable Node is not a failure: the caller skips the whole test, including the parts that
  // need no socket.
  return std::nullopt;
}

// Prints one JSON line per step; waits for the close after "ready".
constexpr const char* kSocketScript = R"JS(
const ws = new WebSocket(process.argv[2]);
const out = (o) => console.log(JSON.stringify(o));
const queue = [];
const events = [];
let waiter = null;
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type === 'event') events.push(m.event.type);
  if (waiter) { const w = waiter; waiter = null; w(m); } else { queue.push(m); }
};
const next = () => new Promise((r) => (queue.length ? r(queue.shift()) : (waiter = r)));
const reply = async () => { for (;;) { const m = await next(); if (m.type !== 'event') return m; } };
ws.onclose = (e) => { out({ closed: e.code, reason: e.reason }); process.exit(0); };
ws.onopen = async () => {
  ws.send(JSON.stringify({ type: 'ping' }));
  out({ step: 'ping', reply: await reply() });
  ws.send(JSON.stringify({ type: 'Ping' }));
  out({ step: 'Ping', reply: await reply() });
  ws.send(JSON.stringify({ type: 'recent_events', limit: 5000 }));
  const recent = await reply();
  out({ step: 'recent', type: recent.type, count: recent.events === null ? 0 : recent.events.length });
  ws.send(JSON.stringify({ type: 'chat', message: 'hello over the socket' }));
  const chat = await reply();
  while (!events.includes('task.completed')) await next();
  out({ step: 'chat', reply: chat, completed: true });
  out({ step: 'ready' });
};
)JS";

class DaemonSettingsTest : public ::testing::Test {
 protected:
  // One peer plays the model provider, the media service and the file store, told apart by path.
  // The configuration is written here because each part of the test relies on the daemon finding
  // it at start; the daemon itself is started by the test.
  void SetUp() override {
    peer_.SetHandler([](const PeerRequest& r) {
      if (r.path == "/media/models") {
        return PeerResponse::JSON(200, R"({"data":[{"id":"another-model"}]})");
      }
      if (r.path == "/files" && r.method == "POST") return PeerResponse::JSON(200, kFileRecord);
      if (r.path.starts_with("/files/")) return PeerResponse::JSON(404, R"({"error":"no"})");
      // Whatever the branches above did not take is treated as a model call, so its reply text is
      // what the chat turn over the socket must return.
      return testutil::AnswerAgentCall(testutil::ReadAgentCall(r), {.llm = "socket reply"});
    });
    json::Object cfg = testing::LocalModelConfig(peer_.URL());
    cfg["models"][0]["api_key"] = kKey;
    // The media service has its own base path and key. Its model img-1 is deliberately absent from
    // the list the peer serves under /media/models, which is what the later probe warns about.
    cfg["media"] = json::Object{{"enabled", true},
                                {"base_url", peer_.URL() + "/media"},
                                {"api_key", "mk-1"},
                                {"model", "img-1"}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }
  void TearDown() override { peer_.Stop(); }

  std::string Base() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ConfigText() const { return tmp_.Read("data/config.json"); }

  // A request that gets no response records a test failure and yields a default Response, so
  // callers can read status and body without checking for an error first.
  httpclient::Response Do(const std::string& method, const std::string& path,
                          const std::string& body = "",
                          const std::string& type = "application/json") {
    httpclient::Client client;
    httpclient::Request req{.method = method, .url = "http://" + Base() + path, .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", type);
    // Until the test has signed in, token_ is empty and requests go out without the header.
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }

  std::string Login() { return gateway::testing::SignIn("http://" + Base()); }

  testutil::TempDir tmp_;
  testutil::HttpPeer peer_;
  int port_ = testutil::FreePort();
  std::string token_;
};

TEST_F(DaemonSettingsTest, KeysStayHomeAndTheSocketLivesUntilShutdown) {
  auto node = SocketNode();
  if (!node) GTEST_SKIP() << "no Node 20.19 or later";
  DaemonProcess d({"daemon", "-data", tmp_.Join("data"), "-port", std::to_string(port_)},
                  tmp_.path(), tmp_.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  token_ = Login();
  ASSERT_FALSE(token_.empty());

  // Masked out, whole again when posted back unchanged.
  auto got = Do("GET", "/api/v1/config/llm");
  ASSERT_EQ(got.status, 200) << got.body;
  json::Map list = *json::Parse(got.body);
  EXPECT_EQ(list["models"][0]["api_key"], "sk-1****cdef");
  // The list still holds the masked key. Finding the full key in the file afterwards shows that
  // the mask was taken as "unchanged" and not stored as the new key.
  ASSERT_EQ(Do("POST", "/api/v1/config/llm", json::Marshal(list)).status, 200);
  EXPECT_NE(ConfigText().find(kKey), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.Join("data/config.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto test = Do("POST", "/api/v1/config/llm/test", "{}");
  EXPECT_EQ(test.body, "{\"message\":\"connection successful\",\"status\":\"ok\"}\n");
  // Guards the back() below, which is undefined on an empty list.
  ASSERT_GE(peer_.RequestCount(), 1u);
  EXPECT_EQ(peer_.Requests().back().Header("Authorization"), std::string("Bearer ") + kKey);

  // Refused changes leave the file byte for byte.
  const std::string before = ConfigText();
  // Taken from the masked list, so this asks to keep the stored key while pointing the model at
  // another origin. Accepting it would send the key there.
  json::Map moved = list;
  moved["models"][0]["endpoint"] = "http://127.0.0.1:1";
  EXPECT_EQ(Do("POST", "/api/v1/config/llm", json::Marshal(moved)).status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/config/system", R"({"compress":{"trigger_chars":-1}})").status,
            400);
  EXPECT_EQ(ConfigText(), before);

  // The generation service lists models, but not the configured one.
  auto probe = Do("POST", "/api/v1/config/media/test", R"({"target":"image"})");
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(json::Parse(probe.body)->at("results")[0]["level"], "warn") << probe.body;

  // Provider files: the peer's record back; an id escaped as one segment.
  httpclient::MultipartWriter form;
  // The explicit length of 12 is needed because the bytes contain NULs, at which a plain C string
  // would end.
  form.AddFile("file", "a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\r", 12));
  std::string type = form.ContentType();
  auto up = Do("POST", "/api/v1/files", form.Finish(), type);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, std::string(R"({"file":)") + kFileRecord + "}\n");
  // The id is a/b?c in escaped form. Were it forwarded unescaped, the slash would split it into
  // two segments and the question mark would start a query; the peer's recorded target shows
  // neither happened.
  EXPECT_EQ(Do("DELETE", "/api/v1/files/a%2Fb%3Fc").status, 404);
  EXPECT_EQ(peer_.Requests().back().target, "/files/a%2Fb%3Fc");

  // The socket, as a browser would open it.
  std::string script = tmp_.Write("socket.js", kSocketScript);
  process::Options o;
  o.path = *node;
  // The token travels in the query because the browser's WebSocket constructor cannot set an
  // Authorization header. Node 20 needs the flag to offer WebSocket at all, and the script finds
  // the URL in process.argv[2].
  o.args = {"--experimental-websocket", script, "ws://" + Base() + "/ws?token=" + token_};
  o.stdout_io = process::Stdio::Pipe();
  o.stderr_io = process::Stdio::Pipe();
  auto client = process::Process::Start(o);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::string out;
  // Output is gathered until the marker appears, as a chunk may end in the middle of a line. End
  // of output or a read error also leaves the loop, and the assertion after it then shows what the
  // script printed.
  while (out.find(R"("step":"ready")") == std::string::npos) {
    auto chunk = (*client)->Stdout().Read(4096);
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  ASSERT_NE(out.find(R"("step":"ready")"), std::string::npos) << out;
  // Sent only after "ready", so the chat turn is over and the close can only be due to the
  // shutdown.
  d.Signal(SIGTERM);
  // The script exits once its socket closes, which ends its output and this loop; the line with
  // the close code arrives here.
  for (;;) {
    auto chunk = (*client)->Stdout().Read(4096);
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  (void)(*client)->Wait();
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();

  std::map<std::string, json::Map> steps;
  json::Map closed;
  for (const std::string& line : text::Split(out, "\n")) {
    auto j = json::Parse(line);
    // Lines that are not JSON are passed over, and a step that never printed stays null and fails
    // its check below.
    if (!j) continue;
    if (j->contains("closed")) closed = *j;
    if (j->contains("step")) steps[(*j)["step"]] = *j;
  }
  EXPECT_EQ(steps["ping"]["reply"], (json::Map{{"type", "pong"}})) << out;
  // Message types are case-sensitive: "Ping" is refused, yet the connection stays open for the
  // steps that follow.
  EXPECT_EQ(steps["Ping"]["reply"]["message"], "unknown type") << out;
  EXPECT_EQ(steps["recent"]["type"], "recent_events") << out;
  // The client asked for 5000 events, so this checks that the daemon caps the number itself.
  EXPECT_LE(steps["recent"]["count"].get<int>(), 100) << out;
  EXPECT_EQ(steps["chat"]["reply"], (json::Map{{"type", "response"}, {"message", "socket reply"}}))
      << out;
  EXPECT_EQ(closed["closed"], 1001) << out;
  EXPECT_EQ(closed["reason"], "server shutting down") << out;
  // The request log names the socket's path, never its token.
  bool logged = false;
  for (json::Map& r : d.Records()) {
    logged |= r.value("msg", "") == "http request" && r.value("path", "") == "/ws";
  }
  EXPECT_TRUE(logged);
  // Checked after the daemon has exited, so its shutdown output is covered too.
  EXPECT_EQ(d.Stderr().find(token_), std::string::npos);
}

}  // namespace
}  // namespace talven::cmd
