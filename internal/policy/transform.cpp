/*
 * Compiles payload rewrite rules and runs them over the payloads of allowed actions.
 * CompileTransforms sorts the rules into usable and broken ones; BrokenMatch reports a broken rule
 * that covers an action, while Apply sees only the usable ones. Apply passes the payload from rule
 * to rule through ReplaceAll, which finds the matches and has Expand fill in the template, with
 * Extract parsing each "$" reference. Both lists keep a rule's original position, so reported
 * numbers agree with the configured list.
 */
#include "internal/policy/transform.h"

#include "pkg/base/text.h"

namespace talven::policy {

namespace {

using Piece = re2::StringPiece;

bool IsNameRune(char32_t r) { return r == '_' || text::IsLetter(r) || text::IsDigit(r); }

// A "$" reference at the start of `s` (after the "$"): the name or number,
// and what follows it. Nothing when malformed.
struct Ref {
  std::string_view name;
  int num = -1;  // -1 when the name is not a plain number
  std::string_view rest;
};

// Takes the longest run of name characters, so "1x" is the name "1x" with num -1, while "{1}x" is
// group 1 followed by "x". An empty name or a missing closing brace gives nothing.
std::optional<Ref> Extract(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool brace = s[0] == '{';
  if (brace) s.remove_prefix(1);
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    if (!IsNameRune(r)) break;
    i += n;
  }
  if (i == 0) return std::nullopt;
  Ref ref;
  ref.name = s.substr(0, i);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return std::nullopt;
    ++i;
  }
  ref.num = 0;
  for (char c : ref.name) {
    // The bound is tested before the multiplication, so at most nine digits are taken as a number
    // and num cannot overflow an int; anything longer is treated as a name.
    if (c < '0' || c > '9' || ref.num >= 100000000) {
      ref.num = -1;
      break;
    }
    ref.num = ref.num * 10 + (c - '0');
  }
  // A leading zero makes the reference a name: "0" is the whole match, but "01" is not group 1.
  if (ref.name.size() > 1 && ref.name[0] == '0') ref.num = -1;
  ref.rest = s.substr(i);
  return ref;
}

void AppendGroup(std::string* out, const Piece& p) {
  // RE2 leaves the data pointer null for a group that took no part in the match.
  if (p.data() != nullptr) out->append(p.data(), p.size());
}

void Expand(std::string* out, std::string_view tmpl, const RE2& re, const std::vector<Piece>& sub) {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out->append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out->push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    auto ref = Extract(tmpl);
    if (!ref) {
      out->push_back('$');  // not a reference: the dollar stands for itself
      continue;
    }
    tmpl = ref->rest;
    if (ref->num >= 0) {
      // A group number the expression does not have expands to nothing, as does an unknown name
      // below.
      if (static_cast<size_t>(ref->num) < sub.size()) AppendGroup(out, sub[ref->num]);
      continue;
    }
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find(std::string(ref->name));
    if (it != names.end() && static_cast<size_t>(it->second) < sub.size()) {
      AppendGroup(out, sub[it->second]);
    }
  }
  out->append(tmpl);
}

}  // namespace

// Copies the text between matches and expands the template for each match that counts. With "a*",
// template "x" and source "baaac", the empty match at 0 gives "x", "aaa" at 1 to 4 gives "x", the
// empty match at 4 is skipped because it touches the previous one, and the empty match at 5 gives
// "x": the result is "xbxcx".
std::string ReplaceAll(const RE2& re, std::string_view src, std::string_view tmpl, bool* matched) {
  // Slot 0 holds the whole match, hence one more than the number of groups.
  std::vector<Piece> sub(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  Piece text(src.data(), src.size());
  size_t last_end = 0;
  size_t search = 0;
  bool any = false;
  // The end position itself is searched too, so an empty match after the last character is found.
  while (search <= src.size()) {
    if (!re.Match(text, search, src.size(), RE2::UNANCHORED, sub.data(),
                  static_cast<int>(sub.size()))) {
      break;
    }
    size_t start = static_cast<size_t>(sub[0].data() - src.data());
    size_t end = start + sub[0].size();
    any = true;
    out.append(src.substr(last_end, start - last_end));
    // An empty match right after the previous match is not replaced, so a
    // pattern matching both empty and non-empty text rewrites once.
    if (end > last_end || start == 0) Expand(&out, tmpl, re, sub);
    last_end = end;
    // Advance past the match, by at least one character.
    size_t width = 1;
    // Stepping by a whole decoded character keeps the search from resuming inside a multi-byte
    // one. At the end of the source the width stays 1, which ends the loop.
    if (search < src.size()) text::DecodeRune(src, search, &width);
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out.append(src.substr(last_end));
  if (matched != nullptr) *matched = any;
  return out;
}

TransformSet CompileTransforms(const std::vector<TransformRule>& rules) {
  TransformSet set;
  for (size_t i = 0; i < rules.size(); ++i) {
    TransformRule rule = rules[i];
    int index = static_cast<int>(i);
    if (text::TrimSpace(rule.pattern).empty()) {
      set.broken.push_back({rule, index, "empty pattern"});
      continue;
    }
    RE2::Options opts;
    // The compile error is kept in the broken list, so RE2 need not log it as well.
    opts.set_log_errors(false);
    auto re = std::make_shared<RE2>(rule.pattern, opts);
    if (!re->ok()) {
      set.broken.push_back({rule, index, re->error()});
      continue;
    }
    if (rule.replacement.empty()) rule.replacement = "[REDACTED]";
    set.rules.push_back({std::move(rule), std::move(re), index});
  }
  return set;
}

bool TransformTargetMatches(std::string_view pattern, std::string_view target) {
  if (pattern.empty()) return true;
  // Only a final "*" is a wildcard; one anywhere else is compared literally.
  if (pattern.back() == '*') return target.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == target;
}

std::optional<std::string> BrokenMatch(const TransformSet& set, const Action& action) {
  for (const BrokenTransform& b : set.broken) {
    if (b.rule.kind == action.kind && TransformTargetMatches(b.rule.target, action.target)) {
      return fmt::format("transform[{}]:{}", b.index, b.err);
    }
  }
  return std::nullopt;
}

void Apply(const TransformSet& set, const Action& action, Decision* decision) {
  // A denied decision is left untouched.
  if (!decision->allowed || action.payload.empty() || set.rules.empty()) return;
  std::string payload = action.payload;
  std::vector<std::string> fired;
  for (const CompiledTransform& t : set.rules) {
    if (t.rule.kind != action.kind || !TransformTargetMatches(t.rule.target, action.target)) {
      continue;
    }
    bool matched = false;
    std::string next = ReplaceAll(*t.re, payload, t.rule.replacement, &matched);
    if (!matched) continue;
    payload = std::move(next);
    // The index is the configured position: if rule 0 is broken and rule 1 matches, this records
    // "transform[1]".
    fired.push_back(fmt::format("transform[{}]", t.index));
  }
  // Without a match the decision's payload is not set, so the caller can tell from transform_rules
  // whether a rewrite took place.
  if (fired.empty()) return;
  decision->payload = std::move(payload);
  decision->transform_rules = std::move(fired);
}

}  // namespace talven::policy
