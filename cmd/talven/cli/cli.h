// The terminal client: `talven cli` (a line-oriented loop over a remote or an
// in-process back end) and `talven ui` (opens the daemon's console in the
// browser). Everything the client prints goes to standard output.
//
// Two threads: the loop's, which reads input and runs each command and each
// chat turn to its end, and the Ctrl+C thread, which stops the turn in
// progress or ends the process (status 130) when none is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/talven/cli/cli_backend.h"

namespace talven::cmd {

int RunCLI(const std::vector<std::string>& args);
int RunUI(const std::vector<std::string>& args);

// Longest input line (and the reader's buffer).
inline constexpr size_t kMaxInputLine = 64 * 1024;

// Reads lines from a descriptor; a line loses its "\n" or "\r\n". Used by the
// loop's thread only.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Outcome { kLine, kEnd, kTooLong, kError };
  // A last line without a line end is delivered before kEnd.
  Outcome ReadLine(std::string* line);

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Starts xdg-open on url in a session of its own, not waited for: the
// browser it opens outlives the client.
Status OpenBrowser(const std::string& url);

}  // namespace talven::cmd
