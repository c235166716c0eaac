/*
 * Checks the wiki code in two layers and then through a real store. The parse tests feed document
 * texts to ParseWikiPage and its helpers; the build tests mostly hand BuildWikiView pages made by
 * Page(), so links and aliases are set directly without any parsing. The last two go through
 * DocStore::WikiView in a temporary directory and compare exact JSON, which fixes the key order
 * and shows which keys may be absent.
 */
#include "internal/memory/docs/wiki.h"

#include <gtest/gtest.h>

#include "internal/memory/docs/doc_store.h"
#include "internal/testutil/tempdir.h"

namespace talven::memory {
namespace {

using Strings = std::vector<std::string>;

// The type the upload documents carry.
constexpr std::string_view kAttachment = "上传文件";

// Fields are taken as given, without normalising, and the title is the name. Back-links stay empty
// for BuildWikiView to fill.
WikiPage Page(std::string name, Strings links, Strings aliases = {}, std::string type = "") {
  WikiPage p;
  p.name = std::move(name);
  p.title = p.name;
  p.links = std::move(links);
  p.aliases = std::move(aliases);
  p.type = std::move(type);
  return p;
}

// The pointer leads into v and is valid only while v lives unchanged; null when no page has the
// name.
const WikiPage* Find(const WikiView& v, std::string_view name) {
  for (const auto& p : v.pages) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

TEST(WikiParseTest, FrontMatterWithBOM) {
  // The aliases mix a full-width and an ASCII comma, and "deploy" repeats "Deploy" in another
  // case. "# comment: x" has a colon but is still skipped, and the title in the front matter wins
  // over the heading in the body.
  std::string doc =
      "\xEF\xBB\xBF---\ntitle: \"部署\"\naliases: 部署手册，Deploy, deploy\ntype: 上传文件\n"
      "# comment: x\nno colon here\n---\n# 另一个标题\n正文";
  WikiPage p = ParseWikiPage("ops/deploy", doc);
  EXPECT_EQ(p.title, "部署");
  EXPECT_EQ(p.aliases, (Strings{"部署手册", "Deploy"}));
  EXPECT_EQ(p.type, "上传文件");
  EXPECT_TRUE(p.IsAttachmentPage(kAttachment));
  EXPECT_FALSE(p.IsAttachmentPage("附件"));
  EXPECT_FALSE(p.IsAttachmentPage(""));
  EXPECT_TRUE(p.links.empty());
  EXPECT_TRUE(p.backlinks.empty());
}

TEST(WikiParseTest, UnclosedFrontMatterIsBody) {
  // The closing "---" is missing, so title and aliases are plain body text; with no heading
  // either, the title is the page name.
  WikiPage p = ParseWikiPage("n", "---\ntitle: x\naliases: y\n");
  EXPECT_EQ(p.title, "n");
  EXPECT_TRUE(p.aliases.empty());
  EXPECT_EQ(p.type, "");
}

TEST(WikiParseTest, Titles) {
  struct Case {
    std::string body, want;
  };
  // "## 小节" and "#tag" are no first-level headings because no blank follows the first "#". In "C#
  // 笔记" the inner "#" has no blank before it and stays.
  for (const Case& c : std::vector<Case>{{"intro\n# 标题 #\n", "标题"},
                                         {"# 部署说明 ##", "部署说明"},
                                         {"# C# 笔记", "C# 笔记"},
                                         {"## 小节\n", "page"},
                                         {"#tag\n#  Real \n", "Real"},
                                         {"", "page"}}) {
    EXPECT_EQ(ParseWikiPage("page", c.body).title, c.want) << c.body;
  }
}

TEST(WikiParseTest, LinksAreNormalisedAndDeduplicated) {
  // Label, section, backslash and ".MD" all reduce to one target; the last link is only a section
  // and disappears.
  WikiPage p = ParseWikiPage(
      "p", "[[项目/计划|看这里]] [[项目/计划#里程碑]] [[ 项目\\计划.MD ]] [[项目/计划]] [[#小节]]");
  EXPECT_EQ(p.links, (Strings{"项目/计划"}));

  // Code in either kind of fence and in backticks gives no links, "[[real]]" repeats "[[Real]]",
  // and "[[[x]]" matches from its second bracket.
  WikiPage code = ParseWikiPage(
      "c", "```\n[[in-fence]]\n```\n~~~\n[[tilde]]\n~~~\n`[[inline]]` [[Real]] [[real]] [[[x]]");
  EXPECT_EQ(code.links, (Strings{"Real", "x"}));

  // An unclosed fence hides everything after it.
  EXPECT_EQ(ParseWikiPage("u", "```\n[[after-unclosed]]").links, Strings{});
}

TEST(WikiParseTest, AliasesKeepBracketsAndIgnoreListLines) {
  // Brackets have no list meaning in an alias value; they stay part of the names.
  EXPECT_EQ(ParseAliases("[a, b]"), (Strings{"[a", "b]"}));
  EXPECT_EQ(ParseAliases("  "), Strings{});
  EXPECT_EQ(ParseWikiPage("p", "---\naliases:\n  - a\n---\n").aliases, Strings{});
  EXPECT_EQ(ParseAliases("'x.md', \"y\""), (Strings{"x", "y"}));
}

TEST(WikiParseTest, NormalizeName) {
  // The literal holds two backslashes, which become "//" and are then cleaned to a single "/".
  EXPECT_EQ(NormalizeWikiName("  a\\\\b  c.Md "), "a/b c");
  EXPECT_EQ(NormalizeWikiName("./x/../y"), "y");
  EXPECT_EQ(NormalizeWikiName("../up"), "../up");
  // Three bytes is too short for the extension to be cut off.
  EXPECT_EQ(NormalizeWikiName(".md"), ".md");
  EXPECT_EQ(NormalizeWikiName("/"), "");
  EXPECT_EQ(FoldWikiName("Ab/CD"), "ab/cd");
}

TEST(WikiBuildTest, BacklinksCountOncePerPairOfPages) {
  // "bee" is an alias of b, so both links of a reach b and give one back-link, yet the link count
  // is 2 + 1 = 3.
  WikiView v = BuildWikiView({Page("a", {"b", "bee"}), Page("b", {"a"}, {"bee"})}, kAttachment);
  EXPECT_EQ(Find(v, "b")->backlinks, Strings{"a"});
  EXPECT_EQ(Find(v, "a")->backlinks, Strings{"b"});
  EXPECT_EQ(v.stats.links, 3);
  EXPECT_EQ(v.stats.broken_links, 0);
  EXPECT_TRUE(v.findings.empty());
}

TEST(WikiBuildTest, SelfLinkDoesNotSaveAnOrphan) {
  // "Solo" folds to the page's own name. Both findings are infos, so the kind orders them:
  // "orphan" before "self_link".
  WikiView v = BuildWikiView({Page("solo", {"Solo"})}, kAttachment);
  ASSERT_EQ(v.findings.size(), 2u);
  EXPECT_EQ(v.findings[0].kind, "orphan");
  EXPECT_EQ(v.findings[0].detail, "没有其它页面链接到这里");
  EXPECT_EQ(v.findings[1].kind, "self_link");
  EXPECT_EQ(v.findings[1].detail, "[[Solo]] 指向本页");
  EXPECT_EQ(v.stats.orphans, 1);
}

TEST(WikiBuildTest, AliasDeclaredTwiceConflictsAndDoesNotResolve) {
  // After sorting, k comes before m, so the conflict is reported under k with its spelling "X".
  // The alias then resolves for neither page, which breaks the link in q.
  WikiView v = BuildWikiView(
      {Page("q", {"x"}, {}, "上传文件"), Page("m", {}, {"x"}), Page("k", {}, {"X"})}, kAttachment);
  EXPECT_EQ(v.stats.alias_conflicts, 1);
  EXPECT_EQ(v.stats.broken_links, 1);
  ASSERT_GE(v.findings.size(), 2u);
  EXPECT_EQ(v.findings[0].kind, "alias_conflict");
  EXPECT_EQ(v.findings[0].page, "k");
  EXPECT_EQ(v.findings[0].detail, "别名「X」被多个页面声明：k、m（不参与链接解析）");
  EXPECT_EQ(v.findings[1].kind, "broken_link");
  EXPECT_EQ(v.findings[1].detail, "[[x]] 指向不存在的页面");
  // The attachment page q is no orphan; k and m are.
  EXPECT_EQ(v.stats.orphans, 2);
}

TEST(WikiBuildTest, AliasEqualToAnotherPageNameConflicts) {
  // The alias "a" on page a is its own name and gives no finding; "b" is the one conflict, and the
  // link from c goes to the page b and not to the alias.
  WikiView v =
      BuildWikiView({Page("a", {}, {"b", "a"}), Page("b", {}), Page("c", {"b"})}, kAttachment);
  EXPECT_EQ(v.stats.alias_conflicts, 1);
  EXPECT_EQ(v.findings[0].page, "a");
  EXPECT_EQ(v.findings[0].detail, "别名「b」与页面「b」同名（链接解析到页面名）");
  EXPECT_EQ(Find(v, "b")->backlinks, Strings{"c"});
}

TEST(WikiBuildTest, FindingsOrderAndInputUntouched) {
  std::vector<WikiPage> in = {Page("z", {"missing", "z"}), Page("y", {"gone"})};
  WikiView v = BuildWikiView(in, kAttachment);
  EXPECT_EQ(in[0].name, "z");
  std::vector<std::string> order;
  for (const auto& f : v.findings) order.push_back(f.kind + ":" + f.page);
  // Pages were given as z, y but come out sorted within each kind. z is an orphan although it
  // links to itself.
  EXPECT_EQ(order,
            (Strings{"broken_link:y", "broken_link:z", "orphan:y", "orphan:z", "self_link:z"}));
  EXPECT_EQ(v.pages[0].name, "y");
}

TEST(WikiBuildTest, EmptyStore) {
  testutil::TempDir dir;
  auto store = NewDocStore(dir.path());
  ASSERT_TRUE(store);
  auto v = (*store)->WikiView(kAttachment);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->pages.empty());
  EXPECT_TRUE(v->findings.empty());
  EXPECT_EQ(
      json::Marshal(v->ToJSON()),
      R"({"pages":[],"findings":[],"stats":{"pages":0,"links":0,"broken_links":0,"orphans":0,"alias_conflicts":0}})");
}

TEST(WikiBuildTest, ViewOfDocStore) {
  testutil::TempDir dir;
  auto store = std::move(*NewDocStore(dir.path()));
  ASSERT_TRUE(store->Put("项目/计划", "---\naliases: plan\n---\n# 计划\n见 [[部署]]"));
  ASSERT_TRUE(store->Put("部署", "# 部署\n回到 [[plan]]"));
  // Written straight to disk, one byte over the size limit: the document must drop out of the view
  // without failing the call.
  dir.Write("memory/docs/huge.md", std::string(kMaxDocSize + 1, 'a'));
  auto v = store->WikiView(kAttachment);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->pages.size(), 2u);
  // Names sort by their UTF-8 bytes: both begin with E9, then 83 comes before A1. The link "plan"
  // reaches the second page through its alias.
  EXPECT_EQ(v->pages[0].name, "部署");
  EXPECT_EQ(v->pages[1].title, "计划");
  EXPECT_EQ(v->pages[1].backlinks, Strings{"部署"});
  EXPECT_TRUE(v->findings.empty());
  // The page has no type, so that key is missing from the JSON.
  EXPECT_EQ(
      json::Marshal(v->ToJSON()["pages"][1]),
      R"({"name":"项目/计划","title":"计划","aliases":["plan"],"links":["部署"],"backlinks":["部署"]})");
}

}  // namespace
}  // namespace talven::memory
