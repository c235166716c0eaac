/*
 * Tests how service options become a definition file and the commands that go with it, on three
 * levels. The first tests compare generated text, partly with SystemdWords, a small model of
 * systemd's parsing, and with systemd-analyze where it is found. The next ones hand a finished
 * plan to the install, status, restart and uninstall actions, with a Recorder in place of the real
 * tools. The last ones run the talven executable itself with a temporary HOME and shell scripts
 * placed first on its PATH.
 */
#include "cmd/talven/service/service.h"

#include <sys/stat.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/http_peer.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/process/process.h"

namespace talven::cmd {
namespace {

using testutil::TempDir;

// The folders are left empty, so they are derived from the folder of exec_path: root, root/data
// and so on. Port 0 leaves the -port argument out of the daemon line.
ServiceOptions Opts(const std::string& root, std::string kind = "systemd") {
  return {.kind = std::move(kind), .exec_path = root + "/talven", .port = 0};
}

// The flag says whether the word is an argument. In the executable's position a dollar sign stays
// single, so /opt/$HOME/x is unchanged there but becomes /opt/$$HOME/x as an argument. Percent
// signs double in both places, and a blank, quote or backslash brings quoting with it.
TEST(ServiceDefsTest, SystemdWordsEscapePercentEverywhereAndDollarOnlyInArguments) {
  struct Case {
    std::string in;
    bool args;
    std::string want;
  } cases[] = {
      {"/opt/talven", false, "/opt/talven"},
      {"/opt/a b/talven", false, "\"/opt/a b/talven\""},
      {"/opt/50%/x", true, "/opt/50%%/x"},
      {"/opt/$HOME/x", false, "/opt/$HOME/x"},
      {"/opt/$HOME/x", true, "/opt/$$HOME/x"},
      {"C:\\Program Files\\a\"b", false, "\"C:\\\\Program Files\\\\a\\\"b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemdValue(c.in, c.args), c.want) << c.in;
}

TEST(ServiceDefsTest, UnitsHoldTheDaemonLineAndVerifyWithSystemd) {
  TempDir dir;
  // One name for each kind of escaping, and the last one mixes them, so that a wrong order of the
  // steps would show up.
  for (std::string name : {"plain", "a b", "50%", "$d", "a b%c$d"}) {
    SCOPED_TRACE(name);
    std::string root = dir.Join(name);
    ASSERT_TRUE(os::MkdirAll(root, 0755).has_value());
    ASSERT_TRUE(os::WriteFile(root + "/talven", "#!/bin/sh\n", 0755).has_value());
    ServiceOptions o = Opts(root);
    o.port = 8080;
    auto plan = BuildServicePlan(o);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // WorkingDirectory= takes the rest of the line as one path, so only the percent sign is
    // escaped here; "a b" stays without quotes, unlike in ExecStart=.
    std::string pct = text::ReplaceAll(root, "%", "%%");
    EXPECT_NE(plan->content.find("\nWorkingDirectory=" + pct + "\n"), std::string::npos);
    // The same root is written in two ways on one line: for "$d" the executable keeps a single
    // dollar sign, while the data path after it gets two.
    std::string exe = SystemdValue(root + "/talven", false);
    std::string data = SystemdValue(root + "/data", true);
    EXPECT_NE(plan->content.find("\nExecStart=" + exe + " daemon -data " + data), std::string::npos)
        << plan->content;
    // Also pins the port as the last argument, since Restart= follows on the very next line.
    EXPECT_NE(plan->content.find(" -port 8080\nRestart=always\n"), std::string::npos);
    for (const char* line : {"\nTimeoutStopSec=120\n", "\nKillMode=mixed\n", "\nDelegate=yes\n",
                             "\nLimitNOFILE=65536\n", "\nWantedBy=default.target\n"}) {
      EXPECT_NE(plan->content.find(line), std::string::npos) << line;
    }
    // A user unit already runs as its owner, so User= belongs to the system unit only.
    EXPECT_EQ(plan->content.find("User="), std::string::npos);
    auto analyzer = process::LookPath("systemd-analyze");
    if (!analyzer) continue;  // the text checks above still hold
    // The folder differs for each name while the file stays talven.service, as the unit's name
    // comes from its file name.
    std::string unit = dir.Write(name + ".d/talven.service", plan->content);
    process::Options verify{.path = *analyzer,
                            .args = {"verify", unit},
                            .env = process::Environ(),
                            .stderr_io = process::Stdio::Pipe()};
    auto out = process::Run(Context(), verify);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->status.Success()) << out->err;
    // The analyzer can print warnings and still exit with 0, so its stderr has to be empty as
    // well.
    EXPECT_EQ(out->err, "");
  }
}

// systemd's reading of one ExecStart= command line (systemd.syntax(7),
// systemd.service(5)): words split at unquoted blanks, both quote kinds,
// C escapes, then "%%" and, in the arguments, "$$" collapse.
std::vector<std::string> SystemdWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from `cur` so that an empty quoted word "" still counts as a word, although it adds
  // no characters.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quote && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // Comes before the quote checks, so an escaped quote neither opens nor closes anything. Two
    // forms are read: \x09 gives a tab, taking the two digits after the x, and a backslash before
    // another character gives that character.
    if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      if (n == 'x' && i + 2 < line.size()) {
        cur += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        cur += n;
      }
    } else if (!quote && (c == '"' || c == '\'')) {
      // Inside one kind of quote the other kind is ordinary text, so 'a"b' reads as a"b.
      quote = c;
    } else if (quote && c == quote) {
      quote = 0;
    } else {
      cur += c;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(cur);
  for (size_t w = 0; w < words.size(); ++w) {
    words[w] = text::ReplaceAll(words[w], "%%", "%");
    // Word 0 is the executable, where "$$" stays as written; this mirrors the flag that
    // SystemdValue takes.
    if (w > 0) words[w] = text::ReplaceAll(words[w], "$$", "$");
  }
  return words;
}

// Install paths holding any character: the unit either reads back as the
// paths given and passes systemd-analyze verify (all units in one run where
// it is installed), or the path is refused before anything is written.
TEST(ServiceDefsTest, PathsWithAnyCharacterVerifyOrAreRefused) {
  TempDir dir;
  std::vector<std::string> chars;
  for (char c : std::string_view(" !\"#$%&'()*+,-.:;<=>?@[\\]^_`{|}~\t\x01\x1b\x7f")) {
    chars.emplace_back(1, c);
  }
  // The first two are valid UTF-8 for U+0085, a control character, and U+00A0, a no-break space.
  // The lone 0xff is not valid UTF-8 and has to be refused wherever it stands.
  for (const char* u : {"\xc2\x85", "\xc2\xa0", "数", "\xff"}) chars.emplace_back(u);
  // Tells which characters an executable path may not hold. Control bytes, DEL, quotes and
  // backslashes are out anywhere; `end` adds the blank, because the install folder is also the
  // working directory and systemd strips blanks at the end of a line. The byte is unsigned so that
  // 0xff does not count as below 0x20.
  auto special = [](const std::string& c, bool end) {
    unsigned char b = c[0];
    bool exe = c.size() == 1 && (b < 0x20 || b == 0x7f || c == "\"" || c == "'" || c == "\\");
    bool tail = end && (c == " " || c == "\t" || c == "\\");
    return exe || tail || !text::ValidUTF8(c);
  };
  std::vector<std::string> units;
  int n = 0;
  for (const std::string& c : chars) {
    for (bool end : {false, true}) {
      // The character stands once at the end and once in the middle: for a blank, "ab " is refused
      // as an install folder, while "a b" is accepted.
      std::string name = end ? "ab" + c : "a" + c + "b";
      SCOPED_TRACE(testing::PrintToString(name));
      std::string root = dir.Join("r" + std::to_string(n++) + "/" + name);
      ASSERT_TRUE(os::MkdirAll(root, 0755).has_value());
      ASSERT_TRUE(os::WriteFile(root + "/talven", "#!/bin/sh\n", 0755).has_value());
      // The whole install under that folder, and only the data folder there.
      ServiceOptions whole = Opts(root);
      // Here the executable has a plain path and only the data argument holds the character.
      // Quotes and control bytes can be escaped in an argument, so such a plan must succeed where
      // the whole install under that folder is refused.
      ServiceOptions data = Opts(dir.Join("clean"));
      data.data_dir = root + "/data";
      for (const ServiceOptions& o : {whole, data}) {
        // The prefix test tells the two option sets apart: only `whole` has its executable under
        // root.
        bool refused = !text::ValidUTF8(c) || (o.exec_path.starts_with(root) && special(c, end));
        auto plan = BuildServicePlan(o);
        if (refused) {
          ASSERT_FALSE(plan.has_value());
          EXPECT_TRUE(text::Contains(plan.error().message(), "systemd 单元无法表示"))
              << plan.error().message();
          continue;
        }
        ASSERT_TRUE(plan.has_value()) << plan.error().message();
        auto n_opts = NormalizeServiceOptions(o);
        ASSERT_TRUE(n_opts.has_value());
        std::string exec_line, work_line;
        // The values start after the key and its equals sign: 10 characters for ExecStart= and 17
        // for WorkingDirectory=.
        for (const std::string& line : text::Split(plan->content, "\n")) {
          if (line.starts_with("ExecStart=")) exec_line = line.substr(10);
          if (line.starts_with("WorkingDirectory=")) work_line = line.substr(17);
        }
        // The normalised options are the reference: the unit, read back, must give exactly the
        // executable followed by the daemon's arguments, with no word split, joined or changed.
        std::vector<std::string> want = {n_opts->exec_path};
        for (const std::string& a : DaemonArgs(*n_opts)) want.push_back(a);
        EXPECT_EQ(SystemdWords(exec_line), want) << exec_line;
        EXPECT_EQ(text::ReplaceAll(work_line, "%%", "%"), n_opts->work_dir);
        // Collected for one analyzer run at the end, which is much cheaper than one process for
        // each unit. The running number keeps the file names apart and free of the tested
        // characters.
        units.push_back(
            dir.Write("units/u" + std::to_string(units.size()) + ".service", plan->content));
      }
    }
  }
  // The analyzer complains when the executable of a unit does not exist, so the one named in the
  // `data` units is made before it runs. Building the plans did not need it.
  ASSERT_TRUE(os::MkdirAll(dir.Join("clean"), 0755).has_value());
  ASSERT_TRUE(os::WriteFile(dir.Join("clean/talven"), "#!/bin/sh\n", 0755).has_value());
  auto analyzer = process::LookPath("systemd-analyze");
  // Comes after the loop, so a machine without the tool has still gone through the comparisons
  // above.
  if (!analyzer) GTEST_SKIP() << "no systemd-analyze: the units were checked by the model above";
  std::vector<std::string> args = {"verify"};
  args.insert(args.end(), units.begin(), units.end());
  process::Options verify{.path = *analyzer,
                          .args = args,
                          .env = process::Environ(),
                          .stderr_io = process::Stdio::Pipe()};
  auto out = process::Run(Context(), verify);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.Success()) << out->err;
  EXPECT_EQ(out->err, "");
}

TEST(ServiceDefsTest, SystemUnitRunsAsTalvenForMultiUser) {
  ServiceOptions o = Opts("/srv/t");
  o.system = true;
  auto plan = BuildServicePlan(o);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->path, "/etc/systemd/system/talven.service");
  EXPECT_NE(plan->content.find("Type=simple\nUser=talven\n"), std::string::npos);
  EXPECT_TRUE(plan->content.ends_with("WantedBy=multi-user.target\n"));
  // Reloading the system manager needs root, hence sudo; asking for the state does not, so the
  // status command below goes without it.
  EXPECT_EQ(plan->install[0], (CommandLine{"sudo", "systemctl", "daemon-reload"}));
  EXPECT_EQ(plan->status[0], (CommandLine{"systemctl", "is-active", "talven.service"}));
}

// One path with a blank, an ampersand and a percent sign goes through both formats. The plist is
// XML, so & becomes &amp; and % stays. In the batch script the quotes protect the blank and the &,
// while % is doubled because cmd would read it as the start of a variable.
TEST(ServiceDefsTest, PlistAndWindowsScriptsQuoteTheirOwnWay) {
  ServiceOptions o = Opts("/srv/a b&c%");
  auto n = NormalizeServiceOptions(o);
  ASSERT_TRUE(n.has_value());
  std::string plist = LaunchdPlist(*n);
  EXPECT_NE(plist.find("\t\t<string>/srv/a b&amp;c%/talven</string>\n"), std::string::npos);
  EXPECT_NE(plist.find("<string>/srv/a b&amp;c%/data/logs/daemon.err.log</string>"),
            std::string::npos);
  EXPECT_EQ(plist.find("-port"), std::string::npos);
  std::string script = WindowsLauncherScript(*n);
  EXPECT_NE(script.find("\r\n\"/srv/a b&c%%/talven\" daemon -data \"/srv/a b&c%%/data\""),
            std::string::npos)
      << script;
  EXPECT_TRUE(script.ends_with("exit /b %ERRORLEVEL%\r\n"));
  // With every CR LF pair taken out no LF may remain, so each line of the script ends in CR LF.
  EXPECT_EQ(text::ReplaceAll(script, "\r\n", "").find('\n'), std::string::npos);
  EXPECT_EQ(WindowsQuoteArg("a \"b\""), "\"a \\\"b\\\"\"");
}

TEST(ServiceOptionsTest, NormalisationDefaultsAndRefusals) {
  auto n = NormalizeServiceOptions({.exec_path = "/opt/t/talven"});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->kind, "systemd");
  EXPECT_EQ(n->work_dir, "/opt/t");
  EXPECT_EQ(n->data_dir, "/opt/t/data");
  EXPECT_EQ(n->plugins_dir, "/opt/t/plugins");

  auto kind = NormalizeServiceOptions({.kind = "Systemd", .exec_path = "/t"});
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(),
            "不支持的服务类型 \"Systemd\"（可选 systemd/launchd/schtasks）");

  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold only "/x".
  std::string nul("/x\0y", 4);
  // Puts the bad path into one field at a time and leaves the others usable, so each field must be
  // checked by itself.
  for (int field = 0; field < 5; ++field) {
    ServiceOptions o{.exec_path = "/opt/t/talven"};
    std::string* paths[] = {&o.exec_path, &o.work_dir, &o.data_dir, &o.skills_dir, &o.plugins_dir};
    *paths[field] = nul;
    auto r = NormalizeServiceOptions(o);
    ASSERT_FALSE(r.has_value()) << field;
    EXPECT_TRUE(r.error().message().starts_with("路径含控制字符，拒绝写入服务定义：")) << field;
  }
}

// The installer's actions against a recording runner.
struct Recorder {
  std::vector<CommandLine> calls;
  std::map<std::string, std::string> fail;  // first word + second → failure output
  std::ostringstream out, err;
  std::vector<int64_t> probes;
  // The callbacks capture `this`, and the streams are declared above so that they exist when io is
  // built. A Recorder must therefore stay where it was made and not be copied.
  ServiceIO io{out, err,
               [this](const CommandLine& c) {
                 calls.push_back(c);
                 // Matches on the first two words alone, so "systemctl --user" fails each
                 // user-level systemctl command. A command needs at least two words to be looked
                 // up here.
                 auto it = fail.find(c[0] + " " + c[1]);
                 if (it == fail.end()) return CommandResult{"", OK()};
                 return CommandResult{it->second, Fail("执行 " + c[0] + " 失败: exit status 1")};
               },
               [this](int64_t port) { probes.push_back(port); }};
};

TEST(ServiceActionsTest, InstallWritesRunsAndRefusesASecondTime) {
  TempDir dir;
  ServicePlan plan = *BuildServicePlan(Opts(dir.path()));
  // Points the plan at the temporary folder, so the test does not write to the real home.
  plan.path = dir.Join("home/.config/systemd/user/talven.service");
  Recorder r;
  // The first flag is the dry run, which prints the commands but writes and runs nothing. The
  // second is force, used at the end to replace the definition that the middle call left behind.
  ASSERT_TRUE(ServiceInstall(plan, true, false, r.io).has_value());
  EXPECT_FALSE(os::Exists(plan.path));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_NE(r.out.str().find("  systemctl --user start talven.service\n"), std::string::npos);

  ASSERT_TRUE(ServiceInstall(plan, false, false, r.io).has_value());
  EXPECT_EQ(dir.Read("home/.config/systemd/user/talven.service"), plan.content);
  EXPECT_EQ(os::Stat(plan.path)->mode & 0777, 0644u);
  EXPECT_EQ(r.calls, plan.install);

  auto again = ServiceInstall(plan, false, false, r.io);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("已存在同名的服务定义（" + plan.path + "）。"));
  EXPECT_TRUE(ServiceInstall(plan, false, true, r.io).has_value());
}

TEST(ServiceActionsTest, AFailedInstallCommandKeepsTheFileAndSaysSo) {
  TempDir dir;
  ServicePlan plan = *BuildServicePlan(Opts(dir.path()));
  plan.path = dir.Join("unit/talven.service");
  Recorder r;
  r.fail["systemctl --user"] = "boom";
  auto st = ServiceInstall(plan, false, false, r.io);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "执行 systemctl 失败: exit status 1\n（服务定义已写入 " +
                                      plan.path +
                                      "，修好上面的问题后重跑本命令即可；卸载用 talven service "
                                      "uninstall）");
  // The first failure ends the installation: one call was made and the later commands of the plan
  // were not tried.
  EXPECT_EQ(r.calls.size(), 1u);
  EXPECT_NE(r.out.str().find("    boom\n"), std::string::npos);
  EXPECT_TRUE(os::Exists(plan.path));
}

TEST(ServiceActionsTest, StatusRestartAndUninstallGoOnPastFailures) {
  TempDir dir;
  ServiceOptions o = Opts(dir.path(), "schtasks");
  o.port = 7000;
  ServicePlan plan = *BuildServicePlan(o);
  Recorder r;
  // An empty text still means failure, because the runner looks for the key and not for output.
  // The query therefore reports that the task is not there.
  r.fail["schtasks /Query"] = "";
  r.fail["schtasks /End"] = "not running";
  ASSERT_TRUE(ServiceStatus(plan, false, r.io).has_value());
  EXPECT_NE(r.out.str().find("[service] 未安装（找不到 " + plan.path), std::string::npos);
  EXPECT_NE(r.err.str().find("[service] ⚠️  执行 schtasks 失败"), std::string::npos);
  // The health probe is made even though the service was found not installed, and it goes to the
  // recorder instead of the network.
  EXPECT_EQ(r.probes, std::vector<int64_t>{7000});

  ASSERT_TRUE(ServiceRestart(plan, false, r.io).has_value());
  EXPECT_NE(r.err.str().find("停旧实例未成功（可能本来就没在跑）"), std::string::npos);
  // The first restart command stops the old instance and fails here; the second must run all the
  // same, since there may have been nothing to stop.
  EXPECT_EQ(r.calls.back(), plan.restart[1]);

  r.calls.clear();
  ASSERT_TRUE(ServiceUninstall(plan, false, r.io).has_value());
  EXPECT_NE(r.out.str().find("没有找到已安装的服务定义（" + plan.path +
                             "；schtasks /Query /TN "
                             "Talven\\Daemon），无需卸载。"),
            std::string::npos);
  // With neither a file nor a registered task, only the check itself has run and no removal
  // command follows it.
  EXPECT_EQ(r.calls, plan.installed_check);
}

TEST(ServiceActionsTest, IndentsEveryLine) {
  // An empty line gets its four blanks too, and no line break is added at the end.
  EXPECT_EQ(IndentServiceOutput("a\n\nb"), "    a\n    \n    b");
}

// The whole command through the executable, with stand-in service managers.
class ServiceCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.Join("bin");
    ASSERT_TRUE(os::MkdirAll(bin_, 0755).has_value());
    log_ = dir_.Join("calls.log");
    exe_ = dir_.Join("t/talven");
    ASSERT_TRUE(os::MkdirAll(dir_.Join("t"), 0755).has_value());
    ASSERT_TRUE(os::WriteFile(exe_, "#!/bin/sh\n", 0755).has_value());
  }

  // A stand-in that logs its arguments; `fail_on` makes calls with that first
  // argument exit 1.
  void StandIn(const std::string& name, const std::string& fail_on = "") {
    // Adds one line for each call, the tool's name and its arguments joined by blanks. This comes
    // before the failing branch, so calls that exit 1 are logged as well.
    std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_ + "'\n";
    if (!fail_on.empty()) script += "[ \"$1\" = \"" + fail_on + "\" ] && exit 1\n";
    script += "exit 0\n";
    ASSERT_TRUE(os::WriteFile(path::Join(bin_, name), script, 0755).has_value());
  }

  process::Output Run(std::vector<std::string> args) {
    std::vector<std::string> full = {"service"};
    full.insert(full.end(), args.begin(), args.end());
    process::Options o{.path = TALVEN_EXE,
                       .args = full,
                       .env = {"HOME=" + dir_.Join("home"), "PATH=" + bin_ + ":/usr/bin:/bin"},
                       .stderr_io = process::Stdio::Pipe()};
    auto out = process::Run(Context(), o);
    EXPECT_TRUE(out.has_value());
    return *out;
  }

  std::string Log() {
    auto s = os::ReadFile(log_);
    return s ? *s : "";
  }

  TempDir dir_;
  std::string bin_, log_, exe_;
};

TEST_F(ServiceCommandTest, SystemdDryRunInstallStatusUninstall) {
  std::string t = dir_.Join("t");
  std::string unit = dir_.Join("home/.config/systemd/user/talven.service");
  auto dry = Run({"install", "-dry-run", "-kind", "systemd", "-exec", exe_, "-port", "8080"});
  EXPECT_EQ(dry.status.code, 0) << dry.err;
  // SetUp does not make this folder, so its absence shows that the dry run wrote nothing under
  // HOME.
  EXPECT_FALSE(os::Exists(dir_.Join("home")));
  EXPECT_NE(dry.out.find("定义文件：" + unit + "\n"), std::string::npos);
  EXPECT_NE(
      dry.out.find("WorkingDirectory=" + t + "\nExecStart=" + t + "/talven daemon -data " + t +
                   "/data -skills " + t + "/skills -plugins " + t + "/plugins -port 8080\n"),
      std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("--- 将执行 ---\n  systemctl --user daemon-reload\n  systemctl --user "
                         "enable talven.service\n  systemctl --user start talven.service\n"),
            std::string::npos);

  StandIn("systemctl");
  testutil::HttpPeer health;
  health.SetHandler([](const testutil::PeerRequest&) { return testutil::PeerResponse{}; });
  auto install = Run({"install", "-exec", exe_, "-port", std::to_string(health.port())});
  EXPECT_EQ(install.status.code, 0) << install.err;
  EXPECT_EQ(os::Stat(unit)->mode & 0777, 0644u);
  EXPECT_EQ(Log(),
            "systemctl --user daemon-reload\nsystemctl --user enable talven.service\n"
            "systemctl --user start talven.service\n");
  auto again = Run({"install", "-exec", exe_});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_NE(again.err.find("[service] ❌ 已存在同名的服务定义"), std::string::npos);

  auto up = Run({"status", "-exec", exe_, "-port", std::to_string(health.port())});
  EXPECT_EQ(up.status.code, 0);
  EXPECT_NE(up.out.find(fmt::format("[service] 健康探测 http://127.0.0.1:{}/api/health：HTTP 200\n",
                                    health.port())),
            std::string::npos)
      << up.out;
  // A port nobody listens on, so the probe gets no answer and status reports that instead of an
  // HTTP code.
  int closed = testutil::FreePort();
  auto down = Run({"status", "-exec", exe_, "-port", std::to_string(closed)});
  EXPECT_NE(down.out.find(fmt::format("/api/health：未响应（", closed)), std::string::npos);

  auto un = Run({"uninstall", "-exec", exe_});
  EXPECT_EQ(un.status.code, 0) << un.err;
  EXPECT_FALSE(os::Exists(unit));
  EXPECT_TRUE(Log().ends_with("systemctl --user disable --now talven.service\n"));
}

// A service manager that fails after much output: the user is shown its
// last words, where it says why, and not all it wrote.
TEST_F(ServiceCommandTest, AFailingManagersLastWordsAreShown) {
  // Writes 200000 bytes of filler to stdout, then the reason to stderr, and fails. The reason
  // comes last, so keeping only the beginning of the output would lose it.
  ASSERT_TRUE(os::WriteFile(path::Join(bin_, "systemctl"),
                            "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\necho\n"
                            "echo 'Failed to reload daemon: boom' >&2\nexit 1\n",
                            0755)
                  .has_value());
  auto install = Run({"install", "-exec", exe_});
  EXPECT_EQ(install.status.code, 1) << install.err;
  EXPECT_NE(install.out.find("Failed to reload daemon: boom"), std::string::npos)
      << install.out.substr(install.out.size() - std::min<size_t>(install.out.size(), 300));
  // Half of the filler would already break this limit, so passing means that the output was cut.
  EXPECT_LT(install.out.size(), 100000u);
}

TEST_F(ServiceCommandTest, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"start"}, 1, "unknown service subcommand: start\n\n"},
      {{"install", "-kind", "Systemd", "-exec", exe_},
       1,
       "[service] ❌ 不支持的服务类型 \"Systemd\"（可选 systemd/launchd/schtasks）\n"},
      {{"install", "-exec", exe_, "-data", "/tmp/a\nb"},
       1,
       "[service] ❌ 路径含控制字符，拒绝写入服务定义：\"/tmp/a\\nb\"\n"},
      {{"install", "-exec", "/tmp/a\"b/talven"},
       1,
       "[service] ❌ 路径（二进制）含控制字符、引号或反斜杠，systemd "
       "单元无法表示，拒绝写入服务定义："
       "\"/tmp/a\\\"b/talven\"\n"},
      {{"install", "-nope"}, 2, "flag provided but not defined: -nope\n"},
  };
  for (const Case& c : cases) {
    // Refused values and unknown subcommands exit with 1, a flag that is not defined with 2. The
    // whole stderr is compared, so any extra line would fail the case.
    auto out = Run(c.args);
    EXPECT_EQ(out.status.code, c.code) << c.args[0];
    EXPECT_EQ(out.err, c.err);
  }
  EXPECT_FALSE(os::Exists(dir_.Join("home")));
  EXPECT_EQ(Log(), "");
}

TEST_F(ServiceCommandTest, LaunchdAndSchtasksRunTheirToolsThroughThePath) {
  auto missing = Run({"install", "-kind", "launchd", "-exec", exe_});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_NE(missing.err.find("执行 launchctl bootstrap gui/"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("（服务定义已写入 "), std::string::npos);

  StandIn("launchctl");
  auto plist = Run({"install", "-kind", "launchd", "-exec", exe_, "-force"});
  EXPECT_EQ(plist.status.code, 0) << plist.err;
  EXPECT_TRUE(os::Exists(dir_.Join("home/Library/LaunchAgents/com.talven.daemon.plist")));
  std::string uid = std::to_string(getuid());
  EXPECT_EQ(Log(), "launchctl bootstrap gui/" + uid + " " +
                       dir_.Join("home/Library/LaunchAgents/com.talven.daemon.plist") +
                       "\nlaunchctl enable user/" + uid +
                       "/com.talven.daemon\nlaunchctl "
                       "kickstart -k user/" +
                       uid + "/com.talven.daemon\n");

  // A failing /Query stands for a task that is not registered yet, so the install goes on to
  // /Create.
  StandIn("schtasks", "/Query");
  auto task = Run({"install", "-kind", "schtasks", "-exec", exe_});
  EXPECT_EQ(task.status.code, 0) << task.err;
  auto script = os::ReadFile(dir_.Join("t/data/service/run-daemon.cmd"));
  ASSERT_TRUE(script.has_value());
  EXPECT_TRUE(script->starts_with("@echo off\r\n"));
  EXPECT_NE(Log().find("schtasks /Create /TN Talven\\Daemon /TR " +
                       dir_.Join("t/data/service/run-daemon.cmd") + " /SC ONLOGON /RL LIMITED\n"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace talven::cmd
