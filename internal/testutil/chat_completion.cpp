/*
 * Builds the JSON that a chat-completion provider sends and plays that provider for the agent.
 * ReadAgentCall sorts a request into a stage by its first message, and AnswerAgentCall picks the
 * text for that stage. The text then goes out whole or as a stream of chunks, as the request
 * asked. No state is kept between calls, so an answer depends on its arguments alone.
 */
#include "internal/testutil/chat_completion.h"

#include <vector>

namespace talven::testutil {

std::string ChatCompletion(std::string_view content, int64_t prompt, int64_t completion) {
  json::Object msg;
  msg["role"] = "assistant";
  msg["content"] = std::string(content);
  json::Object choice;
  choice["index"] = 0;
  choice["message"] = msg;
  choice["finish_reason"] = "stop";
  json::Object usage;
  usage["prompt_tokens"] = prompt;
  usage["completion_tokens"] = completion;
  usage["total_tokens"] = prompt + completion;
  json::Object o;
  o["id"] = "r1";
  o["choices"] = json::Object::array({choice});
  o["usage"] = usage;
  return json::Marshal(o);
}

std::string DeltaChunk(std::string_view key, std::string_view value, std::string_view finish) {
  // Made an object at once, so that an empty key yields "delta":{} and not null.
  json::Map delta = json::Map::object();
  if (!key.empty()) delta[std::string(key)] = std::string(value);
  json::Map choice{{"delta", delta}};
  if (!finish.empty()) choice["finish_reason"] = std::string(finish);
  return json::Marshal(json::Map{{"id", "c1"}, {"choices", json::Map::array({choice})}});
}

PeerResponse WholeAnswer(std::string_view content) {
  return PeerResponse::JSON(200, ChatCompletion(content));
}

PeerResponse StreamedAnswer(std::string_view content, std::string_view reasoning) {
  std::vector<std::string> chunks;
  if (!reasoning.empty()) chunks.push_back(DeltaChunk("reasoning_content", reasoning));
  // The split counts bytes: the 11 of "Hello there" become "Hello" and " there". Empty content
  // still gives two chunks, the second carrying the finish reason.
  size_t half = content.size() / 2;
  chunks.push_back(DeltaChunk("content", content.substr(0, half)));
  chunks.push_back(DeltaChunk("content", content.substr(half), "stop"));
  chunks.push_back(
      R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})");
  chunks.push_back("[DONE]");
  return PeerResponse::SSE(chunks);
}

namespace {

std::string StageOf(std::string_view system) {
  if (system.find("You are the reflection module") != std::string_view::npos) return "reflect";
  if (system.find("You are the planning module") != std::string_view::npos) return "plan";
  if (system.find("You are the evaluation module") != std::string_view::npos) return "evaluate";
  if (system.find("You are the execution stage") != std::string_view::npos) return "llm";
  return "other";
}

}  // namespace

AgentCall ReadAgentCall(const PeerRequest& req) {
  AgentCall call;
  auto body = json::Parse(req.body);
  // A body that is not a JSON object gives the default call, which is then answered unstreamed
  // with the script's other text.
  if (!body || !body->is_object()) return call;
  call.body = *body;
  call.stream = body->value("stream", false);
  const json::Map& msgs = (*body)["messages"];
  if (msgs.is_array() && !msgs.empty() && msgs.front()["content"].is_string()) {
    call.stage = StageOf(msgs.front()["content"].get<std::string>());
  }
  return call;
}

PeerResponse AnswerAgentCall(const AgentCall& call, const AgentScript& script) {
  // Starts from the text for unrecognized calls; at most one of the stages below replaces it.
  std::string content = script.other;
  if (call.stage == "reflect") content = R"({"observation":"o","diagnosis":"d"})";
  if (call.stage == "plan") content = script.plan;
  if (call.stage == "evaluate") content = R"({"observation":"done","diagnosis":"ok"})";
  if (call.stage == "llm") content = script.llm;
  return call.stream ? StreamedAnswer(content) : WholeAnswer(content);
}

}  // namespace talven::testutil
