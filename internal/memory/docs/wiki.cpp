/*
 * Turns document texts into wiki pages and links them into one view. ParseWikiPage splits off the
 * front matter, then takes aliases, type and title from it and links from the remaining body.
 * BuildWikiView sorts the pages and from then on refers to them by position: it indexes names and
 * aliases, resolves each link to a position, and collects back-links, counts and findings. Names
 * are compared in folded form throughout, while the form first written is kept for display.
 * DocStore::WikiView feeds the stored documents through both steps.
 */
#include "internal/memory/docs/wiki.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/memory/docs/doc_store.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Removes one pair of matching surrounding quotes.
std::string_view Unquote(std::string_view v) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Keeps each non-empty name once, comparing folded forms; the first form wins.
void AddOnce(std::vector<std::string>* out, std::set<std::string>* seen, std::string name) {
  if (name.empty()) return;
  // The set holds the folded forms and the list the written ones: "Deploy" followed by "deploy"
  // leaves just "Deploy".
  if (seen->insert(text::ToLower(name)).second) out->push_back(std::move(name));
}

// Drops fenced blocks together with their fence lines. Only a line starting with the same three
// characters closes a fence, so "~~~" inside a "```" block is content. A fence that is never
// closed drops everything up to the end of the body.
std::string StripFencedCode(std::string_view body) {
  std::vector<std::string> kept;
  std::string fence;  // the three characters that opened the current fence
  for (std::string& line : text::Split(body, "\n")) {
    std::string_view t = text::TrimSpace(line);
    if (fence.empty()) {
      if (t.starts_with("```") || t.starts_with("~~~")) {
        fence = std::string(t.substr(0, 3));
      } else {
        kept.push_back(std::move(line));
      }
    } else if (t.starts_with(fence)) {
      fence.clear();
    }
  }
  return text::Join(kept, "\n");
}

// Every inline code span ("`", a run of other characters, "`") becomes one blank.
std::string BlankInlineCode(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('`', i);
    if (open == std::string_view::npos) break;
    size_t close = s.find('`', open + 1);
    // A backtick without a partner opens no span; the rest is copied unchanged after the loop.
    if (close == std::string_view::npos) break;
    if (close == open + 1) {  // "``" holds no run; the second one may open a span
      out.append(s.substr(i, open + 1 - i));
      i = open + 1;
      continue;
    }
    out.append(s.substr(i, open - i));
    // The blank keeps the text on both sides apart. Without it, "[`x`[a]]" would turn into "[[a]]"
    // and count as a link.
    out.push_back(' ');
    i = close + 1;
  }
  out.append(s.substr(i));
  return out;
}

// Calls fn with the inner text of each "[[...]]" whose inner text holds no bracket.
template <class F>
void ForEachWikiLink(std::string_view s, F&& fn) {
  size_t i = 0;
  while ((i = s.find("[[", i)) != std::string_view::npos) {
    size_t end = s.find_first_of("[]", i + 2);
    // The first bracket after "[[" must begin the closing pair. If not, the search moves on by one
    // byte only, so that in "[[[x]]" the try at the first bracket fails and the one at the second
    // finds "x".
    if (end != std::string_view::npos && s.substr(end, 2) == "]]") {
      fn(s.substr(i + 2, end - i - 2));
      i = end + 2;
    } else {
      ++i;
    }
  }
}

bool IsRegexSpace(char c) {  // \s of RE2: [\t\n\f\r ]
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The text of the first line matching "(?m)^#\s+(.+)$", or "" when none.
// As in the expression, the blank run may cross line ends.
std::string FirstATXHeadingText(std::string_view body) {
  // Tries each line start in turn; start may equal the body's size, which covers an empty body and
  // one ending in a line end.
  for (size_t start = 0; start <= body.size();) {
    size_t eol = body.find('\n', start);
    if (body.substr(start).starts_with('#')) {
      size_t j = start + 1;
      size_t ws = j;
      while (j < body.size() && IsRegexSpace(body[j])) ++j;
      // At least one blank must follow the "#", which rules out "#tag" and deeper headings such as
      // "## x". Since the run may cross lines, "#\n\nTitle" gives "Title".
      if (j > ws) {
        // ".+" needs one character that is not a line end; back off the blank
        // run to the last line end before j when j sits at one.
        size_t text_end = body.find('\n', j);
        if (text_end == std::string_view::npos) text_end = body.size();
        if (text_end > j) return std::string(body.substr(j, text_end - j));
      }
    }
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  return "";
}

}  // namespace

// Only the page's type is trimmed; attachment_type is compared as given.
bool WikiPage::IsAttachmentPage(std::string_view attachment_type) const {
  return !attachment_type.empty() && text::TrimSpace(type) == attachment_type;
}

Frontmatter SplitFrontmatter(std::string_view content) {
  if (content.starts_with(kBOM)) content.remove_prefix(kBOM.size());
  Frontmatter fm;
  std::vector<std::string> lines = text::Split(content, "\n");
  size_t close = 0;
  if (!lines.empty() && text::TrimSpace(lines[0]) == "---") {
    for (size_t k = 1; k < lines.size(); ++k) {
      if (text::TrimSpace(lines[k]) == "---") {
        close = k;
        break;
      }
    }
  }
  // Without a closing marker the whole content, an opening "---" included, is body, and no key is
  // read from it. A byte order mark is gone by now in either case.
  if (close == 0) {
    fm.body = std::string(content);
    return fm;
  }
  for (size_t k = 1; k < close; ++k) {
    std::string_view line = text::TrimSpace(lines[k]);
    size_t colon = line.find(':');
    // Comments and lines without a colon are skipped, so the "- a" items of a list are ignored and
    // a key above them keeps its empty value.
    if (line.empty() || line.starts_with('#') || colon == std::string_view::npos) continue;
    std::string key = text::ToLower(text::TrimSpace(line.substr(0, colon)));
    if (key.empty()) continue;
    // Only the first colon splits, so "title: a: b" has the value "a: b". emplace keeps the first
    // value when a key is repeated.
    fm.values.emplace(key, Unquote(text::TrimSpace(line.substr(colon + 1))));
  }
  fm.body = text::Join(std::vector<std::string>(lines.begin() + close + 1, lines.end()), "\n");
  return fm;
}

// Brings the spellings of a page name to one form: "\\" becomes "/", white-space runs become one
// blank, a final ".md" in any case goes, and the path is cleaned. "  a\\b  c.Md " becomes "a/b c".
// The result is empty when no name is left, and AddOnce drops such entries.
std::string NormalizeWikiName(std::string_view s) {
  std::string n = text::ReplaceAll(text::TrimSpace(s), "\\", "/");
  n = text::Join(text::Fields(n), " ");
  // A name that is just ".md" stays, since cutting it would leave nothing. The trim after the cut
  // handles a blank before the extension, as in "x .md".
  if (n.size() > 3 && text::EqualFold(std::string_view(n).substr(n.size() - 3), ".md")) {
    n = std::string(text::TrimSpace(std::string_view(n).substr(0, n.size() - 3)));
  }
  n = path::Clean(n);
  if (n == "." || n == "/") return "";
  return n;
}

// The form for comparing and for map keys; findings and JSON show the unfolded name.
std::string FoldWikiName(std::string_view s) { return text::ToLower(NormalizeWikiName(s)); }

std::vector<std::string> ParseAliases(std::string_view value) {
  std::vector<std::string> out;
  if (text::TrimSpace(value).empty()) return out;
  std::set<std::string> seen;
  // The full-width comma separates aliases just as the ASCII one does.
  std::string unified = text::ReplaceAll(value, "，", ",");
  for (const std::string& piece : text::Split(unified, ",")) {
    if (piece.empty()) continue;
    // Quotes come off before normalising; otherwise the closing quote in 'x.md' would hide the
    // extension.
    AddOnce(&out, &seen, NormalizeWikiName(Unquote(text::TrimSpace(piece))));
  }
  return out;
}

std::vector<std::string> ExtractWikiLinks(std::string_view body) {
  // Fences must go first. The inline pass would pair the backticks of a fence line with later ones
  // and destroy the markers that StripFencedCode looks for.
  std::string plain = BlankInlineCode(StripFencedCode(body));
  std::vector<std::string> out;
  std::set<std::string> seen;
  ForEachWikiLink(plain, [&](std::string_view inner) {
    // Cuts the label after "|" and then the section after "#", so "[[a#s|label]]" links to "a". A
    // link to a section of its own page, "[[#s]]", becomes empty and is dropped.
    inner = inner.substr(0, inner.find('|'));
    inner = inner.substr(0, inner.find('#'));
    AddOnce(&out, &seen, NormalizeWikiName(inner));
  });
  return out;
}

std::string FirstHeading(std::string_view body) {
  std::string t(text::TrimSpace(FirstATXHeadingText(body)));
  // Removes a closing run of "#" only if a blank precedes it and nothing follows: "Title ##"
  // becomes "Title", while "C# notes" and "a # b" stay whole.
  size_t at = t.rfind(" #");
  if (at != std::string::npos && t.find_first_not_of('#', at + 1) == std::string::npos) {
    t = std::string(text::TrimSpace(std::string_view(t).substr(0, at)));
  }
  return t;
}

WikiPage ParseWikiPage(std::string_view name, std::string_view content) {
  Frontmatter fm = SplitFrontmatter(content);
  WikiPage p;
  p.name = std::string(name);
  // Keys were lower-cased by SplitFrontmatter, so they must be asked for in lower case; a missing
  // key reads as empty.
  auto value = [&](const char* key) {
    auto it = fm.values.find(key);
    return it == fm.values.end() ? std::string() : it->second;
  };
  p.aliases = ParseAliases(value("aliases"));
  p.links = ExtractWikiLinks(fm.body);
  p.type = value("type");
  // The title falls back from the front matter to the first heading and then to the page name, so
  // it is empty only if the name is.
  p.title = value("title");
  if (p.title.empty()) p.title = FirstHeading(fm.body);
  if (p.title.empty()) p.title = p.name;
  return p;
}

namespace {

// Who declares one folded alias: indexes into the sorted pages, in ascending order, and the
// spelling used by the first of them.
struct AliasDecl {
  std::vector<size_t> positions;
  std::string first_form;
};

// Reports two kinds of clash, both under the first declaring page: an alias that equals another
// page's name, and an alias declared more than once. An alias of the second kind that also equals
// a page name gives only the one finding.
void ReportAliasConflicts(const std::vector<WikiPage>& pages,
                          const std::map<std::string, AliasDecl>& aliases,
                          const std::unordered_map<std::string, size_t>& by_name, WikiView* v) {
  for (const auto& [folded, decl] : aliases) {  // std::map: ascending byte order
    const WikiPage& declarer = pages[decl.positions.front()];
    if (decl.positions.size() == 1) {
      auto named = by_name.find(folded);
      // An alias that repeats its own page's name is harmless and not reported.
      if (named == by_name.end() || named->second == decl.positions.front()) continue;
      ++v->stats.alias_conflicts;
      v->findings.push_back({"warning", "alias_conflict", declarer.name,
                             fmt::format("别名「{}」与页面「{}」同名（链接解析到页面名）",
                                         decl.first_form, pages[named->second].name)});
      continue;
    }
    std::vector<std::string> names;
    for (size_t pos : decl.positions) names.push_back(pages[pos].name);
    ++v->stats.alias_conflicts;
    v->findings.push_back({"warning", "alias_conflict", declarer.name,
                           fmt::format("别名「{}」被多个页面声明：{}（不参与链接解析）",
                                       decl.first_form, text::Join(names, "、"))});
  }
}

// The page a folded link target names: by page name first, then by an alias
// that resolves.
std::optional<size_t> Lookup(const std::unordered_map<std::string, size_t>& by_name,
                             const std::unordered_map<std::string, size_t>& resolving,
                             const std::string& folded) {
  if (auto it = by_name.find(folded); it != by_name.end()) return it->second;
  if (auto it = resolving.find(folded); it != resolving.end()) return it->second;
  return std::nullopt;
}

}  // namespace

WikiView BuildWikiView(std::vector<WikiPage> pages, std::string_view attachment_type) {
  // Sorting has to come first, because the maps and back-link lists below hold positions in this
  // vector. It also puts back-links and alias declarers in name order without further sorting.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const WikiPage& a, const WikiPage& b) { return a.name < b.name; });
  std::unordered_map<std::string, size_t> by_name;
  // If two names fold to the same key, the later page in the order takes it.
  for (size_t i = 0; i < pages.size(); ++i) by_name[FoldWikiName(pages[i].name)] = i;
  std::map<std::string, AliasDecl> aliases;
  for (size_t i = 0; i < pages.size(); ++i) {
    for (const std::string& alias : pages[i].aliases) {
      AliasDecl& d = aliases[FoldWikiName(alias)];
      if (d.positions.empty()) d.first_form = alias;
      d.positions.push_back(i);
    }
  }
  std::unordered_map<std::string, size_t> resolving;
  for (const auto& [folded, decl] : aliases) {
    // An alias resolves only when it is declared once and no page bears the name, so the two maps
    // never share a key.
    if (decl.positions.size() == 1 && !by_name.contains(folded)) {
      resolving[folded] = decl.positions.front();
    }
  }

  WikiView v;
  v.stats.pages = static_cast<int64_t>(pages.size());
  std::vector<std::vector<std::string>> backlinks(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    // Counts all links, broken ones and self links included.
    v.stats.links += static_cast<int64_t>(pages[i].links.size());
    for (const std::string& link : pages[i].links) {
      std::optional<size_t> target = Lookup(by_name, resolving, FoldWikiName(link));
      if (!target) {
        ++v.stats.broken_links;
        v.findings.push_back({"warning", "broken_link", pages[i].name,
                              fmt::format("[[{}]] 指向不存在的页面", link)});
      } else if (*target == i) {
        v.findings.push_back(
            {"info", "self_link", pages[i].name, fmt::format("[[{}]] 指向本页", link)});
      } else {
        std::vector<std::string>& bl = backlinks[*target];
        // One page's links are handled together, so a repeat can only be the last entry. If "a"
        // links to "b" by name and by alias, "b" still lists "a" once.
        if (bl.empty() || bl.back() != pages[i].name) bl.push_back(pages[i].name);
      }
    }
  }
  // Orphans can be judged only after the links of all pages are resolved. Self links added no
  // back-link, so they do not save a page from being one.
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i].backlinks = std::move(backlinks[i]);
    if (pages[i].backlinks.empty() && !pages[i].IsAttachmentPage(attachment_type)) {
      ++v.stats.orphans;
      v.findings.push_back({"info", "orphan", pages[i].name, "没有其它页面链接到这里"});
    }
  }
  // Must run before the pages are moved into the view, since it reads their names by position.
  ReportAliasConflicts(pages, aliases, by_name, &v);
  // Warnings come before infos, then kind, page and detail decide, so the order does not depend on
  // when a finding was added.
  std::sort(v.findings.begin(), v.findings.end(), [](const WikiFinding& a, const WikiFinding& b) {
    bool aw = a.level == "warning", bw = b.level == "warning";
    if (aw != bw) return aw;
    return std::tie(a.kind, a.page, a.detail) < std::tie(b.kind, b.page, b.detail);
  });
  v.pages = std::move(pages);
  return v;
}

json::Object WikiView::ToJSON() const {
  auto list = [](const std::vector<std::string>& xs) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json::Object a = json::Object::array();
    for (const std::string& x : xs) a.push_back(x);
    return a;
  };
  json::Object out;
  json::Object page_list = json::Object::array();
  for (const WikiPage& p : pages) {
    json::Object o;
    o["name"] = p.name;
    o["title"] = p.title;
    // Type and aliases are left out when empty; links and back-links are always written.
    if (!p.type.empty()) o["type"] = p.type;
    if (!p.aliases.empty()) o["aliases"] = list(p.aliases);
    o["links"] = list(p.links);
    o["backlinks"] = list(p.backlinks);
    page_list.push_back(std::move(o));
  }
  json::Object finding_list = json::Object::array();
  for (const WikiFinding& f : findings) {
    json::Object o;
    o["level"] = f.level;
    o["kind"] = f.kind;
    o["page"] = f.page;
    o["detail"] = f.detail;
    finding_list.push_back(std::move(o));
  }
  json::Object totals;
  totals["pages"] = stats.pages;
  totals["links"] = stats.links;
  totals["broken_links"] = stats.broken_links;
  totals["orphans"] = stats.orphans;
  totals["alias_conflicts"] = stats.alias_conflicts;
  out["pages"] = std::move(page_list);
  out["findings"] = std::move(finding_list);
  out["stats"] = std::move(totals);
  return out;
}

Result<WikiView> DocStore::WikiView(std::string_view attachment_type) {
  auto docs = List();
  if (!docs) return Fail(docs.error());
  std::vector<WikiPage> pages;
  for (const DocInfo& d : *docs) {
    auto content = Get(d.name);
    // A document that cannot be read is left out and the view is still built; only a failing List
    // fails the call. Links to the omitted name count as broken unless an alias resolves them.
    if (content) pages.push_back(ParseWikiPage(d.name, *content));
  }
  return BuildWikiView(std::move(pages), attachment_type);
}

}  // namespace talven::memory
