// The `service` sub-command: installs the daemon as an operating-system
// service (a systemd unit here; launchd property lists and Windows scheduled
// tasks are written for other machines), shows its state, restarts it and
// removes it. A short-lived, single-threaded command: nothing here is shared
// between threads.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace talven::cmd {

// "systemd", "launchd" or "schtasks".
using ServiceKind = std::string;

struct ServiceOptions {
  ServiceKind kind;
  bool system = false;
  std::string exec_path;
  std::string work_dir;
  std::string data_dir;
  std::string skills_dir;
  std::string plugins_dir;
  int64_t port = 0;  // 0 or less: the daemon keeps its own
  bool force = false;
};

// A command line: the program name first, then its arguments, no shell.
using CommandLine = std::vector<std::string>;

struct ServicePlan {
  ServiceKind kind;
  std::string path;  // the definition file; empty: none is written
  std::string content;
  int64_t port = 0;
  std::vector<CommandLine> installed_check;
  std::vector<CommandLine> install;
  std::vector<CommandLine> uninstall;
  std::vector<CommandLine> status;
  std::vector<CommandLine> restart;
  std::vector<std::string> notes;
};

// Runs one command line; returns its output (stdout and stderr together,
// trimmed) and, when it could not start or failed, an error carrying it.
struct CommandResult {
  std::string output;
  Status status;
};
using ServiceRunner = std::function<CommandResult(const CommandLine&)>;

// Where the actions print; the command hands them stdout and stderr.
struct ServiceIO {
  std::ostream& out;
  std::ostream& err;
  ServiceRunner run;
  // Probes the daemon's health route and prints one line (ServiceHealthLine).
  std::function<void(int64_t port)> probe;
};

int RunService(const std::vector<std::string>& args);

Result<ServiceKind> ServiceKindFor(std::string_view platform);
Result<ServiceOptions> NormalizeServiceOptions(ServiceOptions o);
Result<ServicePlan> BuildServicePlan(const ServiceOptions& o);

// The plans of each kind (options already normalised); they never fail.
ServicePlan SystemdPlan(const ServiceOptions& o);
ServicePlan LaunchdPlan(const ServiceOptions& o);
ServicePlan SchtasksPlan(const ServiceOptions& o);

std::vector<std::string> DaemonArgs(const ServiceOptions& o);
// One word of a unit-file command line: backslashes and both kinds of
// quotes escaped, other control characters as "\xNN", "%" doubled
// (systemd's specifier character), "$" doubled when `expand_dollar`
// (systemd expands variables in arguments but not in the program word),
// double quotes around a word holding a blank or a tab. What no escape can
// express is refused by NormalizeServiceOptions.
std::string SystemdValue(std::string_view v, bool expand_dollar);
std::string ExeAndArgs(const ServiceOptions& o);
std::string LaunchdPlist(const ServiceOptions& o);
std::string XmlEscape(std::string_view s);
std::string WindowsLauncherScript(const ServiceOptions& o);
std::string WindowsQuoteArg(std::string_view s);

// The Windows Startup-folder fallback: there is no Startup folder on this
// platform, so none exists and installing one fails.
struct FallbackFound {
  bool found = false;
  std::string path;
};
FallbackFound FallbackAutostartExists();
Result<std::string> InstallFallbackAutostart(const std::string& launcher_path);
std::vector<std::string> RemoveFallbackAutostart();

struct InstalledCheck {
  bool installed = false;
  std::string shown_by;
};
InstalledCheck ServiceInstalled(const ServicePlan& plan, const ServiceRunner& run);

Status ServiceInstall(const ServicePlan& plan, bool dry_run, bool force, ServiceIO& io);
Status ServiceStatus(const ServicePlan& plan, bool dry_run, ServiceIO& io);
Status ServiceRestart(const ServicePlan& plan, bool dry_run, ServiceIO& io);
Status ServiceUninstall(const ServicePlan& plan, bool dry_run, ServiceIO& io);

void PrintServiceDryRun(const ServicePlan& plan, std::string_view action, std::ostream& out);
std::string IndentServiceOutput(std::string_view text);
CommandResult ExecServiceCommand(const CommandLine& cmd);
void ServiceHealthLine(int64_t port, std::ostream& out);
std::string CurrentUser();

}  // namespace talven::cmd
