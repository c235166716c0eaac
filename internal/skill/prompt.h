// Relevance of a skill to the user's task, for the order of the planner's
// skill list (Registry::PromptList). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/definition.h"

namespace talven::skill {

// Lower-cased words of ASCII letters and digits, and for each run of CJK
// ideographs (U+4E00-U+9FFF) every ideograph and every pair it starts;
// duplicates removed, first occurrence kept.
std::vector<std::string> Tokenize(std::string_view query);

// 3 per token in the name, 2 in the tags, 1 in the description.
int RelevanceScore(const std::vector<std::string>& tokens, const Metadata& m);

}  // namespace talven::skill
