// The wiki view of the memory documents: each document is a page with a
// title, an optional type and aliases from a front-matter block, and
// double-bracket links to other pages. From all pages together it computes
// back-links, resolves links by page name or alias, and reports broken links,
// orphans, self links and alias conflicts.
//
// Stateless: ParseWikiPage and BuildWikiView are pure and safe from any
// thread; DocStore::WikiView reads every document again on each call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"

namespace talven::memory {

// The type that marks a page made from an uploaded file; never an orphan.
inline constexpr std::string_view kAttachmentPageType = "上传文件";

struct WikiPage {
  std::string Name;
  std::string Title;
  std::string Type;
  std::vector<std::string> Aliases;    // normalised
  std::vector<std::string> Links;      // normalised targets, first appearance order
  std::vector<std::string> Backlinks;  // names of pages linking here, ascending

  bool IsAttachmentPage() const;
};

struct WikiFinding {
  std::string Level;  // "warning" or "info"
  std::string Kind;   // "broken_link", "alias_conflict", "orphan", "self_link"
  std::string Page;
  std::string Detail;
};

struct WikiStats {
  int64_t Pages = 0;
  int64_t Links = 0;
  int64_t BrokenLinks = 0;
  int64_t Orphans = 0;
  int64_t AliasConflicts = 0;
};

struct WikiView {
  std::vector<WikiPage> Pages;  // ascending name
  std::vector<WikiFinding> Findings;
  WikiStats Stats;

  // {"pages":[...],"findings":[...],"stats":{...}}; lists never null.
  json::Object ToJSON() const;
};

// One page from a document's bytes; back-links empty.
WikiPage ParseWikiPage(std::string_view name, std::string_view content);
// Resolves the links of all pages; works on a copy of its input.
WikiView BuildWikiView(std::vector<WikiPage> pages);

// The pieces, exposed for their tests.
struct Frontmatter {
  std::map<std::string, std::string> values;  // lower-cased keys
  std::string body;
};
Frontmatter splitFrontmatter(std::string_view content);
std::vector<std::string> parseAliases(std::string_view value);
std::vector<std::string> extractWikiLinks(std::string_view body);
std::string firstHeading(std::string_view body);
std::string normalizeWikiName(std::string_view s);
std::string foldWikiName(std::string_view s);

}  // namespace talven::memory
