// The `service` command line and its four actions.
#include "cmd/talven/service/service.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/flags/flags.h"
#include "pkg/httpclient/client.h"
#include "pkg/process/process.h"

namespace talven::cmd {
namespace {

// The most of a service manager command's output kept (its last bytes).
constexpr size_t kMaxServiceCommandOutput = 64 << 10;

// Has no final newline; PrintServiceUsage adds it.
const char* const kServiceUsage =
    "talven service — 把 daemon 装成系统服务（7×24 常驻）\n"
    "\n"
    "Usage:\n"
    "  talven service <install|status|restart|uninstall> [flags]\n"
    "\n"
    "Flags:\n"
    "  -data <dir>       数据目录（缺省 <workdir>/data）\n"
    "  -skills <dir>     技能目录（缺省 <workdir>/skills）\n"
    "  -plugins <dir>    插件目录（缺省 <workdir>/plugins）\n"
    "  -workdir <dir>    安装根目录（缺省：talven 二进制所在目录）\n"
    "  -port <n>         监听端口（缺省用 daemon 默认）\n"
    "  -exec <path>      服务要启动的二进制（缺省：当前这个 talven）\n"
    "  -system           装成系统级服务（systemd 系统单元 / launchd LaunchDaemon / SYSTEM "
    "任务；需 root/管理员）\n"
    "  -force            覆盖已存在的服务定义（缺省：已存在即拒绝安装）\n"
    "  -dry-run          只打印\"将写什么、将执行什么\"，不落盘、不执行\n"
    "  -kind <k>         交叉生成指定平台的定义：systemd|launchd|schtasks\n"
    "                    **仅用于预览结构**：路径仍按当前平台解析（Windows 上给 /opt/x 会变成 "
    "C:\\opt\\x）、\n"
    "                    launchd 的 uid 也不是目标机的——正式安装请在目标平台上执行本命令\n"
    "\n"
    "说明：\n"
    "  - 路径一律绝对化：服务的工作目录是服务管理器的目录，相对路径是陷阱；\n"
    "  - 不加 -system 时：systemd 用户单元要 loginctl enable-linger、launchd LaunchAgent 与\n"
    "    Windows ONLOGON 任务都**只在登录后运行**——真要无人值守请用 -system；\n"
    "  - 卸载不会删数据目录与日志，只移除服务定义。";

void PrintServiceUsage() { std::cout << kServiceUsage << "\n" << std::flush; }

// Joins the words with single spaces for display only. Nothing is quoted, so {"a", "b c"} and
// {"a", "b", "c"} look the same, and the result must not be run as a command.
std::string Joined(const CommandLine& cmd) {
  std::string out;
  for (const std::string& w : cmd) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The last label covers what is left: NormalizeServiceOptions lets through only three kinds, so
// here that is schtasks.
std::string KindLabel(const ServiceKind& kind) {
  if (kind == "systemd") return "systemd 单元";
  if (kind == "launchd") return "launchd plist";
  return "Windows 计划任务";
}

// Prints a command's output, indented, when there is any.
void PrintOutput(const std::string& output, std::ostream& out) {
  if (!output.empty()) out << IndentServiceOutput(output) << "\n";
}

// Adds what was being resolved to the error, so the user can tell which path failed.
Result<std::string> AbsPath(const std::string& p, std::string_view what) {
  auto abs = path::Abs(p);
  if (!abs) return Fail(abs.error().Wrap(what));
  return *abs;
}

// Both texts say the file is already there, because install commands run after WriteDefinition.
// For schtasks the advice is to uninstall first, as the task may be half made; the other kinds can
// just be run again.
std::string InstallHint(const ServicePlan& plan) {
  if (plan.kind == "schtasks") {
    return "（启动脚本已写入 " + plan.path +
           "；计划任务可能只建了一半——先 `talven service uninstall` 清干净，修好上面的问题再重装）";
  }
  return "（服务定义已写入 " + plan.path +
         "，修好上面的问题后重跑本命令即可；卸载用 talven service uninstall）";
}

// A failed schtasks create falls back to the Startup folder; true when that
// took over.
bool TryFallback(const ServicePlan& plan, const Error& cause, ServiceIO& io) {
  // plan.path is the start script, which ServiceInstall has written before the command that
  // failed.
  auto script = InstallFallbackAutostart(plan.path);
  if (!script) {
    io.err << "[service] ⚠️  兜底登录启动项也没成：" << script.error().message()
           << "\n";
    // False lets ServiceInstall report the first failure; the fallback's own error has been
    // printed just above.
    return false;
  }
  io.out << "[service] ⚠️  "
            "创建计划任务被系统拒绝（已自动改用下面的登录启动项）："
         << cause.message() << "\n"
         << "[service] ✅ 已改用登录启动项：" << *script << "\n"
         << "[service]    效果相同：该用户登录后自动启动（7×24 无人值守仍需管理员装系统级任务）。\n"
         << "[service]    卸载：talven service uninstall —— 会一并清掉这个启动项。\n";
  return true;
}

// Creates the parent directories, then writes the file. Both errors carry the cause in their text
// and also wrap it, so callers can still test for it.
Status WriteDefinition(const ServicePlan& plan, ServiceIO& io) {
  if (auto st = os::MkdirAll(path::Dir(plan.path), 0755); !st) {
    return Fail(Error::Wrapping(
        "创建目录失败（系统级安装需要 root/管理员）：" + st.error().message(), st.error()));
  }
  if (auto st = os::WriteFile(plan.path, plan.content, 0644); !st) {
    return Fail(Error::Wrapping(
        "写入服务定义失败（系统级安装需要 root/管理员）：" + st.error().message(), st.error()));
  }
  // WriteFile leaves the mode of a file that already existed.
  (void)os::Chmod(plan.path, 0644);
  io.out << "[service] ✅ 已写入 " << plan.path << "\n";
  return OK();
}

// What the command line came to. While exit is negative the caller goes on with action and opts;
// otherwise usage or an error has been printed and only exit counts.
struct ParsedService {
  std::string action;
  ServiceOptions opts;
  bool dry_run = false;
  int exit = -1;  // >= 0: end with this status
};

// Exit is 0 for help, 1 for a missing or unknown action and 2 for a bad flag. The action must be
// the first word, since flags are read from the second on: "install -port 8080 -dry-run" gives
// action install, port 8080 and dry_run true.
ParsedService ParseService(const std::vector<std::string>& args) {
  ParsedService p;
  if (args.empty()) {
    PrintServiceUsage();
    p.exit = 1;
    return p;
  }
  p.action = args[0];
  if (p.action == "-h" || p.action == "help" || p.action == "--help") {
    PrintServiceUsage();
    p.exit = 0;
    return p;
  }
  if (p.action != "install" && p.action != "status" && p.action != "restart" &&
      p.action != "uninstall") {
    std::cerr << "unknown service subcommand: " << p.action << "\n\n" << std::flush;
    PrintServiceUsage();
    p.exit = 1;
    return p;
  }
  flags::FlagSet fs("service");
  fs.String("data", "", "data directory");
  fs.String("skills", "", "skills directory");
  fs.String("plugins", "", "plugins directory");
  fs.String("workdir", "", "install root");
  // 0 stands for "not given"; the health probe then turns to port 5000.
  fs.Int("port", 0, "listen port");
  fs.String("exec", "", "binary to run (default: current talven)");
  fs.Bool("system", false, "install as system service");
  fs.String("kind", "", "cross-generate for: systemd|launchd|schtasks");
  fs.Bool("dry-run", false, "print only");
  fs.Bool("force", false, "overwrite existing definition");
  // Parse puts its message here, and it is printed only for the error outcome.
  std::string problem;
  switch (fs.Parse({args.begin() + 1, args.end()}, &problem)) {
    case flags::FlagSet::Outcome::kHelp:
      PrintServiceUsage();
      p.exit = 0;
      return p;
    case flags::FlagSet::Outcome::kError:
      std::cerr << problem << "\n" << std::flush;
      PrintServiceUsage();
      p.exit = 2;
      return p;
    case flags::FlagSet::Outcome::kOK:
      break;
  }
  // Values are taken as typed; empty ones get their defaults later, exec_path in RunService and
  // the rest in NormalizeServiceOptions.
  p.opts = {.kind = fs.GetString("kind"),
            .system = fs.GetBool("system"),
            .exec_path = fs.GetString("exec"),
            .work_dir = fs.GetString("workdir"),
            .data_dir = fs.GetString("data"),
            .skills_dir = fs.GetString("skills"),
            .plugins_dir = fs.GetString("plugins"),
            .port = fs.GetInt("port"),
            .force = fs.GetBool("force")};
  p.dry_run = fs.GetBool("dry-run");
  return p;
}

// Flushes stdout before writing to stderr, so the error follows the progress lines already
// printed. Returns 1 so that callers can return its result directly.
int ServiceFail(const std::string& message) {
  std::cout << std::flush;
  std::cerr << "[service] ❌ " << message << "\n" << std::flush;
  return 1;
}

}  // namespace

// Tries USER before USERNAME and takes a value of only white space as unset. The fixed name at the
// end means the result is never empty.
std::string CurrentUser() {
  for (const char* name : {"USER", "USERNAME"}) {
    std::string v(text::TrimSpace(os::Getenv(name)));
    if (!v.empty()) return v;
  }
  return "talven";
}

// Knows three platform names, matched exactly; others get an error that names the -kind flag as
// the way to choose by hand.
Result<ServiceKind> ServiceKindFor(std::string_view platform) {
  if (platform == "linux") return ServiceKind("systemd");
  if (platform == "darwin") return ServiceKind("launchd");
  if (platform == "windows") return ServiceKind("schtasks");
  return Fail(fmt::format("平台 {} 没有已知的服务管理器（可用 -kind 交叉生成定义）", platform));
}

namespace {

// What a systemd unit cannot say, found before anything is written: systemd
// refuses an executable path holding a control character, a quote or a
// backslash; it ignores any value that is not UTF-8; WorkingDirectory= is
// taken raw, so trailing white space would be stripped and a trailing
// backslash would join the next line. Everything else is escaped.
Status CheckSystemdPaths(const ServiceOptions& o) {
  // Quotes the path in the message, so control characters and trailing blanks can be seen.
  auto refuse = [](std::string_view why, const std::string& p) {
    return Fail(
        fmt::format("路径{}，systemd 单元无法表示，拒绝写入服务定义：{}", why, text::Quote(p)));
  };
  // The encoding test covers all five paths; the two tests after it concern one path each.
  for (const std::string* p :
       {&o.exec_path, &o.work_dir, &o.data_dir, &o.skills_dir, &o.plugins_dir}) {
    if (!text::ValidUTF8(*p)) return refuse("不是合法 UTF-8", *p);
  }
  // Unsigned, because a plain char may be signed: bytes of a UTF-8 letter, 0x80 and up, would then
  // be negative and count as control characters below 0x20.
  for (unsigned char c : o.exec_path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return refuse("（二进制）含控制字符、引号或反斜杠", o.exec_path);
    }
  }
  // Only the last byte matters here; blanks inside the path pass. The empty test comes first
  // because back() on an empty string is undefined.
  if (!o.work_dir.empty() &&
      (o.work_dir.back() == '\\' || o.work_dir.back() == ' ' || o.work_dir.back() == '\t')) {
    return refuse("（工作目录）以空白或反斜杠结尾", o.work_dir);
  }
  return OK();
}

}  // namespace

// Fills in defaults and makes the paths absolute, in an order where each default rests on a
// finished value. With exec_path /opt/t/talven and nothing else given, work_dir becomes /opt/t and
// data_dir /opt/t/data. The plan builders can then rely on a known kind and absolute paths.
Result<ServiceOptions> NormalizeServiceOptions(ServiceOptions o) {
  if (o.kind.empty()) {
    auto kind = ServiceKindFor("linux");
    if (!kind) return Fail(kind.error());
    o.kind = *kind;
  }
  if (o.kind != "systemd" && o.kind != "launchd" && o.kind != "schtasks") {
    return Fail(
        fmt::format("不支持的服务类型 {}（可选 systemd/launchd/schtasks）", text::Quote(o.kind)));
  }
  auto exec = AbsPath(o.exec_path, "解析二进制路径");
  if (!exec) return Fail(exec.error());
  o.exec_path = *exec;
  // Taken from the executable's path after it was made absolute; from a bare "talven" the
  // directory would be lost.
  if (o.work_dir.empty()) o.work_dir = path::Dir(o.exec_path);
  auto work = AbsPath(o.work_dir, "解析工作目录");
  if (!work) return Fail(work.error());
  o.work_dir = *work;
  for (auto [name, field] : {std::pair{"data", &o.data_dir}, std::pair{"skills", &o.skills_dir},
                             std::pair{"plugins", &o.plugins_dir}}) {
    // Only an empty field gets the default. A relative path that was given is resolved by AbsPath,
    // not joined to work_dir.
    if (field->empty()) *field = path::Join(o.work_dir, name);
    auto abs = AbsPath(*field, fmt::format("解析 {} 目录", name));
    if (!abs) return Fail(abs.error());
    *field = *abs;
  }
  for (const std::string* p :
       {&o.exec_path, &o.work_dir, &o.data_dir, &o.skills_dir, &o.plugins_dir}) {
    // The length 3 is needed: built from the bare literal, the view would end at the NUL and miss
    // it. A line break in a path could otherwise start a new line in the definition.
    if (p->find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return Fail("路径含控制字符，拒绝写入服务定义：" + text::Quote(*p));
    }
  }
  // These rules belong to systemd alone, so the other kinds skip them. They run on the absolute
  // paths, which are what the unit will hold.
  if (o.kind == "systemd") {
    if (auto st = CheckSystemdPaths(o); !st) return Fail(st.error());
  }
  return o;
}

// Normalizes first, so the three builders get checked options and the last branch can only mean
// schtasks. The port is copied over for the health probe after status and restart.
Result<ServicePlan> BuildServicePlan(const ServiceOptions& in) {
  auto o = NormalizeServiceOptions(in);
  if (!o) return Fail(o.error());
  ServicePlan p = o->kind == "launchd"   ? LaunchdPlan(*o)
                  : o->kind == "systemd" ? SystemdPlan(*o)
                                         : SchtasksPlan(*o);
  p.port = o->port;
  return p;
}

// Puts four spaces before each line: "a\nb" becomes "    a\n    b". Empty text still gives one
// indented line, which is why PrintOutput tests for it.
std::string IndentServiceOutput(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out += "    ";
    // The last line has no newline after it, so it is taken to the end of the text and the loop
    // ends.
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) break;
    out += "\n";
    start = nl + 1;
  }
  return out;
}

// Shows the file and the commands for one action without writing or running them. The content is
// printed as it stands, with no newline added before the closing mark.
void PrintServiceDryRun(const ServicePlan& plan, std::string_view action, std::ostream& out) {
  out << "[service] --dry-run：以下动作不会真正执行（action=" << action << "）\n";
  if (!plan.path.empty()) {
    out << "--- 将写入 " << plan.path << " ---\n" << plan.content << "--- 内容结束 ---\n";
  }
  out << "--- 将执行 ---\n";
  // Names other than the three tested fall to uninstall; callers pass only the four actions that
  // ParseService accepts.
  const std::vector<CommandLine>& cmds = action == "install"   ? plan.install
                                         : action == "status"  ? plan.status
                                         : action == "restart" ? plan.restart
                                                               : plan.uninstall;
  for (const CommandLine& c : cmds) out << "  " << Joined(c) << "\n";
}

// Looks for the definition file first and asks the service manager only if that is missing. The
// first query that succeeds settles it, and shown_by then holds the path or command that proved
// it.
InstalledCheck ServiceInstalled(const ServicePlan& plan, const ServiceRunner& run) {
  if (!plan.path.empty() && os::Exists(plan.path)) return {true, plan.path};
  for (const CommandLine& c : plan.installed_check) {
    if (run(c).status) return {true, Joined(c)};
  }
  return {};
}

// Checks, writes, then registers, in that order, since the commands rely on the file. The refusal
// for an existing service also applies to a dry run; force lifts it for both.
Status ServiceInstall(const ServicePlan& plan, bool dry_run, bool force, ServiceIO& io) {
  InstalledCheck found = ServiceInstalled(plan, io.run);
  if (found.installed && !force) {
    return Fail(fmt::format(
        "已存在同名的服务定义（{}）。\n  要看现状：talven service status\n  要覆盖：  talven "
        "service install --force ...",
        found.shown_by));
  }
  if (dry_run) {
    PrintServiceDryRun(plan, "install", io.out);
    return OK();
  }
  // An empty path means this plan has no file to write.
  if (!plan.path.empty()) {
    if (auto st = WriteDefinition(plan, io); !st) return st;
  }
  for (const CommandLine& c : plan.install) {
    CommandResult r = io.run(c);
    PrintOutput(r.output, io.out);
    // Commands run in order, and the first failure ends the installation unless the fallback takes
    // over. The written file stays, which is what InstallHint tells the user.
    if (r.status) continue;
    // The fallback counts as a full success: the commands left in the plan are not run, and the
    // closing message is not printed.
    if (plan.kind == "schtasks" && TryFallback(plan, r.status.error(), io)) return OK();
    return Fail(r.status.error().message() + "\n" + InstallHint(plan));
  }
  io.out << "[service] ✅ 安装完成。查看状态：talven service status\n";
  return OK();
}

// Reports and never fails: a missing file or a failing command becomes a message, and the
// remaining queries and the probe still run.
Status ServiceStatus(const ServicePlan& plan, bool dry_run, ServiceIO& io) {
  if (dry_run) {
    PrintServiceDryRun(plan, "status", io.out);
    return OK();
  }
  if (!plan.path.empty() && !os::Exists(plan.path)) {
    io.out << "[service] 未安装（找不到 " << plan.path << "）。安装：talven service install\n";
  }
  for (const CommandLine& c : plan.status) {
    // Flushed first, so the command line is seen while the command is still running.
    io.out << "[service] $ " << Joined(c) << "\n" << std::flush;
    CommandResult r = io.run(c);
    PrintOutput(r.output, io.out);
    if (!r.status) io.err << "[service] ⚠️  " << r.status.error().message() << "\n";
  }
  // Only schtasks has a login fallback. Without this check a machine started that way would look
  // as if nothing were installed.
  if (plan.kind == "schtasks") {
    if (FallbackFound f = FallbackAutostartExists(); f.found) {
      io.out << "[service] ℹ️  计划任务未生效，但检测到登录启动项：" << f.path
             << "\n"
             << "[service]    → 该用户登录后 daemon 会自动启动，即**自启已生效**（7×24 "
                "无人值守仍需系统级任务）。\n";
    }
  }
  // Asked even when no definition was found, because a daemon may have been started by hand.
  io.probe(plan.port);
  return OK();
}

Status ServiceRestart(const ServicePlan& plan, bool dry_run, ServiceIO& io) {
  if (dry_run) {
    PrintServiceDryRun(plan, "restart", io.out);
    return OK();
  }
  // Index based because the first command has a special role when there are several.
  for (size_t i = 0; i < plan.restart.size(); ++i) {
    CommandResult r = io.run(plan.restart[i]);
    PrintOutput(r.output, io.out);
    if (r.status) continue;
    // With two commands, say stop and start, a failed stop is only a warning, as there may be
    // nothing to stop, while a failed start is returned. With a single command its failure is
    // returned.
    if (i == 0 && plan.restart.size() > 1) {
      io.err << "[service] ⚠️  停旧实例未成功（可能本来就没在跑）："
             << r.status.error().message() << "\n";
      continue;
    }
    return r.status;
  }
  io.out << "[service] ✅ 已重启。\n";
  io.probe(plan.port);
  return OK();
}

Status ServiceUninstall(const ServicePlan& plan, bool dry_run, ServiceIO& io) {
  if (dry_run) {
    PrintServiceDryRun(plan, "uninstall", io.out);
    return OK();
  }
  // Looks for what is there before doing anything, so a second uninstall ends quietly with
  // success.
  InstalledCheck found = ServiceInstalled(plan, io.run);
  // Asked for separately because a login entry can exist without a scheduled task or script.
  bool fallback = plan.kind == "schtasks" && FallbackAutostartExists().found;
  if (!found.installed && !fallback) {
    std::string searched = plan.path;
    // Lists the path and the queries tried, so the user can see where the search took place.
    for (const CommandLine& c : plan.installed_check) searched += "；" + Joined(c);
    io.out << "[service] 没有找到已安装的服务定义（" << searched << "），无需卸载。\n";
    return OK();
  }
  // A failed command does not stop the removal; otherwise a service that is already stopped or
  // half registered could never be cleaned up.
  for (const CommandLine& c : plan.uninstall) {
    CommandResult r = io.run(c);
    PrintOutput(r.output, io.out);
    if (!r.status)
      io.err << "[service] ⚠️  " << r.status.error().message() << "（继续卸载定义）\n";
  }
  if (!plan.path.empty()) {
    // A file that is already gone counts as removed: the service may have been found by a query or
    // by its login entry alone. Other errors end the action before the login entries are touched.
    if (auto st = os::Remove(plan.path); !st && !Is(st.error(), ErrNotExist)) {
      return Fail(Error::Wrapping(
          "移除服务定义失败（系统级需要 root/管理员）：" + st.error().message(), st.error()));
    }
    io.out << "[service] ✅ 已移除 " << plan.path << "\n";
  }
  if (plan.kind == "schtasks") {
    for (const std::string& p : RemoveFallbackAutostart()) {
      io.out << "[service] ✅ 已移除登录启动项 " << p << "\n";
    }
  }
  io.out << "[service] 数据目录与日志未动——需要清理请手动处理。\n";
  return OK();
}

// Runs one command to its end and returns its trimmed output with a status. A failing command
// keeps its output in the result, so the caller can print the reason next to the error. cmd must
// hold at least the program name.
CommandResult ExecServiceCommand(const CommandLine& cmd) {
  auto fail = [&](const Error& cause, std::string output) {
    std::string words = Joined(cmd);
    return CommandResult{std::move(output), Fail(cause.Wrap(fmt::format("执行 {} 失败", words)))};
  };
  // Searches for the program first, so a missing service manager gives a clear error instead of a
  // failed start.
  auto path = process::LookPath(cmd[0]);
  if (!path) return fail(path.error(), "");
  auto pipe = process::OpenOutputPipe();
  if (!pipe) return fail(pipe.error(), "");
  // Both output streams go to the same pipe, so messages keep the order in which they were
  // written. argv0 stays the name as given, while path is the file that was found.
  process::Options o{.path = *path,
                     .args = {cmd.begin() + 1, cmd.end()},
                     .argv0 = cmd[0],
                     .env = process::Environ(),
                     .stdout_io = process::Stdio::Fd(pipe->write.fd()),
                     .stderr_io = process::Stdio::Fd(pipe->write.fd())};
  o.setup.set_process_group = false;
  o.setup.kill_with_parent = false;
  auto child = process::Process::Start(o);
  (void)pipe->write.Close();  // the child holds the only write end now
  // Tested only after the parent's write end is closed. While that end is open, the reader would
  // not see the end of the output.
  if (!child) return fail(child.error(), "");
  // A service manager's answer is a few lines; its last ones say why it failed.
  auto captured = process::Capture(**child, std::move(pipe->read), kMaxServiceCommandOutput,
                                   std::chrono::milliseconds(200), process::Keep::kLast);
  // A failed capture costs only the text; the exit status still decides the result.
  std::string output = captured ? std::move(captured->data) : "";
  // Waits after reading: a child with much output would block on a full pipe if nobody read it.
  auto st = (*child)->Wait();
  output = std::string(text::TrimSpace(output));
  // Two different failures: the wait itself went wrong, or the command ended without success, in
  // which case its status text becomes the cause.
  if (!st) return fail(st.error(), output);
  if (!st->Success()) return fail(Error::New(st->String()), output);
  return {output, OK()};
}

// Prints one line and returns nothing, so a daemon that does not answer cannot fail status or
// restart. Any HTTP status counts as an answer: a 503 is printed as such.
void ServiceHealthLine(int64_t port, std::ostream& out) {
  // A port of 0, meaning not given, is probed as 5000.
  std::string url = fmt::format("http://127.0.0.1:{}/api/health", port > 0 ? port : 5000);
  httpclient::Client client;
  httpclient::Request req{.url = url, .timeout = std::chrono::seconds(3), .direct = true};
  // Stops as soon as the response head is in, since only the status is printed and the body is not
  // needed.
  httpclient::StreamHandler h{
      .on_head = [](const httpclient::Response&) -> Status { return Fail(httpclient::ErrStop); }};
  auto resp = client.Stream(Context::Background(), req, h);
  if (!resp) {
    out << "[service] 健康探测 " << url << "：未响应（" << resp.error().message() << "）\n";
    return;
  }
  out << "[service] 健康探测 " << url << "：HTTP " << resp->status << "\n";
}

// Takes a command line through parsing, plan and action. Errors from the plan and the action end
// in ServiceFail with status 1, while parsing brings its own status.
int RunService(const std::vector<std::string>& args) {
  ParsedService p = ParseService(args);
  if (p.exit >= 0) return p.exit;
  // Follows the link to the running binary, so the service starts this same file unless -exec
  // names another.
  if (p.opts.exec_path.empty()) {
    auto self = os::Readlink("/proc/self/exe");
    if (!self) {
      return ServiceFail("无法定位当前二进制（用 -exec 显式指定）：" + self.error().message());
    }
    p.opts.exec_path = *self;
  }
  auto plan = BuildServicePlan(p.opts);
  if (!plan) return ServiceFail(plan.error().message());
  // Printed before the action runs, so the user sees the kind, the path and the notes even if it
  // fails.
  std::cout << "[service] " << KindLabel(plan->kind) << "（" << p.action << "）\n";
  if (!plan->path.empty()) std::cout << "  定义文件：" << plan->path << "\n";
  for (const std::string& n : plan->notes) std::cout << "  · " << n << "\n";
  // The actions reach the terminal, the commands and the probe only through io, so a caller can
  // put its own in their place.
  ServiceIO io{std::cout, std::cerr, ExecServiceCommand,
               [](int64_t port) { ServiceHealthLine(port, std::cout); }};
  // Uninstall is the last branch because ParseService has already turned away other words. Only
  // install takes the force flag.
  Status st = p.action == "install"   ? ServiceInstall(*plan, p.dry_run, p.opts.force, io)
              : p.action == "status"  ? ServiceStatus(*plan, p.dry_run, io)
              : p.action == "restart" ? ServiceRestart(*plan, p.dry_run, io)
                                      : ServiceUninstall(*plan, p.dry_run, io);
  std::cout << std::flush;
  if (!st) return ServiceFail(st.error().message());
  return 0;
}

}  // namespace talven::cmd
