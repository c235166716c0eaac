// The OpenAI-compatible wire records of chat completions (whole and streamed),
// embeddings and provider files, as the system holds them in memory, with
// their JSON forms: keys in declaration order, "omitted when empty" fields left
// out at their zero value, and a Message's content written as a string or as an
// array of content parts. Plain value types; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::model {

// A message's role; "system", "user" and "assistant" are what the system uses,
// and any other value passes through unchanged.
using Role = std::string;

struct ImageURLPart {
  std::string url;
  std::string detail;  // omitted when empty
};

struct ContentPart {
  std::string type;  // "text", "image_url" or "file"
  std::string text;
  std::optional<ImageURLPart> image_url;
  std::string file_id;  // a file uploaded to the provider
  std::string file_data;
  std::string filename;
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, not a nested object
};

struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
};

struct Message {
  Role role;
  std::string content;
  std::string name;
  std::string tool_call_id;
  std::vector<ToolCall> tool_calls;
  std::string reasoning_content;
  // When not empty, written in place of `content` (which is then not written).
  std::vector<ContentPart> content_parts;
};

struct FunctionDef {
  std::string name;
  std::string description;
  std::optional<json::Map> parameters;  // the arguments' JSON schema; null when absent
};

struct Tool {
  std::string type;
  FunctionDef function;
};

struct ResponseFormat {
  std::string type;  // "json_object" in JSON mode
};

struct Thinking {
  std::string type;
};

struct StreamOptions {
  bool include_usage = false;
};

struct ChatRequest {
  std::string model;  // on input a provider or model name; on the wire the provider's model
  std::vector<Message> messages;
  bool stream = false;     // set by the router
  double temperature = 0;  // 0 is not sent, so the provider's default applies
  int64_t max_tokens = 0;
  std::vector<Tool> tools;
  std::optional<ResponseFormat> response_format;
  std::optional<Thinking> thinking;
  std::string reasoning_effort;
  std::optional<StreamOptions> stream_options;
};

struct CompletionTokensDetails {
  int64_t reasoning_tokens = 0;
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  int64_t prompt_cache_miss_tokens = 0;
  std::optional<CompletionTokensDetails> completion_tokens_details;
};

struct Choice {
  int64_t index = 0;
  Message message;
  std::string finish_reason;
};

struct ChatResponse {
  std::string id;
  std::vector<Choice> choices;
  Usage usage;

  // The first choice, or null when the provider sent none: callers never index
  // `choices` without this check.
  const Choice* FirstChoice() const { return choices.empty() ? nullptr : &choices.front(); }
};

struct Delta {
  Role role;
  std::string content;
  std::string reasoning_content;
  std::string reasoning;  // the same, under the name some providers use
  std::vector<ToolCall> tool_calls;

  // The reasoning piece: `reasoning_content`, else `reasoning`.
  const std::string& ReasoningText() const {
    return reasoning_content.empty() ? reasoning : reasoning_content;
  }
};

struct StreamChoice {
  Delta delta;
  std::string finish_reason;
};

// One chunk of a streamed completion.
struct StreamDelta {
  std::string id;
  std::optional<Usage> usage;  // as a rule only on the last chunk, whose choices are empty
  std::vector<StreamChoice> choices;

  const StreamChoice* FirstChoice() const { return choices.empty() ? nullptr : &choices.front(); }
};

struct FileInfo {
  std::string id;
  std::string object;
  int64_t bytes = 0;
  int64_t created_at = 0;  // Unix seconds
  std::string filename;
  std::string purpose;
  int64_t expires_at = 0;  // Unix seconds; omitted when 0
};

struct FileList {
  std::string object;
  std::vector<FileInfo> data;
  std::string first_id;
  std::string last_id;
  bool has_more = false;
};

struct EmbedRequest {
  std::string model;
  std::vector<std::string> input;
};

struct EmbedData {
  int64_t index = 0;  // the position of the input text
  std::vector<float> embedding;
};

struct EmbedUsage {
  int64_t prompt_tokens = 0;
  int64_t total_tokens = 0;
};

struct EmbedResponse {
  std::vector<EmbedData> data;
  std::string model;
  std::optional<EmbedUsage> usage;
};

// JSON forms. ToJSON gives the record with its keys in order; FromJSON reads a
// parsed value, failing on a value of the wrong JSON type (null reads as the
// zero value, unknown keys are ignored).
json::Object ToJSON(const ContentPart& v);
json::Object ToJSON(const ToolCall& v);
json::Object ToJSON(const Message& v);
json::Object ToJSON(const Tool& v);
json::Object ToJSON(const ChatRequest& v);
json::Object ToJSON(const Usage& v);
json::Object ToJSON(const ChatResponse& v);
json::Object ToJSON(const StreamDelta& v);
json::Object ToJSON(const FileInfo& v);
json::Object ToJSON(const FileList& v);
json::Object ToJSON(const EmbedRequest& v);

// Reads a message into an existing record: role, name, tool-call id, tool calls
// and reasoning are replaced; without a "content" key the content and parts
// stay as they were; a string content replaces `content`; an array content
// replaces the parts and sets `content` to their texts joined by "\n".
Status FromJSON(const json::Map& j, Message* out);
Status FromJSON(const json::Map& j, ContentPart* out);
Status FromJSON(const json::Map& j, ToolCall* out);
Status FromJSON(const json::Map& j, ChatRequest* out);
Status FromJSON(const json::Map& j, Usage* out);
Status FromJSON(const json::Map& j, ChatResponse* out);
Status FromJSON(const json::Map& j, StreamDelta* out);
Status FromJSON(const json::Map& j, FileInfo* out);
Status FromJSON(const json::Map& j, FileList* out);
Status FromJSON(const json::Map& j, EmbedResponse* out);

// A message as JSON text, and back (the message's own JSON rule).
Result<std::string> MarshalJSON(const Message& m);
Status UnmarshalJSON(std::string_view data, Message* m);

// Compact JSON text of any record above.
template <class T>
std::string Marshal(const T& v) {
  return json::Marshal(ToJSON(v));
}

// Parses JSON text into a record.
template <class T>
Result<T> Unmarshal(std::string_view data) {
  auto j = json::Parse(data);
  if (!j) return std::unexpected(j.error());
  T out{};
  if (auto st = FromJSON(*j, &out); !st) return std::unexpected(st.error());
  return out;
}

// A user message referring to files already uploaded to the provider: a text
// part (when text is not empty) and one "file" part per non-empty id. Without
// ids the message is plain text.
Message NewUserMessageWithFiles(std::string_view text, const std::vector<std::string>& file_ids);

}  // namespace talven::model
