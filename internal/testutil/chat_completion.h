// Answers of an OpenAI-compatible model provider, for tests that script one
// on an HttpPeer. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talven::testutil {

// The body of a whole chat completion (id "r1") answering content, finished
// with "stop", with this usage.
std::string ChatCompletion(std::string_view content, int64_t prompt = 10, int64_t completion = 5);

}  // namespace talven::testutil
