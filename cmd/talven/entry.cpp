/*
 * Picks a sub-command by the first argument and hands it the remaining ones. Main compares whole
 * strings, so a word it does not know ends in an error on stderr, the usage text and status 1.
 * Version and help are answered here with status 0; a sub-command supplies its own status.
 */
#include "cmd/talven/entry.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/talven/build_info.h"
#include "cmd/talven/cli/cli.h"

namespace talven::cmd {

// Ends without a newline; PrintUsage adds it.
const char* const kUsage =
    "Talven — Self-Evolving Agent Operating System\n"
    "\n"
    "Usage:\n"
    "  talven <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  daemon    Start the background daemon (scheduler + gateway + event bus)\n"
    "  cli       Interactive terminal interface (connects to running daemon;\n"
    "            falls back to in-process mode with -local or when unreachable)\n"
    "  ui        Open the Web dashboard (connects to running daemon)\n"
    "  service   Install / status / restart / uninstall daemon as a system service (7x24)\n"
    "\n"
    "Flags:\n"
    "  -v, --version    Show version\n"
    "  -h, --help       Show this help\n"
    "\n"
    "Run 'talven <command> --help' for command-specific flags.";

namespace {

void PrintUsage() { std::fputs((std::string(kUsage) + "\n").c_str(), stdout); }

}  // namespace

int Main(const std::vector<std::string>& args) {
  // UTF-8 is the native console encoding here: nothing to switch.
  if (args.empty()) {
    PrintUsage();
    return 0;
  }
  const std::string& first = args[0];
  // Skipping one element is valid only because the empty case returned above. For {"cli",
  // "-local"} rest is {"-local"}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "daemon") return RunDaemon(rest);
  if (first == "cli") return RunCLI(rest);
  if (first == "ui") return RunUI(rest);
  if (first == "service") return RunService(rest);
  if (first == "-v" || first == "--version") {
    std::fputs(fmt::format("Talven {} (built {})\n", kVersion, kBuildTime).c_str(), stdout);
    return 0;
  }
  if (first == "-h" || first == "--help" || first == "help") {
    PrintUsage();
    return 0;
  }
  std::fputs(fmt::format("unknown command: {}\n\n", first).c_str(), stderr);
  // Flushed before the usage goes to stdout, so the error comes out first.
  std::fflush(stderr);
  PrintUsage();
  return 1;
}

}  // namespace talven::cmd
