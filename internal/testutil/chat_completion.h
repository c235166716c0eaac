// Answers of an OpenAI-compatible model provider, for tests and benchmarks
// that script one on an HttpPeer, and the agent's calls as such a provider
// sees them. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/testutil/http_peer.h"
#include "pkg/base/json.h"

namespace talven::testutil {

// The body of a whole chat completion (id "r1") answering content, finished
// with "stop", with this usage.
std::string ChatCompletion(std::string_view content, int64_t prompt = 10, int64_t completion = 5);

// One streamed chunk (id "c1") whose delta sets key to value (none when key
// is empty), with a finish reason when given.
std::string DeltaChunk(std::string_view key, std::string_view value, std::string_view finish = "");

// ChatCompletion as a 200 answer.
PeerResponse WholeAnswer(std::string_view content);
// A streamed answer: reasoning (when given), the content in two pieces, the
// second finished with "stop", a usage chunk (10 + 5 tokens) and "[DONE]".
PeerResponse StreamedAnswer(std::string_view content, std::string_view reasoning = "");

// A call of the agent: its stage by the system prompt that opens it
// ("reflect", "plan", "evaluate", "llm" for a model step, else "other"),
// whether it asks for a stream, and its body (null when not JSON).
struct AgentCall {
  std::string stage = "other";
  bool stream = false;
  json::Map body;
};
AgentCall ReadAgentCall(const PeerRequest& req);

// What a scripted provider answers each stage with: fixed reflection and
// evaluation records, the plan, and the text of model steps and other calls.
struct AgentScript {
  std::string plan = R"({"goal":"greet","steps":[{"id":"1","description":"say hi"}]})";
  std::string llm = "Hello there";
  std::string other = "direct answer";
};
// The script's answer to call, streamed when the call asks for a stream.
PeerResponse AnswerAgentCall(const AgentCall& call, const AgentScript& script = {});

}  // namespace talven::testutil
