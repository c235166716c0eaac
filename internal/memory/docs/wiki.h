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

struct WikiPage {
  std::string name;
  std::string title;
  std::string type;
  std::vector<std::string> aliases;    // normalised
  std::vector<std::string> links;      // normalised targets, first appearance order
  std::vector<std::string> backlinks;  // names of pages linking here, ascending

  // Whether the type, trimmed, is attachment_type (never when that is
  // empty): a page made from a file brought in from elsewhere.
  bool IsAttachmentPage(std::string_view attachment_type) const;
};

struct WikiFinding {
  std::string level;  // "warning" or "info"
  std::string kind;   // "broken_link", "alias_conflict", "orphan", "self_link"
  std::string page;
  std::string detail;
};

struct WikiStats {
  int64_t pages = 0;
  int64_t links = 0;
  int64_t broken_links = 0;
  int64_t orphans = 0;
  int64_t alias_conflicts = 0;
};

struct WikiView {
  std::vector<WikiPage> pages;  // ascending name
  std::vector<WikiFinding> findings;
  WikiStats stats;

  // {"pages":[...],"findings":[...],"stats":{...}}; lists never null.
  json::Object ToJSON() const;
};

// One page from a document's bytes; back-links empty.
WikiPage ParseWikiPage(std::string_view name, std::string_view content);
// Resolves the links of all pages; works on a copy of its input. Attachment
// pages (of type attachment_type) are never orphans.
WikiView BuildWikiView(std::vector<WikiPage> pages, std::string_view attachment_type);

// The pieces, exposed for their tests.
struct Frontmatter {
  std::map<std::string, std::string> values;  // lower-cased keys
  std::string body;
};
Frontmatter SplitFrontmatter(std::string_view content);
std::vector<std::string> ParseAliases(std::string_view value);
std::vector<std::string> ExtractWikiLinks(std::string_view body);
std::string FirstHeading(std::string_view body);
std::string NormalizeWikiName(std::string_view s);
std::string FoldWikiName(std::string_view s);

}  // namespace talven::memory
