/*
 * Grades each look by the clock; Read relies on the late_ that Plan last set, so it must precede
 * the next Plan.
 */
#include "internal/workspace/duplicate_check.h"

#include <utility>

namespace talven::workspace {

DuplicateCheck::DuplicateCheck(std::string sum, int64_t size, SteadyTime start)
    : sum_(std::move(sum)), size_(size), deadline_(start + kCheckBudget) {}

DuplicateCheck::Look DuplicateCheck::Plan(std::string_view hash, SteadyTime now) {
  late_ = !Within(now);
  if (late_ && hash != sum_) return Look::kPass;
  return !late_ || late_reads_ > 0 ? Look::kRead : Look::kStat;
}

void DuplicateCheck::Read() {
  // Goes from 1 to 0, after which Plan answers late claims with kStat.
  if (late_) --late_reads_;
}

}  // namespace talven::workspace
