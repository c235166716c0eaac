/*
 * Runs the document store against a real temporary directory and checks both what its calls return
 * and what ends up on disk. The fixture opens a new store before each of its tests. Files planted
 * past the store let a test set up states the store would refuse to write, and direct reads of the
 * folder show modes and leftovers. Refusals are matched by sentinel and in many cases by exact
 * message, so rewording an error breaks these tests. The AutoDocName cases need no store and run
 * without the fixture.
 */
#include "internal/memory/docs/doc_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::memory {
namespace {

class DocStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewDocStore(dir_.path());
    // A fatal failure here keeps the test body from running with a null store_.
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // Joins rel as it stands, with none of the store's name cleaning, so callers spell out ".md"
  // themselves.
  std::string Docs(const std::string& rel = "") const {
    return rel.empty() ? dir_.Join("memory/docs") : dir_.Join("memory/docs/" + rel);
  }
  // Keeps the order List gave, which the ordering test depends on. The check is not fatal because
  // ASSERT macros cannot be used in a function that returns a value.
  std::vector<std::string> Names() {
    auto list = store_->List();
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& d : *list) out.push_back(d.name);
    return out;
  }

  // Declared before store_ and so destroyed after it: the folder outlives the store that uses it.
  testutil::TempDir dir_;
  std::unique_ptr<DocStore> store_;
};

TEST_F(DocStoreTest, NamesResolveInsideTheFolder) {
  struct Case {
    std::string name, rel;
  };
  // One lower-case ".md" is taken off the end of the whole name and blanks are trimmed on both
  // sides of that step, so " 计划 .md" gives "计划.md". "计划.MD" does not match the suffix and gains a
  // second one, and "a.md/b" keeps the suffix of its folder. 64 characters is the longest segment
  // taken.
  for (const Case& c : std::vector<Case>{{" a / b .md", "a/b.md"},
                                         {"a\\b", "a/b.md"},
                                         {"../../x", "x.md"},
                                         {"计划.md", "计划.md"},
                                         {" 计划 .md", "计划.md"},
                                         {"计划.MD", "计划.MD.md"},
                                         {"a.md/b", "a.md/b.md"},
                                         {std::string(64, 'z'), std::string(64, 'z') + ".md"}}) {
    auto p = store_->Path(c.name);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(*p, Docs(c.rel)) << c.name;
  }
}

TEST_F(DocStoreTest, BadNamesAreRefusedWithTheirMessage) {
  struct Case {
    std::string name, message;
  };
  // Segments are numbered from 1 in the messages, and the name is quoted with escapes, so a tab
  // shows as \t. The 65-character name has an empty message here, which means only its sentinel is
  // checked.
  for (const Case& c : std::vector<Case>{
           {"/", R"(memory: "/" invalid memory doc name（路径为空）)"},
           {".", R"(memory: "." invalid memory doc name（路径为空）)"},
           {"", R"(memory: "" invalid memory doc name（路径为空）)"},
           {"a/ /b", R"(memory: "a/ /b" invalid memory doc name（禁止空段/./..）)"},
           {"a/b:c",
            "memory: \"a/b:c\" 第 2 段非法 invalid memory doc name（允许：非 /\\:*?\"<>| 字符，≤64 "
            "字符）"},
           {"x\ty",
            "memory: \"x\\ty\" 第 1 段非法 invalid memory doc name（允许：非 /\\:*?\"<>| 字符，≤64 "
            "字符）"},
           {std::string(65, 'z'), ""}}) {
    auto p = store_->Path(c.name);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(Is(p.error(), ErrInvalidDocName));
    if (!c.message.empty()) {
      EXPECT_EQ(p.error().message(), c.message);
    }
    // Writing must refuse the same names as resolving does.
    EXPECT_TRUE(Is(store_->Put(c.name, "x").error(), ErrInvalidDocName));
  }
}

// Names written from now on may not hold a mark that reorders text; a
// document the store took before under such a name still opens and deletes.
TEST_F(DocStoreTest, ReorderMarksAreRefusedInNamesWritten) {
  const std::string marked = "a/b\u202ec";
  const std::string message =
      "memory: \"a/b\\u202ec\" 第 2 段非法 invalid memory doc name（holds a mark that reorders "
      "text）";
  // Takes a Result or a Status alike and turns success into "taken", so one comparison covers both
  // outcomes and a failure prints the message.
  auto refusal = [](const auto& result) {
    return result ? std::string("taken") : result.error().message();
  };
  EXPECT_EQ(refusal(store_->Put(marked, "x")), message);
  EXPECT_EQ(refusal(store_->Create(marked, "x")), message);
  EXPECT_EQ(refusal(store_->WritePath(marked)), message);
  EXPECT_TRUE(Names().empty());

  ASSERT_TRUE(os::MkdirAll(Docs("a"), 0700));
  // Written straight to disk, since the store would refuse to give this name anew.
  ASSERT_TRUE(os::WriteFile(Docs("a/b\u202ec.md"), "old", 0600));
  EXPECT_EQ(Names(), std::vector<std::string>{marked});
  EXPECT_EQ(*store_->Get(marked), "old");
  // Its own name is not given anew: it saves under it.
  EXPECT_EQ(refusal(store_->Put(marked, "saved")), "taken");
  EXPECT_EQ(*store_->Get(marked), "saved");
  EXPECT_TRUE(store_->Delete(marked));
  EXPECT_TRUE(Names().empty());
  // With the file deleted the name counts as new again, so the exemption that let it save above no
  // longer applies.
  EXPECT_EQ(refusal(store_->Put(marked, "x")), message);
}

TEST_F(DocStoreTest, PutGetDeleteRoundTrip) {
  ASSERT_TRUE(store_->Put("项目/部署说明", "# 部署\n"));
  auto got = store_->Get("项目/部署说明.md");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "# 部署\n");
  struct stat st;
  ASSERT_EQ(::stat(Docs("项目/部署说明.md").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store_->Put("empty", ""));
  // Empty content makes a document that exists, distinct from one that is not found.
  EXPECT_EQ(*store_->Get("empty"), "");

  ASSERT_TRUE(store_->Delete("项目/部署说明"));
  auto gone = store_->Get("项目/部署说明");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrDocNotFound));
  EXPECT_EQ(gone.error().message(), R"(memory: doc "项目/部署说明": memory doc not found)");
  EXPECT_TRUE(Is(store_->Delete("项目/部署说明").error(), ErrDocNotFound));
  EXPECT_TRUE(os::IsDir(Docs("项目")));  // emptied folders stay

  // The folder "a.md" sits at the very path where document "a" would be, so Delete must tell a
  // folder from a document there.
  ASSERT_TRUE(store_->Put("a.md/b", "x"));  // makes the folder "a.md"
  EXPECT_TRUE(Is(store_->Delete("a").error(), ErrDocNotFound));
  EXPECT_TRUE(os::IsDir(Docs("a.md")));
}

TEST_F(DocStoreTest, CreateNeverReplaces) {
  ASSERT_TRUE(store_->Create("笔记/新", "one"));
  EXPECT_EQ(*store_->Get("笔记/新"), "one");
  struct stat st;
  ASSERT_EQ(::stat(Docs("笔记/新.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = store_->Create("笔记/新.md", "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrDocExists));
  EXPECT_EQ(again.error().message(), R"(memory: doc "笔记/新.md": memory doc already exists)");
  EXPECT_EQ(*store_->Get("笔记/新"), "one");

  // A folder under the name counts as taken too; no temporary file stays.
  ASSERT_TRUE(store_->Put("dir.md/x", "x"));
  EXPECT_TRUE(Is(store_->Create("dir", "y").error(), ErrDocExists));
  EXPECT_TRUE(Is(store_->Create("a:b", "y").error(), ErrInvalidDocName));
  EXPECT_TRUE(Is(store_->Create("big", std::string(kMaxDocSize + 1, 'a')).error(), ErrDocTooLarge));
  auto top = os::ReadDir(Docs());
  ASSERT_TRUE(top);
  for (const auto& e : *top) EXPECT_FALSE(e.name.starts_with(".tmp-")) << e.name;
  auto sub = os::ReadDir(Docs("笔记"));
  ASSERT_TRUE(sub);
  // One entry after a success and a refusal in this folder shows that neither left a temporary
  // file behind.
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].name, "新.md");
}

TEST_F(DocStoreTest, SizeLimit) {
  // The limit is inclusive: 262144 bytes are stored and 262145 are refused.
  ASSERT_TRUE(store_->Put("max", std::string(kMaxDocSize, 'a')));
  EXPECT_EQ(store_->Get("max")->size(), static_cast<size_t>(kMaxDocSize));
  auto big = store_->Put("big", std::string(kMaxDocSize + 1, 'a'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrDocTooLarge));
  EXPECT_EQ(big.error().message(), R"(memory: doc "big": memory doc too large（上限 256 KiB）)");
  EXPECT_FALSE(os::Exists(Docs("big.md")));

  // Planted past Put, so that the size check in Get itself is reached.
  dir_.Write("memory/docs/huge.md", std::string(kMaxDocSize + 1, 'a'));
  auto read = store_->Get("huge");
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrDocTooLarge));
}

TEST_F(DocStoreTest, ListWalksInByteOrderAndSkipsHiddenFolders) {
  dir_.Write("memory/docs/b.md", "b");
  dir_.Write("memory/docs/a/z.md", "z");
  dir_.Write("memory/docs/a/c.md", "c");
  dir_.Write("memory/docs/.hidden/x.md", "x");
  dir_.Write("memory/docs/.x.md", "x");
  dir_.Write("memory/docs/README.MD", "r");
  dir_.Write("memory/docs/notes.txt", "t");
  dir_.Write("memory/docs/a.md/b.md", "ab");
  // Order is decided folder by folder, not on whole paths: entry "a" comes before "a.md", so "a/z"
  // precedes "a.md/b", although "." sorts before "/" and comparing full names would reverse them.
  // README.MD is left out because the suffix match is case-sensitive.
  EXPECT_EQ(Names(), (std::vector<std::string>{".x", "a/c", "a/z", "a.md/b", "b"}));
  auto list = *store_->List();
  EXPECT_EQ(list[0].size, 1);
  EXPECT_FALSE(IsZero(list[0].modified_at));
  // A hidden document is still reachable by name.
  EXPECT_EQ(*store_->Get(".hidden/x"), "x");
}

TEST_F(DocStoreTest, ListOfMissingFolderIsEmpty) {
  // The folder was made in SetUp, so this is the case of it vanishing while a store is open.
  ASSERT_TRUE(os::RemoveAll(Docs()));
  auto list = store_->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(DocStoreTest, UniqueName) {
  EXPECT_EQ(store_->UniqueName("笔记"), "笔记");
  ASSERT_TRUE(store_->Put("笔记", "x"));
  ASSERT_TRUE(store_->Put("笔记 2", "x"));
  EXPECT_EQ(store_->UniqueName("笔记"), "笔记 3");
  // Takes the last numbered names, "3" to "20", which forces the fallback to a time.
  for (int n = 3; n <= 20; ++n) ASSERT_TRUE(store_->Put("笔记 " + std::to_string(n), "x"));
  std::string name = store_->UniqueName("笔记");
  ASSERT_TRUE(name.starts_with("笔记 "));
  // The bound tells a Unix time in seconds from a counter value.
  EXPECT_GT(std::stoll(name.substr(std::string("笔记 ").size())), 1700000000);
}

TEST(AutoDocNameTest, Cases) {
  struct Case {
    std::string content, want;
  };
  // A forbidden character becomes its own blank, so ": " leaves two, while a run with a control or
  // reorder mark shrinks to one. The 26-character line is cut to 24. In the last case the cut
  // falls just after the blank, and the second trim leaves 23.
  for (const Case& c :
       std::vector<Case>{{"\n\n  # 标题: 一/二\nbody", "AI 文档 标题  一 二"},
                         {"## - * 部署", "AI 文档 部署"},
                         {"   ", "AI 文档"},
                         {"### \n正文", "AI 文档"},
                         {"一二三四五六七八九十一二三四五六七八九十一二三四五六",
                          "AI 文档 一二三四五六七八九十一二三四五六七八九十一二三四"},
                         // What would break or reorder the line: one blank
                         // for each run, with the blanks around it.
                         {"tab\there", "AI 文档 tab here"},
                         {"标题:\t\x1b一", "AI 文档 标题 一"},
                         {"a \u202e\u2069 b\u200f", "AI 文档 a b"},
                         {"一二三四五六七八九十一二三四五六七八九十一二三 x",
                          "AI 文档 一二三四五六七八九十一二三四五六七八九十一二三"}}) {
    EXPECT_EQ(AutoDocName("AI 文档", c.content), c.want) << c.content;
  }
}

TEST_F(DocStoreTest, IngestIgnoreList) {
  EXPECT_TRUE(store_->IgnoredIngests().empty());
  // A blank name succeeds without creating the file.
  ASSERT_TRUE(store_->IgnoreIngest("  "));
  EXPECT_FALSE(os::Exists(Docs(".ingest-ignored.json")));
  ASSERT_TRUE(store_->IgnoreIngest(" 上传文件/b "));
  ASSERT_TRUE(store_->IgnoreIngest("上传文件/a"));
  // Compares exact bytes: names are trimmed and sorted, so "a" comes first though it was added
  // second.
  EXPECT_EQ(dir_.Read("memory/docs/.ingest-ignored.json"),
            "[\n  \"上传文件/a\",\n  \"上传文件/b\"\n]");
  struct stat st;
  ASSERT_EQ(::stat(Docs(".ingest-ignored.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Adding again or removing an absent name writes nothing (the file is
  // replaced by a new one on every write).
  EXPECT_TRUE(store_->IgnoreIngest("上传文件/a"));
  EXPECT_TRUE(store_->ClearIngestIgnore("absent"));
  struct stat after;
  ASSERT_EQ(::stat(Docs(".ingest-ignored.json").c_str(), &after), 0);
  // The same inode proves the file was not rewritten.
  EXPECT_EQ(after.st_ino, st.st_ino);
  ASSERT_TRUE(store_->ClearIngestIgnore("上传文件/a"));
  ASSERT_TRUE(store_->ClearIngestIgnore("上传文件/b"));
  // An emptied list stays on disk as an empty array; the file is not removed.
  EXPECT_EQ(dir_.Read("memory/docs/.ingest-ignored.json"), "[]");

  dir_.Write("memory/docs/.ingest-ignored.json", "{not json");
  // A list that does not parse reads as empty, and the next addition replaces it.
  EXPECT_TRUE(store_->IgnoredIngests().empty());
  ASSERT_TRUE(store_->IgnoreIngest("x"));
  EXPECT_EQ(store_->IgnoredIngests(), (std::set<std::string>{"x"}));
}

}  // namespace
}  // namespace talven::memory
