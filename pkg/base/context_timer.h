#pragma once

#include <cstddef>

namespace talven::internal {

// The deadlines the process-wide timer holds, ended or not. Kept out of
// context.h, which nearly every file includes; only tests ask.
size_t PendingDeadlines();

}  // namespace talven::internal
