/*
 * Each test lays out skill files by hand, opens a registry on them through the fixture and checks
 * the listing, the reported problems, the loaded definitions or the state file. Some tests change
 * the disk after opening, which separates what the scan keeps in memory from what is read later.
 * The state file lies outside the skills folder, so a test can damage either one alone.
 */
#include "internal/skill/registry.h"

#include <gtest/gtest.h>

#include "internal/skill/skill_fixture_test.h"

namespace talven::skill {
namespace {

using RegistryTest = RegistryFixture;

// Keeps the order of ListInfo, which is sorted by name, so expected lists must be written sorted
// too.
std::vector<std::string> Names(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& i : r.ListInfo()) out.push_back(i.meta.name);
  return out;
}

// No skill file is placed first, so the folder can only come from the registry itself.
TEST_F(RegistryTest, EmptyFolderIsCreated) {
  auto r = Open();
  EXPECT_TRUE(os::IsDir(Skills()));
  EXPECT_TRUE(r->ListInfo().empty());
  EXPECT_TRUE(r->Problems().empty());
}

// The first claim on a name wins, in the order of entry names: a.json beats b.json and zz for
// "dup", and aa-folder beats c.json for "shared", so folders and files compete in one sequence.
TEST_F(RegistryTest, ScanFormsDuplicatesAndIgnoredEntries) {
  PutSkill("b.json", JsonSkill("dup"));
  PutSkill("a.json", JsonSkill("dup"));
  PutSkill("aa-folder/SKILL.md", "---\nname: shared\n---\nbody");
  PutSkill("c.json", JsonSkill("shared"));
  PutSkill("zz/skill.MD", "---\nname: dup\n---\nbody");
  PutSkill("assets/x/SKILL.md", "---\nname: hidden\n---\nbody");
  PutSkill("nofile/readme.md", "x");
  PutSkill("loose.md", "# x");
  PutSkill("upper.JSON", JsonSkill("upper"));
  PutSkill("noname.json", "{\"description\": \"x\"}");
  PutSkill("badtype.json", "{\"name\": 5}");
  auto r = Open();
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"dup", "shared"}));
  // Problems come in the same name order: b.json, badtype.json, c.json, noname.json, zz. The
  // assets folder, the folder without a skill file, loose.md and upper.JSON are passed over
  // without a problem.
  auto probs = r->Problems();
  ASSERT_EQ(probs.size(), 5u);
  EXPECT_EQ(probs[0].path, Skills() + "/b.json");
  EXPECT_EQ(probs[0].err.message(),
            "duplicate skill name \"dup\": 已被 " + Skills() + "/a.json 声明，本文件被忽略");
  EXPECT_TRUE(Is(probs[1].err, ErrInvalidPayload)) << probs[1].err.message();  // badtype
  EXPECT_EQ(probs[2].path, Skills() + "/c.json");
  EXPECT_EQ(probs[3].err.message(),
            "skill name is empty in " + Skills() + "/noname.json (invalid skill payload)");
  EXPECT_EQ(probs[4].path, Skills() + "/zz/skill.MD");
  EXPECT_EQ(probs[4].err.message(),
            "duplicate skill name \"dup\": 已被 " + Skills() + "/a.json 声明，本目录被忽略");
}

TEST_F(RegistryTest, FolderSkillReferencesAreCappedAndCounted) {
  PutSkill("big/SKILL.md", "# Big\nbody");
  for (int i = 0; i < 300; ++i) PutSkill(fmt::format("big/references/r{:03}.md", i), "r");
  for (int i = 0; i < 300; ++i) PutSkill(fmt::format("big/scripts/s{:03}.sh", i), "s");
  PutSkill("big/assets/a.png", "a");
  PutSkill("j.json", JsonSkill("j",
                               ",\"references\":[\"scripts/a.py\",\"scripts/sub/b.sh\","
                               "\"Scripts/x.py\",\"references/scripts/x.py\"]"));
  auto r = Open();
  auto info = r->Info("big");
  ASSERT_TRUE(info);
  // Of the 300 reference and 300 script files, the cap of 512 keeps all 300 references and the
  // first 212 scripts, s000 to s211. The file under "assets/" takes no place ahead of them.
  ASSERT_EQ(info->references.size(), kMaxDirAssetRefs);
  EXPECT_EQ(info->references.front(), "references/r000.md");
  EXPECT_EQ(info->references.back(), "scripts/s211.sh");
  EXPECT_EQ(info->script_count, 212);
  EXPECT_EQ(info->path, Skills() + "/big/SKILL.md");

  info = r->Info("j");
  ASSERT_TRUE(info);
  // Just the paths that begin with lower-case "scripts/" count, at any depth: "Scripts/x.py" and
  // "references/scripts/x.py" do not.
  EXPECT_EQ(info->script_count, 2);
  EXPECT_TRUE(info->instruction_only);
  EXPECT_FALSE(r->Info("nope"));
}

TEST_F(RegistryTest, EnableStateIsPersistedAndRefusesLoad) {
  PutSkill("a.json", JsonSkill("a"));
  PutSkill("b.json", JsonSkill("b"));
  auto r = Open();
  EXPECT_TRUE(r->Load("a"));
  // Loading writes no state; the file first appears when a mark is set.
  EXPECT_FALSE(os::Exists(StatePath()));
  ASSERT_TRUE(r->SetEnabled("b", false));
  // Disabling twice must succeed and leave a single mark; disabling "b" before "a" shows that the
  // file is written in sorted order.
  ASSERT_TRUE(r->SetEnabled("b", false));
  ASSERT_TRUE(r->SetEnabled("a", false));
  EXPECT_EQ(dir_.Read("data/skills_state.json"),
            "{\n  \"disabled\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(os::Stat(StatePath())->perm(), 0600u);

  auto loaded = r->Load("a");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "skill disabled: a (skill disabled)");
  EXPECT_TRUE(Is(loaded.error(), ErrDisabled));
  // Reading the definition still works for a disabled skill; only Load refuses it.
  EXPECT_TRUE(r->ReadDefinition("a"));
  loaded = r->Load("zzz");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "skill not found: zzz (skill not found)");
  EXPECT_TRUE(Is(r->SetEnabled("zzz", true).error(), ErrNotFound));

  // A new registry reads the marks back; marks of uninstalled names stay.
  dir_.Write("data/skills_state.json", "{\"Disabled\": [\"b\", \"gone\"]}");
  r = Open();
  EXPECT_TRUE(r->Info("a")->enabled);
  EXPECT_FALSE(r->Info("b")->enabled);
  ASSERT_TRUE(r->SetEnabled("b", true));
  // Enabling "b" rewrites the whole list, and "gone" must survive that although no such skill is
  // installed.
  EXPECT_EQ(dir_.Read("data/skills_state.json"), "{\n  \"disabled\": [\n    \"gone\"\n  ]\n}");
}

TEST_F(RegistryTest, BadStateFileFailsTheConstructor) {
  dir_.Write("data/skills_state.json", "not json");
  // Called directly because the fixture's Open expects success. Unlike a bad skill file, a bad
  // state file is an error and not a Problem.
  auto r = NewRegistryWithState(Skills(), StatePath());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("skill: init state: skill: parse state " + StatePath()))
      << r.error().message();
}

TEST_F(RegistryTest, FailedStateWriteKeepsThePreviousMark) {
  PutSkill("a.json", JsonSkill("a"));
  auto r = Open();
  dir_.Write("data/skills_state.json/blocker", "");  // a folder where the file must go
  // "a" is enabled already, yet the call still writes the file and so reports the failure.
  auto st = r->SetEnabled("a", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("skill: persist state: ")) << st.error().message();
  EXPECT_TRUE(r->Info("a")->enabled);
  ASSERT_FALSE(r->SetEnabled("a", false));
  // The failed write must undo the mark in memory, or the skill would stay disabled until a
  // restart.
  EXPECT_TRUE(r->Info("a")->enabled);
  EXPECT_TRUE(r->Load("a"));
}

TEST_F(RegistryTest, DamagedDefinitionSurfacesOnFirstLoad) {
  std::string p = PutSkill("a.json", JsonSkill("a"));
  auto r = Open();
  // The file is broken after the scan, so the failure shows that the first read parses it again.
  // The listing comes from the scan's own entry and still has the skill.
  dir_.Write("skills/a.json", "{broken");
  auto d = r->ReadDefinition("a");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("load skill a: parse " + p +
                                              ": invalid skill payload: json: "))
      << d.error().message();
  EXPECT_TRUE(r->Info("a"));
}

TEST_F(RegistryTest, LoadedDefinitionsAreSharedAndKeepTheirFields) {
  PutSkill(
      "t.json",
      "{\"NAME\": \"t\", \"Tools\": [{\"name\": \"grep\", \"parameters\": {\"type\": \"object\"}}],"
      "\"parameters\": {\"k\": \"v\"}, \"requires\": {\"mcp\": [\"fs\"]}, \"unknown\": 1}");
  auto r = Open();
  auto a = r->Load("t");
  auto b = r->Load("t");
  ASSERT_TRUE(a && b);
  // Equal pointers prove that the second load returns the cached definition. The mixed-case keys
  // in the file are matched all the same, and the unknown one is ignored.
  EXPECT_EQ(a->get(), b->get());
  ASSERT_TRUE((*a)->tools);
  EXPECT_EQ((*a)->tools->at(0).name, "grep");
  EXPECT_EQ((*a)->parameters->at("k"), "v");
  EXPECT_EQ((*a)->requirements->mcp, (std::vector<std::string>{"fs"}));
}

}  // namespace
}  // namespace talven::skill
