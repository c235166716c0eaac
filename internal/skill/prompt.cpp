// The skill block of the planner prompt.
#include "internal/skill/prompt.h"

#include <algorithm>

#include "internal/skill/registry.h"
#include "pkg/base/text.h"

namespace talven::skill {

namespace {

// Counted in characters, not bytes, so Chinese text gets the same room as English.
constexpr size_t kMaxSkillDescRunes = 120;

// The pointer leads into entries_, so a Candidate is good only while PromptList holds mu_.
struct Candidate {
  const Metadata* meta;
  int score = 0;
};

// Capitals need no test because Tokenize lowers the query first.
bool IsWordChar(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'); }
bool IsIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

}  // namespace

// At most one of word and run is filled at a time, since starting one flushes the other; this
// keeps tokens in query order. "写报告" gives 写, 写报, 报, 报告, 告.
std::vector<std::string> Tokenize(std::string_view query) {
  std::vector<std::string> tokens;
  std::string word;
  std::u32string run;
  auto flush_word = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  auto flush_run = [&] {
    for (size_t i = 0; i < run.size(); ++i) {
      tokens.push_back(text::FromRunes(run.substr(i, 1)));
      if (i + 1 < run.size()) tokens.push_back(text::FromRunes(run.substr(i, 2)));
    }
    run.clear();
  };
  for (char32_t r : text::ToRunes(text::ToLower(query))) {
    if (IsWordChar(r)) {
      flush_run();
      word += static_cast<char>(r);
    } else if (IsIdeograph(r)) {
      flush_word();
      run += r;
    } else {
      flush_word();
      flush_run();
    }
  }
  flush_word();
  flush_run();
  std::vector<std::string> unique;
  for (auto& t : tokens) {
    if (std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(std::move(t));
  }
  return unique;
}

// Matching is by substring, so the token "a" also scores inside "alpha". A token found in all
// three fields adds 6.
int RelevanceScore(const std::vector<std::string>& tokens, const Metadata& m) {
  if (tokens.empty()) return 0;
  std::string name = text::ToLower(m.name);
  std::string desc = text::ToLower(m.description);
  std::string tags = text::ToLower(text::Join(m.tags.value_or(std::vector<std::string>{}), " "));
  int score = 0;
  for (const auto& t : tokens) {
    if (name.find(t) != std::string::npos) score += 3;
    if (tags.find(t) != std::string::npos) score += 2;
    if (desc.find(t) != std::string::npos) score += 1;
  }
  return score;
}

std::string Registry::PromptList(std::string_view query, int budget) const {
  MutexLock lock(mu_);
  std::vector<Candidate> cands;
  int hidden = 0;
  for (const auto& [name, e] : entries_) {  // std::map: by name
    if (disabled_.count(name)) {
      ++hidden;
    } else {
      cands.push_back({&e.meta});
    }
  }
  if (cands.empty()) return "No skills available.";
  if (budget > 0 || !query.empty()) {
    auto tokens = Tokenize(query);
    for (auto& c : cands) c.score = RelevanceScore(tokens, *c.meta);
    // The candidates arrive in name order, and a stable sort keeps that order among equal scores,
    // as with an empty query.
    std::stable_sort(cands.begin(), cands.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  }
  std::string out = "Available skills (use load_skill tool to read full definition):\n";
  std::vector<std::string> left_out;
  size_t used = 0;
  for (size_t i = 0; i < cands.size(); ++i) {
    const Metadata& m = *cands[i].meta;
    std::string line = fmt::format("- {} (v{}): {}\n", m.name, m.version,
                                   text::CutRunes(m.description, kMaxSkillDescRunes));
    // Only skill lines count against the budget; the heading and the closing lines come on top.
    size_t cost = text::RuneCount(line);
    // A line that does not fit is skipped without ending the loop, so a shorter one further down
    // can still get in. The first is exempt, and testing budget > 0 first keeps a negative value
    // from the cast.
    if (budget > 0 && i > 0 && used + cost > static_cast<size_t>(budget)) {
      left_out.push_back(m.name);
      continue;
    }
    out += line;
    used += cost;
  }
  if (!left_out.empty()) {
    out +=
        fmt::format("- 其余技能（用 load_skill 按名读取全文）: {}\n", text::Join(left_out, ", "));
  }
  if (hidden > 0) out += fmt::format("\n({} skill(s) disabled, hidden from list)\n", hidden);
  return out;
}

}  // namespace talven::skill
