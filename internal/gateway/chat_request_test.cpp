// The chat request and the frames of a stream, without a connection.
#include <gtest/gtest.h>

#include "internal/agent/context/identity.h"
#include "internal/gateway/chat.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/recorder.h"

namespace talven::gateway {
namespace {

// "type:text|type:file_id|type:url" of a message's parts.
std::string PartsOf(const model::Message& m) {
  std::string out;
  for (const model::ContentPart& p : m.content_parts) {
    // The separator goes in only once something has been written, so a message without parts gives
    // "" and not a stray "|".
    if (!out.empty()) out += "|";
    // All three payload fields are joined, so a part that filled two of them would show both.
    // image_url may be unset and is tested before it is read.
    out += p.type + ":" + p.text + p.file_id + (p.image_url ? p.image_url->url : "");
  }
  return out;
}

// Parts exist only when a files or images list was passed; plain text alone gives none. Blank ids
// and urls are dropped, yet a list holding just a blank one still yields the text part, as the
// {"hi", {""}, {}} case shows. Empty text gets no part of its own.
TEST(BuildUserMessage, PartsFollowTheAttachmentsInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> files, images;
    std::string want;
  } cases[] = {
      {"hi", {"f1"}, {"http://i/1"}, "text:hi|file:f1|image_url:http://i/1"},
      {"hi",
       {},
       {"http://i/1", "", "http://i/2"},
       "text:hi|image_url:http://i/1|image_url:http://i/2"},
      {"hi", {""}, {}, "text:hi"},
      {"", {"f1", "", "f2"}, {}, "file:f1|file:f2"},
      {"", {}, {"http://i/1"}, "image_url:http://i/1"},
      {"hi", {}, {}, ""},
  };
  for (const auto& c : cases) {
    model::Message m = BuildUserMessage(c.text, c.files, c.images);
    EXPECT_EQ(m.role, "user");
    // The typed text stays in content even when a text part repeats it, so content can be read
    // without looking at the parts.
    EXPECT_EQ(m.content, c.text);
    EXPECT_EQ(PartsOf(m), c.want) << c.text << " files=" << c.files.size();
  }
}

TEST(InjectWorkspaceFileRefs, TheBlockGoesToTheContentOrToALastTextPart) {
  // The third name is blank on purpose: unlike blank attachment ids, it is not dropped here and
  // shows up below as a bare "- " line.
  model::Message plain =
      InjectWorkspaceFileRefs({"a.txt", "docs/b.pdf", ""}, BuildUserMessage("read these", {}, {}));
  const std::string heading =
      "\n\n【附件】以下文件已由用户上传到工作区（相对路径即下方路径，可直接用 read_file "
      "读取）：\n- a.txt\n- docs/b.pdf\n- \n处理要求（按序执行）：\n1) 先读再答";
  // The heading must follow the typed text directly. Only the start, one wrapped line and the end
  // of the block are compared, so the wording in between can change without touching this test.
  ASSERT_TRUE(plain.content.starts_with("read these" + heading)) << plain.content;
  EXPECT_TRUE(plain.content.ends_with("5) 回答里不要描述这套工具与流程本身，直接给用户结论。"));
  EXPECT_NE(plain.content.find("\n   照实转述该原因"), std::string::npos);
  // A message that had no parts must not gain any: the block went into content instead.
  EXPECT_TRUE(plain.content_parts.empty());

  // One image gives two parts, the text and the image, so the block becomes the third. The content
  // stays "look", because a message with parts carries the block there.
  model::Message with_image =
      InjectWorkspaceFileRefs({"a.txt"}, BuildUserMessage("look", {}, {"http://i/1"}));
  EXPECT_EQ(with_image.content, "look");
  ASSERT_EQ(with_image.content_parts.size(), 3u);
  EXPECT_EQ(with_image.content_parts[2].type, "text");
  EXPECT_TRUE(with_image.content_parts[2].text.starts_with("\n\n【附件】"));

  // Without names there is no block at all, not even its heading.
  model::Message none = InjectWorkspaceFileRefs({}, BuildUserMessage("x", {}, {}));
  EXPECT_EQ(none.content, "x");
}

// An agent turn splits what a direct message keeps together: the input text takes the block, while
// the parts hold just the typed text and the attachments.
TEST(BuildAgentTurn, TheAttachmentBlockTravelsInTheInputText) {
  ChatStreamRequest req{.message = "look", .images = {"http://i/1"}, .workspace_files = {"a.txt"}};
  AgentTurn turn = BuildAgentTurn(req);
  EXPECT_TRUE(turn.input.starts_with("look\n\n【附件】")) << turn.input;
  EXPECT_NE(turn.input.find("\n- a.txt\n"), std::string::npos);
  // The parts are wrapped in a bare message so that PartsOf can print them. The block must not
  // appear here as well, or the turn would carry it twice.
  EXPECT_EQ(PartsOf(model::Message{.content_parts = turn.parts}), "text:look|image_url:http://i/1");

  // With no typed text the input opens with the block's own two line breaks. Workspace files are
  // named in the text and never make a part, so the parts stay empty.
  AgentTurn only_files = BuildAgentTurn(ChatStreamRequest{.workspace_files = {"a.txt"}});
  EXPECT_TRUE(only_files.input.starts_with("\n\n【附件】"));
  EXPECT_TRUE(only_files.parts.empty());
  EXPECT_EQ(BuildAgentTurn(ChatStreamRequest{.message = "hi"}).input, "hi");
}

// A summary is the trimmed text, then a line with the files' base names joined by "、". "  比较  "
// with docs/a.pdf, "" and b.xlsx gives "比较", then "附件：a.pdf、b.xlsx": the directory and the blank
// name are gone.
TEST(TurnSummary, TheTypedTextAndTheNamesOfTheFiles) {
  struct Case {
    ChatStreamRequest req;
    std::string want;
  };
  // At 100 characters this is past the 80 that a summary keeps of the typed text, so the expected
  // value has 80 of them and an ellipsis.
  const std::string long_text(100, 'x');
  // The whole summary has a limit too. Forty times "report.pdf" is 400 characters, plus 39
  // separators and the 3 of the label, 442 in all, cut to 120 runes. A list with only a blank name
  // counts as no files and gives "".
  const std::vector<Case> cases = {
      {{.message = "这个文件讲了什么？", .workspace_files = {"季度计划.pdf"}},
       "这个文件讲了什么？\n附件：季度计划.pdf"},
      {{.message = "  比较  ", .workspace_files = {"docs/a.pdf", "", "b.xlsx"}},
       "比较\n附件：a.pdf、b.xlsx"},
      {{.workspace_files = {"docs/a.pdf"}}, "附件：a.pdf"},
      {{.message = long_text, .workspace_files = {"a.pdf"}},
       std::string(80, 'x') + "…\n附件：a.pdf"},
      {{.workspace_files = std::vector<std::string>(40, "report.pdf")},
       text::CutRunes("附件：" + text::Join(std::vector<std::string>(40, "report.pdf"), "、"),
                      120)},
      // Without workspace files the run names the turn by its text.
      {{.message = "hi", .images = {"http://i/1"}}, ""},
      {{.message = "hi", .workspace_files = {""}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TurnSummary(c.req), c.want) << c.req.message;
    // The turn handed to the runtime must carry this same summary, so both ways of getting it are
    // held to one table.
    EXPECT_EQ(BuildAgentTurn(c.req).summary, c.want) << c.req.message;
  }
}

// Month and day are written without padding, the time with two digits each. A Tuesday and a Sunday
// are checked, since Sunday sits at the edge of the week, where a shifted weekday table would
// show.
TEST(ServerClock, LocalDateWithChineseWeekday) {
  EXPECT_EQ(ServerClock(LocalDate(2026, 3, 3, 9, 5, 7)), "2026年3月3日 星期二 09:05:07");
  EXPECT_EQ(ServerClock(LocalDate(2026, 3, 1, 23, 0, 0)), "2026年3月1日 星期日 23:00:00");
}

TEST(BuildDirectRequest, SystemClockHistoryAndTurn) {
  // Of six history entries two survive. The system entry, "User" with its capital letter, the
  // empty answer and the null are all left out; role names are matched exactly, unlike the body's
  // keys.
  auto j = json::Parse(R"({
    "message": "now?", "model": "m", "temperature": 0.3, "max_tokens": 77,
    "history": [
      {"role": "system", "content": "s"}, {"role": "User", "content": "u0"},
      {"role": "assistant", "content": ""}, {"role": "user", "content": "u1"},
      null, {"role": "assistant", "content": "a1"}
    ]})");
  ASSERT_TRUE(j);
  auto req = DecodeChatStreamRequest(*j);
  ASSERT_TRUE(req) << req.error().message();
  // The clock is passed in as text, which keeps the expected system message independent of the
  // time of the run.
  model::ChatRequest out = BuildDirectRequest(*req, "CLOCK");
  EXPECT_EQ(out.model, "m");
  EXPECT_DOUBLE_EQ(out.temperature, 0.3);
  EXPECT_EQ(out.max_tokens, 77);
  // One system message, the two kept history entries and the new turn make four, in that order.
  ASSERT_EQ(out.messages.size(), 4u);
  EXPECT_EQ(out.messages[0].role, "system");
  // Identity and clock share a single system message, with nothing between them.
  EXPECT_EQ(out.messages[0].content,
            std::string(agent::kIdentityPrompt) +
                "【系统时钟】现在是 CLOCK（服务器本地时间，回答涉及日期/时间时以此为准）。");
  EXPECT_EQ(out.messages[1].content, "u1");
  EXPECT_EQ(out.messages[2].content, "a1");
  EXPECT_EQ(out.messages[3].role, "user");
  EXPECT_EQ(out.messages[3].content, "now?");
}

// Keys match in any letter case and null stands for an absent value, but a value of the wrong JSON
// type is an error that names the field and the type it wanted. For history the two levels differ:
// {} fails as the list, [1] as an entry.
TEST(DecodeChatStreamRequest, TypesAreCheckedCaseIsNot) {
  struct Case {
    std::string body;
    std::string error;  // empty: the body decodes
  } cases[] = {
      {"null", ""},
      {R"({"MESSAGE":"hi","Use_Agent":false,"files":null,"images":["a",null]})", ""},
      {R"({"message":5})", "json: cannot unmarshal number into field message of type string"},
      {R"({"files":"f1"})", "json: cannot unmarshal string into field files of type []string"},
      {R"({"max_tokens":1.5})", "json: cannot unmarshal number into field max_tokens of type int"},
      {R"({"temperature":"hot"})",
       "json: cannot unmarshal string into field temperature of type float64"},
      {R"({"use_agent":"no"})", "json: cannot unmarshal string into field use_agent of type bool"},
      {R"({"history":[{"role":1}]})",
       "json: cannot unmarshal number into field role of type string"},
      {R"({"history":[1]})",
       "json: cannot unmarshal number into field history of type ChatHistoryEntry"},
      {R"({"history":{}})",
       "json: cannot unmarshal object into field history of type []ChatHistoryEntry"},
      {"[1]", "json: cannot unmarshal array into a chat request"},
  };
  for (const auto& c : cases) {
    auto j = json::Parse(c.body);
    // Each body is valid JSON, so an error further down can come only from the decoder, not from
    // the parser.
    ASSERT_TRUE(j) << c.body;
    auto req = DecodeChatStreamRequest(*j);
    EXPECT_EQ(req.has_value(), c.error.empty()) << c.body;
    if (!req) {
      EXPECT_EQ(req.error().message(), c.error) << c.body;
    }
  }
  auto j = json::Parse(R"({"MESSAGE":"hi","Use_Agent":false,"images":["a",null]})");
  auto req = DecodeChatStreamRequest(*j);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->message, "hi");
  // A false must stay distinct from a missing value: HandleChatStream goes direct on an explicit
  // false, whereas an unset field leaves the turn to the agent runtime if there is one.
  EXPECT_EQ(req->use_agent, std::optional<bool>(false));
  // A null inside the list becomes "" and keeps its position; BuildUserMessage drops such blanks
  // later.
  EXPECT_EQ(req->images, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(req->temperature.has_value());
}

// The frames written for one event, as the text on the wire.
std::string FramesOf(const agent::StreamEvent& ev) {
  httpserver::ResponseRecorder rec;
  // Events without a frame also report success, so this holds even where the body comes back
  // empty.
  EXPECT_TRUE(WriteAgentStreamEvent(rec, ev));
  return rec.body();
}

TEST(WriteAgentStreamEvent, EachKindMapsToItsFrames) {
  agent::PlanEvent plan{.content = "goal <x>"};
  plan.steps = {{.id = "1", .description = "d", .tool = "read_file"}};
  agent::UsageEvent usage{.model = "m-1"};
  usage.usage = agent::UsageStat{.prompt_tokens = 3, .completion_tokens = 2, .total_tokens = 5};
  // The statistics are optional. The table also sends a CompressedEvent without them, which must
  // write nothing.
  agent::CompressedEvent compressed;
  compressed.compress = agent::CompressStat{
      .folded_messages = 4, .total_messages = 10, .before_tokens = 900, .after_tokens = 300};
  // The two calls differ only in their arguments: a call without any must show null, one with a
  // path shows the object.
  agent::ToolCallEvent call{.tool = "t"};
  agent::ToolCallEvent call_args{.tool = "t"};
  call_args.args = json::Map{{"path", "a"}};

  struct Case {
    agent::StreamEvent ev;
    std::string want;
  } cases[] = {
      {agent::RunEvent{.run_id = "run-1"}, "data: {\"run_id\":\"run-1\",\"type\":\"run\"}\n\n"},
      {agent::PhaseEvent{.phase = "plan", .content = "规划"},
       "data: {\"content\":\"【plan】规划\",\"type\":\"reasoning\"}\n\n"},
      {agent::ReasoningEvent{.content = ""}, ""},
      {agent::ContentEvent{.content = ""}, ""},
      {agent::ContentEvent{.content = "a&b"},
       "data: {\"content\":\"a\\u0026b\",\"type\":\"content\"}\n\n"},
      {plan,
       "data: {\"content\":\"【规划】goal \\u003cx\\u003e\",\"type\":\"reasoning\"}\n\n"
       "data: {\"content\":\"goal \\u003cx\\u003e\",\"steps\":[{\"id\":\"1\",\"description\":\"d\","
       "\"tool\":\"read_file\"}],\"type\":\"plan\"}\n\n"},
      {call, "data: {\"args\":null,\"tool\":\"t\",\"type\":\"tool_call\"}\n\n"},
      {call_args, "data: {\"args\":{\"path\":\"a\"},\"tool\":\"t\",\"type\":\"tool_call\"}\n\n"},
      {agent::ToolResultEvent{.tool = "t", .result = "r"},
       "data: {\"content\":\"r\",\"tool\":\"t\",\"type\":\"tool_result\"}\n\n"},
      {agent::CompressedEvent{}, ""},
      {compressed,
       "data: {\"content\":\"【上下文】已折叠 4 条早前消息为摘要（≈900 → 300 "
       "token）\",\"type\":\"reasoning\"}\n\n"
       "data: {\"compress\":{\"folded_messages\":4,\"total_messages\":10,\"before_tokens\":900,"
       "\"after_tokens\":300},\"type\":\"compressed\"}\n\n"},
      {usage,
       "data: {\"model\":\"m-1\",\"type\":\"usage\",\"usage\":{\"prompt_tokens\":3,"
       "\"completion_tokens\":2,\"total_tokens\":5}}\n\n"},
      {agent::UsageEvent{.model = "m"},
       "data: {\"model\":\"m\",\"type\":\"usage\",\"usage\":null}\n\n"},
      {agent::StoppedEvent{.run_id = "run-1", .reason = "user", .error = "stop"},
       "data: "
       "{\"error\":\"stop\",\"reason\":\"user\",\"run_id\":\"run-1\",\"type\":\"stopped\"}\n\n"},
      {agent::ErrorEvent{.error = "boom"},
       "data: {\"content\":\"\u26a0\ufe0f boom\",\"type\":\"reasoning\"}\n\n"},
      {agent::DoneEvent{.content = "answer"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FramesOf(c.ev), c.want) << agent::EventName(c.ev);
}

TEST(WriteSSEFrame, EachFrameIsFlushedWithAFreshDeadline) {
  httpserver::ResponseRecorder rec;
  // Taken before the first write, so each deadline, set to the time of its write plus
  // kFrameWriteTimeout, can't fall below the bound checked at the end.
  SteadyTime before = SteadyClock::now();
  ASSERT_TRUE(WriteModelDeltaFrames(rec, "think", "say", "stop"));
  EXPECT_EQ(rec.body(),
            "data: {\"content\":\"think\",\"type\":\"reasoning\"}\n\n"
            "data: {\"content\":\"say\",\"type\":\"content\"}\n\n"
            "data: {\"finishReason\":\"stop\",\"type\":\"finish\"}\n\n");
  // One flush per frame: three texts that are not empty make three frames. A single flush at the
  // end would leave the client waiting for the first two.
  EXPECT_EQ(rec.flushes(), 3);
  ASSERT_TRUE(rec.write_deadline().has_value());
  EXPECT_GE(*rec.write_deadline(), before + kFrameWriteTimeout);
  httpserver::ResponseRecorder none;
  // Empty texts make no frame, hence nothing to flush, and the call still succeeds.
  ASSERT_TRUE(WriteModelDeltaFrames(none, "", "", ""));
  EXPECT_EQ(none.flushes(), 0);
}

TEST(ImageRefusal, NamesTheModelOrSaysNoneIsConfigured) {
  EXPECT_EQ(
      ImageRefusalText("deepseek-chat"),
      "当前模型「deepseek-chat」不支持图像输入：DeepSeek 仅 deepseek-flash（V4.1 "
      "Flash）可读图。请到「设置 → 模型服务商」把该配置的 model 改为 deepseek-flash 后重试。");
  // An empty model name is replaced by a placeholder rather than leaving empty brackets in the
  // sentence.
  EXPECT_NE(ImageRefusalText("").find("「(未配置模型)」"), std::string::npos);
}

TEST(ChatStopBodies, EmptyFieldsAreLeftOut) {
  // "stopped" and "count" are written even when false and 0, so a client can rely on both; just
  // the id and the list may be absent.
  EXPECT_EQ(json::Marshal(ChatStopResponse{}.ToJSON()), R"({"stopped":false,"count":0})");
  ChatStopResponse one{.stopped = true, .run_id = "run-1", .stopped_ids = {"run-1"}, .count = 1};
  EXPECT_EQ(json::Marshal(one.ToJSON()),
            R"({"stopped":true,"run_id":"run-1","stopped_ids":["run-1"],"count":1})");
  EXPECT_EQ(json::Marshal(ChatStopRequest{}.ToJSON()), "{}");
}

TEST(ChatStopBodies, RequestReadsLikeARecord) {
  struct Case {
    std::string body;
    std::string error;  // empty: the body decodes
    std::string id;
  } cases[] = {
      {"null", "", ""},
      {"{}", "", ""},
      {R"({"run_id":"run-a"})", "", "run-a"},
      {R"({"RUN_ID":"run-b","other":1})", "", "run-b"},
      {R"({"run_id":null})", "", ""},
      {R"({"run_id":5})", "json: cannot unmarshal number into field run_id of type string", ""},
      {"[]", "json: cannot unmarshal array into a stop request", ""},
  };
  // An id may be missing, null or under a key in another letter case, and unknown keys are passed
  // over. What fails is a value of the wrong type or a body that is no object.
  for (const auto& c : cases) {
    auto j = json::Parse(c.body);
    ASSERT_TRUE(j) << c.body;
    auto r = ChatStopRequest::FromJSON(*j);
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.body;
    if (r) {
      EXPECT_EQ(r->run_id, c.id) << c.body;
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace talven::gateway
