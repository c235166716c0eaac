/*
 * Runs Registry::Install and Remove against real files in the fixture's folder and checks returned
 * names, error texts and what is left on disk. SetUp opens a registry for each test; a test that
 * places files by hand opens it again so that the registry reads them. Packages are built in
 * memory with MakeZip, and some are patched afterwards so that their headers no longer match their
 * contents. Refused is the shared check for all or nothing: it compares the file tree and the
 * number of listed skills before and after the call.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/doctext/testing/zip_writer.h"
#include "internal/skill/markdown.h"
#include "internal/skill/skill_fixture_test.h"

namespace talven::skill {
namespace {

using doctext::testing::MakeZip;
using doctext::testing::ZipFile;

class InstallTest : public RegistryFixture {
 protected:
  void SetUp() override { reg_ = Open(); }
  // Installs and expects a refusal that wraps `want` and leaves the files as they were.
  Error Refused(std::string_view payload, const Error& want) {
    auto before = Tree();
    auto names = reg_->ListInfo().size();
    auto r = reg_->Install(payload);
    EXPECT_FALSE(r);
    // EXPECT_FALSE records the failure but does not stop, and a successful result has no error to
    // read.
    if (r) return Error::New("installed");
    EXPECT_TRUE(Is(r.error(), want)) << r.error().message();
    EXPECT_EQ(Tree(), before) << r.error().message();
    EXPECT_EQ(reg_->ListInfo().size(), names);
    return r.error();
  }
  std::unique_ptr<Registry> reg_;
};

// Carries no name, so a skill made from it is called after its folder, or after the fallback name.
const std::string kMd = "---\ndescription: Makes things\n---\n# A\nBody";

TEST_F(InstallTest, PackageWithMarkdownSkillAndResources) {
  // The folder entry is skipped, and notes.txt is neither a definition nor in a resource folder,
  // so no trace of either is expected.
  auto names = reg_->Install(MakeZip({{"a/", ""},
                                      {"a/SKILL.md", kMd},
                                      {"a/scripts/run.sh", "echo hi"},
                                      {"a/references/guide.md", "read me", true},
                                      {"a/notes.txt", "ignored"}}));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(dir_.Read("skills/assets/a/scripts/run.sh"), "echo hi");
  EXPECT_EQ(dir_.Read("skills/assets/a/references/guide.md"), "read me");
  auto info = reg_->Info("a");
  ASSERT_TRUE(info);
  // Sorted by path, although the package lists the script first.
  EXPECT_EQ(info->references, (std::vector<std::string>{"references/guide.md", "scripts/run.sh"}));
  EXPECT_EQ(info->script_count, 1);
  EXPECT_TRUE(info->instruction_only);
  EXPECT_EQ(info->path, Skills() + "/a.json");

  // The definition file holds the encoded Markdown skill; a new registry sees it.
  auto def = ParseDefinition(dir_.Read("skills/a.json"), "a.json");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->source, "skill_md");
  EXPECT_EQ(def->references, info->references);
  // A fresh registry has nothing cached from the install, so Load must work from the files alone.
  reg_ = Open();
  auto loaded = reg_->Load("a");
  ASSERT_TRUE(loaded);
  auto abs = path::Abs(Skills());
  EXPECT_EQ((*loaded)->AssetPaths(),
            (std::vector<std::string>{*abs + "/assets/a/references/guide.md",
                                      *abs + "/assets/a/scripts/run.sh"}));
}

TEST_F(InstallTest, SingleUploads) {
  // With no header and no folder to take a name from, the skill gets the fallback "upload"; the
  // heading serves only as description.
  auto r = reg_->Install("# Only a heading\ntext");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"upload"}));
  std::string json = JsonSkill("j1");
  r = reg_->Install(json);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dir_.Read("skills/j1.json"), json);  // written as received

  // The bytes are the same as those installed, yet the name alone decides.
  auto err = Refused(JsonSkill("j1"), ErrSkillExists);
  EXPECT_EQ(err.message(), "skill: j1 (skill already exists)");
  // A JSON name is checked, not repaired; in a Markdown header the same text would become
  // "my-skill".
  err = Refused(JsonSkill("my skill"), ErrInvalidPayload);
  EXPECT_EQ(err.message(), "skill: invalid name \"my skill\" (invalid skill payload)");
  err = Refused("{\"name\": [1]}", ErrInvalidPayload);
  EXPECT_TRUE(err.message().starts_with(
      "skill: parse uploaded file: parse upload.json: invalid skill payload: json: "))
      << err.message();
  err = Refused("", ErrInvalidPayload);
  EXPECT_EQ(err.message(), "skill: empty payload (invalid skill payload)");
}

TEST_F(InstallTest, PayloadSizeLimit) {
  // A package padded with a stored member that no skill uses, to exactly the limit.
  auto padded = [](size_t pad) {
    return MakeZip({{"s.json", JsonSkill("s")}, {"pad.bin", std::string(pad, 'p'), true}});
  };
  // The padding is stored uncompressed, so each byte of it adds one byte to the package. The size
  // with no padding is the overhead, and the limit less the overhead gives a package of exactly
  // the limit.
  size_t overhead = padded(0).size();
  std::string zip = padded(static_cast<size_t>(kMaxSkillPayloadSize) - overhead);
  ASSERT_EQ(zip.size(), static_cast<size_t>(kMaxSkillPayloadSize));
  // One space makes 20971521 bytes, and the size is checked before the zip is opened.
  auto err = Refused(zip + " ", ErrInvalidPayload);
  EXPECT_EQ(err.message(),
            "skill: payload 20971521 bytes exceeds 20971520 (invalid skill payload)");
  // pad.bin is far above the limit for a single member, but it is never read, because it is
  // neither JSON, SKILL.md nor a resource.
  EXPECT_TRUE(reg_->Install(zip));
}

TEST_F(InstallTest, MemberCountLimitCountsFolders) {
  std::vector<ZipFile> files = {{"s.json", JsonSkill("s")}};
  // Each round adds a folder and a file: 1 + 255 * 2 + 1 = 512 members, exactly the limit.
  for (int i = 0; i < 255; ++i) {
    files.push_back({fmt::format("d{}/", i), ""});
    files.push_back({fmt::format("d{}/x.txt", i), "x"});
  }
  files.push_back({"last.txt", "x"});
  ASSERT_EQ(files.size(), 512u);
  // Built before the next file is added, so this package keeps 512 members.
  auto at_limit = MakeZip(files);
  files.push_back({"one-more.txt", "x"});
  auto err = Refused(MakeZip(files), ErrInvalidPayload);
  EXPECT_EQ(err.message(), "skill: zip has 513 members, limit 512 (invalid skill payload)");
  EXPECT_TRUE(reg_->Install(at_limit));
}

TEST_F(InstallTest, MemberPathsAreCleanedAndChecked) {
  // "./w" and "w\scripts" must both clean to the folder key "w", or the script would find no skill
  // to go with.
  auto r = reg_->Install(MakeZip({{"./w/SKILL.md", kMd}, {"w\\scripts\\x.sh", "x"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"w"}));
  EXPECT_EQ(dir_.Read("skills/assets/w/scripts/x.sh"), "x");

  struct Case {
    std::vector<ZipFile> files;
    std::string want;
  };
  // Each case stops at a different check. The "b" pair has one cleaned path and fails as a
  // duplicate, while the "c" pair differs in case and fails on the shared folder; the entry
  // "c/skill.md/" between them is skipped as a folder.
  const Case cases[] = {
      {{{"a/SKILL.md", kMd}, {"a/../../x", "evil"}},
       "skill: unsafe zip member \"a/../../x\" (invalid skill payload)"},
      {{{"/etc/x.json", JsonSkill("x")}},
       "skill: unsafe zip member \"/etc/x.json\" (invalid skill payload)"},
      {{{"b/SKILL.md", kMd}, {"b//SKILL.md", kMd}},
       "skill: duplicate zip member \"b//SKILL.md\" (invalid skill payload)"},
      {{{"c/SKILL.md", kMd}, {"c/skill.md/", ""}, {"c/Skill.MD", kMd}},
       "skill: multiple SKILL.md under \"c\" (invalid skill payload)"},
      {{{"x.json", JsonSkill("dup")}, {"y.json", JsonSkill("dup")}},
       "skill: zip defines skill \"dup\" more than once (invalid skill payload)"},
      {{{"readme.txt", "x"}},
       "skill: package contains no *.json or SKILL.md skill definition (no skill definitions in "
       "payload)"},
  };
  // Compares texts only. The package without a definition is tried again below, because its error
  // is of another kind, ErrNoSkillInPayload.
  for (const auto& c : cases) {
    auto zip = MakeZip(c.files);
    auto r2 = reg_->Install(zip);
    ASSERT_FALSE(r2) << c.want;
    EXPECT_EQ(r2.error().message(), c.want);
  }
  EXPECT_TRUE(
      Is(Refused(MakeZip({{"readme.txt", "x"}}), ErrNoSkillInPayload), ErrNoSkillInPayload));
  // Where "a/../../x" would land if it were followed from the skills folder.
  EXPECT_FALSE(os::Exists(dir_.Join("x")));
}

TEST_F(InstallTest, JsonMembersWinOverMarkdown) {
  // "jj" makes the scan leave m/SKILL.md unread. Its script then has no skill to go with, so not
  // even the assets folder is made.
  auto r = reg_->Install(
      MakeZip({{"m/SKILL.md", kMd}, {"m/scripts/x.sh", "x"}, {"j.json", JsonSkill("jj")}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"jj"}));
  EXPECT_FALSE(os::Exists(dir_.Join("skills/assets")));

  // A bad JSON member is forgiven when a SKILL.md can stand in...
  r = reg_->Install(MakeZip({{"bad.json", "{oops"}, {"n/SKILL.md", kMd}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"n"}));
  // ...and names the member otherwise.
  auto err = Refused(MakeZip({{"dir/bad.json", "{oops"}, {"dir/x.txt", ""}}), ErrInvalidPayload);
  // The path shows twice: Finish puts it in front of an error in which ParseDefinition has already
  // named it.
  EXPECT_TRUE(
      err.message().starts_with("skill: dir/bad.json: parse dir/bad.json: invalid skill payload: "))
      << err.message();
}

TEST_F(InstallTest, ResourcesOnlyFollowTheirMarkdownSkill) {
  // "Scripts" counts as a resource folder in spite of its capital and keeps its spelling. "orphan"
  // holds no SKILL.md, so its image is dropped without an error.
  auto r = reg_->Install(MakeZip(
      {{"p/SKILL.md", kMd}, {"p/Scripts/Run.sh", "run"}, {"orphan/assets/img.png", "png"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(reg_->Info("p")->references, (std::vector<std::string>{"Scripts/Run.sh"}));
  EXPECT_EQ(dir_.Read("skills/assets/p/Scripts/Run.sh"), "run");
  EXPECT_FALSE(os::Exists(dir_.Join("skills/assets/orphan")));

  // At the top level there is no folder name to fall back on, and a heading is not used as a name.
  auto err = Refused(MakeZip({{"SKILL.md", "# No name here\nbody"}}), ErrInvalidPayload);
  EXPECT_EQ(
      err.message(),
      "skill: SKILL.md: skill: cannot derive skill name from SKILL.md (invalid skill payload)");
}

TEST_F(InstallTest, PackageVersionAppliesToMarkdownSkills) {
  // The spaces around the version must be trimmed off.
  auto r =
      reg_->Install(MakeZip({{"_meta.json", "{\"version\": \" 2.1.0 \"}"}, {"q/SKILL.md", kMd}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(reg_->Info("q")->meta.version, "2.1.0");
  // The file is written from the definition's raw text, so this fails if the version is set
  // without encoding the definition again.
  EXPECT_NE(dir_.Read("skills/q.json").find("\"version\": \"2.1.0\""), std::string::npos);

  // 65 characters are one too many. The version is ignored without an error and the skill keeps
  // the default "0.1.0".
  r = reg_->Install(MakeZip(
      {{"_meta.json", "{\"version\": \"" + std::string(65, '1') + "\"}"}, {"v/SKILL.md", kMd}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(reg_->Info("v")->meta.version, "0.1.0");
}

TEST_F(InstallTest, MemberSizesAreCountedNotTrusted) {
  // Exactly 2097152 bytes, the most a member may hold; the next package has one byte more and is
  // refused.
  std::string two_mib(static_cast<size_t>(kMaxSkillMemberSize), 'a');
  ASSERT_TRUE(reg_->Install(MakeZip({{"ok/SKILL.md", kMd}, {"ok/assets/blob", two_mib}})));
  auto err = Refused(MakeZip({{"big/SKILL.md", kMd}, {"big/assets/blob", two_mib + "a"}}),
                     ErrInvalidPayload);
  EXPECT_EQ(err.message(),
            "skill: zip member big/assets/blob exceeds 2097152 (invalid skill payload)");

  std::vector<ZipFile> many = {{"many/SKILL.md", kMd}};
  // 32 of these add up to 67108864 bytes, exactly the limit for all resources, and the 33rd goes
  // over it. No single member is too large.
  for (int i = 0; i < 33; ++i) many.push_back({fmt::format("many/assets/{}", i), two_mib});
  err = Refused(MakeZip(many), ErrInvalidPayload);
  EXPECT_EQ(err.message(), "skill: zip assets exceed 67108864 bytes (invalid skill payload)");

  // A member that declares a small size but holds more is caught while reading.
  std::string liar =
      MakeZip({{"liar/SKILL.md", kMd}, {"liar/assets/blob", std::string(3 << 20, 'b')}});
  doctext::testing::PatchDeclaredSize(&liar, "liar/assets/blob", 10);
  err = Refused(liar, ErrInvalidPayload);
  EXPECT_EQ(err.message(),
            "skill: zip member liar/assets/blob exceeds 2097152 (invalid skill payload)");
  // A JSON member that declares too much is refused before reading.
  std::string boast = MakeZip({{"s.json", JsonSkill("s")}});
  // Declares 2097153 bytes, one above the limit, though the member itself is small.
  doctext::testing::PatchDeclaredSize(&boast, "s.json", (2 << 20) + 1);
  err = Refused(boast, ErrInvalidPayload);
  EXPECT_EQ(err.message(), "skill: zip member s.json too large (invalid skill payload)");

  std::string bzip = MakeZip({{"s.json", JsonSkill("s")}});
  doctext::testing::PatchMethod(&bzip, "s.json", 12);
  // The reader's own cause must survive at the end of the message, after the text of the sentinel.
  err = Refused(bzip, ErrInvalidPayload);
  EXPECT_EQ(err.message(),
            "skill: open zip member s.json: invalid skill payload: zip: unsupported compression "
            "method 12");
}

TEST_F(InstallTest, FailedWritePhaseRollsBack) {
  // A folder with a file in it now sits where b's definition belongs. "a" sorts before "b", so its
  // script and definition are already written when "b" fails, and they have to be undone.
  dir_.Write("skills/b.json/keep", "");  // the second definition cannot be written
  reg_ = Open();
  auto before = Tree();
  auto r =
      reg_->Install(MakeZip({{"a/SKILL.md", kMd}, {"a/scripts/x.sh", "x"}, {"b/SKILL.md", kMd}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("skill: write " + Skills() + "/b.json: "))
      << r.error().message();
  // A failed write is not the fault of the upload, so the error must not claim that.
  EXPECT_FALSE(Is(r.error(), ErrInvalidPayload));
  auto after = Tree();
  // The rollback deletes skills/assets/a but leaves the shared parent folder, which did not exist
  // before.
  after.erase(std::remove(after.begin(), after.end(), "skills/assets/"), after.end());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(reg_->ListInfo().empty());
  // The skill must be gone from memory as well as from disk.
  EXPECT_FALSE(reg_->ReadDefinition("a"));
}

// What an install writes is its owner's alone, as the data folder is:
// definitions and resources 0600, the folders made for them 0700.
TEST_F(InstallTest, InstalledFilesAndFoldersAreTheOwnersAlone) {
  ASSERT_TRUE(reg_->Install(MakeZip({{"a/SKILL.md", kMd},
                                     {"a/scripts/run.sh", "echo hi"},
                                     {"a/references/deep/guide.md", "read me"}})));
  ASSERT_TRUE(reg_->Install(JsonSkill("j1")));
  ASSERT_TRUE(reg_->SetEnabled("j1", false));
  const std::vector<std::string> tree = Tree();
  // Seven folders and five files: data, skills, assets, a, scripts, references and deep; the
  // state, two definitions and two resources. The count keeps the loop below from passing on a
  // tree that lacks some of them.
  ASSERT_EQ(tree.size(), 12u) << testing::PrintToString(tree);
  for (const std::string& rel : tree) {
    struct stat st {};
    // lstat judges the entry itself and does not follow a link. The mask 07777 takes in the
    // setuid, setgid and sticky bits, which must be clear too.
    ASSERT_EQ(lstat(dir_.Join(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, rel.ends_with("/") ? 0700u : 0600u) << rel;
  }
}

TEST_F(InstallTest, InstallClearsMarkAndRemoveForgetsEverything) {
  ASSERT_TRUE(reg_->Install(JsonSkill("a")));
  ASSERT_TRUE(reg_->SetEnabled("a", false));
  ASSERT_TRUE(reg_->Remove("a"));
  // The mark goes with the skill, so the list of disabled names is empty again.
  EXPECT_EQ(dir_.Read("data/skills_state.json"), "{\n  \"disabled\": null\n}");
  ASSERT_TRUE(reg_->Install(JsonSkill("a")));
  // Loads only if the new skill did not inherit the old mark.
  EXPECT_TRUE(reg_->Load("a"));
  EXPECT_TRUE(Is(reg_->Remove("zzz").error(), ErrNotFound));
}

TEST_F(InstallTest, RemoveFolderSkillKeepsForeignFilesAndDuplicates) {
  PutSkill("f/SKILL.md", "---\nname: f\n---\nbody");
  PutSkill("f/README", "keep");
  PutSkill("f/scripts/x.sh", "x");
  PutSkill("g/SKILL.md", "---\nname: g\n---\nbody");
  PutSkill("g/references/r.md", "r");
  PutSkill("zz-dup.json", JsonSkill("g"));  // ignored by the scan as a duplicate
  PutSkill("other.json", JsonSkill("other"));
  // The files above were placed after SetUp had opened the registry.
  reg_ = Open();
  ASSERT_TRUE(reg_->Remove("f"));
  ASSERT_TRUE(reg_->Remove("g"));
  // The README keeps the folder f. The folder g is empty once its resources and SKILL.md are gone,
  // so it goes as well, and zz-dup.json goes because it defines "g" too.
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{"data/", "data/skills_state.json", "skills/", "skills/f/",
                                      "skills/f/README", "skills/other.json"}));
  EXPECT_EQ(reg_->List().size(), 1u);
}

TEST_F(InstallTest, RacingUploadsOfOneNameInstallOnce) {
  std::string json = JsonSkill("race");
  // Filled with a failure beforehand, so a slot that no thread wrote counts neither as a success
  // nor as ErrSkillExists. Each thread writes its own slot and the vector does not grow, so no
  // lock is needed.
  std::vector<Result<std::vector<std::string>>> results(4, Fail("not run"));
  std::vector<std::thread> threads;
  // Parsing runs without the registry's lock, so the uploads may overlap there. The check of the
  // name under the lock must let just one through.
  for (auto& r : results) threads.emplace_back([&] { r = reg_->Install(json); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_TRUE(Is(r.error(), ErrSkillExists)) << r.error().message();
    }
  }
  EXPECT_EQ(ok, 1);
}

// A hand-placed definition may name itself anything; removing it must not
// reach outside the skills folder.
TEST_F(InstallTest, ClimbingNamesNeverReachOutside) {
  dir_.Write("x.json", "victim file");
  // From skills/assets the name "../../x" leads to this folder, so a removal that joined the name
  // unchecked would delete it.
  dir_.Write("x/keep", "victim folder");
  // Placed by hand, since an upload with this name would not pass the name rule.
  PutSkill("evil.json", JsonSkill("../../x", ",\"references\":[\"../../../etc/passwd\"]"));
  PutSkill("odd.json", JsonSkill("odd", ",\"references\":[\"../../../etc/passwd\", \"ok.md\"]"));
  reg_ = Open();
  // The skill can still be loaded under its odd name; it only gets no resource paths.
  auto def = reg_->Load("../../x");
  ASSERT_TRUE(def);
  EXPECT_TRUE((*def)->AssetPaths().empty());
  auto odd = reg_->Load("odd");
  ASSERT_TRUE(odd);
  // The climbing reference is left out and the other kept, although no file ok.md exists: the
  // paths are made from the list, not from the disk.
  EXPECT_EQ((*odd)->AssetPaths(),
            (std::vector<std::string>{*path::Abs(Skills() + "/assets/odd/ok.md")}));

  ASSERT_TRUE(reg_->Remove("../../x"));
  EXPECT_EQ(dir_.Read("x.json"), "victim file");
  EXPECT_EQ(dir_.Read("x/keep"), "victim folder");
  // Found by the path kept in the entry, as the name gives no path here.
  EXPECT_FALSE(os::Exists(Skills() + "/evil.json"));
  EXPECT_TRUE(reg_->Info("odd"));
}

}  // namespace
}  // namespace talven::skill
