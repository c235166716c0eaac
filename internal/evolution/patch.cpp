/*
 * Turns failure patterns into patch answers by prompting a model and parsing the JSON it returns.
 * GenerateBatch runs GeneratePatch for one pattern after another; that builds the prompt once and
 * repeats CallLlm until an answer parses, the attempts run out or a pause is cut short. Errors
 * gain a prefix at each level, so the final message tells whether the call or the parsing failed.
 * Nothing here checks that the proposed file or content makes sense; callers must validate a patch
 * before using it.
 */
#include "internal/evolution/patch.h"

#include "internal/evolution/types.h"
#include "internal/model/router.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::evolution {

namespace {

constexpr std::string_view kPatchSystemPrompt =
    "You are an expert software engineer specializing in bug fixes and code improvements. Always "
    "respond with valid JSON.";

constexpr size_t kExampleMessages = 3;

// The object the model answers with, cut to its outer braces.
std::string_view OuterObject(std::string_view content) {
  // Models often wrap the object in prose or a code fence: 'Sure: {"a":1} done' becomes '{"a":1}'.
  // The front is cut first, so a closing brace before the first opening one cannot be taken as the
  // end. Text without braces passes through unchanged and is left to the parser.
  if (size_t open = content.find('{'); open != std::string_view::npos) content.remove_prefix(open);
  if (size_t close = content.rfind('}'); close != std::string_view::npos) {
    content = content.substr(0, close + 1);
  }
  return content;
}

// A missing or null field leaves the target untouched and counts as success; only a value of
// another type fails.
Status ReadString(const json::Map& obj, std::string_view key, std::string* into) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  if (!it->is_string()) return Fail(json::MistypedField(*it, key, "string"));
  *into = it->get<std::string>();
  return OK();
}

// One mistyped field rejects the whole answer, which makes GeneratePatch try again. Missing fields
// do not: an answer without "target_file" parses and is dropped later, when patches are staged.
Result<PatchResponse> ParseAnswer(std::string_view content) {
  auto doc = json::Parse(OuterObject(content));
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(json::MistypedValue(*doc, "a patch answer"));
  PatchResponse r;
  std::pair<std::string_view, std::string*> fields[] = {{"description", &r.description},
                                                        {"patch_type", &r.patch_type},
                                                        {"target_file", &r.target_file},
                                                        {"code_change", &r.code_change},
                                                        {"explanation", &r.explanation}};
  for (auto& [key, into] : fields) {
    if (auto st = ReadString(*doc, key, into); !st) return Fail(st.error());
  }
  if (auto it = doc->find("confidence"); it != doc->end() && !it->is_null()) {
    // Integers count as numbers too, so a confidence of 1 is accepted and stored as 1.0.
    if (!it->is_number()) return Fail(json::MistypedField(*it, "confidence", "float64"));
    r.confidence = it->get<double>();
  }
  return r;
}

}  // namespace

std::string PatchChangeType(std::string_view patch_type) {
  // The match is exact and case-sensitive, so "Delete" gives "modify".
  if (patch_type == "add") return "add";
  if (patch_type == "delete" || patch_type == "remove") return "delete";
  return "modify";
}

PatchGenerator::PatchGenerator(model::Router* router, int max_retries, Sleep sleep)
    : router_(router), max_retries_(max_retries), sleep_(std::move(sleep)) {
  // Calling an empty std::function would throw, so a default that waits on the context takes its
  // place.
  if (!sleep_) sleep_ = [](const Context& ctx, Duration d) { return ctx.Sleep(d); };
}

std::unique_ptr<PatchGenerator> NewPatchGenerator(model::Router* router,
                                                  PatchGenerator::Sleep sleep) {
  return std::make_unique<PatchGenerator>(router, 2, std::move(sleep));
}

// Dereferences the pattern without a check, so it must be set; GeneratePatch makes sure of that
// first. Sections without data are left out, apart from the example messages, whose heading is
// written even when there are no occurrences.
std::string PatchGenerator::BuildPrompt(const PatchRequest& request) {
  const reflector::FailurePattern& p = *request.pattern;
  std::string s =
      "You are an expert software engineer. Analyze the following failure pattern and generate a "
      "concrete code patch to fix it.\n\n";
  s += "## Failure Pattern\n";
  s += fmt::format("- Signature: {}\n- Category: {}\n- Frequency: {} occurrences\n", p.signature,
                   p.error_category, p.frequency);
  s += fmt::format("- First seen: {}\n- Last seen: {}\n", FormatRFC3339(p.first_seen),
                   FormatRFC3339(p.last_seen));
  if (!p.root_causes.empty()) {
    s += "\n## Identified Root Causes\n";
    for (size_t i = 0; i < p.root_causes.size(); ++i) {
      // Confidence is held as a fraction and shown as a whole percentage: 0.85 becomes "85%".
      s += fmt::format("{}. {} (confidence: {:.0f}%)\n", i + 1, p.root_causes[i].description,
                       p.root_causes[i].confidence * 100);
    }
  }
  if (p.suggested_patch) {
    s += fmt::format("\n## Suggested Fix Direction\n- Type: {}\n- Description: {}\n",
                     p.suggested_patch->type, p.suggested_patch->description);
  }
  if (!request.code_context.empty()) {
    s += fmt::format("\n## Relevant Code Context\n```{}\n{}\n```\n", kLanguageTag,
                     request.code_context);
  }
  if (!request.file_hints.empty()) {
    s += "\n## File Hints\n";
    for (const std::string& h : request.file_hints) s += "- " + h + "\n";
  }
  s += "\n## Example Error Messages\n";
  // Quotes the first occurrences in stored order, which bounds this section's message count
  // however often the failure happened.
  for (size_t i = 0; i < p.occurrences.size() && i < kExampleMessages; ++i) {
    s += "- " + p.occurrences[i].error_message + "\n";
  }
  s += "\n## Response Format\nRespond with a JSON object containing:\n";
  // This is a format string, so the doubled braces print as single ones and the lone {} takes the
  // file extension. The x delimiter is needed because the text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  s += fmt::format(
      R"x({{"description": "brief description of the fix", )x"
      R"x("patch_type": "retry|validation|timeout|fallback|config|code", )x"
      R"x("target_file": "path/to/file{}", )x"
      R"x("code_change": "the complete new content of the target file after the fix (the whole )x"
      R"x(file, not a diff)", )x"
      R"x("explanation": "detailed explanation of why this fix works", "confidence": 0.0-1.0}})x",
      kSourceExtensions[0]);
  return s;
}

Result<PatchResponse> PatchGenerator::CallLlm(const Context& ctx, const std::string& prompt) const {
  // Wrapped as "llm chat" like a failed call, so both read alike to the caller.
  if (router_ == nullptr) return Fail(Error::New("model router not configured").Wrap("llm chat"));
  model::ChatRequest req;
  req.messages.push_back({.role = "system", .content = std::string(kPatchSystemPrompt)});
  req.messages.push_back({.role = "user", .content = prompt});
  req.response_format = router_->JSONMode("");
  auto resp = router_->Chat(ctx, std::move(req));
  if (!resp) return Fail(resp.error().Wrap("llm chat"));
  const model::Choice* c = resp->FirstChoice();
  // A reply without choices goes to the parser as empty text instead of dereferencing null. The
  // view points into resp, which outlives the parse, and the parsed fields are copies.
  auto parsed = ParseAnswer(c == nullptr ? std::string_view() : c->message.content);
  if (!parsed) return Fail(parsed.error().Wrap("parse llm response"));
  return parsed;
}

Result<PatchResponse> PatchGenerator::GeneratePatch(const Context& ctx,
                                                    const PatchRequest& request) const {
  if (!request.pattern) return Fail("pattern is required");
  logger::Info("patch generator: generating patch for pattern", "pattern_id", request.pattern->id);
  std::string prompt = BuildPrompt(request);
  Error last;
  // With max_retries_ at 2 there are three attempts, with pauses of 500 ms and 1000 ms between
  // them. A failed call and an unparsable answer are retried alike, with the same prompt.
  for (int attempt = 1; attempt <= max_retries_ + 1; ++attempt) {
    auto r = CallLlm(ctx, prompt);
    if (r) {
      // Set from the request rather than read from the answer, so the link to the pattern does not
      // depend on the model.
      r->pattern_id = request.pattern->id;
      r->generated_at = Now();
      logger::Info("patch generator: generated patch for pattern", "pattern_id", r->pattern_id,
                   "confidence", r->confidence);
      return r;
    }
    last = r.error();
    // Leaves before the pause, since no attempt would follow it.
    if (attempt > max_retries_) break;
    logger::Warn("patch generator: LLM call failed, retrying", "attempt", attempt, "max_retries",
                 max_retries_, "error", last);
    // An analysis ends with its request: no pause outlives the context.
    if (!sleep_(ctx, attempt * milliseconds(500))) break;
  }
  // Reports the last attempt's error, even when the loop ended because the context cut a pause
  // short.
  return Fail(last.Wrap("generate patch"));
}

// Failed patterns are dropped, so the result can be shorter than the input and positions need not
// line up; match by pattern_id. A null pattern fails like the others and does not stop the batch.
std::vector<PatchResponse> PatchGenerator::GenerateBatch(
    const Context& ctx, const std::vector<reflector::PatternPtr>& patterns) const {
  std::vector<PatchResponse> out;
  for (const reflector::PatternPtr& p : patterns) {
    auto r = GeneratePatch(ctx, PatchRequest{.pattern = p});
    if (!r) {
      logger::Warn("patch generator: failed to generate patch for pattern", "pattern_id",
                   p ? p->id : std::string(), "error", r.error());
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace talven::evolution
