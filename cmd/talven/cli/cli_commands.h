// The command words of the terminal client's loop: help, chat turns with
// their status line, the queries, /model, /memory, /mcp and /paste. Run on the loop's
// thread; ReplState's current turn is also read by the Ctrl+C thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/talven/cli/cli_backend.h"
#include "pkg/base/mutex.h"

namespace talven::cmd {

class InputReader;

// Writes to standard output at once (answers stream piece by piece), with
// control characters made visible (TerminalText): everything the client
// prints goes through here.
void Print(std::string_view s);

class ReplState {
 public:
  explicit ReplState(InputReader* in) : in_(in) {}
  InputReader* In() const { return in_; }
  // The turn in progress; null while idle.
  std::shared_ptr<ChatRun> Current() const;
  void SetCurrent(std::shared_ptr<ChatRun> run);

 private:
  InputReader* in_;
  mutable Mutex mu_;
  std::shared_ptr<ChatRun> current_ GUARDED_BY(mu_);
};

// Where a line came from. Only a line typed by hand (or read from a pipe or
// a file) may be a command; one that begins with a paste is a message.
enum class LineOrigin { kTyped, kPasted };

// Runs one non-empty line; true when the loop is to end.
bool ExecCLICommand(CliBackend& backend, const std::string& line, LineOrigin origin,
                    ReplState& state);

void PrintHelp();
void DoChat(CliBackend& backend, std::string_view message, ReplState& state);
void ModelCommand(CliBackend& backend, std::string_view rest);
void MemoryCommand(CliBackend& backend, std::string_view rest, ReplState& state);
// A message of several lines (first, when given, is its first), ended by a
// line that is a lone ".".
void PasteCommand(CliBackend& backend, std::string_view first, ReplState& state);
void MCPCommand(CliBackend& backend, std::string_view rest);

}  // namespace talven::cmd
