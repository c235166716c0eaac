/*
 * Converts the chat, stream, file and embedding records to JSON trees and back. Writing builds a
 * json::Object member by member, and which empty values are left out, written as null or written
 * as they are is decided per key. Reading chains calls on Fields, and nested records recurse
 * through the FromJSON overloads: a stream chunk goes through StreamDelta, StreamChoice, Delta,
 * ToolCall and FunctionCall. The first mistyped member ends the reading and its error travels up
 * unchanged. Apart from Message, records are filled in place, so the output of a failed read may
 * be half written and should be dropped.
 */
#include "internal/model/types.h"

namespace talven::model {

// Declared here so the readers below find them for nested records.
Status FromJSON(const json::Map& j, ImageURLPart* out);
Status FromJSON(const json::Map& j, FunctionCall* out);
Status FromJSON(const json::Map& j, Tool* out);
Status FromJSON(const json::Map& j, FunctionDef* out);
Status FromJSON(const json::Map& j, ResponseFormat* out);
Status FromJSON(const json::Map& j, Thinking* out);
Status FromJSON(const json::Map& j, StreamOptions* out);
Status FromJSON(const json::Map& j, CompletionTokensDetails* out);
Status FromJSON(const json::Map& j, Choice* out);
Status FromJSON(const json::Map& j, StreamChoice* out);
Status FromJSON(const json::Map& j, Delta* out);
Status FromJSON(const json::Map& j, EmbedData* out);
Status FromJSON(const json::Map& j, EmbedUsage* out);

namespace {

// Reads the members of one JSON object into fields, keeping the first error.
// Absent and null members leave the field as it is.
class Fields {
 public:
  // A null record passes as one without members: Member finds nothing in it and status() is OK.
  // Any other non-object fails here, before a field is touched.
  Fields(const json::Map& j, std::string_view record) : j_(j), record_(record) {
    if (!j.is_object() && !j.is_null()) err_ = json::MistypedValue(j, record);
  }

  Fields& Str(const char* key, std::string* out) {
    if (const json::Map* v = Member(key)) {
      if (v->is_string()) {
        *out = v->get_ref<const std::string&>();
      } else {
        Fail(*v, key, "string");
      }
    }
    return *this;
  }

  // An integer is taken directly; a float such as 3.0 gets a second chance through ScalarOf, while
  // 3.5 or a quoted "3" is an error.
  Fields& Int(const char* key, int64_t* out) {
    if (const json::Map* v = Member(key)) {
      if (v->is_number_integer()) {
        *out = v->get<int64_t>();
      } else if (auto whole = json::ScalarOf<int64_t>(*v, true)) {
        *out = *whole;  // a whole float in range: 1e300 is no int64
      } else {
        Fail(*v, key, "int64");
      }
    }
    return *this;
  }

  Fields& Float(const char* key, double* out) {
    if (const json::Map* v = Member(key)) {
      // Integers pass too, so a temperature written as 1 reads as 1.0.
      if (v->is_number()) {
        *out = v->get<double>();
      } else {
        Fail(*v, key, "float64");
      }
    }
    return *this;
  }

  Fields& Bool(const char* key, bool* out) {
    if (const json::Map* v = Member(key)) {
      if (v->is_boolean()) {
        *out = v->get<bool>();
      } else {
        Fail(*v, key, "bool");
      }
    }
    return *this;
  }

  // Copies the object as raw JSON without looking inside; an array or scalar is refused.
  Fields& Object(const char* key, std::optional<json::Map>* out) {
    if (const json::Map* v = Member(key)) {
      if (v->is_object()) {
        *out = *v;
      } else {
        Fail(*v, key, "object");
      }
    }
    return *this;
  }

  // Reads into the existing record, so members the JSON lacks keep their values there. A nested
  // error names the inner record, as "FunctionCall.name", not the path from the outer one.
  template <class T>
  Fields& Rec(const char* key, T* out) {
    if (const json::Map* v = Member(key)) Keep(FromJSON(*v, out));
    return *this;
  }

  template <class T>
  Fields& Opt(const char* key, std::optional<T>* out) {
    if (const json::Map* v = Member(key)) {
      // A fresh record replaces the old one whole instead of merging with it, and a failed read
      // leaves the optional as it was. An empty object still sets it, with default members, which
      // is how a caller tells {} from an absent member.
      T rec{};
      if (Keep(FromJSON(*v, &rec))) *out = std::move(rec);
    }
    return *this;
  }

  template <class T>
  Fields& List(const char* key, std::vector<T>* out) {
    // Member returns null once an error is kept, so past the next check err_ is empty and an error
    // seen below comes from this list.
    const json::Map* v = Member(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) {
      Fail(*v, key, "array");
      return *this;
    }
    // Elements are read aside and moved in only when all succeed, so a bad third element leaves
    // the old list, not two new items. A null element becomes a default T; an empty array empties
    // the list.
    std::vector<T> items(v->size());
    for (size_t i = 0; i < items.size() && !err_; ++i) Keep(FromJSON((*v)[i], &items[i]));
    if (!err_) *out = std::move(items);
    return *this;
  }

  Fields& Strings(const char* key, std::vector<std::string>* out) {
    const json::Map* v = Member(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) {
      Fail(*v, key, "array");
      return *this;
    }
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      // Leaving early skips the assignment below, so *out keeps its former strings.
      if (!e.is_string() && !e.is_null()) return Fail(e, key, "string");
      // A null element becomes an empty string instead of being dropped, so later elements keep
      // their positions.
      items.push_back(e.is_string() ? e.get<std::string>() : "");
    }
    *out = std::move(items);
    return *this;
  }

  Fields& Floats(const char* key, std::vector<float>* out) {
    const json::Map* v = Member(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) {
      Fail(*v, key, "array");
      return *this;
    }
    std::vector<float> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      // Stricter than Strings: a null among the numbers is an error, as no number could stand in
      // for it without changing the vector.
      if (!e.is_number()) return Fail(e, key, "float32");
      items.push_back(static_cast<float>(e.get<double>()));
    }
    *out = std::move(items);
    return *this;
  }

  // The qualified name is needed because the member Fail hides the namespace's function. The error
  // is copied out, so the status outlives the temporary reader it came from.
  Status status() const { return err_ ? Status(talven::Fail(*err_)) : OK(); }

 private:
  // The gate that keeps the first error: once err_ is set it returns null for every key, which
  // turns the rest of the chain into no-ops. The pointer leads into j_ and is good only as long as
  // that JSON lives.
  const json::Map* Member(const char* key) {
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Builds the field's name from record and key, as "Usage.total_tokens". It returns the reader so
  // that a caller can leave with "return Fail(...)" in the middle of a loop.
  Fields& Fail(const json::Map& v, const char* key, std::string_view want) {
    if (!err_) err_ = json::MistypedField(v, fmt::format("{}.{}", record_, key), want);
    return *this;
  }
  // The result tells whether this one nested read succeeded; Opt relies on it to decide whether to
  // store the record.
  bool Keep(const Status& st) {
    if (!st && !err_) err_ = st.error();
    return st.has_value();
  }

  // Both are borrowed, not copied: a reader must not outlive the JSON or the record name. The
  // readers below pass literals and finish within the call.
  const json::Map& j_;
  std::string_view record_;
  std::optional<Error> err_;
};

// Null stands for an absent schema, so the caller can write its key in either case.
json::Object ObjectOr(const std::optional<json::Map>& m) {
  return m ? json::ToObject(*m) : json::Object(nullptr);
}

template <class T>
json::Object ListJSON(const std::vector<T>& items) {
  // An empty list is written as null, not []. Fields skips null members, so reading it back leaves
  // the target list as it is. Callers that want the key gone test for emptiness first.
  if (items.empty()) return json::Object(nullptr);
  json::Object a = json::Object::array();
  for (const auto& it : items) a.push_back(ToJSON(it));
  return a;
}

}  // namespace

// ---- writing ----

json::Object ToJSON(const ContentPart& v) {
  json::Object o;
  o["type"] = v.type;
  // Only "type" is written in any case; an empty string counts as not set, so a text part with
  // empty text goes out without "text".
  if (!v.text.empty()) o["text"] = v.text;
  if (v.image_url) {
    json::Object img;
    img["url"] = v.image_url->url;
    if (!v.image_url->detail.empty()) img["detail"] = v.image_url->detail;
    o["image_url"] = std::move(img);
  }
  if (!v.file_id.empty()) o["file_id"] = v.file_id;
  if (!v.file_data.empty()) o["file_data"] = v.file_data;
  if (!v.filename.empty()) o["filename"] = v.filename;
  return o;
}

// Empty strings are written here too: a streamed fragment that carries only arguments still shows
// id, type and name as "". The arguments stay one JSON string and are not unpacked into an object.
json::Object ToJSON(const ToolCall& v) {
  json::Object fn;
  fn["name"] = v.function.name;
  fn["arguments"] = v.function.arguments;
  json::Object o;
  o["id"] = v.id;
  o["type"] = v.type;
  o["function"] = std::move(fn);
  return o;
}

json::Object ToJSON(const Message& v) {
  json::Object o;
  o["role"] = v.role;
  // Parts take the place of the plain text: when there are any, content is not written, so text
  // that must be sent has to be among the parts. With neither, content is "" and not null.
  if (!v.content_parts.empty()) {
    o["content"] = ListJSON(v.content_parts);
  } else {
    o["content"] = v.content;
  }
  if (!v.name.empty()) o["name"] = v.name;
  if (!v.tool_call_id.empty()) o["tool_call_id"] = v.tool_call_id;
  if (!v.tool_calls.empty()) o["tool_calls"] = ListJSON(v.tool_calls);
  if (!v.reasoning_content.empty()) o["reasoning_content"] = v.reasoning_content;
  return o;
}

json::Object ToJSON(const Tool& v) {
  json::Object fn;
  fn["name"] = v.function.name;
  fn["description"] = v.function.description;
  fn["parameters"] = ObjectOr(v.function.parameters);
  json::Object o;
  o["type"] = v.type;
  o["function"] = std::move(fn);
  return o;
}

json::Object ToJSON(const ChatRequest& v) {
  json::Object o;
  o["model"] = v.model;
  o["messages"] = ListJSON(v.messages);
  o["stream"] = v.stream;
  // Zero means not set for both numbers, so a temperature of 0 is left out of the request.
  if (v.temperature != 0) o["temperature"] = v.temperature;
  if (v.max_tokens != 0) o["max_tokens"] = v.max_tokens;
  if (!v.tools.empty()) o["tools"] = ListJSON(v.tools);
  // The inner braces are a key and its value; a list of such pairs becomes an object, here
  // {"type": ...}, not an array.
  if (v.response_format) o["response_format"] = json::Object{{"type", v.response_format->type}};
  if (v.thinking) o["thinking"] = json::Object{{"type", v.thinking->type}};
  if (!v.reasoning_effort.empty()) o["reasoning_effort"] = v.reasoning_effort;
  if (v.stream_options) {
    // Starts as {} because a default json::Object is null until a member is added: with
    // include_usage false, the option would otherwise be written as null.
    json::Object so = json::Object::object();
    if (v.stream_options->include_usage) so["include_usage"] = true;
    o["stream_options"] = std::move(so);
  }
  return o;
}

json::Object ToJSON(const Usage& v) {
  json::Object o;
  o["prompt_tokens"] = v.prompt_tokens;
  o["completion_tokens"] = v.completion_tokens;
  o["total_tokens"] = v.total_tokens;
  // The cache counts appear only when nonzero, while the three totals above are written even at 0.
  if (v.prompt_cache_hit_tokens != 0) o["prompt_cache_hit_tokens"] = v.prompt_cache_hit_tokens;
  if (v.prompt_cache_miss_tokens != 0) o["prompt_cache_miss_tokens"] = v.prompt_cache_miss_tokens;
  if (v.completion_tokens_details) {
    json::Object d = json::Object::object();
    if (v.completion_tokens_details->reasoning_tokens != 0) {
      d["reasoning_tokens"] = v.completion_tokens_details->reasoning_tokens;
    }
    o["completion_tokens_details"] = std::move(d);
  }
  return o;
}

// Usage is written even when all its counts are 0, and a response without choices gets "choices":
// null, as ListJSON would give.
json::Object ToJSON(const ChatResponse& v) {
  json::Object choices = json::Object(nullptr);
  if (!v.choices.empty()) {
    choices = json::Object::array();
    for (const auto& c : v.choices) {
      json::Object co;
      co["index"] = c.index;
      co["message"] = ToJSON(c.message);
      co["finish_reason"] = c.finish_reason;
      choices.push_back(std::move(co));
    }
  }
  json::Object o;
  o["id"] = v.id;
  o["choices"] = std::move(choices);
  o["usage"] = ToJSON(v.usage);
  return o;
}

// Leaves out what a chunk does not carry, but keeps "id" and "choices". A chunk with only the
// usage record becomes id, usage and "choices": null.
json::Object ToJSON(const StreamDelta& v) {
  json::Object o;
  o["id"] = v.id;
  if (v.usage) o["usage"] = ToJSON(*v.usage);
  json::Object choices = json::Object(nullptr);
  if (!v.choices.empty()) {
    choices = json::Object::array();
    for (const auto& c : v.choices) {
      // Must start as an object so that a choice with nothing but a finish reason writes "delta":
      // {} and not null.
      json::Object d = json::Object::object();
      if (!c.delta.role.empty()) d["role"] = c.delta.role;
      if (!c.delta.content.empty()) d["content"] = c.delta.content;
      if (!c.delta.reasoning_content.empty()) d["reasoning_content"] = c.delta.reasoning_content;
      if (!c.delta.reasoning.empty()) d["reasoning"] = c.delta.reasoning;
      if (!c.delta.tool_calls.empty()) d["tool_calls"] = ListJSON(c.delta.tool_calls);
      json::Object co;
      co["delta"] = std::move(d);
      if (!c.finish_reason.empty()) co["finish_reason"] = c.finish_reason;
      choices.push_back(std::move(co));
    }
  }
  o["choices"] = std::move(choices);
  return o;
}

json::Object ToJSON(const FileInfo& v) {
  json::Object o;
  o["id"] = v.id;
  o["object"] = v.object;
  o["bytes"] = v.bytes;
  o["created_at"] = v.created_at;
  o["filename"] = v.filename;
  o["purpose"] = v.purpose;
  // Zero means no expiry is known, and the key is left out.
  if (v.expires_at != 0) o["expires_at"] = v.expires_at;
  return o;
}

json::Object ToJSON(const FileList& v) {
  json::Object o;
  o["object"] = v.object;
  o["data"] = ListJSON(v.data);
  if (!v.first_id.empty()) o["first_id"] = v.first_id;
  if (!v.last_id.empty()) o["last_id"] = v.last_id;
  o["has_more"] = v.has_more;
  return o;
}

json::Object ToJSON(const EmbedRequest& v) {
  json::Object o;
  o["model"] = v.model;
  // An empty input is written as null.
  o["input"] = v.input.empty() ? json::Object(nullptr) : json::Object(v.input);
  return o;
}

// ---- reading ----

Status FromJSON(const json::Map& j, ImageURLPart* out) {
  return Fields(j, "ImageURLPart").Str("url", &out->url).Str("detail", &out->detail).status();
}

Status FromJSON(const json::Map& j, ContentPart* out) {
  return Fields(j, "ContentPart")
      .Str("type", &out->type)
      .Str("text", &out->text)
      .Opt("image_url", &out->image_url)
      .Str("file_id", &out->file_id)
      .Str("file_data", &out->file_data)
      .Str("filename", &out->filename)
      .status();
}

// Arguments must be a JSON string; a provider that sends them as an object gets a type error.
Status FromJSON(const json::Map& j, FunctionCall* out) {
  return Fields(j, "FunctionCall")
      .Str("name", &out->name)
      .Str("arguments", &out->arguments)
      .status();
}

Status FromJSON(const json::Map& j, ToolCall* out) {
  return Fields(j, "ToolCall")
      .Str("id", &out->id)
      .Str("type", &out->type)
      .Rec("function", &out->function)
      .status();
}

// Role, name, tool call id, tool calls and reasoning text are replaced whole, so those absent from
// the JSON go back to their defaults. Content and its parts differ: without a "content" member,
// out keeps both.
Status FromJSON(const json::Map& j, Message* out) {
  Message m;
  Fields f(j, "Message");
  f.Str("role", &m.role)
      .Str("name", &m.name)
      .Str("tool_call_id", &m.tool_call_id)
      .List("tool_calls", &m.tool_calls)
      .Str("reasoning_content", &m.reasoning_content);
  // Nothing has been written to out yet, here or at the returns below, so a failed read leaves the
  // message as it was.
  if (auto st = f.status(); !st) return st;

  std::string content = out->content;
  std::vector<ContentPart> parts = out->content_parts;
  if (j.is_object()) {
    if (auto it = j.find("content"); it != j.end()) {
      if (it->is_string()) {
        content = it->get<std::string>();
      } else if (it->is_null()) {
        // Unlike other null members, which are skipped, a null content clears the text.
        content.clear();
      } else if (it->is_array()) {
        // The parts are kept as sent, and their texts are also joined into content for callers
        // that want plain text. Parts with texts "a", none (an image) and "b" give "a\nb": the
        // empty one adds no blank line.
        std::vector<ContentPart> read(it->size());
        std::string joined;
        for (size_t i = 0; i < read.size(); ++i) {
          if (auto st = FromJSON((*it)[i], &read[i]); !st) return st;
          if (read[i].text.empty()) continue;
          if (!joined.empty()) joined.push_back('\n');
          joined += read[i].text;
        }
        parts = std::move(read);
        content = std::move(joined);
      } else {
        return Fail(json::MistypedField(*it, "Message.content", "string or []ContentPart"));
      }
    }
  }
  // Nothing from here on reports an error, so the message changes as a whole.
  out->role = std::move(m.role);
  out->name = std::move(m.name);
  out->tool_call_id = std::move(m.tool_call_id);
  out->tool_calls = std::move(m.tool_calls);
  out->reasoning_content = std::move(m.reasoning_content);
  out->content = std::move(content);
  out->content_parts = std::move(parts);
  return OK();
}

Status FromJSON(const json::Map& j, FunctionDef* out) {
  return Fields(j, "FunctionDef")
      .Str("name", &out->name)
      .Str("description", &out->description)
      .Object("parameters", &out->parameters)
      .status();
}

Status FromJSON(const json::Map& j, Tool* out) {
  return Fields(j, "Tool").Str("type", &out->type).Rec("function", &out->function).status();
}

Status FromJSON(const json::Map& j, ResponseFormat* out) {
  return Fields(j, "ResponseFormat").Str("type", &out->type).status();
}

Status FromJSON(const json::Map& j, Thinking* out) {
  return Fields(j, "Thinking").Str("type", &out->type).status();
}

Status FromJSON(const json::Map& j, StreamOptions* out) {
  return Fields(j, "StreamOptions").Bool("include_usage", &out->include_usage).status();
}

// Members missing from the JSON keep what the caller put in out, so defaults can be set before the
// read. Messages are the exception in depth: List reads each into a new Message.
Status FromJSON(const json::Map& j, ChatRequest* out) {
  return Fields(j, "ChatRequest")
      .Str("model", &out->model)
      .List("messages", &out->messages)
      .Bool("stream", &out->stream)
      .Float("temperature", &out->temperature)
      .Int("max_tokens", &out->max_tokens)
      .List("tools", &out->tools)
      .Opt("response_format", &out->response_format)
      .Opt("thinking", &out->thinking)
      .Str("reasoning_effort", &out->reasoning_effort)
      .Opt("stream_options", &out->stream_options)
      .status();
}

Status FromJSON(const json::Map& j, CompletionTokensDetails* out) {
  return Fields(j, "CompletionTokensDetails")
      .Int("reasoning_tokens", &out->reasoning_tokens)
      .status();
}

// Counts arrive as int64 and a null details member leaves the optional alone, so "not reported"
// stays distinct from an empty details object.
Status FromJSON(const json::Map& j, Usage* out) {
  return Fields(j, "Usage")
      .Int("prompt_tokens", &out->prompt_tokens)
      .Int("completion_tokens", &out->completion_tokens)
      .Int("total_tokens", &out->total_tokens)
      .Int("prompt_cache_hit_tokens", &out->prompt_cache_hit_tokens)
      .Int("prompt_cache_miss_tokens", &out->prompt_cache_miss_tokens)
      .Opt("completion_tokens_details", &out->completion_tokens_details)
      .status();
}

Status FromJSON(const json::Map& j, Choice* out) {
  return Fields(j, "Choice")
      .Int("index", &out->index)
      .Rec("message", &out->message)
      .Str("finish_reason", &out->finish_reason)
      .status();
}

// Usage is read with Rec, so a response without it succeeds and cannot be told from one whose
// counts equal those already in out.
Status FromJSON(const json::Map& j, ChatResponse* out) {
  return Fields(j, "ChatResponse")
      .Str("id", &out->id)
      .List("choices", &out->choices)
      .Rec("usage", &out->usage)
      .status();
}

// Content must be a string here; the array form that Message accepts is an error, and
// ChunkReader::Read then skips the chunk.
Status FromJSON(const json::Map& j, Delta* out) {
  return Fields(j, "Delta")
      .Str("role", &out->role)
      .Str("content", &out->content)
      .Str("reasoning_content", &out->reasoning_content)
      .Str("reasoning", &out->reasoning)
      .List("tool_calls", &out->tool_calls)
      .status();
}

// A null finish_reason, as sent while the answer is still running, leaves the string empty, which
// StreamReader::Take reads as not finished.
Status FromJSON(const json::Map& j, StreamChoice* out) {
  return Fields(j, "StreamChoice")
      .Rec("delta", &out->delta)
      .Str("finish_reason", &out->finish_reason)
      .status();
}

// A null usage leaves the optional unset, so StreamReader goes on waiting for the real record.
Status FromJSON(const json::Map& j, StreamDelta* out) {
  return Fields(j, "StreamDelta")
      .Str("id", &out->id)
      .Opt("usage", &out->usage)
      .List("choices", &out->choices)
      .status();
}

Status FromJSON(const json::Map& j, FileInfo* out) {
  return Fields(j, "FileInfo")
      .Str("id", &out->id)
      .Str("object", &out->object)
      .Int("bytes", &out->bytes)
      .Int("created_at", &out->created_at)
      .Str("filename", &out->filename)
      .Str("purpose", &out->purpose)
      .Int("expires_at", &out->expires_at)
      .status();
}

Status FromJSON(const json::Map& j, FileList* out) {
  return Fields(j, "FileList")
      .Str("object", &out->object)
      .List("data", &out->data)
      .Str("first_id", &out->first_id)
      .Str("last_id", &out->last_id)
      .Bool("has_more", &out->has_more)
      .status();
}

// The embedding must be an array of numbers; one encoded as a string is refused.
Status FromJSON(const json::Map& j, EmbedData* out) {
  return Fields(j, "EmbedData")
      .Int("index", &out->index)
      .Floats("embedding", &out->embedding)
      .status();
}

Status FromJSON(const json::Map& j, EmbedUsage* out) {
  return Fields(j, "EmbedUsage")
      .Int("prompt_tokens", &out->prompt_tokens)
      .Int("total_tokens", &out->total_tokens)
      .status();
}

Status FromJSON(const json::Map& j, EmbedResponse* out) {
  return Fields(j, "EmbedResponse")
      .List("data", &out->data)
      .Str("model", &out->model)
      .Opt("usage", &out->usage)
      .status();
}

Result<std::string> MarshalJSON(const Message& m) { return json::Marshal(ToJSON(m)); }

// Text that does not parse leaves m untouched, as does a mistyped member.
Status UnmarshalJSON(std::string_view data, Message* m) {
  auto j = json::Parse(data);
  if (!j) return Fail(j.error());
  return FromJSON(*j, m);
}

// The text is stored in content and, when there are files, again as the first part, because ToJSON
// writes only the parts once there are any.
Message NewUserMessageWithFiles(std::string_view text, const std::vector<std::string>& file_ids) {
  Message m;
  m.role = "user";
  m.content = std::string(text);
  if (file_ids.empty()) return m;
  if (!text.empty())
    m.content_parts.push_back(ContentPart{.type = "text", .text = std::string(text)});
  for (const auto& id : file_ids) {
    // Empty ids are skipped: text "hi" with ids "f1" and "" gives two parts, the text and f1.
    if (!id.empty()) m.content_parts.push_back(ContentPart{.type = "file", .file_id = id});
  }
  return m;
}

}  // namespace talven::model
