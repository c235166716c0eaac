// What a text holds of a query: the query tokenizer, term coverage (with
// the character pairs of CJK terms), an episode's match signals, and the
// text cutters every memory store shares.
//
// Nothing here keeps state, performs input or output or takes a lock. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/episodic/episode.h"

namespace talven::memory {

inline constexpr int kMaxQueryTerms = 8;  // terms used by the episode, note and document searches
inline constexpr int kMaxGramRunes = 32;  // characters of a query term, and of a term for pairs
inline constexpr int kMaxTagHits = 2;     // tag hits counted per episode

// The lexical signals of one candidate episode.
struct MatchSignals {
  double coverage = 0;  // 0..1: mean term coverage of the task text
  int tag_hits = 0;     // 0..2: tags containing a query term
  double bm25 = 0;      // full-text rank as returned (lower is better); 0 from the scan
};

// The search terms of a query, in order of first appearance: fields split at
// white space, punctuation and symbols, lower-cased, cut to 32 characters,
// without repeats; at most max_terms (8 when max_terms <= 0).
std::vector<std::string> QueryTerms(std::string_view q, int max_terms);

// 0..1: 1 when target contains term; for a CJK term the share of its adjacent
// character pairs found in target. Callers lower-case both.
double TermCoverage(std::string_view term, std::string_view target);
// The mean TermCoverage of terms against the lower-cased text.
double MeanCoverage(const std::vector<std::string>& terms, std::string_view text);
// The same against a text that is already lower-cased.
double MeanCoverageLowered(const std::vector<std::string>& terms, std::string_view lowered);

MatchSignals Signals(const std::vector<std::string>& terms, const Episode& ep, double bm25);

// A query's terms made ready for matching many texts: the character pairs of
// every term that gets pair coverage are cut once, not per text.
struct PreparedTerms {
  std::vector<std::string> terms;
  std::vector<std::vector<std::string>> pairs;  // per term; empty when pairs do not apply
};
PreparedTerms PrepareTerms(const std::vector<std::string>& terms);
// signals() from an episode's task text and tags already lower-cased.
MatchSignals SignalsPrepared(const PreparedTerms& q, std::string_view lowered_task,
                             const std::vector<std::string_view>& lowered_tags, double bm25);

// Lower-cases by the simple case mapping; invalid bytes become U+FFFD.
std::string LowerText(std::string_view s);
// True when text holds a character in U+3400..U+9FFF or U+20000..U+2FA1F.
bool HasCjk(std::string_view text);
// text when it has at most n characters, else its first n and "…".
std::string ClipRunes(std::string_view text, int64_t n);
// text when it has at most max bytes, else its first max bytes shortened to a
// character boundary; no mark.
std::string ClipBytes(std::string_view text, int64_t max);

}  // namespace talven::memory
