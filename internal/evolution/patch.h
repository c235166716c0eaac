// The patch generator: asks the model for a concrete fix of one failure
// pattern (the complete new content of one file) and parses its answer.
//
// Holds the router (non-owning) and no state of its own; safe from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/evolution/types.h"
#include "internal/reflector/reflector.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::model {
class Router;
}

namespace talven::evolution {

struct PatchRequest {
  reflector::PatternPtr pattern;  // required
  std::string code_context;
  std::vector<std::string> file_hints;
};

class PatchGenerator {
 public:
  // Waits between attempts; false when the context ended first.
  using Sleep = std::function<bool(const Context&, Duration)>;

  // `max_retries` attempts follow a failed first one.
  explicit PatchGenerator(model::Router* router, int max_retries = 2, Sleep sleep = nullptr);

  // Fails without a pattern ("pattern is required") or when every attempt
  // failed ("generate patch: <last error>"). Stops retrying once ctx ends.
  Result<PatchResponse> GeneratePatch(const Context& ctx, const PatchRequest& request) const;
  // The answers of the patterns that succeeded, in pattern order.
  std::vector<PatchResponse> GenerateBatch(
      const Context& ctx, const std::vector<reflector::PatternPtr>& patterns) const;

  // The Markdown prompt for one request.
  static std::string BuildPrompt(const PatchRequest& request);
  // One model call and its parse ("llm chat: ...", "parse llm response: ...").
  Result<PatchResponse> CallLlm(const Context& ctx, const std::string& prompt) const;

 private:
  model::Router* router_;
  int max_retries_;
  Sleep sleep_;
};

std::unique_ptr<PatchGenerator> NewPatchGenerator(model::Router* router,
                                                  PatchGenerator::Sleep sleep = nullptr);

// The proposal's change type for a patch type: "add"; "delete" for "delete"
// or "remove"; "modify" for anything else.
std::string PatchChangeType(std::string_view patch_type);

}  // namespace talven::evolution
