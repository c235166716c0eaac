// Checks and helpers shared by the channel package's tests.
#pragma once

#include <gtest/gtest.h>

#include "internal/channel/replay.h"
#include "pkg/base/error.h"

namespace talven::channel::testing {

// A call that must fail with `want` anywhere in its chain. A success fails
// the check (there is no error to look at) instead of the test program.
template <class T>
::testing::AssertionResult FailsWith(const Result<T>& r, const Error& want) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded";
  if (!Is(r.error(), want)) {
    return ::testing::AssertionFailure() << "failed otherwise: " << r.error().message();
  }
  return ::testing::AssertionSuccess();
}

// An inbound signature accepted at once: reserved in `room`, then kept.
inline talven::Status Accept(ReplayGuard& guard, std::string_view signature, int64_t stamp,
                             Time now, std::string_view room = "in:ops") {
  auto claim = guard.Reserve(signature, stamp, now, room);
  if (!claim) return Fail(claim.error());
  claim->Commit();
  return OK();
}

}  // namespace talven::channel::testing
