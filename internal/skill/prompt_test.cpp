/*
 * Checks how a query is split and scored, and then the text that PromptList builds from skills
 * written to disk. Each list test puts its files in place before calling Open, because the
 * registry finds skills when it scans the folder. Whole lines are compared, so the order, the cut
 * and the closing notes are all covered.
 */
#include "internal/skill/prompt.h"

#include <gtest/gtest.h>

#include "internal/skill/skill_fixture_test.h"

namespace talven::skill {
namespace {

constexpr std::string_view kHeader =
    "Available skills (use load_skill tool to read full definition):\n";

class PromptListTest : public RegistryFixture {
 protected:
  // A skill whose prompt line costs exactly `cost` characters (descriptions
  // are cut to 120 characters, so the length goes into the version).
  void PutSized(const std::string& name, size_t cost) {
    // The version fills whatever the fixed part leaves: for "a" that part is 11 characters, so a
    // cost of 900 takes 889 nines. The cost must not be below the fixed part, or the unsigned
    // subtraction wraps.
    size_t fixed = std::string("- " + name + " (v): d\n").size();
    PutSkill(name + ".json", "{\"name\":\"" + name + "\",\"version\":\"" +
                                 std::string(cost - fixed, '9') + "\",\"description\":\"d\"}");
  }
};

TEST(TokenizeTest, WordsAndIdeographPairs) {
  EXPECT_EQ(Tokenize("PDF报告生成"),
            (std::vector<std::string>{"pdf", "报", "报告", "告", "告生", "生", "生成", "成"}));
  // The accented letters are neither ASCII nor ideographs, so they only separate words and leave
  // the "t".
  EXPECT_EQ(Tokenize("Été"), (std::vector<std::string>{"t"}));
  EXPECT_EQ(Tokenize("a b a, 1"), (std::vector<std::string>{"a", "b", "1"}));
  Metadata m{"pdf-tool", "makes PDF files", "1", "", std::vector<std::string>{"pdf"}};
  // The repeated word becomes one token, which scores 3 + 2 + 1.
  EXPECT_EQ(RelevanceScore(Tokenize("pdf pdf"), m), 6);
  EXPECT_EQ(RelevanceScore({}, m), 0);
}

TEST_F(PromptListTest, NothingToShow) {
  EXPECT_EQ(Open()->PromptList("x", 1500), "No skills available.");
  PutSkill("a.json", JsonSkill("a"));
  auto r = Open();
  ASSERT_TRUE(r->SetEnabled("a", false));
  EXPECT_EQ(r->PromptList("", 0), "No skills available.");
}

TEST_F(PromptListTest, BudgetSkipsLinesThatDoNotFitAndNamesThem) {
  // With a budget of 1500, "a" leaves 600: "b" needs 700 and is only named, while "c" needs 500
  // and still fits after it.
  PutSized("a", 900);
  PutSized("b", 700);
  PutSized("c", 500);
  auto r = Open();
  std::string out = r->PromptList("", 1500);
  EXPECT_TRUE(out.starts_with(std::string(kHeader) + "- a (v9")) << out;
  EXPECT_NE(out.find("- c (v9"), std::string::npos);
  EXPECT_EQ(out.find("- b (v9"), std::string::npos);
  EXPECT_TRUE(out.ends_with("- 其余技能（用 load_skill 按名读取全文）: b\n")) << out;

  // The first line is written however long; the rest are left out.
  out = r->PromptList("", 100);
  EXPECT_TRUE(out.ends_with("- 其余技能（用 load_skill 按名读取全文）: b, c\n")) << out;
  // No budget: every line.
  out = r->PromptList("", 0);
  EXPECT_EQ(out.find("其余技能"), std::string::npos);
}

TEST_F(PromptListTest, RelevanceOrdersAndNamesBreakTies) {
  PutSkill("a.json", JsonSkill("alpha"));
  PutSkill(
      "b.json",
      "{\"name\":\"beta\",\"version\":\"\",\"description\":\"报告 writer\",\"tags\":[\"docs\"]}");
  PutSkill("c.json", JsonSkill("gamma"));
  auto r = Open();
  // Three tokens (报, 报告, 告) occur in the description of "beta", giving it 3. The other two score 0
  // and stay in name order.
  EXPECT_EQ(r->PromptList("写报告", 0), std::string(kHeader) +
                                            "- beta (v): 报告 writer\n- alpha (v1.0): about alpha\n"
                                            "- gamma (v1.0): about gamma\n");
  EXPECT_EQ(r->PromptList("", 0), std::string(kHeader) +
                                      "- alpha (v1.0): about alpha\n- beta (v): 报告 writer\n"
                                      "- gamma (v1.0): about gamma\n");
}

TEST_F(PromptListTest, LongDescriptionsAreCutAndDisabledSkillsCounted) {
  // The second description has 121 characters, one over the limit, so its last ideograph gives way
  // to the ellipsis.
  std::string d120(120, 'y'), d121 = std::string(119, 'y') + "中中";
  PutSkill("a.json", "{\"name\":\"a\",\"version\":\"1\",\"description\":\"" + d120 + "\"}");
  PutSkill("b.json", "{\"name\":\"b\",\"version\":\"1\",\"description\":\"" + d121 + "\"}");
  for (const char* n : {"c", "d", "e"}) PutSkill(std::string(n) + ".json", JsonSkill(n));
  auto r = Open();
  ASSERT_TRUE(r->SetEnabled("d", false));
  ASSERT_TRUE(r->SetEnabled("e", false));
  std::string out = r->PromptList("", 0);
  EXPECT_NE(out.find("- a (v1): " + d120 + "\n"), std::string::npos);
  EXPECT_NE(out.find("- b (v1): " + std::string(119, 'y') + "中…\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("- c (v1.0): about c\n\n(2 skill(s) disabled, hidden from list)\n"))
      << out;
}

}  // namespace
}  // namespace talven::skill
