// The reflect, plan and evaluate stages and the stage call through which they
// reach the model router, streamed (with a sink) or whole.
#include <fmt/format.h>

#include "internal/agent/context/identity.h"
#include "internal/agent/run/run.h"
#include "internal/agent/run/stage_text.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/model/router.h"
#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// Asks the model to reflect on a request, plan it and evaluate the result. Each stage builds its
// messages, sends them through StageChat and decodes the reply, falling back to the raw text when
// it was cut or does not decode. StageChat makes a whole call or, with a sink, goes through
// StreamAnswer, which also serves the execute stage's streamed steps. Token usage is added to the
// run on both paths. An empty reply yields a default value and no stage record, and a failed call
// is returned to the caller.
model::Message System(std::string content) {
  return model::Message{.role = "system", .content = std::move(content)};
}

int64_t ElapsedMs(Time since, Time now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// The record of a stage that answered: its text and tokens, from start to now.
ExecutionResult StageResult(std::string_view phase, const std::string& text, int64_t tokens,
                            Time start, Time now) {
  return ExecutionResult{.phase = std::string(phase),
                         .output = text,
                         .success = true,
                         .timestamp = start,
                         .duration_ms = ElapsedMs(start, now),
                         .tokens_used = tokens};
}

// Ends a stream whose answer passed its limit; never leaves StreamAnswer.
const Error ErrAnswerPastLimit = Error::Sentinel("agent: stage answer past its limit");

}  // namespace

// Both paths hold the answer to kStageAnswerMax bytes and set cut when it was longer, which tells
// the stages not to parse it.
Result<Run::StageAnswer> Run::StageChat(std::vector<model::Message> messages) {
  model::Router* r = deps().router;
  if (r == nullptr) return Fail(ErrNoRouter);
  model::ChatRequest req;
  req.model = ModelFrom(ctx_);
  req.messages = std::move(messages);
  // Asked for the model just set, so req.model must be filled in first.
  req.response_format = r->JSONMode(req.model);

  if (!sink_) {
    auto resp = r->Chat(ctx_, std::move(req));
    if (!resp) return Fail(resp.error());
    const model::Choice* choice = resp->FirstChoice();
    if (choice == nullptr) return StageAnswer{};
    if (run_) run_->AddUsage(resp->usage);
    // Copied out before the response's text is moved away below.
    int64_t total = resp->usage.total_tokens;
    StageAnswer answer{std::move(resp->choices.front().message.content), total};
    if (answer.text.size() > kStageAnswerMax) {
      answer.text = text::CutBytes(answer.text, kStageAnswerMax);
      answer.cut = true;
    }
    return answer;
  }

  // The false flag keeps the stage's text, meant for decoding, out of the content events;
  // reasoning is still shown.
  return StreamAnswer(*r, std::move(req), false, kStageAnswerMax);
}

// Gathers a stream's text while passing reasoning, and content if asked, to the sink. A max_bytes
// of 0 means no limit. A stream ended by a length limit counts as a success with cut set; other
// errors are returned.
Result<Run::StageAnswer> Run::StreamAnswer(model::Router& r, model::ChatRequest req,
                                           bool emit_content, size_t max_bytes) {
  std::optional<model::Usage> kept;
  std::string answer;
  bool cut = false;
  Status st = r.StreamTo(ctx_, std::move(req), [&](const model::StreamDelta& d) -> Status {
    // A later usage record replaces an earlier one, so the run is charged once after the stream
    // ends.
    if (d.usage) kept = *d.usage;
    if (const model::StreamChoice* c = d.FirstChoice()) {
      const std::string& reasoning = c->delta.ReasoningText();
      if (!reasoning.empty()) {
        EmitEvent(sink_, ReasoningEvent{.content = reasoning});
      }
      if (emit_content && !c->delta.content.empty()) {
        EmitEvent(sink_, ContentEvent{.content = c->delta.content});
      }
      answer += c->delta.content;
      // Reading on would only cost time and memory for text nobody uses.
      if (max_bytes > 0 && answer.size() > max_bytes) {
        answer = text::CutBytes(answer, max_bytes);
        cut = true;
        // An error is how the callback ends the stream early; cut turns it back into success
        // below.
        return Fail(ErrAnswerPastLimit);
      }
    }
    return OK();
  });
  // The router's line limit ended the stream: what came before stands, with
  // the router's notice of the cut after it (a delta of its own), and the
  // answer is cut as at this stage's own limit.
  if (!st && Is(st.error(), model::ErrStreamLineTooLong)) cut = true;
  if (cut) {
    st = OK();
    // The usage record comes last: count what was generated up to the cut.
    if (!kept) {
      // An estimate from the answer's text alone, used when the stream was cut before any usage
      // record came.
      int64_t tokens = text::EstimateTokens(answer);
      kept = model::Usage{.completion_tokens = tokens, .total_tokens = tokens};
    }
  }
  if (kept) {
    // Done before the error check, so a stream that fails after reporting its usage is still
    // counted.
    if (run_) run_->AddUsage(*kept);
  }
  if (!st) return Fail(st.error());
  return StageAnswer{std::move(answer), kept ? kept->total_tokens : 0, cut};
}

Result<Reflection> Run::Reflect(std::string_view input) {
  Time start = now();
  std::vector<model::Message> msgs;
  msgs.push_back(System(std::string(kIdentityPrompt) + std::string(kReflectPrompt)));
  msgs.push_back(System("Current context:\n" + rt_.BuildContext(4000, session_)));
  msgs.push_back(UserMessageWithParts(input, parts_));
  auto answer = StageChat(std::move(msgs));
  if (!answer) return Fail(answer.error());
  // With nothing to decode, the request itself serves as the observation and the run can go on.
  if (answer->text.empty()) {
    return Reflection{.observation = std::string(input), .diagnosis = "direct response"};
  }
  std::optional<Reflection> r;
  // A cut answer is most likely broken JSON, so decoding is not tried and the raw text becomes the
  // diagnosis.
  if (!answer->cut) r = DecodeReflection(ExtractJson(answer->text));
  if (!r) r = Reflection{.observation = std::string(input), .diagnosis = answer->text};
  rt_.RecordResult(StageResult(kPhaseReflect, answer->text, answer->tokens, start, now()));
  return std::move(*r);
}

// Builds one system prompt from the fixed texts, the skills matching the input, the tools,
// recalled memory and unmet skill requirements. The reflection follows as a second system message,
// then the request with its parts.
Result<Plan> Run::MakePlan(std::string_view input, const Reflection& reflection) {
  Time start = now();
  skill::Registry* reg = deps().skills;
  // Without a registry the plan prompt simply lists no skills.
  std::string skills = reg != nullptr ? reg->PromptList(input, kSkillPromptBudget) : "";
  std::string prompt(kIdentityPrompt);
  prompt += kPlanHead;
  prompt += skills;
  prompt += kPlanToolsHeading;
  prompt += rt_.ToolDescriptions();
  prompt += '\n';
  prompt += rt_.AutoRecallBlock(ctx_, input);
  prompt += UnmetRequiresBlock(SkillDepsOf(rt_));
  prompt += kPlanRules;
  prompt += kPlanArgRules;

  std::vector<model::Message> msgs;
  msgs.push_back(System(std::move(prompt)));
  msgs.push_back(System("Reflection: " + json::Marshal(reflection.ToJSON())));
  msgs.push_back(UserMessageWithParts(input, parts_));
  auto answer = StageChat(std::move(msgs));
  if (!answer) return Fail(answer.error());
  // An empty answer still gives a plan, made from the input alone, so the execute stage has
  // something to run.
  if (answer->text.empty()) return DirectPlan(input);
  // A cut answer skips the parser, as its step list may end midway.
  Plan p = answer->cut ? UndecodedPlan(answer->text, input) : PlanFromAnswer(answer->text, input);
  rt_.RecordResult(StageResult(kPhasePlan, answer->text, answer->tokens, start, now()));
  return p;
}

// Judges the result against the request and the plan, whose JSON carries the statuses and results
// the execute stage left on its steps.
Result<Reflection> Run::Evaluate(std::string_view input, std::string_view result,
                                 const Plan& plan) {
  Time start = now();
  std::vector<model::Message> msgs;
  msgs.push_back(System(std::string(kIdentityPrompt) + std::string(kEvaluatePrompt)));
  msgs.push_back(model::Message{
      .role = "user",
      .content = fmt::format("Original request: {}\n\nExecution plan: {}\n\nResult: {}", input,
                             json::Marshal(plan.ToJSON()), result)});
  auto answer = StageChat(std::move(msgs));
  if (!answer) return Fail(answer.error());
  if (answer->text.empty()) return Reflection{};
  std::optional<Reflection> r;
  if (!answer->cut) r = DecodeReflection(ExtractJson(answer->text));
  // Unlike in Reflect, undecoded text goes into the observation and the diagnosis stays empty.
  if (!r) r = Reflection{.observation = answer->text};
  rt_.RecordResult(StageResult(kPhaseEvaluate, answer->text, answer->tokens, start, now()));
  return std::move(*r);
}

}  // namespace talven::agent
