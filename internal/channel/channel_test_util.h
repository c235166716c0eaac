// Checks and helpers shared by the channel package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/channel/replay.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"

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

// A signature file as the replay guard writes it: each room's signatures,
// all stamped `stamp`.
inline std::string SignatureFile(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& rooms, int64_t stamp) {
  json::Map table = json::Map::object();
  json::Map lists = json::Map::object();
  for (const auto& [room, sigs] : rooms) {
    for (const std::string& sig : sigs) {
      table[sig] = stamp;
      lists[room].push_back(sig);
    }
  }
  return json::MarshalIndent(json::Map{{"signatures", table}, {"rooms", lists}});
}

}  // namespace talven::channel::testing
