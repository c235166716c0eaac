// Tests of the shell tool: word splitting, the policy's refusals, merged and
// capped output, exit codes, the time limit, a stop, leftovers holding the
// output, and containment in its modes, with scripts allowed by a real
// policy.json.
#include "internal/agent/tools/shell.h"
#include "internal/agent/runtime_peer_test.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/policy/paths.h"
#include "internal/testutil/proc.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/process/process.h"

namespace talven::agent {
namespace {

TEST(ShellWords, Split) {
  const std::string meta_tail = "（本工具不经过 shell；管道/重定向请写成脚本文件再执行）";
  struct Case {
    std::string line;
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {"git commit -m 'two words'", {"git", "commit", "-m", "two words"}, ""},
      {"a'b c'd", {"ab cd"}, ""},
      {"x ''", {"x", ""}, ""},
      {" \t a  \t b ", {"a", "b"}, ""},
      {R"(echo "it's | fine" 'say "hi"')", {"echo", "it's | fine", "say \"hi\""}, ""},
      {R"(back\slash)", {R"(back\slash)"}, ""},
      {"  ", {}, ""},
      {"dir | more", {}, "不支持 shell 元字符 '|'" + meta_tail},
      {"a\nb", {}, "不支持 shell 元字符 '\\n'" + meta_tail},
      {"a;b", {}, "不支持 shell 元字符 ';'" + meta_tail},
      {"a&&b", {}, "不支持 shell 元字符 '&'" + meta_tail},
      {"cat <x", {}, "不支持 shell 元字符 '<'" + meta_tail},
      {"echo `id`", {}, "不支持 shell 元字符 '`'" + meta_tail},
      {"echo 'unclosed", {}, "引号未闭合"},
  };
  for (const Case& c : cases) {
    auto got = SplitCommandLine(c.line);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.line << ": " << got.error().message();
      EXPECT_EQ(*got, c.words) << c.line;
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(SuggestExecEntry("/opt/a<b>", {"x", "-y"}), R"({"/opt/a\u003cb\u003e":["x","-y"]})");
}

class ShellToolTest : public AgentFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(os::MkdirAll(dir_.Join("ws"), 0755));
    ASSERT_TRUE(os::MkdirAll(dir_.Join("bin"), 0755));
    Script("big.sh", "head -c 1048576 /dev/zero | tr '\\0' a");
    Script("exit3.sh", "exit 3");
    Script("mixed.sh", "echo out; echo err >&2; pwd -P");
    Script("leftover.sh", "sleep 30 & echo $!");
    // Marks that it runs with its children's pids (whole: written aside, then
    // renamed), so a test looks at this run's tree and no one else's.
    Script("marked.sh",
           "echo started; sleep 4001 & a=$!; sleep 4002 & echo \"$a $!\" > \"$1.part\"; "
           "mv \"$1.part\" \"$1\"; wait");
    UsePolicy("off");
  }

  void Script(const std::string& name, const std::string& body) {
    std::string p = dir_.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ASSERT_TRUE(os::Chmod(p, 0755));
  }
  std::string Bin(const std::string& name) { return dir_.Join("bin/" + name); }

  // A policy allowing echo, sleep and the scripts, in the given sandbox mode.
  void UsePolicy(const std::string& mode, const std::string& limits = "",
                 policy::EngineOptions opts = {}) {
    json::Map allow = json::Map::object();
    for (const char* s : {"big.sh", "exit3.sh", "mixed.sh", "leftover.sh"})
      allow[Bin(s)] = json::Map::array();
    allow[Bin("marked.sh")] = json::Map::array({"*"});
    allow[*process::LookPath("echo")] = json::Map::array({"*"});
    allow[*process::LookPath("sleep")] = json::Map::array({"*"});
    std::string text =
        fmt::format(R"({{"version": 1, "exec": {{"allow": {}, "sandbox": {{"mode": "{}"{}}}}}}})",
                    allow.dump(), mode, limits);
    std::string path = dir_.Write("data/policy.json", text);
    std::string source;
    auto cfg = policy::LoadWithSource(path, &source);
    ASSERT_TRUE(cfg) << cfg.error().message();
    engine_ = std::make_unique<policy::Engine>(*cfg, std::move(opts));
    rt_ = std::make_unique<Runtime>(
        RuntimeDeps{.policy = engine_.get(), .workspace_root = dir_.Join("ws")});
  }

  Result<std::string> Shell(const std::string& command, int timeout = 0,
                            const Context& ctx = Context()) {
    ToolArgs args{{"command", command}};
    if (timeout > 0) args["timeout_sec"] = timeout;
    return RuntimeTestPeer(*rt_).ExecuteTool(ctx, kToolRunShell, args);
  }
  static std::string Text(const Result<std::string>& r) {
    return r ? *r : "ERR " + r.error().message();
  }

  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<Runtime> rt_;
};

constexpr std::string_view kOffNote = "[sandbox=off：策略显式关闭收容（本次未收容）]\n";

TEST_F(ShellToolTest, AnswersCarryExitCodeContainmentAndMergedOutput) {
  EXPECT_EQ(Text(Shell("echo 'two words'")),
            "[exit 0] echo two words\n" + std::string(kOffNote) + "two words\n");
  EXPECT_EQ(Text(Shell(Bin("exit3.sh"))),
            "[exit 3] " + Bin("exit3.sh") + "\n" + std::string(kOffNote) + "（无输出）");
  const std::string ws = policy::CanonicalPath(dir_.Join("ws"));
  EXPECT_EQ(Text(Shell(Bin("mixed.sh"))), "[exit 0] " + Bin("mixed.sh") + "\n" +
                                              std::string(kOffNote) + "out\nerr\n" + ws + "\n");
  std::string big = Text(Shell(Bin("big.sh")));
  EXPECT_EQ(big, "[exit 0] " + Bin("big.sh") + "\n" + std::string(kOffNote) +
                     "（输出超过 262144 字节已截断）\n" + std::string(262144, 'a'));
}

TEST_F(ShellToolTest, BadInputAndRefusals) {
  EXPECT_EQ(Text(Shell("echo hi | cat")),
            "ERR run_shell: 不支持 shell 元字符 '|'（本工具不经过 "
            "shell；管道/重定向请写成脚本文件再执行）");
  EXPECT_EQ(Text(Shell(" ")), "ERR run_shell: missing required argument \"command\"");
  EXPECT_TRUE(Text(Shell("no-such-program-here"))
                  .starts_with("ERR run_shell: 找不到命令 \"no-such-program-here\": "));
  const std::string cat = *process::LookPath("cat");
  std::string refused = Text(Shell("cat x"));
  EXPECT_TRUE(refused.starts_with("ERR run_shell: 命令 " + cat + " 被策略拒绝（")) << refused;
  EXPECT_TRUE(refused.ends_with("请在 data/policy.json 的 exec.allow 中人工登记该形态，例如 {\"" +
                                cat + "\":[\"x\"]}"))
      << refused;
  auto no_policy = RunShellTool(FileDeps{}, Context(), ToolArgs{{"command", "echo hi"}});
  ASSERT_FALSE(no_policy);
  EXPECT_EQ(no_policy.error().message(),
            "run_shell: 命令 " + *process::LookPath("echo") + " 被拒绝：策略未接线（fail-closed）");
}

// The script marks its children only once both run. A run the limit ends
// before that (a loaded machine may start them late) shows nothing of the
// tree: it is run again with twice the limit, until one has marked.
TEST_F(ShellToolTest, TheTimeLimitKillsTheTree) {
  for (const std::string mode : {"off", "required"}) {
    UsePolicy(mode);
    const std::string mark = dir_.Join("mark-" + mode);
    Result<std::string> r;
    int limit = 1;
    for (;; limit *= 2) {
      r = Shell(Bin("marked.sh") + " " + mark, limit);
      if (os::Exists(mark) || limit >= 16) break;
    }
    ASSERT_FALSE(r) << mode;
    EXPECT_TRUE(r.error().message().starts_with(
        fmt::format("run_shell: 超时（{}s）已终止进程树（sandbox={}", limit, mode)))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("；已捕获输出:\nstarted\n")) << r.error().message();
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
    // Both children of this run end (they would sleep for over an hour). Their
    // death follows the kill, so it is waited for, bounded.
    std::vector<std::string> pids = text::Fields(dir_.Read("mark-" + mode));
    ASSERT_EQ(pids.size(), 2u) << mode;
    for (const std::string& pid : pids) {
      bool ended = testutil::WaitEnded(std::stoi(pid));
      EXPECT_TRUE(ended) << mode << " " << pid;
      if (!ended) kill(std::stoi(pid), SIGKILL);  // still ours: it has not ended
    }
  }
}

TEST_F(ShellToolTest, AStopEndsTheCommand) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  const std::string mark = dir_.Join("mark-stop");
  std::jthread stopper([&, cancel = cancel] {
    // The script marks that it runs; a file is the only sign from outside.
    SteadyTime until = SteadyClock::now() + std::chrono::seconds(20);
    while (!os::Exists(mark) && SteadyClock::now() < until) Context().Sleep(10ms);
    cancel();
  });
  auto r = Shell(Bin("marked.sh") + " " + mark, 60, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("run_shell: 任务已取消（sandbox=off"))
      << r.error().message();
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// A background child holding the output holds neither the call nor its
// end: in every mode it is ended when the call returns.
TEST_F(ShellToolTest, LeftoversHoldingTheOutputDoNotHoldTheCall) {
  for (const std::string mode : {"off", "required"}) {
    UsePolicy(mode);
    std::string out = Text(Shell(Bin("leftover.sh")));
    ASSERT_TRUE(out.starts_with("[exit 0] ")) << out;
    pid_t pid = std::stoi(out.substr(out.rfind(']') + 2));
    EXPECT_TRUE(testutil::WaitEnded(pid)) << mode;
    kill(pid, SIGKILL);  // only when the call left it running
  }
}

TEST_F(ShellToolTest, ContainmentIsReportedOrRefused) {
  UsePolicy("required", R"(, "memory_mb": 512, "cpu_seconds": 30)");
  std::string out = Text(Shell("echo hi"));
  EXPECT_TRUE(out.starts_with("[exit 0] echo hi\n[sandbox=required ")) << out;
  EXPECT_TRUE(out.ends_with("]\nhi\n")) << out;

  // A machine that cannot hold a process count: strict mode starts nothing.
  policy::EngineOptions weak;
  weak.caps = [] {
    sandbox::Caps c = sandbox::Current();
    c.process_limit = false;
    return c;
  };
  UsePolicy("strict", R"(, "max_processes": 8)", weak);
  const std::string mark = dir_.Join("mark-strict");
  std::string refused = Text(Shell(Bin("marked.sh") + " " + mark));
  EXPECT_TRUE(refused.starts_with("ERR run_shell: 命令 " + Bin("marked.sh") + " 被策略拒绝（") ||
              refused.find("收容域创建失败") != std::string::npos)
      << refused;
  EXPECT_FALSE(os::Exists(mark));
  if (!sandbox::Current().process_limit) {
    auto dom = OpenDomain(policy::SandboxRequirement{"strict", {.max_processes = 8}});
    ASSERT_FALSE(dom);
    EXPECT_TRUE(dom.error().message().starts_with("收容域创建失败（")) << dom.error().message();
  }
}

}  // namespace
}  // namespace talven::agent
