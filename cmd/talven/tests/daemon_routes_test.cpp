// The skill, market, secret, network, plug-in, strategy, arbitrator and MCP
// routes against the running daemon: a local market peer whose items are
// signed in the test, the stdio test server, plug-in modules in the plug-in
// folder and the scripted model peer.
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/chat_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/json_raw.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// A missing module fails the test here but still returns an empty string, because a function with
// a result cannot use ASSERT.
std::string Fixture(const std::string& name) {
  auto bytes = os::ReadFile(std::string(TALVEN_WASM_FIXTURES) + "/" + name + ".wasm");
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : "";
}

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex::Encode(sum, sizeof sum);
}

// User plus system CPU time of a process, in clock ticks.
long CPUTicks(pid_t pid) {
  // A process that is gone reads as empty text, which has no ')' and so gives -1.
  std::string stat = os::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The process name stands in parentheses and may itself hold blanks or a ')', so the fields are
  // counted from the last one. The cut at close + 2 drops the ") ", which makes field n item n -
  // 3: utime is f[11], stime f[12].
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f = text::Fields(stat.substr(close + 2));
  // After the name: state is field 3, utime field 14, stime field 15.
  return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

// One daemon per test, between two local peers. A test first sets what the peers serve and puts
// its plug-in modules in the folder, then calls Start() and talks to the daemon through Do() and
// Body(). The peers' handlers answer from the members under mu_, so a test that changes or reads
// those while the daemon runs must hold mu_ too.
class DaemonRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the bodies of "plan" calls are kept, so plans_.back() is the latest planning prompt.
    // The plan is copied under the lock and the answer is built after it is released.
    model_.SetHandler([this](const PeerRequest& r) {
      testutil::AgentCall call = testutil::ReadAgentCall(r);
      std::string plan;
      {
        std::lock_guard g(mu_);
        if (call.stage == "plan") plans_.push_back(r.body);
        plan = plan_;
      }
      return testutil::AnswerAgentCall(call, {.plan = plan, .llm = "ok"});
    });
    // Paths are matched exactly, while base_url in the configuration ends in a slash: a daemon
    // that simply joined the two would ask for "//api/v1/market/skill" and get the 404.
    market_.SetHandler([this](const PeerRequest& r) {
      std::lock_guard g(mu_);
      if (r.path == "/api/v1/market/skill") return PeerResponse::JSON(200, listing_);
      if (r.path == "/pkg/a.md") return PeerResponse::Text(200, package_);
      return PeerResponse::Text(404, "no");
    });
    json::Object provider{{"name", "local"},
                          {"endpoint", model_.URL()},
                          {"api_key", "sk-test"},
                          {"model", "m-1"},
                          {"default", true}};
    // The peers' addresses and the public half of key_ go into the file before the daemon starts.
    // With auth off, Do() needs no credentials.
    json::Object cfg{{"models", json::Object::array({provider})},
                     {"auth", json::Object{{"enabled", false}}},
                     {"market", json::Object{{"base_url", market_.URL() + "/"},
                                             {"verify_key_hex", key_.PublicKeyHex()}}}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
    tmp_.Write("data/policy.json", R"({"version":1,"exec":{"sandbox":{"mode":"off"}}})");
  }
  // Members are destroyed in reverse order, so mu_, plans_ and the texts go before the peers
  // declared above them. Stopping the peers here keeps a late handler from using destroyed
  // members.
  void TearDown() override {
    model_.Stop();
    market_.Stop();
  }

  // Returns once the ready record is logged, so that a test's first request finds the daemon
  // serving. The caller owns the process and must hold it for as long as it sends requests.
  std::unique_ptr<DaemonProcess> Start() {
    auto d = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", tmp_.Join("data"), "-plugins",
                                 tmp_.Join("plugins"), "-port", std::to_string(port_)},
        tmp_.path(), tmp_.Join("xdg"));
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    return d;
  }
  // With no timeout given, an exchange that gets no answer fails the test. With one, failure is an
  // allowed outcome, and the caller sees an empty Response.
  httpclient::Response Do(const std::string& method, const std::string& path,
                          const std::string& body = "", Duration timeout = Duration::zero()) {
    httpclient::Request req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(port_) + path};
    req.body = body;
    req.direct = true;
    req.timeout = timeout;
    auto resp = client_.Do(Context::Background(), req);
    if (timeout == Duration::zero()) {
      EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    }
    return resp ? *resp : httpclient::Response{};
  }
  json::Map Body(const httpclient::Response& r) {
    auto j = json::Parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : json::Map();
  }
  // The definition is spliced in as raw text because marshalling it would lose its blanks and line
  // breaks. The placeholder "@" is three characters with its quotes, and the first match is
  // replaced, so a name must not be "@". The signature covers signed_text, which may differ from
  // the bytes sent.
  std::string SignedItem(const std::string& name, const std::string& raw_def,
                         const std::string& signed_text) {
    json::Object it{
        {"id", 1}, {"name", name}, {"definition", "@"}, {"signature", key_.Sign(signed_text)}};
    std::string text = json::Marshal(it);
    return text.replace(text.find("\"@\""), 3, raw_def);
  }

  testutil::TempDir tmp_;
  HttpPeer model_;
  HttpPeer market_;
  gateway::testing::Device key_;
  // Guards the members below that the peers' handlers share with the test's thread.
  std::mutex mu_;
  std::vector<std::string> plans_;
  std::string plan_ = R"({"goal":"g","steps":[]})";  // what the model plans
  std::string listing_ = R"({"items":[]})";
  std::string package_;
  // Picked once per test, so the daemon's command line and every request agree on it.
  int port_ = testutil::FreePort();
  httpclient::Client client_;
};

TEST_F(DaemonRoutesTest, SkillsMarketSecretsNetworkAndOperations) {
  const std::string def = R"({"name":"alpha","description":"A","content":"x"})";
  // Sent with its blanks, newline and tab but signed in compact form: beta installs only if the
  // daemon checks the signature against the compacted definition.
  const std::string spaced =
      "{ \"name\": \"beta\" ,\n\t\"description\": \"B b\", \"content\": \"y\" }";
  package_ = "---\nname: gamma\ndescription: G\n---\nbody";
  const std::string abs_def =
      R"({"name":"d","package_url":"http://127.0.0.1:1/a.md","package_sha256":"x"})";
  const std::string bad_digest = R"({"name":"e","package_url":"/pkg/a.md","package_sha256":"00"})";
  // The key text "signature":" is 13 characters long, so sig is the first character of the
  // signature. The swap always changes it: '0' becomes '1', anything else becomes '0'. The
  // definition stays as signed, which leaves the signature as the only reason to refuse.
  std::string flipped = SignedItem("flip", def, def);
  size_t sig = flipped.find("\"signature\":\"") + 13;
  flipped[sig] = flipped[sig] == '0' ? '1' : '0';
  listing_ = R"({"items":[)" + SignedItem("alpha", def, def) + "," +
             SignedItem("beta", spaced, json::Compact(spaced, false)) + "," + flipped + "," +
             SignedItem("d", abs_def, abs_def) + "," + SignedItem("e", bad_digest, bad_digest) +
             "]}";
  tmp_.Write("plugins/echo.wasm", Fixture("echo"));
  tmp_.Write("plugins/spin.wasm", Fixture("spin"));
  auto d = Start();

  // Skills.
  auto installed = Do("POST", "/api/v1/skills", "---\nname: notes\ndescription: N\n---\nbody");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(Body(installed)["installed"][0]["enabled"], true);
  EXPECT_EQ(Body(Do("GET", "/api/v1/skills"))["skills"][0]["name"], "notes");
  // A body without the field is refused rather than read as false.
  EXPECT_EQ(Body(Do("PUT", "/api/v1/skills/notes/enabled", "{}"))["message"],
            "enabled 字段必填（显式 true/false）");
  EXPECT_EQ(Do("DELETE", "/api/v1/skills/notes").status, 204);
  // 20971520 is 20 × 1024 × 1024. A body of exactly that size is read in full and refused for its
  // content; one byte more fails while being read, and the message says so.
  auto at_cap = Do("POST", "/api/v1/skills", std::string(20971520, 'x'));
  EXPECT_EQ(at_cap.status, 400);
  EXPECT_FALSE(Body(at_cap)["message"].get<std::string>().starts_with("读取上传载荷失败"));
  auto over = Do("POST", "/api/v1/skills", std::string(20971521, 'x'));
  EXPECT_TRUE(
      Body(over)["message"].get<std::string>().starts_with("读取上传载荷失败（超过 20 MiB？）: "))
      << over.body;

  // Market.
  for (const char* name : {"alpha", "beta"}) {
    auto ok = Do("POST", "/api/v1/skills/market/install", json::Marshal(json::Map{{"name", name}}));
    EXPECT_EQ(ok.status, 200) << name << ": " << ok.body;
  }
  // The signatures of d and e are good, so these two get as far as the package checks and fail
  // there. The alpha row depends on the loop above having installed it.
  struct Case {
    std::string name;
    int status;
    std::string prefix;
  } cases[] = {
      {"flip", 403, "market package signature invalid: ed25519 verification failed"},
      {"d", 502, "技能包不可用：package_url 必须是相对路径"},
      {"e", 502, "技能包不可用：sha256 不符"},
      {"alpha", 409, "skill already installed: alpha"},
  };
  for (const Case& tc : cases) {
    auto resp =
        Do("POST", "/api/v1/skills/market/install", json::Marshal(json::Map{{"name", tc.name}}));
    EXPECT_EQ(resp.status, tc.status) << tc.name;
    EXPECT_TRUE(Body(resp)["error"].get<std::string>().starts_with(tc.prefix)) << resp.body;
  }

  // Secrets: a save that cannot be written changes nothing.
  EXPECT_EQ(
      Do("POST", "/api/v1/secrets", R"({"name":"API_KEY","value":"abcdefghijklmnopqrst"})").status,
      200);
  json::Map secrets = Body(Do("GET", "/api/v1/secrets"));
  // The first and last four of the 20 characters are shown.
  EXPECT_EQ(secrets["names"][0]["masked"], "abcd****qrst");
  std::string file = tmp_.Join("data/secrets.json");
  // A directory with a file in it now stands where the secrets file was, so the save cannot put a
  // file there. This holds even for a test run as root, which file permissions would not stop.
  ASSERT_TRUE(os::Remove(file).has_value());
  tmp_.Write("data/secrets.json/keep", "x");
  auto failed = Do("POST", "/api/v1/secrets", R"({"name":"OTHER","value":"abcdefghijkl"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["code"], "internal_error");
  // The same list as before the failed save: OTHER is not kept in memory either.
  EXPECT_EQ(Body(Do("GET", "/api/v1/secrets")), secrets);

  // Network.
  json::Map id = Body(Do("GET", "/api/v1/network/identity"));
  EXPECT_EQ(id["node_id"], d->Record("[KERNEL] generated new network node identity")["node_id"]);
  EXPECT_EQ(id["public_key"].get<std::string>().size(), 64u);
  EXPECT_EQ(id["trust_score"], 1);
  EXPECT_EQ(id["status"], "active");
  // The raw text is compared, so an empty list must be [] and not null.
  EXPECT_EQ(Do("GET", "/api/v1/network/trust").body, "{\"nodes\":[]}\n");

  // Plug-ins, strategies, the arbitrator.
  json::Map plugins = Body(Do("GET", "/api/v1/plugins"));
  json::Map echo;
  // Looked up by name because spin is in the folder too.
  for (const json::Map& p : plugins) {
    if (p["name"] == "echo") echo = p;
  }
  EXPECT_EQ(echo["version"], "1.0.0") << plugins;
  EXPECT_EQ(echo["checksum"], Sha256Hex(Fixture("echo")).substr(0, 12));
  EXPECT_EQ(echo["entrypoints"], json::Map::parse(R"(["run","none"])"));
  ASSERT_EQ(Do("POST", "/api/v1/strategies/load", R"({"strategy":{"id":"c","goal":"g",
    "constraints":{"require_confirm":true},"steps":[{"id":"a","action":{"type":"plugin_call",
    "plugin":"echo","entrypoint":"run","params":{"v":1}}}]}})")
                .status,
            200);
  // Without "confirm" the strategy is held back and its step waits for approval; the same request
  // with it runs.
  auto pending = Do("POST", "/api/v1/strategies/execute", R"({"strategy_id":"c"})");
  EXPECT_EQ(pending.status, 409);
  EXPECT_EQ(Body(pending)["status"], "pending_approval");
  auto confirmed =
      Do("POST", "/api/v1/strategies/execute", R"({"strategy_id":"c","confirm":true})");
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  // Strategy c is loaded by now, yet the count is 0: strategies loaded through the route are not
  // part of it.
  EXPECT_EQ(Body(Do("GET", "/api/v1/arbitrator/status")),
            json::Map::parse(R"({"status":"disconnected","cached_strategies":0})"));

  // A client that leaves during a spinning plug-in step stops the run.
  ASSERT_EQ(Do("POST", "/api/v1/strategies/load", R"({"strategy":{"id":"s","goal":"g",
    "steps":[{"id":"a","action":{"type":"plugin_call","plugin":"spin","entrypoint":"run"}}]}})")
                .status,
            200);
  // The client stays until the daemon's CPU time shows the step spinning, however
  // slowly a loaded machine lets it run, then leaves.
  long before = CPUTicks(d->pid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Do() has no way to cancel, so the request is built here with its own context. The main thread
  // leaves client_ alone until the join.
  std::thread client([&, ctx = ctx] {
    httpclient::Request req{
        .method = "POST",
        .url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/strategies/execute"};
    req.body = R"({"strategy_id":"s"})";
    req.direct = true;
    (void)client_.Do(ctx, req);
  });
  SteadyTime deadline = SteadyClock::now() + seconds(60);
  while (CPUTicks(d->pid()) - before <= 10 && SteadyClock::now() < deadline) {
    Context::Background().Sleep(std::chrono::milliseconds(20));
  }
  // This must not be an ASSERT: returning with the thread still joinable would end the whole test
  // program.
  EXPECT_GT(CPUTicks(d->pid()) - before, 10);  // the step was spinning
  cancel();
  client.join();
  // After the drop the daemon's CPU time stops growing.
  const long hz = sysconf(_SC_CLK_TCK);
  deadline = SteadyClock::now() + seconds(60);
  bool settled = false;
  while (!settled && SteadyClock::now() < deadline) {
    long a = CPUTicks(d->pid());
    Context::Background().Sleep(std::chrono::milliseconds(200));
    // Under a twentieth of a second of CPU time in 200 ms. At 100 ticks a second that is fewer
    // than 5 ticks, where a step still spinning on one core would add about 20.
    settled = CPUTicks(d->pid()) - a < hz / 20;
  }
  EXPECT_TRUE(settled);
}

// JSON nested far past the readers' limit, through every door it came in by:
// each request gets its route's usual 400, a model answer whose plan nests
// too deep reads as no plan (the stage's usual fallback), and the daemon
// answers throughout.
TEST_F(DaemonRoutesTest, DeepJsonIsRefusedAtEveryEntryPoint) {
  // For example, nest(2, "[", "1", "]") gives [[1]].
  auto nest = [](int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Each round opens an array and two objects, so 3000 rounds nest about 9000 deep, and the 100
  // rounds of the strategy that loads about 300.
  const std::string sub_steps =
      nest(3000, R"([{"id":"x","action":{"type":"subroutine","sub_steps":)", "[]", "}}]");
  struct Case {
    std::string path, body, answer;
  } cases[] = {
      {"/api/v1/strategies/load",
       R"({"strategy":{"id":"deep","goal":"g","steps":)" + sub_steps + "}}",
       "invalid request body"},
      {"/api/v1/config/system", R"({"media":{"extra":)" + nest(200000, "[", "1", "]") + "}}",
       "invalid request body"},
      {"/api/v1/config/system",
       R"({"media":{"extra":{"k":)" + nest(100000, R"({"a":)", "1", "}") + "}}}",
       "invalid request body"},
      {"/api/v1/config/llm", R"({"models":[)" + nest(200000, "[", "{}", "]") + "]}",
       "invalid request body"},
  };
  auto d = Start();
  // Read after the start, so that anything the daemon writes while starting does not count as a
  // change.
  const std::string config_before = tmp_.Read("data/config.json");
  for (const Case& c : cases) {
    auto resp = Do("POST", c.path, c.body);
    EXPECT_EQ(resp.status, 400) << c.path;
    EXPECT_EQ(Body(resp).value("error", ""), c.answer) << c.path;
    // A reader that overflowed the stack would take the daemon down, and this shows after which
    // body.
    EXPECT_EQ(Do("GET", "/api/health").status, 200) << c.path;
  }
  EXPECT_EQ(tmp_.Read("data/config.json"), config_before);
  EXPECT_TRUE(Body(Do("GET", "/api/v1/strategies")).dump().find("deep") == std::string::npos);

  // A strategy just inside the limit still loads.
  auto shallow =
      Do("POST", "/api/v1/strategies/load",
         R"({"strategy":{"id":"ok","goal":"g","steps":)" +
             nest(100, R"([{"id":"x","action":{"type":"subroutine","sub_steps":)", "[]", "}}]") +
             "}}");
  EXPECT_EQ(shallow.status, 200) << shallow.body;

  // The model plans with args nested 100,000 deep: no plan is read from the
  // answer, the turn goes on as one step and completes.
  {
    // The daemon is running, so the model's handler may read plan_ at the same time.
    std::lock_guard g(mu_);
    plan_ = R"({"goal":"g","steps":[{"id":"1","description":"d","args":)" +
            nest(100000, R"({"a":)", "1", "}") + "}]}";
  }
  auto chat = Do("POST", "/api/v1/chat", R"({"message":"hello"})");
  EXPECT_EQ(chat.status, 200) << chat.body.substr(0, 300);
  EXPECT_FALSE(Body(chat).value("response", "").empty()) << chat.body.substr(0, 300);
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr().substr(0, 2000);
}

TEST_F(DaemonRoutesTest, MCPServersFollowTheirRoutes) {
  auto d = Start();
  // Each server logs to a file of its own name; the end of the test reads other.log.
  auto fake = [&](const std::string& name, const std::string& mode) {
    return json::Marshal(
        json::Object{{"name", name},
                     {"command", TALVEN_MCP_FAKE},
                     {"args", {"--mode", mode, "--log", tmp_.Join(name + ".log")}}});
  };
  auto bad = Do("POST", "/api/v1/mcp/servers", R"({"name":"bad name","command":"cat"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(Body(bad)["message"].get<std::string>().find("invalid mcp server config"),
            std::string::npos);
  EXPECT_EQ(Do("POST", "/api/v1/mcp/servers", R"({"name":"c","command":"cat"})").body,
            "{\"added\":[\"c\"],\"total\":1}\n");
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Join("data/mcp_registry.json").c_str(), &st), 0);
  // The mask leaves the permission bits: only the owner may read or write the registry.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp_.Read("data/mcp_registry.json"),
            "[\n  {\n    \"name\": \"c\",\n    \"command\": \"cat\"\n  }\n]");

  for (auto [name, mode] : {std::pair{"fake", "echo"}, {"other", "echo"}, {"flaky", "listonce"}}) {
    ASSERT_EQ(Do("POST", "/api/v1/mcp/servers", fake(name, mode)).status, 200) << name;
  }
  EXPECT_EQ(Do("POST", "/api/v1/mcp/servers/fake/start").status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/mcp/servers/other/start").status, 200);
  // One tool each from fake and other; c and flaky are registered but not started.
  EXPECT_EQ(Do("POST", "/api/v1/mcp/bridge").body, "{\"status\":\"ok\",\"tools\":2}\n");

  // A server that exits after its first listing, started three times.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Do("POST", "/api/v1/mcp/servers/flaky/start").status, 200);
    // Waits for the i-th crash record before the next start, so that each start meets a server
    // that has already exited. The third crash puts it on the blacklist.
    ASSERT_TRUE(d->WaitUntil([&](const std::string& err) {
      int n = 0;
      for (const json::Map& r : DaemonProcess::Parse(err))
        n += r.value("msg", "") == "[MCP] server crashed";
      return n >= i;
    })) << i;
  }
  json::Map list = Body(Do("GET", "/api/v1/mcp/servers"));
  json::Map flaky;
  for (const json::Map& s : list["servers"]) {
    if (s["name"] == "flaky") flaky = s;
    if (s["name"] == "fake") {
      EXPECT_EQ(s["running"], true);
    }
  }
  EXPECT_EQ(flaky["blacklisted"], true);
  EXPECT_EQ(flaky["crash_count"], 3);
  EXPECT_EQ(Body(Do("POST", "/api/v1/mcp/bridge"))["tools"], 2);  // fake and other only

  // A stop followed at once by a start: the next plan still offers the tool.
  EXPECT_EQ(Do("POST", "/api/v1/mcp/servers/fake/stop").status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/mcp/servers/fake/start").status, 200);
  auto chat = Do("POST", "/api/v1/chat/stream", R"({"message":"hello"})");
  EXPECT_EQ(chat.status, 200);
  {
    std::lock_guard g(mu_);
    // back() on an empty vector is undefined, so the test stops here if no plan was asked for.
    ASSERT_FALSE(plans_.empty());
    EXPECT_NE(plans_.back().find("- mcp__fake__echo("), std::string::npos) << plans_.back();
  }

  // SIGTERM right after a stop: the queued pass never outlives the servers.
  auto lists = [&] {
    int n = 0;
    for (const std::string& line : text::Split(tmp_.Read("other.log"), "\n")) {
      n += line.find("\"tools/list\"") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(Do("POST", "/api/v1/mcp/servers/fake/stop").status, 200);
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven stopped")) << d->Stderr();
  // Counted at the stopped record and again after the exit; a pass still running in between would
  // raise the second count.
  int at_stop = lists();
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
  EXPECT_EQ(lists(), at_stop);
}

}  // namespace
}  // namespace talven::cmd
