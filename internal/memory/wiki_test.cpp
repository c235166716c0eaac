/*
 * Checks how wiki pages are parsed and how their links are resolved, first on strings and
 * hand-made pages, then through a document store. The parse tests give raw text to ParseWikiPage
 * or its helpers and compare titles, types, aliases and links. The build tests make pages with
 * Page, pass them to BuildWikiView and look up results with Find. Page skips the parser, so its
 * links and aliases must already be normalised. The last two tests use a temporary folder and also
 * pin the exact JSON.
 */
#include "internal/memory/wiki.h"

#include <gtest/gtest.h>

#include "internal/memory/doc_store.h"
#include "internal/testutil/tempdir.h"

namespace talven::memory {
namespace {

using Strings = std::vector<std::string>;

WikiPage Page(std::string name, Strings links, Strings aliases = {}, std::string type = "") {
  WikiPage p;
  p.Name = std::move(name);
  // Copied from p.Name, because name has been moved from by now.
  p.Title = p.Name;
  p.Links = std::move(links);
  p.Aliases = std::move(aliases);
  p.Type = std::move(type);
  return p;
}

// The pointer leads into v.Pages and lasts no longer than v. Null means no such page; the callers
// dereference at once, so a missing page crashes the test instead of failing it.
const WikiPage* Find(const WikiView& v, std::string_view name) {
  for (const auto& p : v.Pages) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// The three leading bytes are a UTF-8 byte order mark, which must not hide the opening dashes.
// Aliases split at the full-width comma as well as the ASCII one, "deploy" is dropped as a case
// variant of "Deploy", and the block's title beats the heading in the body.
TEST(WikiParseTest, FrontMatterWithBOM) {
  std::string doc =
      "\xEF\xBB\xBF---\ntitle: \"部署\"\naliases: 部署手册，Deploy, deploy\ntype: 上传文件\n"
      "# comment: x\nno colon here\n---\n# 另一个标题\n正文";
  WikiPage p = ParseWikiPage("ops/deploy", doc);
  EXPECT_EQ(p.Title, "部署");
  EXPECT_EQ(p.Aliases, (Strings{"部署手册", "Deploy"}));
  EXPECT_EQ(p.Type, "上传文件");
  EXPECT_TRUE(p.IsAttachmentPage());
  EXPECT_TRUE(p.Links.empty());
  EXPECT_TRUE(p.Backlinks.empty());
}

// Without closing dashes the title and alias lines are plain body text, and with no heading there
// the title falls back to the page name.
TEST(WikiParseTest, UnclosedFrontMatterIsBody) {
  WikiPage p = ParseWikiPage("n", "---\ntitle: x\naliases: y\n");
  EXPECT_EQ(p.Title, "n");
  EXPECT_TRUE(p.Aliases.empty());
  EXPECT_EQ(p.Type, "");
}

// Only a single # followed by a space makes a title. Closing #s are cut, but the one in "C#"
// stays.
TEST(WikiParseTest, Titles) {
  struct Case {
    std::string body, want;
  };
  for (const Case& c : std::vector<Case>{{"intro\n# 标题 #\n", "标题"},
                                         {"# 部署说明 ##", "部署说明"},
                                         {"# C# 笔记", "C# 笔记"},
                                         {"## 小节\n", "page"},
                                         {"#tag\n#  Real \n", "Real"},
                                         {"", "page"}}) {
    EXPECT_EQ(ParseWikiPage("page", c.body).Title, c.want) << c.body;
  }
}

// Label, fragment, outer spaces, backslash and extension all fall away, so four spellings give one
// target; "[[#小节]]" has no target left and is dropped.
TEST(WikiParseTest, LinksAreNormalisedAndDeduplicated) {
  WikiPage p = ParseWikiPage(
      "p", "[[项目/计划|看这里]] [[项目/计划#里程碑]] [[ 项目\\计划.MD ]] [[项目/计划]] [[#小节]]");
  EXPECT_EQ(p.Links, (Strings{"项目/计划"}));

  WikiPage code = ParseWikiPage(
      "c", "```\n[[in-fence]]\n```\n~~~\n[[tilde]]\n~~~\n`[[inline]]` [[Real]] [[real]] [[[x]]");
  EXPECT_EQ(code.Links, (Strings{"Real", "x"}));

  // A fence that is never closed hides everything to the end of the text.
  EXPECT_EQ(ParseWikiPage("u", "```\n[[after-unclosed]]").Links, Strings{});
}

// Brackets are not list syntax: "[a, b]" is split at its comma like any other value. Quotes and
// the extension are stripped from each item.
TEST(WikiParseTest, AliasesKeepBracketsAndIgnoreListLines) {
  EXPECT_EQ(parseAliases("[a, b]"), (Strings{"[a", "b]"}));
  EXPECT_EQ(parseAliases("  "), Strings{});
  EXPECT_EQ(ParseWikiPage("p", "---\naliases:\n  - a\n---\n").Aliases, Strings{});
  EXPECT_EQ(parseAliases("'x.md', \"y\""), (Strings{"x", "y"}));
}

// Runs of slashes or spaces shrink to one. A leading ".." has nothing to cancel and stays, and
// ".md" is kept whole rather than cut to an empty name.
TEST(WikiParseTest, NormalizeName) {
  EXPECT_EQ(normalizeWikiName("  a\\\\b  c.Md "), "a/b c");
  EXPECT_EQ(normalizeWikiName("./x/../y"), "y");
  EXPECT_EQ(normalizeWikiName("../up"), "../up");
  EXPECT_EQ(normalizeWikiName(".md"), ".md");
  EXPECT_EQ(normalizeWikiName("/"), "");
  EXPECT_EQ(foldWikiName("Ab/CD"), "ab/cd");
}

// Page a reaches b by name and by alias: two links but one back-link. With b's link to a the total
// is three.
TEST(WikiBuildTest, BacklinksCountOncePerPairOfPages) {
  WikiView v = BuildWikiView({Page("a", {"b", "bee"}), Page("b", {"a"}, {"bee"})});
  EXPECT_EQ(Find(v, "b")->Backlinks, Strings{"a"});
  EXPECT_EQ(Find(v, "a")->Backlinks, Strings{"b"});
  EXPECT_EQ(v.Stats.Links, 3);
  EXPECT_EQ(v.Stats.BrokenLinks, 0);
  EXPECT_TRUE(v.Findings.empty());
}

// "Solo" matches solo regardless of case, yet a page's link to itself does not count as incoming.
TEST(WikiBuildTest, SelfLinkDoesNotSaveAnOrphan) {
  WikiView v = BuildWikiView({Page("solo", {"Solo"})});
  ASSERT_EQ(v.Findings.size(), 2u);
  EXPECT_EQ(v.Findings[0].Kind, "orphan");
  EXPECT_EQ(v.Findings[0].Detail, "没有其它页面链接到这里");
  EXPECT_EQ(v.Findings[1].Kind, "self_link");
  EXPECT_EQ(v.Findings[1].Detail, "[[Solo]] 指向本页");
  EXPECT_EQ(v.Stats.Orphans, 1);
}

// "x" and "X" are the same alias once case is folded, so neither page gets it and q's link breaks.
// The finding goes to k, first by name though given after m.
TEST(WikiBuildTest, AliasDeclaredTwiceConflictsAndDoesNotResolve) {
  WikiView v =
      BuildWikiView({Page("q", {"x"}, {}, "上传文件"), Page("m", {}, {"x"}), Page("k", {}, {"X"})});
  EXPECT_EQ(v.Stats.AliasConflicts, 1);
  EXPECT_EQ(v.Stats.BrokenLinks, 1);
  ASSERT_GE(v.Findings.size(), 2u);
  EXPECT_EQ(v.Findings[0].Kind, "alias_conflict");
  EXPECT_EQ(v.Findings[0].Page, "k");
  EXPECT_EQ(v.Findings[0].Detail, "别名「X」被多个页面声明：k、m（不参与链接解析）");
  EXPECT_EQ(v.Findings[1].Kind, "broken_link");
  EXPECT_EQ(v.Findings[1].Detail, "[[x]] 指向不存在的页面");
  // The attachment page q is no orphan; k and m are.
  EXPECT_EQ(v.Stats.Orphans, 2);
}

// A page name beats an alias, so c's link reaches b. Page a's alias for its own name is no
// conflict, which keeps the count at one.
TEST(WikiBuildTest, AliasEqualToAnotherPageNameConflicts) {
  WikiView v = BuildWikiView({Page("a", {}, {"b", "a"}), Page("b", {}), Page("c", {"b"})});
  EXPECT_EQ(v.Stats.AliasConflicts, 1);
  EXPECT_EQ(v.Findings[0].Page, "a");
  EXPECT_EQ(v.Findings[0].Detail, "别名「b」与页面「b」同名（链接解析到页面名）");
  EXPECT_EQ(Find(v, "b")->Backlinks, Strings{"c"});
}

// Findings sort by kind, then by page, whatever the input order.
TEST(WikiBuildTest, FindingsOrderAndInputUntouched) {
  std::vector<WikiPage> in = {Page("z", {"missing", "z"}), Page("y", {"gone"})};
  WikiView v = BuildWikiView(in);
  EXPECT_EQ(in[0].Name, "z");
  std::vector<std::string> order;
  for (const auto& f : v.Findings) order.push_back(f.Kind + ":" + f.Page);
  EXPECT_EQ(order,
            (Strings{"broken_link:y", "broken_link:z", "orphan:y", "orphan:z", "self_link:z"}));
  EXPECT_EQ(v.Pages[0].Name, "y");
}

TEST(WikiBuildTest, EmptyStore) {
  testutil::TempDir dir;
  auto store = NewDocStore(dir.path());
  ASSERT_TRUE(store);
  auto v = (*store)->WikiView();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Pages.empty());
  EXPECT_TRUE(v->Findings.empty());
  EXPECT_EQ(
      json::Marshal(v->ToJSON()),
      R"({"pages":[],"findings":[],"stats":{"pages":0,"links":0,"broken_links":0,"orphans":0,"alias_conflicts":0}})");
}

TEST(WikiBuildTest, ViewOfDocStore) {
  testutil::TempDir dir;
  auto store = std::move(*NewDocStore(dir.path()));
  ASSERT_TRUE(store->Put("项目/计划", "---\naliases: plan\n---\n# 计划\n见 [[部署]]"));
  ASSERT_TRUE(store->Put("部署", "# 部署\n回到 [[plan]]"));
  // Written straight to disk, one byte over the limit; the view must leave it out and still
  // succeed.
  dir.Write("memory/docs/huge.md", std::string(maxDocSize + 1, 'a'));
  auto v = store->WikiView();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Pages.size(), 2u);
  EXPECT_EQ(v->Pages[0].Name, "部署");
  EXPECT_EQ(v->Pages[1].Title, "计划");
  EXPECT_EQ(v->Pages[1].Backlinks, Strings{"部署"});
  EXPECT_TRUE(v->Findings.empty());
  // The page has no type, so the "type" key is absent rather than empty.
  EXPECT_EQ(
      json::Marshal(v->ToJSON()["pages"][1]),
      R"({"name":"项目/计划","title":"计划","aliases":["plan"],"links":["部署"],"backlinks":["部署"]})");
}

}  // namespace
}  // namespace talven::memory
