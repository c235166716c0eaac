// How far one duplicate check of the content index may go, as a plain value.
// While its time lasts (kCheckBudget from its start) it takes the rows of the
// upload's size a page at a time and may read any file whose hash is not
// known for sure; past that it looks only at the rows that claim the
// upload's hash, and reads one of their files at most: the likely answer,
// and no bigger than the upload. A size whose files it had no time for is
// owed to the walker, which hashes them outside any request: the owner owes
// it where the check passes a row over or leaves a file unread. The owner
// tells the time at each step. One check's own; not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/context.h"

namespace talven::workspace {

// How long a check may look at the files (and, when the tree is not
// followed, the folders) of the upload's size before it answers from what it
// has seen; the rest is the walker's.
inline constexpr std::chrono::milliseconds kCheckBudget{100};

class DuplicateCheck {
 public:
  // How the next candidate row is looked at.
  enum class Look {
    kPass,  // not at all: the size is owed
    kStat,  // by its row and a stat of its file: a file not known for sure stays unread
    kRead,  // the same, and its file is read when not known for sure
  };

  // A check for an upload of size bytes whose content hashes to sum, begun
  // at start.
  DuplicateCheck(std::string sum, int64_t size, SteadyTime start);

  const std::string& Sum() const { return sum_; }
  int64_t Size() const { return size_; }
  // Until when it may look at the tree and read files.
  SteadyTime Deadline() const { return deadline_; }
  // Whether a look at now is within its time (else the size is owed).
  bool Within(SteadyTime now) const { return now < deadline_; }

  // How the next candidate, whose row holds hash ("" when none is taken),
  // is looked at now.
  Look Plan(std::string_view hash, SteadyTime now);
  // The look planned last read the candidate's file.
  void Read();

 private:
  std::string sum_;
  int64_t size_;
  SteadyTime deadline_;
  bool late_ = false;   // the look planned last came past the deadline
  int late_reads_ = 1;  // files it may still read past the deadline
};

}  // namespace talven::workspace
