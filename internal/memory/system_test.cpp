/*
 * Opens the whole memory system on a temporary directory and checks what ends up on disk, which
 * damage stops a start and which only costs a feature. The fixture's tests prepare files or
 * folders first, then call Open and look at the result, the log and the files. The two preference
 * tests at the end work on the semantic store and its JSON form alone.
 */
#include "internal/memory/system.h"

#include <gtest/gtest.h>

#include "internal/memory/lt_test_util.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::memory {
namespace {

using testutil::ModeOf;

// Every test gets a new fixture and so an empty directory, while repeated calls to Open within a
// test share it, which is how a restart is played. The directory outlives each system, since
// locals of the test body are destroyed before the fixture's members.
class SystemTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<System>> Open() {
    return NewSystem(Context(), dir_.path(), logs_.Logger());
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
};

TEST_F(SystemTest, FirstStartCreatesFilesAndFolders) {
  auto sys = Open();
  ASSERT_TRUE(sys) << sys.error().message();
  for (const char* folder : {"episodes", "semantic", "memory", "memory/docs"}) {
    // Folders are private to the owner, and so is the preferences file below with 0600.
    EXPECT_EQ(ModeOf(dir_.Join(folder)), 0700u) << folder;
  }
  EXPECT_EQ(ModeOf(dir_.Join("semantic/preferences.json")), 0600u);
  EXPECT_TRUE(os::Exists(dir_.Join("memory/sessions.db")));
  EXPECT_TRUE(os::Exists(dir_.Join("memory/vectors.db")));
  EXPECT_TRUE(os::Exists(dir_.Join("episodes/index.db")));
  EXPECT_FALSE(os::Exists(dir_.Join("memory/notes.jsonl")));  // made with the first note
  ASSERT_NE((*sys)->index, nullptr);

  auto prefs = json::Parse(dir_.Read("semantic/preferences.json"));
  ASSERT_TRUE(prefs);
  // Unset lists are written as null, but the parameters as an empty object; readers of the file
  // see that difference.
  EXPECT_TRUE((*prefs)["blocked_tools"].is_null());
  EXPECT_TRUE((*prefs)["custom_instructions"].is_null());
  EXPECT_EQ((*prefs)["default_params"], json::Map::object());
  EXPECT_EQ((*prefs)["privacy_settings"]["max_data_retention_days"], 90);
  EXPECT_TRUE(dir_.Read("semantic/preferences.json").starts_with("{\n  \"blocked_tools\": null,"));

  // The stores work together: the index reads its sources.
  ASSERT_TRUE((*sys)->notes->Append("fact", ""));
  ASSERT_TRUE((*sys)->Close());
  ASSERT_TRUE((*sys)->Close());
}

// Damaged preferences must fail the start and keep their bytes. Replacing them with defaults would
// lose whatever the user had written.
TEST_F(SystemTest, BrokenPreferencesStopStartAndStayUnchanged) {
  dir_.Write("semantic/preferences.json", "{broken");
  auto sys = Open();
  ASSERT_FALSE(sys);
  EXPECT_TRUE(sys.error().message().starts_with(
      "memory: init semantic: semantic memory: parse preferences: json: "))
      << sys.error().message();
  EXPECT_EQ(dir_.Read("semantic/preferences.json"), "{broken");

  // An empty file is a parse failure too, unlike a missing one, for which defaults are written.
  dir_.Write("semantic/preferences.json", "");
  EXPECT_FALSE(Open());

  // A member of the wrong kind stops the start too, naming the member.
  dir_.Write("semantic/preferences.json", R"({"blocked_tools":["a",1]})");
  auto mistyped = Open();
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(),
            "memory: init semantic: semantic memory: parse preferences: json: cannot unmarshal "
            "number into field blocked_tools of type string");
  EXPECT_EQ(dir_.Read("semantic/preferences.json"), R"({"blocked_tools":["a",1]})");
}

// Members missing from an existing file are not filled with defaults: retention reads as 0 here,
// whereas a first start writes 90.
TEST_F(SystemTest, PartialPreferencesReadAsZeroValues) {
  dir_.Write("semantic/preferences.json", R"({"custom_instructions":["用中文"]})");
  auto sys = Open();
  ASSERT_TRUE(sys);
  UserPreferences p = (*sys)->semantic->GetPreferences();
  EXPECT_EQ(p.custom_instructions, (std::vector<std::string>{"用中文"}));
  EXPECT_FALSE(p.blocked_tools);
  EXPECT_FALSE(p.default_params);
  EXPECT_EQ(p.privacy_settings.max_data_retention_days, 0);
}

TEST_F(SystemTest, UnopenableDatabasesDegrade) {
  // A folder standing at the database path makes the open fail while its parent stays usable.
  ASSERT_TRUE(os::MkdirAll(dir_.Join("memory/vectors.db"), 0750));
  ASSERT_TRUE(os::MkdirAll(dir_.Join("memory/sessions.db"), 0750));
  auto sys = Open();
  ASSERT_TRUE(sys) << sys.error().message();
  EXPECT_EQ((*sys)->index, nullptr);
  EXPECT_EQ(logs_.Count("semantic index unavailable, retrieval falls back to lexical channel"), 1);
  EXPECT_EQ(logs_.Count("working memory persistence unavailable, sessions are process-local"), 1);
  // Sessions still work in memory, and persisting one without a database reports success rather
  // than an error.
  ASSERT_TRUE((*sys)->working->AppendMessage("default", Message{"user", "hi", "", {}}));
  ASSERT_TRUE((*sys)->working->PersistSession("default"));
  ASSERT_TRUE((*sys)->Close());
  ASSERT_TRUE((*sys)->Close());
}

// Episodic memory opens first, so its wrapped error is the one returned.
TEST_F(SystemTest, UncreatableFolderEndsStart) {
  dir_.Write("episodes", "a file where a folder belongs");
  auto sys = Open();
  ASSERT_FALSE(sys);
  EXPECT_TRUE(
      sys.error().message().starts_with("memory: init episodic: episodic memory: create dir: "))
      << sys.error().message();
}

// The inner scope ends the first system, whose destructor closes the session database before the
// second one opens the same file.
TEST_F(SystemTest, SessionsSurviveRestart) {
  {
    auto sys = std::move(*Open());
    ASSERT_TRUE(sys->working->AppendMessage("default", Message{"user", "remember", "", {}}));
    ASSERT_TRUE(sys->working->PersistSession("default"));
  }
  auto sys = std::move(*Open());
  auto s = sys->working->GetSession("default");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->messages[0].content, "remember");
}

TEST(PreferencesTest, UpdateStampsTimeAndAFailedSaveChangesNothing) {
  testutil::TempDir dir;
  auto sm = std::move(*NewSemanticMemory(dir.path(), nullptr));
  lttest::FakeClock clock;
  sm->SetClock(clock.Func());
  UserPreferences p = sm->GetPreferences();
  p.blocked_tools = std::vector<std::string>{"shell"};
  // This stale time must not survive: the store puts its own clock's time in place of what the
  // caller passes.
  p.last_edited = LocalDate(2000, 1, 1);
  ASSERT_TRUE(sm->UpdatePreferences(p));
  EXPECT_EQ(sm->GetPreferences().last_edited, clock.Now());
  auto stored = json::Parse(dir.Read("semantic/preferences.json"));
  EXPECT_EQ((*stored)["blocked_tools"], json::Map::array({"shell"}));
  EXPECT_EQ((*stored)["last_edited"], FormatRFC3339Nano(clock.Now()));

  // A save that cannot happen: the folder is gone and a file stands in its place.
  ASSERT_TRUE(os::RemoveAll(dir.Join("semantic")));
  dir.Write("semantic", "x");
  p.blocked_tools = std::vector<std::string>{"other"};
  ASSERT_FALSE(sm->UpdatePreferences(p));
  // The copy in memory changes only after a successful save, so it still holds the value that was
  // last stored.
  EXPECT_EQ(sm->GetPreferences().blocked_tools, (std::vector<std::string>{"shell"}));
}

TEST(PreferencesTest, RoundTrip) {
  UserPreferences p = DefaultPreferences();
  p.default_params = std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}};
  p.privacy_settings.allow_cloud_sync = true;
  std::string text = json::MarshalIndent(p.ToJSON());
  auto back = UserPreferences::FromJSON(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::MarshalIndent(back->ToJSON()), text);
  EXPECT_NE(text.find(R"("a": "\u003c1\u003e")"), std::string::npos);
  // A wrong kind is refused inside nested sections as well as at the top level.
  EXPECT_FALSE(
      UserPreferences::FromJSON(R"({"privacy_settings":{"max_data_retention_days":"x"}})"));
}

}  // namespace
}  // namespace talven::memory
