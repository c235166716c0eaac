// Quote verification ("verify_quote"): whether a quote stands word for word
// in a source text, white space ignored on both sides, with the page (from
// the page anchors the document reader inserts) and the surrounding text; or,
// when it does not, the most similar passage by shared 4-character grams.
//
// Pure functions; safe from any thread. The tool (tools/quote_tool.cpp) reads the
// source through the workspace path rules and the policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talven::agent {

inline constexpr int64_t kVerifyQuoteMaxBytes = 1048576;
inline constexpr size_t kVerifyQuoteCtx = 40;
inline constexpr size_t kVerifyQuoteGram = 4;
inline constexpr size_t kVerifyQuoteMinRunes = 6;
inline constexpr double kVerifyQuoteMinScore = 0.3;
inline constexpr size_t kVerifyQuoteMargin = 10;

// The refusal of a quote argument, or none.
std::optional<std::string> ValidateQuoteArg(std::string_view quote);

// The answer for a quote against a source. source_cut: the source is only the
// first kVerifyQuoteMaxBytes of a longer file, so a miss says what was compared.
std::string VerifyQuote(std::string_view source, std::string_view quote, std::string_view path,
                        bool source_cut = false);

// The text without tabs, line ends, blanks, no-break and ideographic spaces;
// invalid bytes become U+FFFD.
std::string NormalizeQuoteText(std::string_view text);
// The page of the last anchor at or before byte b of a normalised text; 0
// when none.
int PageAtNormalized(std::string_view normalized, size_t b);

struct QuoteWindow {
  std::string passage;
  size_t byte_pos = 0;
  double score = 0;
};
// The most similar window of the quote's length; none when no gram is shared
// or either text is shorter than a gram (or the source than the quote).
std::optional<QuoteWindow> NearestQuoteWindow(std::string_view normalized_source,
                                              std::string_view normalized_quote);
uint64_t GramHash(const char32_t* gram);

}  // namespace talven::agent
