// Tests of the stages' pure pieces: reading the model's JSON answers, the
// plan's normalisation, turn messages and the step ledger.
#include <gtest/gtest.h>

#include "internal/agent/run/stage_text.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

// Each step is flattened to one id|description|tool|skill string, so a case that ends in ||
// expects a step with no executor at all.
TEST(StagesTest, PlanAnswersAreReadAndNormalised) {
  const std::string input = "the request";
  struct Case {
    std::string answer;
    std::vector<std::string> want;  // id|description|tool|skill per step
  };
  // Shared by the fence cases, so that they differ only in what surrounds the JSON.
  const std::string bare =
      R"({"goal":"x","steps":[{"id":"1","description":"d","tool":"read_file"}]})";
  const Case cases[] = {
      {"```json\n" + bare + "\n```", {"1|d|read_file|"}},
      {"```\n" + bare + "```", {"1|d|read_file|"}},
      {"  " + bare + "\n", {"1|d|read_file|"}},
      // A fence in capitals or a sentence before it: one model step holding the answer.
      {"```JSON\n" + bare + "\n```", {"1|```JSON\n" + bare + "\n```||"}},
      {"Here it is: " + bare, {"1|Here it is: " + bare + "||"}},
      // A number for an id, or args that are not an object, make it undecodable.
      {R"({"steps":[{"id":1,"description":"d"}]})",
       {R"(1|{"steps":[{"id":1,"description":"d"}]}||)"}},
      {R"({"steps":[{"id":"1","args":"a"}]})", {R"(1|{"steps":[{"id":"1","args":"a"}]}||)"}},
      // No steps: the direct plan.
      {R"({"goal":"x","steps":[]})", {"1|respond directly||"}},
      {"null", {"1|respond directly||"}},
      // Placeholders (any case, blanks around) mean no executor; real names stay untrimmed.
      {R"({"steps":[{"id":"1","tool":" None ","skill":"无"},{"id":"2","tool":" read_file "},)"
       R"({"id":"3","tool":"list_dir","skill":"s"},{"ID":"4","Skill":"N/A","description":null}]})",
       {"1|||", "2|| read_file |", "3||list_dir|s", "4|||"}},
  };
  for (const Case& c : cases) {
    Plan p = PlanFromAnswer(c.answer, input);
    std::vector<std::string> got;
    for (const Step& s : p.steps)
      got.push_back(s.id + "|" + s.description + "|" + s.tool + "|" + s.skill);
    // The answer is printed on a mismatch, since the loop alone would not tell which case failed.
    EXPECT_EQ(got, c.want) << c.answer;
  }
  // Here the goal comes from the input, not from the answer, and both the plan and its one step
  // start as pending. The decoded plan below gets no such status for its step.
  Plan fallback = PlanFromAnswer("not json", input);
  EXPECT_EQ(fallback.goal, input);
  EXPECT_EQ(fallback.status, "pending");
  EXPECT_EQ(fallback.steps[0].status, "pending");

  // The unknown key "extra" must not spoil the decoding, and args must keep their value types: n
  // compares equal to the number 2, not to a string.
  Plan decoded = PlanFromAnswer(
      R"({"goal":"g","status":"pending","extra":1,"steps":[{"id":"1","args":{"path":"a","n":2}}]})",
      input);
  EXPECT_EQ(decoded.goal, "g");
  EXPECT_EQ(decoded.steps[0].args, (json::Map{{"path", "a"}, {"n", 2}}));
  EXPECT_EQ(decoded.steps[0].status, "");  // as the model wrote it
}

TEST(StagesTest, ReflectionsDecodeOrNot) {
  // The capital in "Observation" checks the case-blind key match, and the fence is stripped by
  // ExtractJson before decoding.
  auto r = DecodeReflection(ExtractJson(
      "```json\n{\"Observation\":\"o\",\"diagnosis\":\"d\",\"capability_gap\":\"g\"}\n```"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->observation, "o");
  EXPECT_EQ(r->capability_gap, "g");
  EXPECT_EQ(json::Marshal(r->ToJSON()),
            R"({"observation":"o","diagnosis":"d","capability_gap":"g"})");
  // Three ways to be undecodable: a field of the wrong type, valid JSON that is not an object, and
  // text that is not JSON.
  EXPECT_FALSE(DecodeReflection(R"({"observation":1})"));
  EXPECT_FALSE(DecodeReflection("[]"));
  EXPECT_FALSE(DecodeReflection("oops"));
}

TEST(StagesTest, UserMessagesCarryOnlyNonTextParts) {
  model::ContentPart text{.type = "text", .text = "ignored"};
  model::ContentPart image{.type = "image_url", .image_url = model::ImageURLPart{.url = "u"}};
  model::ContentPart file{.type = "file", .file_id = "f"};

  // A text part alone adds nothing: the message keeps the text argument as content and has no
  // content parts.
  model::Message plain = UserMessageWithParts("hi", {text});
  EXPECT_EQ(plain.role, "user");
  EXPECT_EQ(plain.content, "hi");
  EXPECT_TRUE(plain.content_parts.empty());

  // The parts given are image, text, file. The text part is dropped and "hi" from the argument
  // takes the first place, so the count is still three.
  model::Message mixed = UserMessageWithParts("hi", {image, text, file});
  ASSERT_EQ(mixed.content_parts.size(), 3u);
  EXPECT_EQ(mixed.content_parts[0].type, "text");
  EXPECT_EQ(mixed.content_parts[0].text, "hi");
  EXPECT_EQ(mixed.content_parts[1].type, "image_url");
  EXPECT_EQ(mixed.content_parts[2].type, "file");

  // Blank text stays in content as it was, but gets no text part, which leaves one part instead of
  // two.
  model::Message only = UserMessageWithParts(" ", {image});
  EXPECT_EQ(only.content, " ");
  ASSERT_EQ(only.content_parts.size(), 1u);

  // A text part does not count as an attachment, so blank text beside it reads as empty input.
  // Text that is not blank comes back untrimmed, even with an image.
  EXPECT_EQ(DisplayInput("  ", {text}), "[空输入]");
  EXPECT_EQ(DisplayInput("", {file}), "[用户本轮未输入文字，仅上传了 1 个文件]");
  EXPECT_EQ(AttachmentLabel({image, image, file, text}), "2 张图片和1 个文件");
  EXPECT_EQ(DisplayInput(" x ", {image}), " x ");
}

TEST(StagesTest, TheLedgerAndStepMessages) {
  std::string long_result(9000, 'r');
  std::string entry = LedgerEntry("2", "tool:read_file", long_result);
  // The limit counts the result alone: of 9000 characters 8000 remain, with the prefix in front
  // and the ellipsis after them.
  EXPECT_EQ(entry, "[step 2 · tool:read_file] " + std::string(8000, 'r') + "…");
  EXPECT_EQ(ReducedLedger({}), std::vector<std::string>{});
  // The earlier entry "a" is dropped. The cut to 2000 is made on the whole entry, so here the
  // prefix counts too.
  EXPECT_EQ(ReducedLedger({"a", entry}), std::vector<std::string>{text::CutRunes(entry, 2000)});

  auto none = StepMessages("sys", "do", {}, {});
  ASSERT_EQ(none.size(), 2u);
  // A filled ledger adds a second system message between the system prompt and the description,
  // which moves the description from index 1 to index 2.
  auto with = StepMessages("sys", "do", {}, {"[step 1 · llm] x", "[step 2 · llm] y"});
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[1].role, "system");
  EXPECT_EQ(
      with[1].content,
      "Results already produced by EARLIER steps of this same task — use them directly. Never "
      "claim a step produced nothing while a result for it is listed here:\n[step 1 · llm] "
      "x\n[step 2 · llm] y\n");
  EXPECT_EQ(with[2].content, "do");

  // 130 characters are over the limit of 120 for the event, so the description is cut and marked
  // with an ellipsis. The empty skill must not appear as a key in the JSON.
  Plan p{.steps = {Step{.id = "1", .description = std::string(130, 'd'), .tool = "t"}}};
  auto items = StepPlanItems(&p);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].description, std::string(120, 'd') + "…");
  EXPECT_EQ(json::Marshal(items[0].ToJSON()).find("skill"), std::string::npos);
  EXPECT_TRUE(StepPlanItems(nullptr).empty());
}

}  // namespace
}  // namespace talven::agent
