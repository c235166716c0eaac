// What the installer writes so that a service manager starts the daemon: the
// systemd unit, the launchd property list and the Windows launcher script.
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/talven/service/service.h"
#include "pkg/base/os.h"

namespace talven::cmd {
namespace {

// The unit's file name doubles as the name passed to every systemctl command below, so the two
// cannot drift apart.
constexpr const char* kUnitName = "talven.service";
// The file is named after the job label. LaunchdPlist writes the same label and LaunchdPlan builds
// its targets from it, so a change must reach all three.
constexpr const char* kPlistName = "com.talven.daemon.plist";
// The C++ escape yields one backslash, which makes Daemon a task inside the scheduler folder
// Talven.
constexpr const char* kTaskName = "Talven\\Daemon";

// Used for the per-user definition paths. HOME wins, and the password database is asked only when
// it is unset or empty.
std::string HomeDir() {
  std::string home = os::Getenv("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both checks are
  // needed before found is read.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    // pw_dir points into buf, and the conversion to std::string copies it before the buffer goes
    // away.
    return found->pw_dir;
  }
  return "";  // the plan then starts from an empty home
}

bool HasBlank(std::string_view v) { return v.find_first_of(" \t") != std::string_view::npos; }

// Serves two formats that both treat a percent sign as special: systemd unit values and Windows
// batch files. For example, "50%x" becomes "50%%x".
std::string DoublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Joins with single spaces and adds no quoting, so words holding blanks must arrive already
// quoted.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string CRLFLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

std::string TaskNote(const std::string& path) {
  return "任务执行的是 " + path + "（/TR 的值上限 261 字符，放不下带绝对路径的完整命令行）。";
}

}  // namespace

// Shared by all three definitions, so each service manager starts the daemon with the same flags.
// The result has seven words, or nine with a positive port: 8080 appends "-port" and "8080".
std::vector<std::string> DaemonArgs(const ServiceOptions& o) {
  std::vector<std::string> args = {"daemon",     "-data",    o.data_dir,   "-skills",
                                   o.skills_dir, "-plugins", o.plugins_dir};
  if (o.port > 0) {
    args.push_back("-port");
    args.push_back(std::to_string(o.port));
  }
  return args;
}

std::string SystemdValue(std::string_view v, bool expand_dollar) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";  // a bare ' would open a quoted section
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += expand_dollar ? "$$" : "$";
        break;
      default:
        // Without the cast, UTF-8 bytes from 0x80 up could be negative as plain char and would
        // pass for control characters. A newline becomes \x0a here, so it cannot end the unit line
        // early.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  // Tests the raw value, because a tab in out is already spelled \x09. For example, "my dir/50%"
  // comes out as "my dir/50%%" inside double quotes.
  return HasBlank(v) ? "\"" + out + "\"" : out;
}

std::string ExeAndArgs(const ServiceOptions& o) {
  std::string line = SystemdValue(o.exec_path, false);
  for (const std::string& a : DaemonArgs(o)) line += " " + SystemdValue(a, true);
  return line;
}

// Fills in the plan only; nothing is written or run here. The system flag selects the unit's user,
// its target and path, and whether the commands that change state go through sudo. installed_check
// stays empty for this kind.
ServicePlan SystemdPlan(const ServiceOptions& o) {
  ServicePlan p;
  p.kind = "systemd";
  std::string unit = "[Unit]\nDescription=Talven AI-OS daemon\nAfter=network.target\n\n";
  unit += "[Service]\nType=simple\n";
  if (o.system) unit += "User=talven\n";
  // A quoted WorkingDirectory= is not read as an absolute path, so the path
  // stands raw; only the specifier character is doubled.
  unit += "WorkingDirectory=" + DoublePercent(o.work_dir) + "\n";
  unit += "ExecStart=" + ExeAndArgs(o) + "\n";
  unit +=
      "Restart=always\n"
      "RestartSec=10\n"
      "# 停机宽限必须**大于** daemon 的 -drain-timeout（默认 60s）：收到 SIGTERM 后 daemon 会先\n"
      "# 把在跑的运行排空再退出，宽限给不够就会在排空途中被 systemd SIGKILL（那就白排了）。\n"
      "TimeoutStopSec=120\n"
      "# SIGTERM 只发给 daemon：排空期间 MCP server 与 shell "
      "子进程照常工作，停机宽限到了才一并收掉。\n"
      "KillMode=mixed\n"
      "# 把 cgroup 子树交给 daemon，收容层才能为子进程建自己的 cgroup（进程数上限、整树终止）。\n"
      "Delegate=yes\n"
      "# 每条对话流要占客户端连接与模型连接两个描述符：systemd 默认软上限 1024 撑不住几百条流。\n"
      "LimitNOFILE=65536\n\n";
  // A per-user systemd instance has no multi-user.target, so a user unit hooks into default.target
  // to be started with that instance.
  unit += std::string("[Install]\nWantedBy=") +
          (o.system ? "multi-user.target" : "default.target") + "\n";
  p.content = unit;
  std::string unit_name = kUnitName;
  if (o.system) {
    p.path = std::string("/etc/systemd/system/") + kUnitName;
    // The reload comes first so that systemd reads the newly written unit before enable and start
    // refer to it.
    p.install = {{"sudo", "systemctl", "daemon-reload"},
                 {"sudo", "systemctl", "enable", unit_name},
                 {"sudo", "systemctl", "start", unit_name}};
    // is-active gives a one-word state and status the details. --no-pager keeps the second from
    // waiting for a key press on a terminal.
    p.status = {{"systemctl", "is-active", unit_name},
                {"systemctl", "status", "--no-pager", unit_name}};
    p.restart = {{"sudo", "systemctl", "restart", unit_name}};
    p.uninstall = {{"sudo", "systemctl", "disable", "--now", unit_name}};
    p.notes = {"系统级单元：需要 root 权限写入 " + p.path + "（命令里已用 sudo 形式给出）。",
               "运行用户固定为 talven：请先确认该用户存在且对 " + o.data_dir + " 有读写权限。"};
  } else {
    p.path = HomeDir() + "/.config/systemd/user/" + kUnitName;
    p.install = {{"systemctl", "--user", "daemon-reload"},
                 {"systemctl", "--user", "enable", unit_name},
                 {"systemctl", "--user", "start", unit_name}};
    p.status = {{"systemctl", "--user", "is-active", unit_name},
                {"systemctl", "--user", "status", "--no-pager", unit_name}};
    p.restart = {{"systemctl", "--user", "restart", unit_name}};
    // --now also stops the running daemon; plain disable would only remove the automatic start.
    p.uninstall = {{"systemctl", "--user", "disable", "--now", unit_name}};
    p.notes = {
        "用户级单元：**只在用户登录会话里运行**。要无人登录也常驻，必须：loginctl "
        "enable-linger " +
            CurrentUser() + "（需 root 执行一次）。",
        "本次写入不需要 root。"};
  }
  return p;
}

// Covers what element text needs; quotes are left alone, so the result is not meant for attribute
// values. Each input character is handled once, so an added ampersand is not escaped again:
// "a&b<c" becomes "a&amp;b&lt;c".
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string LaunchdPlist(const ServiceOptions& o) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>com.talven.daemon</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  s += "\t\t<string>" + XmlEscape(o.exec_path) + "</string>\n";
  // launchd passes each array element as one argument without a shell, so blanks need no quoting
  // and XML escaping is enough.
  for (const std::string& a : DaemonArgs(o)) s += "\t\t<string>" + XmlEscape(a) + "</string>\n";
  s += "\t</array>\n\t<key>WorkingDirectory</key>\n";
  s += "\t<string>" + XmlEscape(o.work_dir) + "</string>\n";
  // KeepAlive restarts the daemon whenever it exits, with ThrottleInterval spacing starts at least
  // 10 seconds apart. ExitTimeOut gives it 120 seconds between SIGTERM and SIGKILL, the same grace
  // as the systemd unit.
  s += "\t<key>RunAtLoad</key>\n\t<true/>\n"
       "\t<key>KeepAlive</key>\n\t<true/>\n"
       "\t<key>ThrottleInterval</key>\n\t<integer>10</integer>\n"
       "\t<key>ExitTimeOut</key>\n\t<integer>120</integer>\n"
       "\t<key>StandardOutPath</key>\n";
  s += "\t<string>" + XmlEscape(o.data_dir + "/logs/daemon.out.log") + "</string>\n";
  s += "\t<key>StandardErrorPath</key>\n";
  s += "\t<string>" + XmlEscape(o.data_dir + "/logs/daemon.err.log") + "</string>\n";
  s += "</dict>\n</plist>\n";
  return s;
}

ServicePlan LaunchdPlan(const ServiceOptions& o) {
  ServicePlan p;
  p.kind = "launchd";
  p.content = LaunchdPlist(o);
  std::string uid = std::to_string(static_cast<long long>(getuid()));
  std::string target;
  if (o.system) {
    p.path = std::string("/Library/LaunchDaemons/") + kPlistName;
    target = "system/com.talven.daemon";
    // bootstrap loads the job from the property list, so p.path must be set before this line and
    // the file must exist when the command runs.
    p.install = {{"launchctl", "bootstrap", "system", p.path}};
    p.notes = {
        "系统级 LaunchDaemon：需要 root 写入 /Library/LaunchDaemons，开机即运行（不依赖登录）。"};
  } else {
    p.path = HomeDir() + "/Library/LaunchAgents/" + kPlistName;
    target = "user/" + uid + "/com.talven.daemon";
    p.install = {{"launchctl", "bootstrap", "gui/" + uid, p.path}};
    p.notes = {
        "用户级 LaunchAgent：**只在用户登录后运行**；服务器/无人值守场景请改用 "
        "--system（LaunchDaemon）。",
        "本次写入不需要 root。"};
  }
  // Both scopes share the remaining steps, which follow bootstrap because kickstart can only
  // address a loaded job. With -k a running instance is killed first, which is why the same
  // command serves as restart.
  p.install.push_back({"launchctl", "enable", target});
  p.install.push_back({"launchctl", "kickstart", "-k", target});
  p.status = {{"launchctl", "print", target}};
  p.restart = {{"launchctl", "kickstart", "-k", target}};
  p.uninstall = {{"launchctl", "bootout", target}};
  return p;
}

// A word without a blank or tab is returned unchanged. Otherwise it is wrapped in double quotes
// and inner quotes get a backslash, so C:\My Apps\t.exe becomes "C:\My Apps\t.exe".
std::string WindowsQuoteArg(std::string_view s) {
  if (!HasBlank(s)) return std::string(s);
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

std::string WindowsLauncherScript(const ServiceOptions& o) {
  // cmd expands percent signs in a batch file even inside double quotes, so they are doubled in
  // every word to reach the daemon literally. The script's own %ERRORLEVEL% bypasses this step
  // because it must be expanded, handing the daemon's exit code to the task.
  std::vector<std::string> words = {DoublePercent(WindowsQuoteArg(o.exec_path))};
  for (const std::string& a : DaemonArgs(o)) words.push_back(DoublePercent(WindowsQuoteArg(a)));
  return CRLFLines({
      "@echo off",
      "rem Talven daemon 启动脚本——由 `talven service install` 生成（7x24 差距报告 §5 ②）。",
      "rem 计划任务（Talven\\Daemon）执行本脚本，而不是直接执行 talven：",
      "rem schtasks 的 /TR 值上限 261 字符，放不下带绝对路径的完整命令行。",
      Joined(words),
      "exit /b %ERRORLEVEL%",
  });
}

// The definition file here is the launcher script; the task itself exists only once the create
// command has run. That is why this plan has an installed_check that queries the scheduler.
ServicePlan SchtasksPlan(const ServiceOptions& o) {
  ServicePlan p;
  p.kind = "schtasks";
  p.path = path::Join(o.data_dir, "service", "run-daemon.cmd");
  p.content = WindowsLauncherScript(o);
  p.installed_check = {{"schtasks", "/Query", "/TN", kTaskName}};
  CommandLine create = {"schtasks", "/Create", "/TN", kTaskName, "/TR", p.path};
  if (o.system) {
    create.insert(create.end(), {"/SC", "ONSTART", "/RU", "SYSTEM"});
    p.notes = {"系统级任务：开机即运行、以 SYSTEM 身份，**需要管理员权限**执行本命令。",
               TaskNote(p.path)};
  } else {
    create.insert(create.end(), {"/SC", "ONLOGON", "/RL", "LIMITED"});
    p.notes = {
        "用户级任务：**只在该用户登录后运行**（ONLOGON）。无人值守请改用 --system（需管理员）。",
        TaskNote(p.path)};
  }
  // /F makes schtasks overwrite a task of the same name; without it schtasks asks before replacing
  // one.
  if (o.force) create.push_back("/F");
  p.install = {create};
  p.status = {{"schtasks", "/Query", "/TN", kTaskName, "/V", "/FO", "LIST"}};
  // schtasks has no restart verb, so the running instance is ended and the task is then run again.
  p.restart = {{"schtasks", "/End", "/TN", kTaskName}, {"schtasks", "/Run", "/TN", kTaskName}};
  // This /F suppresses the confirmation prompt and does not depend on o.force.
  p.uninstall = {{"schtasks", "/Delete", "/TN", kTaskName, "/F"}};
  return p;
}

FallbackFound FallbackAutostartExists() { return {}; }

Result<std::string> InstallFallbackAutostart(const std::string&) {
  return Fail("本平台没有登录启动文件夹（登录启动项只用于 Windows）");
}

std::vector<std::string> RemoveFallbackAutostart() { return {}; }

}  // namespace talven::cmd
