// The text rules of a strategy run: variable expansion in conditions and in
// params, condition evaluation and the order of the top-level steps. Pure
// functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/strategy/types.h"
#include "pkg/base/error.h"

namespace talven::strategy {

// The most bytes one expansion may produce. Chained variables can double a
// text at every name (a holding "{{b}}{{b}}", b holding "{{c}}{{c}}", ...),
// so the size of each replacement is known before it is made, and one that
// would pass this fails the expansion instead (a text that was longer to
// begin with may keep its length).
inline constexpr size_t kMaxExpandedBytes = size_t{8} << 20;

// Replaces "{{name}}" by each value, names in ascending byte order, each
// over the text as replaced so far. Values go in verbatim. Fails with
// "strategy: variable expansion exceeds 8388608 bytes" past the cap.
Result<std::string> ExpandVars(std::string_view text, const Variables& vars);

// The same replacement, but only inside the JSON string tokens of raw params
// and with each value JSON-escaped, so a value can never end a string or
// add members; every byte outside string tokens stays as written. The cap
// applies to the whole result.
Result<std::string> ExpandParams(std::string_view raw, const Variables& vars);

// A branch condition or loop_until: "a == b", "a != b", "a contains b", or
// a bare word that is false only for 0, no, off and false (any case). Fails
// only when expanding the condition passes the cap.
Result<bool> EvalCondition(std::string_view cond, const Variables& vars);

// The top-level step ids, each after its dependencies (depth first in
// declaration order; a cycle is cut where it closes; ids that name no step
// are placed too).
std::vector<std::string> ResolveExecutionOrder(const std::vector<Step>& steps);

}  // namespace talven::strategy
