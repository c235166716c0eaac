/*
 * Pins the JSON text and the parsing rules of the message, request, response and file records, and
 * checks that named errors stay recognisable after wrapping. Except for one substring search,
 * written output is compared as exact text, so key order, omitted fields and escaping are all
 * fixed by these cases. Messages go through MarshalJSON and UnmarshalJSON, the other records
 * through the Marshal and Unmarshal templates. Each test builds its own records, so the tests can
 * run in any order.
 */
#include "internal/model/types.h"

#include <gtest/gtest.h>

#include "internal/model/errors.h"

namespace talven::model {
namespace {

// Parses over `start`, so a case can preload fields and see which of them survive the new text.
// EXPECT does not stop the test: after a failed parse the record is still returned.
Message Read(std::string_view text, Message start = {}) {
  EXPECT_TRUE(UnmarshalJSON(text, &start)) << text;
  return start;
}

TEST(MessageJSONTest, WritesContentAsTextOrParts) {
  Message plain{.role = "user", .content = "hi"};
  EXPECT_EQ(*MarshalJSON(plain), R"({"role":"user","content":"hi"})");
  // Empty content is still written as "", while empty optional keys such as name are left out.
  EXPECT_EQ(*MarshalJSON(Message{.role = "user"}), R"({"role":"user","content":""})");

  // The text in `content` must not reach the output once parts exist. The image's empty detail is
  // dropped as well.
  Message parts{.role = "user", .content = "not written"};
  parts.content_parts = {
      ContentPart{.type = "text", .text = "look"},
      ContentPart{.type = "image_url", .image_url = ImageURLPart{"http://i/x.png", ""}}};
  parts.tool_call_id = "t1";
  EXPECT_EQ(*MarshalJSON(parts),
            R"({"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image_url","image_url":{"url":"http://i/x.png"}}],"tool_call_id":"t1"})");

  Message full{.role = "assistant", .content = "<ok>", .name = "n", .reasoning_content = "why"};
  full.tool_calls = {ToolCall{"c1", "function", FunctionCall{"f", R"({"a":1})"}}};
  EXPECT_EQ(*MarshalJSON(full),
            R"({"role":"assistant","content":"\u003cok\u003e","name":"n","tool_calls":)"
            R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}],)"
            R"("reasoning_content":"why"})");
}

TEST(MessageJSONTest, ReadsStringNullArrayAndMissingContent) {
  // An image between two texts adds nothing to the joined content, not even an empty line: "a" and
  // "b" give "a\nb".
  Message m = Read(R"({"role":"user","content":[{"type":"text","text":"a"},)"
                   R"({"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]})");
  ASSERT_EQ(m.content_parts.size(), 3u);
  EXPECT_EQ(m.content, "a\nb");
  EXPECT_EQ(m.content_parts[1].image_url->url, "u");
  // Written again, the parts go out, not the joined text.
  EXPECT_NE(MarshalJSON(m)->find(R"("content":[)"), std::string::npos);

  // An explicit null counts as a present key and clears the old content; only a missing key, as in
  // the next case, keeps it.
  EXPECT_EQ(Read(R"({"role":"user","content":null})", Message{.content = "old"}).content, "");
  Message kept =
      Read(R"({"role":"assistant","name":"x"})", Message{.role = "user", .content = "old"});
  EXPECT_EQ(kept.content, "old");
  EXPECT_EQ(kept.role, "assistant");

  // The first three inputs carry a valid role "x" beside a mistyped content, so a reader that
  // stored the role before checking the content would be caught. One target serves all four
  // inputs, which lets a single check after the loop cover them.
  Message target{.role = "user", .content = "old"};
  for (const char* bad : {R"({"role":"x","content":5})", R"({"role":"x","content":{"a":1}})",
                          R"({"role":"x","content":true})", "[1"}) {
    EXPECT_FALSE(UnmarshalJSON(bad, &target)) << bad;
  }
  EXPECT_EQ(target.role, "user");  // nothing set on failure
}

TEST(MessageJSONTest, UserMessageWithFiles) {
  // Empty text adds no text part and the empty id is skipped, which leaves one part out of three
  // possible ones.
  Message only_file = NewUserMessageWithFiles("", {"", "file-1"});
  ASSERT_EQ(only_file.content_parts.size(), 1u);
  EXPECT_EQ(only_file.content_parts[0].type, "file");
  EXPECT_EQ(only_file.content_parts[0].file_id, "file-1");

  Message text_and_file = NewUserMessageWithFiles("see", {"f"});
  ASSERT_EQ(text_and_file.content_parts.size(), 2u);
  EXPECT_EQ(text_and_file.content_parts[0].text, "see");

  EXPECT_TRUE(NewUserMessageWithFiles("hi", {}).content_parts.empty());
  // A list of only empty ids acts like no ids at all: no parts are made, so content is written as
  // a string and not as an empty array.
  Message nothing = NewUserMessageWithFiles("", {"", ""});
  EXPECT_TRUE(nothing.content_parts.empty());
  EXPECT_EQ(*MarshalJSON(nothing), R"({"role":"user","content":""})");
}

TEST(WireJSONTest, OmitsEmptyFieldsButAlwaysWritesTheRest) {
  // `stream` is written even when false, whereas zero temperature, zero max_tokens and the unset
  // optionals disappear.
  ChatRequest req{.model = "m", .messages = {Message{.role = "user", .content = "q"}}};
  EXPECT_EQ(Marshal(req),
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"stream":false})");

  req.temperature = 0.2;
  req.max_tokens = 4096;
  // A function without a schema still gets its parameters key, with the value null.
  req.tools = {Tool{"function", FunctionDef{"f", "does f", std::nullopt}}};
  req.response_format = ResponseFormat{"json_object"};
  req.stream_options = StreamOptions{true};
  EXPECT_EQ(Marshal(req),
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"stream":false,)"
            R"("temperature":0.2,"max_tokens":4096,"tools":[{"type":"function","function":)"
            R"({"name":"f","description":"does f","parameters":null}}],)"
            R"("response_format":{"type":"json_object"},"stream_options":{"include_usage":true}})");

  // For files the empty filename and purpose are written, and only the zero expires_at is left
  // out.
  FileInfo f{.id = "file-1", .object = "file", .bytes = 3, .created_at = 10};
  EXPECT_EQ(
      Marshal(f),
      R"({"id":"file-1","object":"file","bytes":3,"created_at":10,"filename":"","purpose":""})");
}

TEST(WireJSONTest, ReadsAnswersAndRejectsMistypedValues) {
  // The shape of a closing usage chunk: `choices` is empty, so FirstChoice gives null and the
  // token counts are all there is to read.
  auto delta = Unmarshal<StreamDelta>(
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,)"
      R"("completion_tokens_details":{"reasoning_tokens":2}}})");
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->choices.empty());
  ASSERT_TRUE(delta->usage);
  EXPECT_EQ(delta->usage->total_tokens, 7);
  EXPECT_EQ(delta->usage->completion_tokens_details->reasoning_tokens, 2);
  EXPECT_EQ(delta->FirstChoice(), nullptr);

  // Missing id and usage keys are no error. With reasoning_content empty, ReasoningText falls back
  // to `reasoning`.
  auto reasoning = Unmarshal<StreamDelta>(R"({"choices":[{"delta":{"reasoning":"r"}}]})");
  ASSERT_TRUE(reasoning && reasoning->FirstChoice());
  EXPECT_EQ(reasoning->FirstChoice()->delta.ReasoningText(), "r");

  auto resp = Unmarshal<ChatResponse>(
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(resp);
  ASSERT_NE(resp->FirstChoice(), nullptr);
  EXPECT_EQ(resp->FirstChoice()->message.content, "hi");
  EXPECT_EQ(Unmarshal<ChatResponse>(R"({"id":"x","choices":[]})")->FirstChoice(), nullptr);

  // A value of the wrong type fails the whole read instead of leaving that field at zero, also
  // when it sits deep inside an array.
  EXPECT_FALSE(Unmarshal<ChatResponse>(R"({"id":5})"));
  EXPECT_FALSE(Unmarshal<EmbedResponse>(R"({"data":[{"index":0,"embedding":["x"]}]})"));
}

TEST(ErrorsTest, NamedErrorsSurviveWrapping) {
  for (const Error* e : {&ErrAllFailed, &ErrModelNotFnd, &ErrNoModels, &ErrContextDone,
                         &ErrStreamIdle, &ErrContextTooLong, &ErrNoEmbedModel, &ErrFileTooLarge,
                         &ErrUnsupportedImage, &ErrEmptyFile, &ErrFileNotFound}) {
    Error wrapped = e->Wrap("inner").Wrap("outer");
    EXPECT_TRUE(Is(wrapped, *e)) << e->message();
    // The negative check needs a different error to compare with: ErrAllFailed normally, but
    // ErrNoModels when ErrAllFailed is itself the one wrapped.
    EXPECT_FALSE(Is(wrapped, e == &ErrAllFailed ? ErrNoModels : ErrAllFailed));
  }
}

}  // namespace
}  // namespace talven::model
