/*
 * Exercises Store against real directories, with a fresh temporary root for each test so nothing
 * carries over from one to the next. Uploads mostly go through the Save helper, which wraps a
 * string in a reader for SaveDedup, while other files and links are planted straight on disk
 * through dir_, behind the store's back. Results are checked from both sides: the path, flag or
 * error the store returns, and what is then present on disk. Errors are compared by kind with Is,
 * and by full message where the wording matters.
 */
#include "internal/workspace/workspace.h"

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"

#include <cstring>
#include <set>
#include <thread>

namespace talven::workspace {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::move(*Store::New(dir_.Join("workspace"))); }
  // The reader is a local, so SaveDedup has to be done with it before returning; the result holds
  // its own strings and outlives it.
  Result<SaveResult> Save(const std::string& d, const std::string& name, std::string content) {
    io::StringReader r(std::move(content));
    return store_->SaveDedup(d, name, r);
  }
  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while its directory object still exists.
  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(WorkspaceTest, PathRulesRefuseWithTheirMessages) {
  struct Case {
    std::string rel;
    std::string want;  // empty: accepted
  } cases[] = {
      {"docs\\a.txt", ""},
      {"docs/", ""},
      {std::string(120, 'x'), ""},
      {"", "workspace: empty path: invalid workspace path"},
      {"/etc/x", "workspace: \"/etc/x\" 不允许绝对路径: invalid workspace path"},
      {"C:/x", "workspace: \"C:/x\" 含非法字符: invalid workspace path"},
      {"a/../b", "workspace: \"a/../b\" 不允许上级路径: invalid workspace path"},
      {"..", "workspace: \"..\" 不允许上级路径: invalid workspace path"},
      {"a/b:c", "workspace: \"a/b:c\" 含非法字符: invalid workspace path"},
      {"a\tb", "workspace: \"a\\tb\" 含控制字符: invalid workspace path"},
      {".", "workspace: \".\": invalid workspace path"},
      {std::string(121, 'x'),
       "workspace: \"" + std::string(121, 'x') + "\" 单段超长: invalid workspace path"},
  };
  // The cases sit on both sides of the length limit: 120 characters pass and 121 fail. "C:/x" is
  // refused for its colon rather than as an absolute path, and the message for "a\tb" must show
  // the tab escaped.
  for (const auto& c : cases) {
    auto got = store_->SafePath(c.rel);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.rel;
    } else {
      ASSERT_FALSE(got.has_value()) << c.rel;
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(Is(got.error(), ErrInvalidPath));
    }
  }
  // A backslash separates elements just as a slash does, so both spellings must give one absolute
  // path.
  EXPECT_EQ(*store_->SafePath("docs\\a.txt"), *store_->SafePath("docs/a.txt"));
}

// Paths the file system cannot take are refused by the rules, before a
// folder is made: too many bytes in one element (120 characters of three
// bytes each) or in the whole absolute path (3,000 one-letter folders).
TEST_F(WorkspaceTest, PathsBeyondTheFileSystemsLimitsCreateNothing) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string tail = ": invalid workspace path";
  std::string deep = repeat("a/", 2999) + "a";
  // 86 characters are within the 120 allowed, so only the byte limit can refuse this name.
  std::string wide = repeat("界", 86);  // 258 bytes
  // The longest absolute path taken: folders of 100 letters up to 4095 bytes.
  size_t room = kMaxAbsPathBytes - store_->Root().size() - 1;
  std::string longest;
  // A slash is added only when at least one letter still fits after it, so the path never ends in
  // one. If exactly one byte remains, the next round adds a letter to the last element instead,
  // making it 101 letters, still within the element limit.
  while (longest.size() < room) {
    longest += std::string(std::min<size_t>(100, room - longest.size()), 'p');
    if (longest.size() < room - 1) longest += "/";
  }
  ASSERT_EQ(store_->Root().size() + 1 + longest.size(), kMaxAbsPathBytes);
  EXPECT_TRUE(store_->SafePath(longest)) << longest.size();
  EXPECT_TRUE(store_->SafePath(repeat("界", 85)));  // 255 bytes
  struct Case {
    std::string rel;
    std::string want;
  } cases[] = {
      {deep, "workspace: " + text::Quote(text::CutRunes(deep, 200)) +
                 " 路径超长（最多 4095 字节）" + tail},
      {longest + "q", "workspace: " + text::Quote(text::CutRunes(longest + "q", 200)) +
                          " 路径超长（最多 4095 字节）" + tail},
      {wide, "workspace: " + text::Quote(wide) + " 单段超长" + tail},
  };
  // deep is 5999 bytes. The path ending in "q" is 4096, one over the limit, and its last element
  // has at most 102 letters, so only the rule for the whole path can refuse it.
  for (const Case& c : cases) {
    auto got = store_->SafePath(c.rel);
    ASSERT_FALSE(got) << c.rel.size();
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(Is(store_->Mkdir(c.rel).error(), ErrInvalidPath));
    auto saved = Save(c.rel, "x.txt", "content " + c.rel);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(Is(saved.error(), ErrInvalidPath)) << saved.error().message();
  }
  // Each refused path went through both Mkdir and an upload, so an empty root shows that neither
  // left a parent folder or a temporary file.
  EXPECT_TRUE(os::ReadDir(store_->Root())->empty());
  // An uploaded name is cut to what one element can hold, its extension
  // kept: also when the bytes that are not UTF-8 grow as U+FFFD.
  for (const std::string& long_name :
       {repeat("名", 100) + ".txt", repeat("\xd6\xd0", 45) + ".pdf", repeat("x", 300) + ".md"}) {
    // The 45 byte pairs turn into 90 replacement characters, 270 bytes: under the character limit
    // but over the byte limit. The cut therefore has to count bytes after the replacement, without
    // splitting a character.
    std::string name = SanitizeName(long_name);
    EXPECT_LE(name.size(), kMaxElementBytes) << name;
    EXPECT_EQ(path::Ext(name), path::Ext(long_name)) << name;
    EXPECT_TRUE(text::ValidUTF8(name)) << name;
  }
  EXPECT_TRUE(Save("", repeat("名", 100) + ".txt", "cut"));
}

// Only the first two names qualify. The others each break one condition: no 16 hex digits,
// upper-case digits, not directly in the root, or no prefix; the folder has a matching name but is
// not a regular file.
TEST_F(WorkspaceTest, TemporaryUploadFilesLeftByACrashAreSwept) {
  const std::string hex = "0123456789abcdef";
  for (const std::string& f : std::vector<std::string>{
           ".tmp-upload-" + hex, ".tmp-upload-spool-" + hex, ".tmp-upload-notours",
           ".tmp-upload-0123456789ABCDEF", "sub/.tmp-upload-" + hex, "notes.txt"}) {
    dir_.Write("workspace/" + f, "x");
  }
  ASSERT_TRUE(os::MkdirAll(dir_.Join("workspace/.tmp-upload-fedcba9876543210"), 0750));
  EXPECT_EQ(RemoveStaleUploads(store_->Root()), 2);
  EXPECT_FALSE(os::Exists(dir_.Join("workspace/.tmp-upload-" + hex)));
  EXPECT_FALSE(os::Exists(dir_.Join("workspace/.tmp-upload-spool-" + hex)));
  for (const std::string& kept : std::vector<std::string>{
           ".tmp-upload-notours", ".tmp-upload-0123456789ABCDEF", "sub/.tmp-upload-" + hex,
           "notes.txt", ".tmp-upload-fedcba9876543210"}) {
    EXPECT_TRUE(os::Exists(dir_.Join("workspace/" + kept))) << kept;
  }
  // A root that does not exist counts as nothing to remove.
  EXPECT_EQ(RemoveStaleUploads(dir_.Join("missing")), 0);
}

TEST_F(WorkspaceTest, TakenNamesGetNumberedVariantsAndSameContentIsReused) {
  EXPECT_EQ(Save("pics", "photo.png", "one")->rel, "pics/photo.png");
  EXPECT_EQ(Save("pics", "photo.png", "two")->rel, "pics/photo (1).png");
  EXPECT_EQ(Save("pics", "photo.png", "three")->rel, "pics/photo (2).png");
  // The content decides, not the folder or the name: "two" is already stored, so the upload
  // answers with the existing path.
  auto again = Save("elsewhere", "other-name.bin", "two");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->rel, "pics/photo (1).png");
  EXPECT_EQ(again->sum, store_->HashOf("pics/photo (1).png"));
  // Reuse must be settled before the target folder is made, or an empty folder would stay behind.
  EXPECT_FALSE(os::Exists(dir_.Join("workspace/elsewhere")));
}

TEST_F(WorkspaceTest, LongTakenNameShortensItsStemToFit) {
  std::string name = std::string(116, 'n') + ".md";  // 119: fits, its " (1)" variant would not
  ASSERT_TRUE(Save("", name, "a").has_value());
  auto second = Save("", name, "b");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // " (1)" would bring 119 characters to 123, so the stem gives up three letters: 113 + 4 + 3 =
  // 120.
  EXPECT_EQ(text::RuneCount(second->rel), 120u);
  EXPECT_TRUE(second->rel.ends_with(" (1).md"));
}

TEST_F(WorkspaceTest, ConcurrentUploadsNeverReplaceEachOther) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock. The contents differ on
  // purpose: equal ones could be answered with one shared path, and the count of distinct names
  // would prove nothing.
  std::vector<std::string> rels(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { rels[i] = Save("", "same.txt", "content " + std::to_string(i))->rel; });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(rels.begin(), rels.end());
  EXPECT_EQ(distinct.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(dir_.Read("workspace/" + rels[i]), "content " + std::to_string(i));
}

// Only the last element survives, split at either kind of slash, and a leading dot is kept when a
// name follows it. Replacement goes byte by byte: the two bytes of a truncated three-byte
// character give two U+FFFD, and "\xc0\xaf", an overlong form of a slash, is not taken as a
// separator.
TEST_F(WorkspaceTest, FileNamesAreCleaned) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"../../x.txt", "x.txt"},
               {"a:b?.txt", "ab.txt"},
               {"***", "unnamed"},
               {"  .. ", "unnamed"},
               {".env", ".env"},
               {"dir\\in\\win.doc", "win.doc"},
               // What no name may show: a file named to read "…exe.pdf" keeps its ".exe".
               {"report\u202efdp.exe", "reportfdp.exe"},
               {"c1\u009b\u2028x\u2066.txt", "c1x.txt"},
               // Each byte that is not UTF-8 is stored as JSON answers it.
               {"raw\xff"
                "byte.txt",
                "raw\uFFFDbyte.txt"},
               {"half\xe4\xb8.txt", "half\uFFFD\uFFFD.txt"},
               {"\xc0\xaf..\xc0\xaf", "\uFFFD\uFFFD..\uFFFD\uFFFD"}};
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

TEST_F(WorkspaceTest, UploadSizeLimitIsInclusive) {
  // Produces its bytes on demand, so the test never holds 64 MiB itself. Once left_ reaches zero,
  // Read returns 0, which ends the stream.
  class Zeros : public io::Reader {
   public:
    explicit Zeros(int64_t n) : left_(n) {}
    Result<size_t> Read(char* buf, size_t n) override {
      size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
      std::memset(buf, 0, k);
      left_ -= static_cast<int64_t>(k);
      return k;
    }

   private:
    int64_t left_;
  };
  Zeros exact(kMaxUploadSize);
  EXPECT_TRUE(store_->SaveDedup("", "big.bin", exact).has_value());
  Zeros over(kMaxUploadSize + 1);
  auto r = store_->SaveDedup("", "bigger.bin", over);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  EXPECT_EQ(r.error().message(),
            "workspace: \"bigger.bin\": workspace file too large（上限 64 MiB）");
  auto tree = store_->Tree();
  // Only big.bin may be there; the upload one byte over the limit must not leave a truncated file
  // under its name.
  EXPECT_EQ(tree->size(), 1u);
  auto entries = os::ReadDir(store_->Root());
  // The root is read directly because Tree leaves out dot names and would hide a leftover
  // temporary file.
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with(".tmp-upload-"));
}

TEST_F(WorkspaceTest, TreeHidesDotEntriesAndStopsAtTheCap) {
  EXPECT_TRUE(store_->Tree()->empty());
  dir_.Write("workspace/b/x.txt", "x");
  dir_.Write("workspace/a.txt", "a");
  dir_.Write("workspace/.hidden/secret.txt", "s");
  dir_.Write("workspace/.dot", "d");
  auto tree = *store_->Tree();
  std::vector<std::string> paths;
  for (const auto& e : tree) paths.push_back(e.path);
  // A folder is listed before its contents, and .hidden hides the file inside it as well.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b", "b/x.txt"}));
  // 2500 files exceed the cap by themselves; Tree is expected to stop at 2000 entries and still
  // succeed.
  for (int i = 0; i < 2500; ++i) dir_.Write("workspace/many/f" + std::to_string(10000 + i), "");
  EXPECT_EQ(store_->Tree()->size(), kMaxTreeEntries);
}

TEST_F(WorkspaceTest, DeleteMkdirAndOpen) {
  dir_.Write("workspace/d/e/f.txt", "hello");
  auto opened = store_->Open("d/e/f.txt");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->info.size, 5);
  EXPECT_TRUE(Is(store_->Open("nope").error(), ErrNotFound));
  // The folder is not empty, so this covers removal of a whole subtree.
  ASSERT_TRUE(store_->Delete("d"));
  EXPECT_FALSE(os::Exists(dir_.Join("workspace/d")));
  EXPECT_TRUE(Is(store_->Delete("d").error(), ErrNotFound));
  ASSERT_TRUE(store_->Mkdir("m/n"));
  // Making a folder that exists already succeeds, unlike deleting one that is gone.
  EXPECT_TRUE(store_->Mkdir("m/n"));
}

TEST_F(WorkspaceTest, SymbolicLinksNeverLeadOutside) {
  dir_.Write("outside/secret.txt", "top secret");
  ASSERT_TRUE(os::Symlink(dir_.Join("outside"), dir_.Join("workspace/link")));
  ASSERT_TRUE(os::Symlink(dir_.Join("outside/secret.txt"), dir_.Join("workspace/file-link")));
  EXPECT_TRUE(Is(store_->Open("link/secret.txt").error(), ErrInvalidPath));
  EXPECT_TRUE(Is(store_->Open("file-link").error(), ErrInvalidPath));
  // HashOf has no error to return, so a refused link shows as an empty hash.
  EXPECT_EQ(store_->HashOf("file-link"), "");
  EXPECT_TRUE(Is(store_->Delete("link/secret.txt").error(), ErrInvalidPath));
  EXPECT_TRUE(Is(Save("link", "x.txt", "new").error(), ErrInvalidPath));
  EXPECT_TRUE(os::Exists(dir_.Join("outside/secret.txt")));
  // Content equal to the outside file is not "found" through the link.
  auto saved = Save("", "copy.txt", "top secret");
  // The link to the same bytes is still in the root here, so a look-up that followed it would
  // report reuse.
  EXPECT_FALSE(saved->reused);
  // Deleting the link itself removes the link, not its target.
  ASSERT_TRUE(store_->Delete("link"));
  // Removing "link" must not follow the last element, or the outside folder would be emptied
  // through it.
  EXPECT_TRUE(os::Exists(dir_.Join("outside/secret.txt")));
}

}  // namespace
}  // namespace talven::workspace
