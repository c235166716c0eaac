// How far one duplicate check goes, look by look: within its time every
// candidate is looked at and may be read; past it only the rows that claim
// the upload's hash, and one of their files read at most.
#include "internal/workspace/duplicate_check.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace talven::workspace {
namespace {

using Look = DuplicateCheck::Look;
using std::chrono::milliseconds;

constexpr std::string_view kSum = "5e";    // the upload's hash
constexpr std::string_view kOther = "07";  // another content's

struct Row {
  std::string_view hash;  // what the row claims ("" none yet)
  milliseconds at;        // when it comes, from the check's start
  bool read;              // a look let read reads its file (the hash was unsure)
  Look want;
};

TEST(DuplicateCheckTest, LooksAtEachCandidateAsFarAsItsTimeLets) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
  } cases[] = {
      {"within its time every row may be read",
       {{kOther, milliseconds(0), true, Look::kRead},
        {"", milliseconds(50), true, Look::kRead},
        {kSum, milliseconds(99), true, Look::kRead},
        {kSum, milliseconds(99), true, Look::kRead}}},
      {"at the deadline only a claim counts",
       {{"", milliseconds(100), true, Look::kPass},
        {kOther, milliseconds(100), true, Look::kPass},
        {kSum, milliseconds(100), true, Look::kRead}}},
      {"past it one claiming file is read, the next only looked at",
       {{kSum, milliseconds(150), true, Look::kRead},
        {kSum, milliseconds(160), true, Look::kStat},
        {"", milliseconds(170), true, Look::kPass},
        {kSum, milliseconds(900), true, Look::kStat}}},
      {"a claim settled without a read leaves the late read",
       {{kSum, milliseconds(150), false, Look::kRead},
        {kSum, milliseconds(160), true, Look::kRead},
        {kSum, milliseconds(170), true, Look::kStat}}},
      {"reads within the time do not use up the late one",
       {{kSum, milliseconds(0), true, Look::kRead},
        {"", milliseconds(10), true, Look::kRead},
        {kSum, milliseconds(200), true, Look::kRead},
        {kSum, milliseconds(210), true, Look::kStat}}},
      {"a row passed over does not use it",
       {{kOther, milliseconds(100), true, Look::kPass},
        {kSum, milliseconds(110), true, Look::kRead}}},
  };
  const SteadyTime start = SteadyTime{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DuplicateCheck check(std::string(kSum), 7, start);
    EXPECT_EQ(check.Deadline(), start + kCheckBudget);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const Row& row = c.rows[i];
      SCOPED_TRACE(i);
      const Look got = check.Plan(row.hash, start + row.at);
      EXPECT_EQ(got, row.want);
      EXPECT_EQ(check.Within(start + row.at), row.at < kCheckBudget);
      if (got == Look::kRead && row.read) check.Read();
    }
  }
}

}  // namespace
}  // namespace talven::workspace
