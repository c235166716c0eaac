// Tests of skill dependency checks over a real skill registry and policy.json.
#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/skill/registry.h"

namespace talven::agent {
namespace {

// The tests compare text exactly, so this is the full finding for a skill whose server "srvX" is
// not running, and a change of its wording is made here once.
constexpr const char* kUnmetMCP = R"(MCP server "srvX" 未运行或未注册（它的工具没有桥接进来）)";

// Writes fourteen skills to disk, builds a real registry over them and a policy that allows
// check_skill, and starts with a runtime that has no audit. A test that needs dependency findings
// calls InstallAudit first.
class SkillChecksTest : public AgentFixture {
 protected:
  void SetUp() override {
    // Ten skills are two more than the planner block names, which gives its "omitted" line
    // something to count. The two-digit padding keeps a10 after a09 when names are sorted as text.
    for (int i = 1; i <= 10; ++i) {
      Skill(fmt::format("a{:02d}", i), R"(, "requires": {"mcp": ["srvX"]})");
    }
    // Two kinds of requirement in one skill, so a report on it can show two blockers. It is
    // disabled below, which keeps it out of the planner block.
    Skill("zoff", R"(, "requires": {"mcp": ["srvX"], "secrets": ["API_KEY"]})");
    Skill("tooly", R"(, "tools": [{"name": "check_skill"}, {"name": "nope"}])");
    Skill("scripty", R"(, "references": ["scripts/run.sh", "notes.md"])");
    Skill("plain", "");
    auto reg =
        skill::NewRegistryWithState(dir_.Join("skills"), dir_.Join("data/skills_state.json"));
    ASSERT_TRUE(reg) << reg.error().message();
    reg_ = std::move(*reg);
    ASSERT_TRUE(reg_->SetEnabled("zoff", false));
    engine_ = LoadPolicy(R"({"version": 1, "tools": {"allow": ["check_skill"]}})");
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.skills = reg_.get(), .policy = engine_.get()});
  }

  // The extra text is spliced in raw after the content value, so it must be empty or begin with a
  // comma. The content's length shows up in the reports: "做 plain 的事" is 10 characters, the same
  // text with "scripty" 12.
  void Skill(const std::string& name, const std::string& extra) {
    dir_.Write("skills/" + name + ".json",
               R"({"name":")" + name + R"(","description":"d","version":"1","content":"做 )" +
                   name + R"( 的事")" + extra + "}");
  }

  // Replaces the runtime but keeps the registry and policy, so the disabled state of zoff
  // survives. The lambdas hold their own copies of the sets, which are gone once this returns.
  void InstallAudit(std::set<std::string, std::less<>> running, std::set<std::string> secrets) {
    rt_ = std::make_unique<Runtime>(RuntimeDeps{
        .skills = reg_.get(),
        .policy = engine_.get(),
        .requires_audit = MakeRequiresAudit(
            [running] { return running; },
            [secrets](std::string_view name) { return secrets.contains(std::string(name)); })});
  }

  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result; a failed call
  // yields "" and the caller's comparison then fails too.
  std::string Check(const std::string& name) {
    auto out =
        RuntimeTestPeer(*rt_).ExecuteTool(Context(), "check_skill", json::Map{{"skill", name}});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  std::unique_ptr<skill::Registry> reg_;
  std::unique_ptr<policy::Engine> engine_;
  // Declared last so that it is destroyed first: it holds plain pointers to the registry and the
  // engine above.
  std::unique_ptr<Runtime> rt_;
};

TEST_F(SkillChecksTest, PlannerBlockNamesAtMostEightSkills) {
  EXPECT_EQ(RuntimeTestPeer(*rt_).UnmetRequiresBlock(), "");  // no audit installed
  InstallAudit({}, {});
  std::string want =
      "\nSkills with UNMET dependencies — do NOT plan them as if they worked: either solve the "
      "missing item first, or tell the user plainly what is missing (never claim the skill's work "
      "was done).\n";
  // The eighth line gets no newline because the tail text begins with one. Ten enabled skills lack
  // srvX, eight are named and 10 - 8 = 2 are counted; zoff would make it 3 if disabled skills were
  // included.
  for (int i = 1; i <= 8; ++i) {
    want += fmt::format("- a{:02d}：{}", i, kUnmetMCP) + (i < 8 ? "\n" : "");
  }
  want += "\n(and 2 more skills with unmet dependencies, omitted)\n";
  EXPECT_EQ(RuntimeTestPeer(*rt_).UnmetRequiresBlock(), want);
  InstallAudit({"srvX"}, {});
  EXPECT_EQ(RuntimeTestPeer(*rt_).UnmetRequiresBlock(), "");
}

TEST_F(SkillChecksTest, WarningForOneSkill) {
  auto def = reg_->ReadDefinition("zoff");
  ASSERT_TRUE(def);
  EXPECT_EQ(RuntimeTestPeer(*rt_).UnmetWarningFor(def->get()), "");
  // A configured secret of another name does not meet API_KEY, so both findings appear, the server
  // before the secret.
  InstallAudit({}, {"OTHER"});
  std::string w = RuntimeTestPeer(*rt_).UnmetWarningFor(def->get());
  EXPECT_TRUE(w.starts_with(
      "⚠️ 本技能声明的外部依赖**当前未满足**：\n- " + std::string(kUnmetMCP) +
      "\n- 密钥 \"API_KEY\" 未配置（需在密钥库填入后重启对应 MCP server）\n若本次"))
      << w;
  EXPECT_TRUE(w.ends_with("就按指令用这些工具做。\n\n"));
  EXPECT_EQ(RuntimeTestPeer(*rt_).UnmetWarningFor(nullptr), "");
}

TEST_F(SkillChecksTest, ReadinessReports) {
  InstallAudit({}, {});
  // A disabled skill is not in the planner's block but is reported.
  EXPECT_EQ(RuntimeTestPeer(*rt_).UnmetRequiresBlock().find("zoff"), std::string::npos);
  std::string zoff = Check("zoff");
  EXPECT_TRUE(
      zoff.starts_with("status=blocked blockers=2 risks=0\n技能 zoff：**不可用** ❌（2 项阻断）\n"))
      << zoff;
  EXPECT_NE(zoff.find("修复："), std::string::npos);

  EXPECT_EQ(
      Check("tooly"),
      "status=blocked blockers=1 risks=0\n"
      "技能 tooly：**不可用** ❌（1 项阻断）\n"
      "- 声明工具：check_skill, nope\n"
      "- 阻断项：\n"
      "  - ❌ 声明的工具 \"nope\" 不在注册表中（计划选中该技能后无可调用面）\n"
      "- 指令体：10 字；附带资源 0 个\n"
      "修复：外部依赖在设置页补齐（密钥 → 密钥库；MCP 工具面 → MCP）；声明工具不存在时，先用 "
      "list_capabilities 看**本次运行实际注册了哪些工具**（那才是可落地的替代项清单），再用现有"
      "工具等价完成，或直接告知用户该技能在本部署不可用。修好后重跑本工具即可看到 "
      "status=available。\n");

  // Of the two references only the script is a risk, while both count as resources. A report
  // without blockers ends at the resource line, with no repair advice.
  std::string scripty = Check("scripty");
  EXPECT_TRUE(scripty.starts_with(
      "status=risky blockers=0 risks=1\n技能 scripty：可用（有风险 ⚠️）\n"
      "- 风险项（不必然失败，但按技能正文逐条执行会走不通）：\n  - "
      "⚠️ "
      "附带 "
      "scripts/"))
      << scripty;
  EXPECT_TRUE(scripty.ends_with("- 指令体：12 字；附带资源 2 个\n"));

  // Spaces around the name are trimmed before the lookup.
  EXPECT_EQ(Check(" plain "),
            "status=available blockers=0 risks=0\n技能 plain：可用 ✅\n"
            "- 指令体：10 字；附带资源 0 个\n");
}

TEST_F(SkillChecksTest, UnknownAndMissingNames) {
  // An unknown name is a normal result, not an error, so the model can read the list and pick
  // again. Disabled skills such as zoff are listed too.
  std::string out = Check("ghost");
  EXPECT_TRUE(out.starts_with("status=not_found\n未找到技能 \"ghost\"。现有技能：a01, a02,"));
  EXPECT_TRUE(out.ends_with(
      "a10, plain, scripty, tooly, zoff\n（用 check_skill 逐个核对；load_skill 取正文）"))
      << out;
  // A blank string, a value that is not a string and an absent key must all be refused with the
  // same message.
  for (json::Map args :
       {json::Map{{"skill", "  "}}, json::Map{{"skill", 3}}, json::Map::object()}) {
    auto r = RuntimeTestPeer(*rt_).ExecuteTool(Context(), "check_skill", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "check_skill: missing required argument \"skill\"");
  }
  // Without an audit only the tool findings remain.
  EXPECT_TRUE(Check("zoff").starts_with("status=available blockers=0 risks=0\n"));
}

}  // namespace
}  // namespace talven::agent
