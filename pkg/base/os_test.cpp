/*
 * Exercises the path functions on fixed strings and the file functions on real files in a
 * temporary folder. The last test runs the calls that take a path with names holding a NUL byte
 * and then checks that the file those names begin with is unchanged. Error texts are compared by
 * their operation and cause, so both are part of what callers may rely on.
 */
#include "pkg/base/os.h"

#include <fcntl.h>

#include <functional>

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"

namespace talven {
namespace {

TEST(PathTest, CleanJoinAndRelations) {
  struct Case {
    const char* in;
    // The rows cover empty input, doubled slashes and ".", a ".." dropped at the root, and ".."
    // kept where a relative path has nothing to cancel.
    const char* want;
  } cases[] = {{"", "."},
               {"a//b/./c/..", "a/b"},
               {"/../x", "/x"},
               {"../../a", "../../a"},
               {"internal/agent/../kernel/x", "internal/kernel/x"},
               {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(path::Join("/data", "stats", "usage.json"), "/data/stats/usage.json");
  EXPECT_EQ(path::Dir("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(path::Base("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(path::Ext("x/y.tar.gz"), ".gz");
  EXPECT_TRUE(path::IsWithin("/data", "/data/x"));
  EXPECT_FALSE(path::IsWithin("/data", "/database"));
  EXPECT_EQ(*path::Rel("/a/b", "/a/c/d"), "../c/d");
}

TEST(OsTest, ReadWriteStatAndListSorted) {
  testutil::TempDir dir;
  ASSERT_TRUE(os::MkdirAll(dir.Join("x/y"), 0755));
  ASSERT_TRUE(os::WriteFile(dir.Join("b.txt"), "hello", 0600));
  ASSERT_TRUE(os::WriteFile(dir.Join("a.txt"), "", 0644));
  EXPECT_EQ(*os::ReadFile(dir.Join("b.txt")), "hello");
  // A usual umask such as 022 takes no bits from 0600, so the mode arrives whole.
  EXPECT_EQ(os::Stat(dir.Join("b.txt"))->perm(), 0600u);
  auto entries = os::ReadDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  // The three are a.txt, b.txt and x; the listing does not go into x, so y is missing.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_TRUE((*entries)[2].is_dir);
  auto missing = os::ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // "hello" has five bytes, over the limit of 3, and the read fails instead of returning a
  // shortened text.
  EXPECT_FALSE(os::ReadFileLimit(dir.Join("b.txt"), 3).has_value());
  ASSERT_TRUE(os::RemoveAll(dir.Join("x")));
  EXPECT_FALSE(os::Exists(dir.Join("x")));
}

TEST(OsTest, FilesAreCloseOnExec) {
  testutil::TempDir dir;
  auto f = os::File::Open(dir.Join("f"), O_CREAT | O_WRONLY, 0600);
  ASSERT_TRUE(f.has_value());
  // The flags passed above do not ask for close-on-exec, so the bit can only come from Open
  // itself.
  EXPECT_TRUE(fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(OsTest, NamesWithANulByteAreRefusedBeforeAnythingOpens) {
  testutil::TempDir dir;
  // The file really exists, so a call that read the name only up to the NUL would succeed on it
  // and be noticed.
  const std::string kept = dir.Write("config.json", "secret");
  const std::string nul = kept + std::string(1, '\0');
  // The length 5 counts the NUL and ".png"; without it the literal would end at once and add
  // nothing.
  const std::string tail = kept + std::string("\0.png", 5);
  const uint32_t perm = os::Stat(kept)->perm();
  using Call = std::function<Status(const std::string&)>;
  struct Case {
    std::string op;
    Call call;
  };
  // Drops the value of a Result and keeps its error, so that calls with different return types fit
  // one table.
  auto status = [](auto r) { return r ? OK() : Status(Fail(r.error())); };
  // op is the word the message begins with, not the name of the function: ReadDir reports "open",
  // RemoveAll "remove" and EvalSymlinks "lstat".
  const Case cases[] = {
      {"open", [&](const std::string& p) { return status(os::ReadFile(p)); }},
      {"open", [&](const std::string& p) { return os::WriteFile(p, "x", 0644); }},
      {"open", [&](const std::string& p) { return status(os::File::Open(p, O_RDONLY)); }},
      {"open", [&](const std::string& p) { return status(os::ReadDir(p)); }},
      {"stat", [&](const std::string& p) { return status(os::Stat(p)); }},
      {"lstat", [&](const std::string& p) { return status(os::Lstat(p)); }},
      {"mkdir", [&](const std::string& p) { return os::Mkdir(p, 0755); }},
      {"mkdir", [&](const std::string& p) { return os::MkdirAll(p, 0755); }},
      {"remove", [&](const std::string& p) { return os::Remove(p); }},
      {"remove", [&](const std::string& p) { return os::RemoveAll(p); }},
      {"chmod", [&](const std::string& p) { return os::Chmod(p, 0600); }},
      {"readlink", [&](const std::string& p) { return status(os::Readlink(p)); }},
      {"lstat", [&](const std::string& p) { return status(os::EvalSymlinks(p)); }},
      {"rename", [&](const std::string& p) { return os::Rename(kept, p); }},
      {"rename", [&](const std::string& p) { return os::Rename(p, kept + ".x"); }},
      {"symlink", [&](const std::string& p) { return os::Symlink(kept, p); }},
  };
  for (const std::string& p : {nul, tail}) {
    for (const Case& c : cases) {
      Status st = c.call(p);
      ASSERT_FALSE(st) << c.op;
      EXPECT_TRUE(Is(st.error(), ErrInvalid)) << c.op;
      EXPECT_TRUE(st.error().message().starts_with(c.op + " ")) << st.error().message();
      EXPECT_TRUE(st.error().message().ends_with(": invalid argument")) << st.error().message();
    }
    // These two return no error, so a refused name simply reads as absent.
    EXPECT_FALSE(os::Exists(p));
    EXPECT_FALSE(os::IsDir(p));
  }
  // A write, removal or rename that reached the file in spite of its error would show here as
  // changed or missing content.
  EXPECT_EQ(*os::ReadFile(kept), "secret");
  EXPECT_EQ(os::Stat(kept)->perm(), perm);
}

}  // namespace
}  // namespace talven
