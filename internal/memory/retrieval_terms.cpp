/*
 * Splits a query into lower-cased terms and measures how much of them a text holds, with partial
 * credit for CJK terms through adjacent character pairs. Terms from QueryTerms() go to the
 * coverage functions for one text, or through PrepareTerms() to SignalsPrepared() when many
 * episodes are matched, so that pairs are cut only once. Matching compares bytes, so terms and
 * text must both have been lower-cased first. The cutters at the end are independent of matching.
 */
#include "internal/memory/retrieval_terms.h"

#include <string.h>
#include <utf8proc.h>

#include <algorithm>

#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// An empty needle is found everywhere, so callers rule out empty terms first to keep them from
// counting as matches.
bool Contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// White space, punctuation (P*) and symbols (S*) separate query fields.
bool IsSeparator(char32_t r) {
  if (text::IsSpace(r)) return true;
  if (r < 0x80) {
    return (r >= '!' && r <= '/') || (r >= ':' && r <= '@') || (r >= '[' && r <= '`') ||
           (r >= '{' && r <= '~');
  }
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on utf8proc numbering the punctuation and symbol categories in one unbroken run from PC
  // to SO.
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_SO;
}

// Ideographs only: kana and hangul lie outside these ranges, so terms made of them alone get no
// pair coverage.
bool IsCJK(char32_t r) { return (r >= 0x3400 && r <= 0x9FFF) || (r >= 0x20000 && r <= 0x2FA1F); }

}  // namespace

// ---- terms and coverage ----

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII is lowered directly, without the cost of decoding a character.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    text::AppendRune(&out, text::ToLowerRune(r));
    i += n;
  }
  return out;
}

// "Deploy, deploy DB!" gives "deploy" and "db".
std::vector<std::string> QueryTerms(std::string_view q, int max_terms) {
  const size_t cap = max_terms > 0 ? static_cast<size_t>(max_terms) : kMaxQueryTerms;
  std::vector<std::string> terms;
  std::string field;
  int runes = 0;
  // Ends the current field; true once the list is full.
  auto flush = [&] {
    // Neighbouring separators leave an empty field; neither that nor a repeat uses up a place in
    // the list.
    if (!field.empty() && std::find(terms.begin(), terms.end(), field) == terms.end()) {
      terms.push_back(field);
    }
    field.clear();
    runes = 0;
    return terms.size() >= cap;
  };
  for (size_t i = 0; i < q.size();) {
    size_t n;
    char32_t r = text::DecodeRune(q, i, &n);
    i += n;
    if (IsSeparator(r)) {
      if (flush()) return terms;
      continue;
    }
    // Characters past the 32nd are dropped up to the next separator; they do not start another
    // term.
    if (runes < kMaxGramRunes) {
      text::AppendRune(&field, text::ToLowerRune(r));
      ++runes;
    }
  }
  // The last field has no separator after it to end it.
  flush();
  return terms;
}

bool HasCjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    if (IsCJK(text::DecodeRune(s, i, &n))) return true;
    i += n;
  }
  return false;
}

namespace {

// The adjacent character pairs of a CJK term's first 32 characters; none for
// other terms and for terms of 2 characters or fewer.
std::vector<std::string> TermPairs(std::string_view term) {
  // "数据库" gives 数据 and 据库. A single CJK character makes the whole term eligible, so pairs may
  // include its Latin letters. A term of 2 characters would yield only itself, which the
  // whole-term test already covers.
  std::vector<std::string> pairs;
  if (!HasCjk(term)) return pairs;
  std::u32string runes = text::ToRunes(term);
  if (runes.size() > static_cast<size_t>(kMaxGramRunes)) runes.resize(kMaxGramRunes);
  if (runes.size() <= 2) return pairs;
  for (size_t k = 0; k + 1 < runes.size(); ++k) {
    std::string pair;
    text::AppendRune(&pair, runes[k]);
    text::AppendRune(&pair, runes[k + 1]);
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// "数据库连接" against "数据连接" is not contained whole, but 2 of its 4 pairs are, giving 0.5. The pairs
// need not be next to each other in the target.
double CoverageWithPairs(std::string_view term, const std::vector<std::string>& pairs,
                         std::string_view target) {
  if (term.empty() || target.empty()) return 0;
  if (Contains(target, term)) return 1;
  if (pairs.empty()) return 0;
  int found = 0;
  for (const std::string& pair : pairs) found += Contains(target, pair) ? 1 : 0;
  return static_cast<double>(found) / static_cast<double>(pairs.size());
}

}  // namespace

double TermCoverage(std::string_view term, std::string_view target) {
  if (term.empty() || target.empty()) return 0;
  return CoverageWithPairs(term, TermPairs(term), target);
}

// Terms that are not found still count in the divisor: one of two found gives 0.5.
double MeanCoverageLowered(const std::vector<std::string>& terms, std::string_view lowered) {
  if (terms.empty() || lowered.empty()) return 0;
  double sum = 0;
  for (const std::string& t : terms) sum += TermCoverage(t, lowered);
  return sum / static_cast<double>(terms.size());
}

double MeanCoverage(const std::vector<std::string>& terms, std::string_view text) {
  if (terms.empty() || text.empty()) return 0;
  return MeanCoverageLowered(terms, LowerText(text));
}

// pairs[i] belongs to terms[i], with an empty entry where no pairs apply; SignalsPrepared()
// indexes both with one counter.
PreparedTerms PrepareTerms(const std::vector<std::string>& terms) {
  PreparedTerms q;
  q.terms = terms;
  for (const std::string& t : terms) q.pairs.push_back(TermPairs(t));
  return q;
}

MatchSignals SignalsPrepared(const PreparedTerms& q, std::string_view lowered_task,
                             const std::vector<std::string_view>& lowered_tags, double bm25) {
  MatchSignals s;
  s.bm25 = bm25;
  // The full-text rank is kept even without terms, so a candidate can still score on it alone.
  if (q.terms.empty()) return s;
  if (!lowered_task.empty()) {
    double sum = 0;
    for (size_t i = 0; i < q.terms.size(); ++i) {
      sum += CoverageWithPairs(q.terms[i], q.pairs[i], lowered_task);
    }
    s.coverage = sum / static_cast<double>(q.terms.size());
  }
  // Counts tags, not terms: the inner break keeps a tag holding two terms from counting twice, and
  // the outer one stops at kMaxTagHits.
  for (std::string_view tag : lowered_tags) {
    if (s.tag_hits >= kMaxTagHits) break;
    for (const std::string& t : q.terms) {
      if (!t.empty() && Contains(tag, t)) {
        ++s.tag_hits;
        break;
      }
    }
  }
  return s;
}

MatchSignals Signals(const std::vector<std::string>& terms, const Episode& ep, double bm25) {
  std::vector<std::string> lowered;
  std::vector<std::string_view> tags;
  if (!terms.empty()) {
    for (const std::string& t : ep.TagList()) lowered.push_back(LowerText(t));
    // The views point into lowered, so they are taken only once it is complete; adding to it later
    // could move the strings.
    tags.assign(lowered.begin(), lowered.end());
  }
  return SignalsPrepared(PrepareTerms(terms), LowerText(ep.task_desc), tags, bm25);
}

// ---- text cutters ----

std::string ClipRunes(std::string_view s, int64_t n) {
  // A negative n acts as 0, which leaves just the mark for a non-empty text. "abcde" cut to 3
  // gives "abc…", so a cut result is one character longer than n.
  if (n < 0) n = 0;
  if (text::RuneCount(s) <= static_cast<size_t>(n)) return std::string(s);
  std::string out;
  size_t i = 0;
  for (int64_t k = 0; k < n; ++k) {
    size_t size;
    text::AppendRune(&out, text::DecodeRune(s, i, &size));
    i += size;
  }
  out.append(text::kEllipsis);
  return out;
}

std::string ClipBytes(std::string_view s, int64_t max) {
  // Must come before the cast, which would turn a negative max into a huge size and cut nothing.
  if (max < 0) max = 0;
  return std::string(text::ClipBytes(s, static_cast<size_t>(max)));
}

}  // namespace talven::memory
