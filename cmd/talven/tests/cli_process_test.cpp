// The terminal client as the user runs it: the built executable with its
// standard input fed from a pipe, against a real daemon or in process on a
// data folder, with a scripted model provider on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/net.h"
#include "internal/testutil/proc.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

class CliProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.SetHandler([this](const PeerRequest& r) { return Answer(r); });
    ASSERT_TRUE(os::MkdirAll(Cwd(), 0755).has_value());
  }
  void TearDown() override {
    peer_.Release();
    peer_.Stop();
  }

  PeerResponse Answer(const PeerRequest& req) {
    testutil::AgentCall call = testutil::ReadAgentCall(req);
    PeerResponse r = testutil::AnswerAgentCall(call, answers_);
    if (call.stage == "plan" && hold_plan_) {
      r.hold_head = true;
      std::lock_guard lock(mu_);
      plan_seen_ = true;
      cv_.notify_all();
    }
    return r;
  }

  void WriteConfig(const std::string& data, bool auth = true) {
    json::Object cfg = testing::LocalModelConfig(peer_.URL());
    if (!auth) cfg["auth"] = json::Object{{"enabled", false}};
    tmp_.Write(data + "/config.json", json::Marshal(cfg));
  }

  std::string Cwd() const { return tmp_.Join("client"); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<DaemonProcess> StartDaemon() {
    auto d = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", tmp_.Join("D"), "-port", std::to_string(port_)},
        tmp_.path(), tmp_.Join("xdg"));
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    return d;
  }

  std::unique_ptr<DaemonProcess> Client(const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {}) {
    return std::make_unique<DaemonProcess>(args, Cwd(), tmp_.Join("xdg"), "", env, true);
  }

  // Runs the client over the whole input; its standard output.
  std::string RunClient(const std::vector<std::string>& args, const std::string& input,
                        int want_code = 0) {
    auto c = Client(args);
    c->WriteStdin(input);
    c->CloseStdin();
    process::ExitStatus st = c->Wait();
    EXPECT_EQ(st.code, want_code) << c->Stdout() << c->Stderr();
    return c->Stdout();
  }

  static bool Has(const std::string& out, std::string_view s) {
    return out.find(s) != std::string::npos;
  }

  testutil::TempDir tmp_;
  HttpPeer peer_;
  int port_ = testutil::FreePort();
  testutil::AgentScript answers_{.llm = "Hello from the model"};
  std::atomic<bool> hold_plan_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool plan_seen_ = false;
};

TEST_F(CliProcessTest, LocalBadInputSendsNothing) {
  WriteConfig("D2");
  std::string out = RunClient({"cli", "-local", "-data", tmp_.Join("D2")},
                              "/Status\n/\nchat\n   \n\xEF\xBB\xBF\nhelp me\nq later\n");
  EXPECT_TRUE(Has(out, "以本地模式启动：进程内直接装配运行时（无需 daemon）。\n")) << out;
  EXPECT_TRUE(Has(out, "未知命令 \"Status\"（/help 查看用法）\n")) << out;
  EXPECT_TRUE(Has(out, "未知命令 \"\"（/help 查看用法）\n")) << out;
  EXPECT_TRUE(Has(out, "talven> 用法：chat <消息>\ntalven> talven> talven>   <消息>")) << out;
  EXPECT_TRUE(Has(out, "  /exit                退出 CLI\ntalven> bye.\n")) << out;
  EXPECT_EQ(peer_.RequestCount(), 0u);
}

TEST_F(CliProcessTest, LocalDocumentBodyAndOverlongLine) {
  std::string input = "/memory doc set notes\nline one\n  indented\n.\n/memory doc notes\n" +
                      std::string(70 * 1024, 'x') + "\n/status\n";
  std::string out = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, input);
  EXPECT_TRUE(Has(out, "请输入正文（可多行），单独一行 . 结束：\n已保存 notes（20 字节）\n"))
      << out;
  EXPECT_EQ(tmp_.Read("D/memory/docs/notes.md"), "line one\n  indented\n");
  EXPECT_TRUE(out.ends_with("talven> bye.\n")) << out.substr(out.size() - 200);
  EXPECT_FALSE(Has(out, "模式        本地")) << "the line after the long one was run";
}

// The runtime's warnings show among the conversation as plain trace lines,
// never as JSON records.
TEST_F(CliProcessTest, LocalWarningsArePlainTraceLines) {
  json::Object cfg =
      testing::LocalModelConfig(fmt::format("http://127.0.0.1:{}", testutil::FreePort()));
  tmp_.Write("D/config.json", json::Marshal(cfg));
  auto c = Client({"cli", "-local", "-data", tmp_.Join("D")});
  c->WriteStdin("hello\n");
  c->CloseStdin();
  EXPECT_EQ(c->Wait().code, 0) << c->Stdout() << c->Stderr();
  std::string err = c->Stderr();
  EXPECT_TRUE(Has(err, "· [WARN] stream failed provider=local failures=1 error=\"http call: "))
      << err;
  for (const std::string& line : text::Split(err, "\n")) {
    EXPECT_FALSE(text::TrimSpace(line).starts_with("{")) << line;
  }
}

TEST_F(CliProcessTest, LocalCtrlCAtThePromptExits130) {
  auto c = Client({"cli", "-local", "-data", tmp_.Join("D")});
  ASSERT_TRUE(c->WaitStdoutHas("talven> ")) << c->Stdout() << c->Stderr();
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait().code, 130) << c->Stdout();
}

// In process, /mcp add registers a catalog entry, starts it and bridges its
// tools; the server ends with the client.
TEST_F(CliProcessTest, LocalMCPAddStartsTheServerAndItEndsWithTheClient) {
  HttpPeer catalog;
  std::string log = tmp_.Join("fake-mcp.log");
  json::Object entry{{"name", "fake"}, {"command", TALVEN_MCP_FAKE}};
  entry["args"] = json::Object::array({"--log", log});
  json::Object list{{"entries", json::Object::array({entry})}};
  catalog.SetHandler(
      [&](const PeerRequest&) { return PeerResponse::JSON(200, json::Marshal(list)); });
  WriteConfig("D");
  auto cfg = json::Parse(tmp_.Read("D/config.json"));
  ASSERT_TRUE(cfg.has_value());
  (*cfg)["mcp"] = json::Object{{"catalog_url", catalog.URL() + "/catalog.json"}};
  tmp_.Write("D/config.json", json::Marshal(*cfg));

  auto c = Client({"cli", "-local", "-data", tmp_.Join("D")});
  ASSERT_TRUE(c->WaitStdoutHas("talven> ")) << c->Stdout() << c->Stderr();
  c->WriteStdin("/mcp add fake\n");
  ASSERT_TRUE(c->WaitStdoutHas("已安装并启动 fake。")) << c->Stdout() << c->Stderr();
  c->WriteStdin("/mcp\n");
  ASSERT_TRUE(c->WaitStdoutHas("- fake")) << c->Stdout();
  EXPECT_TRUE(Has(c->Stdout(), "运行中")) << c->Stdout();
  EXPECT_TRUE(Has(tmp_.Read("D/mcp_registry.json"), TALVEN_MCP_FAKE));
  EXPECT_FALSE(testutil::PidsWithArg(log).empty());
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait().code, 130) << c->Stdout();
  for (pid_t pid : testutil::PidsWithArg(log)) EXPECT_TRUE(testutil::WaitEnded(pid)) << pid;
  catalog.Stop();
}

TEST_F(CliProcessTest, RemoteSessionAgainstTheDaemon) {
  WriteConfig("D");
  auto d = StartDaemon();
  // The daemon holds D: the in-process mode is refused.
  std::string held = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, "", 1);
  EXPECT_TRUE(held.starts_with("本地模式启动失败：")) << held;

  std::string out =
      RunClient({"cli", "-addr", Addr()},
                "/status\n/model nope\n/memory doc set notes\nline one\n  indented\n.\nexit\n");
  std::string key = Cwd() + "/data/auth/cli_key.json";
  auto keys = json::Parse(tmp_.Read("client/data/auth/cli_key.json"));
  ASSERT_TRUE(keys.has_value());
  std::string device = "cli-" + keys->value("verify_key", "").substr(0, 16);
  EXPECT_TRUE(
      out.starts_with("已连接 http://" + Addr() + "（设备 " + device + "，会话有效期 24h）\n"))
      << out;
  EXPECT_TRUE(Has(out, "talven> {\n  \"")) << out;
  EXPECT_TRUE(Has(out, "切换失败：模型 \"nope\" 不存在；可用：local\n")) << out;
  EXPECT_TRUE(Has(out, "已保存 notes（20 字节）\n")) << out;
  EXPECT_TRUE(out.ends_with("bye.\n"));
  EXPECT_EQ(tmp_.Read("D/memory/docs/notes.md"), "line one\n  indented\n");
  EXPECT_EQ(testutil::ModeOf(key), 0600u);

  tmp_.Write("client/data/auth/cli_key.json", "{broken");
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  out = RunClient({"cli", "-addr", Addr()}, "");
  EXPECT_TRUE(out.starts_with("CLI 密钥文件损坏，重新生成\n已连接 ")) << out;
  EXPECT_EQ(testutil::ModeOf(key), 0600u);
}

// Credentials in a model endpoint never reach the terminal: the daemon's
// model list shows them masked, and neither mode prints them elsewhere.
TEST_F(CliProcessTest, EndpointCredentialsStayMaskedInTheModelViews) {
  const std::string host = "127.0.0.1:" + std::to_string(peer_.port());
  json::Object cfg = testing::LocalModelConfig("http://user:pass@" + host + "/v1?key=SECRET");
  cfg["auth"] = json::Object{{"enabled", false}};
  tmp_.Write("D/config.json", json::Marshal(cfg));
  tmp_.Write("L/config.json", json::Marshal(cfg));
  auto d = StartDaemon();
  std::string remote = RunClient({"cli", "-addr", Addr()}, "/models\n/model local\n/status\n");
  EXPECT_TRUE(Has(remote, "\"endpoint\": \"http://****@" + host + "/v1?key=****\"")) << remote;
  EXPECT_TRUE(Has(remote, "已切换为 \"local\"")) << remote;
  std::string local =
      RunClient({"cli", "-local", "-data", tmp_.Join("L")}, "/models\n/model local\n/status\n");
  EXPECT_TRUE(Has(local, "* local")) << local;
  for (const std::string& out : {remote, local, d->Stderr()}) {
    for (const char* secret : {"user:", "pass@", "key=SECRET"}) {
      EXPECT_FALSE(Has(out, secret)) << secret << "\n" << out;
    }
  }
}

TEST_F(CliProcessTest, RemoteWithoutAuthentication) {
  WriteConfig("D", /*auth=*/false);
  auto d = StartDaemon();
  std::string out = RunClient({"cli", "-addr", Addr()}, "/memory doc set n\nx\n.\n");
  EXPECT_TRUE(out.starts_with("已连接 http://" + Addr() + "（认证未启用）\n")) << out;
  EXPECT_TRUE(Has(out, "已保存 n（2 字节）")) << out;
  EXPECT_EQ(tmp_.Read("D/memory/docs/n.md"), "x\n");
}

TEST_F(CliProcessTest, CtrlCStopsARemoteTurnThenUIOpensTheConsole) {
  WriteConfig("D");
  hold_plan_ = true;
  auto d = StartDaemon();
  auto c = Client({"cli", "-addr", Addr()});
  c->WriteStdin("hello there\n");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return plan_seen_; }));
  }
  c->Signal(SIGINT);
  const std::string notice = "\n· 已请求急停当前运行（等待收尾）…";
  // The turn's end: "\n· ", the daemon's stop notice, the status line, the prompt.
  auto ended = [&](const std::string& out) {
    size_t a = out.find(notice);
    if (a == std::string::npos) return false;
    size_t b = out.find("\n· ", a + notice.size());
    size_t e = b == std::string::npos ? b : out.find(" ]\n", b);
    return e != std::string::npos && out.find("talven> ", e) != std::string::npos;
  };
  ASSERT_TRUE(c->WaitStdout(ended)) << c->Stdout();
  std::string out = c->Stdout();
  size_t b = out.find("\n· ", out.find(notice) + notice.size());
  std::string tail = out.substr(b + std::string("\n· ").size());
  EXPECT_FALSE(tail.starts_with("[")) << "the stop notice is missing: " << out;
  EXPECT_TRUE(Has(tail, "[ ")) << out;
  c->CloseStdin();
  EXPECT_EQ(c->Wait().code, 0) << c->Stdout();

  // `talven ui` with a stand-in browser opener first on PATH.
  tmp_.Write("bin/xdg-open",
             "#!/bin/sh\necho \"$1 $$\" >> \"" + tmp_.Join("opened") + "\"\nexec sleep 60\n");
  ASSERT_EQ(chmod(tmp_.Join("bin/xdg-open").c_str(), 0755), 0);
  std::string path = "PATH=" + tmp_.Join("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "");
  auto ui = Client({"ui", "-addr", Addr()}, {path});
  ui->CloseStdin();
  EXPECT_EQ(ui->Wait().code, 0) << ui->Stdout();
  EXPECT_TRUE(Has(ui->Stdout(), "已在默认浏览器打开 Talven 仪表盘：http://" + Addr()))
      << ui->Stdout();
  // The opener writes its line asynchronously.
  std::string opened;
  for (int i = 0; i < 2000 && opened.find('\n') == std::string::npos; ++i) {
    auto r = os::ReadFile(tmp_.Join("opened"));
    if (r) opened = *r;
    if (opened.find('\n') == std::string::npos) usleep(5000);
  }
  std::vector<std::string> parts = text::Fields(opened);
  ASSERT_EQ(parts.size(), 2u) << opened;
  EXPECT_EQ(parts[0], "http://" + Addr());
  pid_t pid = std::stoi(parts[1]);
  EXPECT_EQ(kill(pid, 0), 0) << "the opener died with the client";
  kill(pid, SIGKILL);
  testutil::WaitEnded(pid);
}

// A model answer full of terminal control sequences (window title, screen
// clear, clipboard write, a C1 CSI) reaches the screen as visible text in
// both back ends: no ESC or other control byte but line feed and tab.
TEST_F(CliProcessTest, ModelTextNeverReachesTheTerminalAsControls) {
  const std::string hostile =
      "\x1b]0;pwned\x07\x1b[2J\x1b]52;c;ZXZpbA==\x07\xc2\x9b"
      "31mred\tok\r";
  answers_.plan = R"({"goal":"greet \u001b[2J","steps":[{"id":"1","description":"say )"
                  R"(\u001b]0;t\u0007hi","tool":""}]})";
  answers_.llm = hostile;
  answers_.other = hostile;
  auto clean = [](const std::string& out) {
    for (unsigned char c : out) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
    }
    return out.find("\xc2\x9b") == std::string::npos;
  };
  WriteConfig("D");
  std::string local = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, "hello\n");
  EXPECT_TRUE(clean(local)) << local;
  EXPECT_TRUE(Has(local, "^[]0;pwned^G^[[2J^[]52;c;ZXZpbA==^GM-^[31mred\tok^M")) << local;

  auto d = StartDaemon();
  std::string remote = RunClient({"cli", "-addr", Addr()}, "hello\n");
  EXPECT_TRUE(clean(remote)) << remote;
  EXPECT_TRUE(Has(remote, "^[]0;pwned^G^[[2J")) << remote;
}

// In process, /tools lists the agent's tools, then one line for each
// running MCP server whose tool listing fails.
TEST_F(CliProcessTest, LocalToolsNamesServersWhoseListingFails) {
  WriteConfig("D");
  json::Object fake{
      {"name", "broken"}, {"command", TALVEN_MCP_FAKE}, {"args", {"--mode", "nolist"}}};
  tmp_.Write("D/mcp_registry.json", json::Marshal(json::Object::array({fake})));
  std::string out = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, "/tools\n");
  EXPECT_TRUE(Has(out, "Agent 可见工具（与模型提示词同源，含 MCP 桥接）：\n- ")) << out;
  EXPECT_TRUE(Has(out, "\n\n! MCP server broken 的工具列举失败（清单里可能缺它的工具）：")) << out;
  EXPECT_TRUE(Has(out, "listing broke")) << out;
}

TEST_F(CliProcessTest, UIWithoutADaemon) {
  auto ui = Client({"ui", "-addr", "127.0.0.1:1"});
  ui->CloseStdin();
  EXPECT_EQ(ui->Wait().code, 1);
  EXPECT_TRUE(ui->Stdout().starts_with("daemon 未运行（http://127.0.0.1:1）：")) << ui->Stdout();
  EXPECT_TRUE(Has(ui->Stdout(), "\n请先启动：talven daemon\n"));
}

}  // namespace
}  // namespace talven::cmd
