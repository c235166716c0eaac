// Payload rewrite rules: compiled once when the engine is made, applied to
// allowed actions, and closing their scope when they do not compile. A
// TransformSet never changes after it is built and may be shared by any
// number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/policy/config.h"
#include "internal/policy/types.h"

namespace talven::policy {

struct CompiledTransform {
  TransformRule rule;  // replacement defaulted to "[REDACTED]"
  std::shared_ptr<const RE2> re;
  int index = 0;  // position in the file's list
};

struct BrokenTransform {
  TransformRule rule;
  int index = 0;
  std::string err;
};

struct TransformSet {
  std::vector<CompiledTransform> rules;
  std::vector<BrokenTransform> broken;
};

TransformSet CompileTransforms(const std::vector<TransformRule>& rules);

// "" matches every target, "x*" every target beginning with x, else equality.
bool TransformTargetMatches(std::string_view pattern, std::string_view target);

// "transform[<i>]:<error>" of the first broken rule in scope of the action.
std::optional<std::string> BrokenMatch(const TransformSet& set, const Action& action);

// Rewrites the payload of an allowed decision by every rule in scope whose
// expression matches, each rule working on the output of those before it.
void Apply(const TransformSet& set, const Action& action, Decision* decision);

// Replaces every match of `re` in `src` by the expanded template: "$1",
// "${1}", "$name", "${name}" stand for a submatch (a missing one for
// nothing; without braces the name is the longest run of letters, digits and
// "_"), "$$" for "$". An empty match right after a match is not replaced.
// Sets *matched when there was at least one match.
std::string ReplaceAll(const RE2& re, std::string_view src, std::string_view tmpl, bool* matched);

}  // namespace talven::policy
