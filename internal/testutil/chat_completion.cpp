#include "internal/testutil/chat_completion.h"

#include "pkg/base/json.h"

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

}  // namespace talven::testutil
