/*
 * Exercises the path from Markdown text to a Definition, the rule for skill names, and the audits
 * that turn unmet needs into rows. Parsing tests go through MustParse and compare single fields,
 * while audit tests build their Definitions by hand with Def, so a parser fault does not reach
 * them. Messages, details and the raw JSON are compared as whole strings, so a change of wording
 * in the code under test has to be matched here.
 */
#include "internal/skill/markdown.h"

#include <gtest/gtest.h>

namespace talven::skill {
namespace {

// A failed parse is recorded with EXPECT because ASSERT can only be used in a function that
// returns void. The empty Definition returned then lets the caller's own checks run without
// reading a missing value.
Definition MustParse(std::string_view text, std::string_view fallback = "fallback") {
  auto d = ParseSkillMarkdown(text, fallback);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : Definition{};
}

// With no header the fallback goes through the slug step, which lowers "Report_Tool" to
// "report_tool" and keeps the underscore. The heading supplies the description but also stays in
// the content, which loses only its outer blank space.
TEST(MarkdownSkillTest, NoHeaderTakesNameFromFolderAndDescriptionFromHeading) {
  std::string text = "\n# Daily Report\n\nWrite the report.\n";
  auto d = MustParse(text, "Report_Tool");
  EXPECT_EQ(d.meta.name, "report_tool");
  EXPECT_EQ(d.meta.description, "Daily Report");
  EXPECT_EQ(d.meta.version, "0.1.0");
  EXPECT_EQ(d.content, "# Daily Report\n\nWrite the report.");
  EXPECT_EQ(d.source, "skill_md");
  // The raw form is JSON built from the parsed fields, not the Markdown input. Key order,
  // two-space indent and null for unset lists are all part of what is checked.
  EXPECT_EQ(d.raw,
            "{\n  \"name\": \"report_tool\",\n  \"description\": \"Daily Report\",\n"
            "  \"version\": \"0.1.0\",\n  \"tags\": null,\n"
            "  \"content\": \"# Daily Report\\n\\nWrite the report.\",\n"
            "  \"tools\": null,\n  \"parameters\": null,\n  \"source\": \"skill_md\"\n}");
}

TEST(MarkdownSkillTest, HeaderFields) {
  // Only the header varies between cases. A resulting name of "fallback" therefore shows that the
  // header's own name gave no usable slug.
  struct Case {
    const char* name;
    std::string header;
    std::function<void(const Definition&)> check;
  };
  // The length cases sit on the limits. Sixty "a", one dash left from four, "b" and two "c" make
  // exactly 64 characters, so the other eight "c" are cut. With 63 "a" and " b" the cut at 64 ends
  // on the dash, which is then trimmed to leave 63.
  const std::vector<Case> cases = {
      {"slug of name", "name: PDF Report Writer",
       [](const Definition& d) { EXPECT_EQ(d.meta.name, "pdf-report-writer"); }},
      {"ideographs give no slug", "name: 报告生成器",
       [](const Definition& d) { EXPECT_EQ(d.meta.name, "fallback"); }},
      {"reserved name gives no slug", "name: con",
       [](const Definition& d) { EXPECT_EQ(d.meta.name, "fallback"); }},
      {"literal block", "description: |\n  Line one\n    Line two\nauthor: me",
       [](const Definition& d) {
         // A literal block keeps its line break, yet each line loses its whole indent, including
         // the extra two spaces of the second. The unindented "author" ends the block and is read
         // as a key.
         EXPECT_EQ(d.meta.description, "Line one\nLine two");
         EXPECT_EQ(d.meta.author, "me");
       }},
      {"folded block", "description: >\n  Line one\n\n    Line two\nauthor: me",
       [](const Definition& d) { EXPECT_EQ(d.meta.description, "Line one Line two"); }},
      {"empty value folds", "description:\n  Line one\n  Line two",
       [](const Definition& d) { EXPECT_EQ(d.meta.description, "Line one Line two"); }},
      {"metadata version first", "version: 9\nmetadata:\n  version: 2.0 # beta\n  author: 'Ann'",
       [](const Definition& d) {
         // The nested version wins over the top-level 9 although it comes later. The trailing "#
         // beta" is dropped as a comment, and the quotes around the author are removed.
         EXPECT_EQ(d.meta.version, "2.0");
         EXPECT_EQ(d.meta.author, "Ann");
       }},
      {"requires lists", "requires:\n  mcp: [filesystem, 'search']\n  secrets: API_TOKEN",
       [](const Definition& d) {
         // ASSERT leaves the lambda here, before the empty optional would be dereferenced. The
         // secrets value shows that a bare word counts as a list of one.
         ASSERT_TRUE(d.requirements);
         EXPECT_EQ(d.requirements->mcp, (std::vector<std::string>{"filesystem", "search"}));
         EXPECT_EQ(d.requirements->secrets, (std::vector<std::string>{"API_TOKEN"}));
       }},
      {"dash lists are not read", "requires:\n  mcp:\n    - filesystem\n# note",
       [](const Definition& d) { EXPECT_FALSE(d.requirements); }},
      {"dash tags fold into one", "tags:\n  - a\n  - b",
       [](const Definition& d) { EXPECT_EQ(d.meta.tags, (std::vector<std::string>{"- a - b"})); }},
      {"quoted list", "tags: [\"x\", 'y', , z]",
       [](const Definition& d) {
         // The blank item between the two commas is dropped, and both kinds of quote are stripped.
         EXPECT_EQ(d.meta.tags, (std::vector<std::string>{"x", "y", "z"}));
       }},
      {"long description", "description: " + std::string(250, 'd'),
       [](const Definition& d) { EXPECT_EQ(d.meta.description, std::string(200, 'd')); }},
      {"long slug", "name: " + std::string(60, 'a') + "----b" + std::string(10, 'c'),
       [](const Definition& d) { EXPECT_EQ(d.meta.name, std::string(60, 'a') + "-bcc"); }},
      {"slug cut then trimmed", "name: " + std::string(63, 'a') + " b",
       [](const Definition& d) { EXPECT_EQ(d.meta.name, std::string(63, 'a')); }},
  };
  // The header strings carry no final newline, so it is added before the closing "---". The trace
  // puts the case name into a failure raised inside the lambda.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(MustParse("---\n" + c.header + "\n---\nBody text\n"));
  }
}

// Without a closing "---" there is no header at all: "name: x" is ignored, the folder name is
// used, and the opening dashes remain in the content.
TEST(MarkdownSkillTest, UnclosedHeaderIsContent) {
  auto d = MustParse("---\nname: x\nBody", "Folder");
  EXPECT_EQ(d.meta.name, "folder");
  EXPECT_EQ(d.content, "---\nname: x\nBody");
}

TEST(MarkdownSkillTest, Errors) {
  struct Case {
    std::string text, fallback, want;
  };
  // The second case has a valid header but a body of blank space only. The third shows that a
  // heading is never taken as the name when the fallback is empty.
  const Case cases[] = {
      {"", "x", "skill: empty markdown payload (invalid skill payload)"},
      {"---\nname: x\n---\n \n\t\n", "x",
       "skill: markdown skill has no content (invalid skill payload)"},
      {"# Title", "", "skill: cannot derive skill name from SKILL.md (invalid skill payload)"},
  };
  for (const auto& c : cases) {
    auto d = ParseSkillMarkdown(c.text, c.fallback);
    // ASSERT is needed because error() may only be read from a failed result.
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.error().message(), c.want);
    EXPECT_TRUE(Is(d.error(), ErrInvalidPayload));
  }
}

TEST(SkillNameTest, Rule) {
  // 64 characters is the longest accepted name. "conx" and "com10" pass because a reserved name
  // must match the whole part before the first dot.
  for (std::string ok : std::vector<std::string>{"a", "Skill.beta", "x_y-z.1", std::string(64, 'n'),
                                                 "conx", "com10"}) {
    EXPECT_TRUE(IsValidSkillName(ok)) << ok;
  }
  // "lpt1.md" and "Aux.tool" fail on the part before the dot, whatever the letter case. "技能" fails
  // because only ASCII letters count.
  for (std::string bad :
       std::vector<std::string>{"", std::string(65, 'n'), "-a", "_a", ".a", "my skill", "CON",
                                "lpt1.md", "Aux.tool", "a/b", "..", "技能"}) {
    EXPECT_FALSE(IsValidSkillName(bad)) << bad;
  }
  EXPECT_TRUE(LooksLikeMarkdownSkill("  \n# x"));
  EXPECT_TRUE(LooksLikeMarkdownSkill("---"));
  EXPECT_FALSE(LooksLikeMarkdownSkill(" {\"name\":\"x\"}"));
  EXPECT_FALSE(LooksLikeMarkdownSkill(" \n "));
}

std::shared_ptr<const Definition> Def(std::string name, std::optional<Requires> req,
                                      std::vector<std::string> tools = {},
                                      std::vector<std::string> refs = {},
                                      std::string content = "") {
  Definition d;
  d.meta.name = std::move(name);
  d.requirements = std::move(req);
  // With no tools given the optional stays unset instead of holding an empty list.
  if (!tools.empty()) {
    d.tools.emplace();
    for (auto& t : tools) d.tools->push_back({t, "", std::nullopt});
  }
  d.references = std::move(refs);
  d.content = std::move(content);
  return std::make_shared<const Definition>(std::move(d));
}

// A null set or an empty function switches its check off, so each call reports one of the two
// unmet needs and stays silent about the other.
TEST(AuditTest, UnmetRequiresTestsOnlyWhatIsGiven) {
  Requires req{{"fs"}, {"TOKEN"}};
  NameSet have{"other"};
  EXPECT_EQ(UnmetRequires(req, &have, nullptr),
            (std::vector<std::string>{"MCP server \"fs\" 未运行或未注册（它的工具没有桥接进来）"}));
  EXPECT_EQ(
      UnmetRequires(req, nullptr, [](std::string_view) { return false; }),
      (std::vector<std::string>{"密钥 \"TOKEN\" 未配置（需在密钥库填入后重启对应 MCP server）"}));
  EXPECT_TRUE(UnmetRequires(std::nullopt, &have, nullptr).empty());
}

TEST(AuditTest, RequirementRowsAreSorted) {
  NameSet have{"fs"};
  // "b" is passed first but must come out second. Its "fs" is present, so only "web" and the
  // secret "K" give rows, making three with the "db" of "a".
  auto rows =
      AuditRequirements({Def("b", Requires{{"web", "fs"}, {"K"}}), Def("a", Requires{{"db"}, {}})},
                        &have, [](std::string_view s) { return s != "K"; });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (UsabilityIssue{
                         "a", "mcp-missing",
                         "声明的 MCP server \"db\" 不在注册表中（未安装或未桥接：计划会选中该技能，"
                         "但它依赖的工具面不存在）"}));
  EXPECT_EQ(rows[1].skill + rows[1].kind, "bmcp-missing");
  EXPECT_EQ(rows[2],
            (UsabilityIssue{
                "b", "secret-missing",
                "需要的密钥 \"K\" 尚未配置（在设置页的密钥库填入；MCP env 里以 secret:K 引用）"}));
}

TEST(AuditTest, UsabilityFindings) {
  NameSet tools{"read_file"};
  // "read_file" is known and the empty tool name is passed over, leaving one missing tool. Of the
  // two references only the one under scripts/ counts.
  auto rows =
      AuditUsability({Def("s", std::nullopt, {"read_file", "run_magic", ""},
                          {"references/a.md", "scripts/x.sh"}, "source \"${_SKILL_DIR}/env.sh\"")},
                     tools);
  ASSERT_EQ(rows.size(), 3u);
  // "script-flow" sorts before "scripts-referenced" because "-" comes before "s" in byte order.
  EXPECT_EQ(rows[0].kind, "script-flow");
  EXPECT_EQ(rows[0].detail,
            "正文含脚本流标记 \"_SKILL_DIR\"：该技能按「有 shell 的 "
            "agent」编写，与本系统「技能不执行脚本」的边界不符");
  EXPECT_EQ(rows[1].kind, "scripts-referenced");
  EXPECT_EQ(rows[2], (UsabilityIssue{
                         "s", "tool-missing",
                         "声明的工具 \"run_magic\" 不在注册表中（计划选中该技能后无可调用面）"}));
}

}  // namespace
}  // namespace talven::skill
