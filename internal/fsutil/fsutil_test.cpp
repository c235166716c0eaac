#include "internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/testutil/fifo.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::fsutil {
namespace {

bool HasTempFiles(const std::string& dir) {
  auto entries = os::ReadDir(dir);
  for (const auto& e : *entries) {
    if (e.name.starts_with(".tmp-")) return true;
  }
  return false;
}

TEST(WriteFileAtomicTest, CreatesFolderWritesContentAndMode) {
  testutil::TempDir dir;
  std::string p = dir.Join("a/b/state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0644));
  EXPECT_EQ(*os::ReadFile(p), "two");
  EXPECT_EQ(os::Stat(p)->perm(), 0644u);
  EXPECT_FALSE(HasTempFiles(dir.Join("a/b")));
}

TEST(WriteFileAtomicTest, FailedReplaceLeavesOldContentAndNoTempFile) {
  testutil::TempDir dir;
  // A non-empty folder cannot be replaced by a file: the rename fails.
  dir.Write("target/keep.txt", "old");
  auto st = WriteFileAtomic(dir.Join("target"), "new", 0644);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(dir.Read("target/keep.txt"), "old");
  EXPECT_FALSE(HasTempFiles(dir.path()));
}

TEST(MoveNoReplaceTest, ATakenNameIsNeverReplaced) {
  testutil::TempDir dir;
  dir.Write("taken.png", "first");
  auto tmp = WriteTemp(dir.path(), "second", 0644);
  ASSERT_TRUE(tmp.has_value()) << tmp.error().message();
  EXPECT_EQ(testutil::ModeOf(*tmp), 0644u);
  EXPECT_EQ(MoveNoReplace(*tmp, dir.Join("taken.png")), EEXIST);
  EXPECT_EQ(dir.Read("taken.png"), "first");
  ASSERT_EQ(MoveNoReplace(*tmp, dir.Join("taken-2.png")), 0);
  EXPECT_EQ(dir.Read("taken-2.png"), "second");
  EXPECT_FALSE(HasTempFiles(dir.path()));
  EXPECT_EQ(MoveNoReplace(dir.Join("missing"), dir.Join("x")), ENOENT);
}

// Runs AcquireDirLock in a child process and returns what it reported.
std::string AcquireInChild(const std::string& data) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto r = AcquireDirLock(data);
    std::string out =
        r ? "acquired" : (Is(r.error(), ErrDirLocked) ? "locked:" : "other:") + r.error().message();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

TEST(WriteFileAtomicTest, StaleTempFilesAreRemovedOutsideTheSkippedFolders) {
  testutil::TempDir dir;
  for (const char* f :
       {".tmp-1234567890", "stats/.tmp-42", "memory/deep/.tmp-7", "workspace/.tmp-99",
        ".tmp-notours", "stats/.tmp-12345678901", "stats/usage.json", ".tmp-"}) {
    dir.Write(f, "x");
  }
  EXPECT_EQ(RemoveStaleTemps(dir.path(), {"workspace"}), 3);
  for (const char* gone : {".tmp-1234567890", "stats/.tmp-42", "memory/deep/.tmp-7"}) {
    EXPECT_FALSE(os::Exists(dir.Join(gone))) << gone;
  }
  for (const char* kept : {"workspace/.tmp-99", ".tmp-notours", "stats/.tmp-12345678901",
                           "stats/usage.json", ".tmp-"}) {
    EXPECT_TRUE(os::Exists(dir.Join(kept))) << kept;
  }
  EXPECT_EQ(RemoveStaleTemps(dir.Join("missing"), {}), 0);
}

// What an older version (or the user's own hand) left open to others is
// taken to the owner alone at start: everything but the user's files in the
// skipped folder and what links point to; owner bits are kept.
TEST(DataDirTest, WhatWasLeftOpenIsTakenToTheOwnerAlone) {
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  struct Entry {
    const char* rel;
    mode_t before;
    mode_t after;
  };
  const Entry entries[] = {
      {"config.json", 0644, 0600},          {"stats/usage.json", 0664, 0600},
      {"hooks/run.sh", 0755, 0700},         {"workspace/notes.txt", 0644, 0644},
      {"workspace/deep/a.txt", 0644, 0644}, {"talven.lock", 0600, 0600},
  };
  for (const Entry& e : entries) {
    dir.Write(std::string("data/") + e.rel, "x");
    ASSERT_TRUE(os::Chmod(path::Join(data, e.rel), e.before));
  }
  dir.Write("elsewhere.txt", "not ours");
  ASSERT_TRUE(os::Chmod(dir.Join("elsewhere.txt"), 0644));
  ASSERT_TRUE(os::Symlink(dir.Join("elsewhere.txt"), path::Join(data, "link")));
  for (const char* folder :
       {"data", "data/stats", "data/hooks", "data/workspace", "data/workspace/deep"}) {
    ASSERT_TRUE(os::Chmod(dir.Join(folder), 0755));
  }

  // The data folder itself, when it is made the data directory.
  ASSERT_TRUE(MakeDataDir(data));
  EXPECT_EQ(os::Stat(data)->perm(), 0700u);
  // A file with a second name outside the data folder keeps its mode, the
  // other name's too.
  dir.Write("outside.txt", "shared");
  ASSERT_TRUE(os::Chmod(dir.Join("outside.txt"), 0644));
  ASSERT_EQ(::link(dir.Join("outside.txt").c_str(), path::Join(data, "stats/linked.txt").c_str()),
            0);
  // Three files; the stats, hooks and workspace folders.
  Tightened first = MakePrivateTree(data, {"workspace"});
  EXPECT_EQ(first.changed, 6);
  EXPECT_EQ(first.linked, 1);
  EXPECT_EQ(first.first_linked, path::Join(data, "stats/linked.txt"));
  EXPECT_EQ(os::Stat(dir.Join("outside.txt"))->perm(), 0644u);
  for (const Entry& e : entries) {
    EXPECT_EQ(os::Stat(path::Join(data, e.rel))->perm(), e.after) << e.rel;
  }
  for (const char* folder : {"data/stats", "data/hooks", "data/workspace"}) {
    EXPECT_EQ(os::Stat(dir.Join(folder))->perm(), 0700u) << folder;
  }
  EXPECT_EQ(os::Stat(dir.Join("data/workspace/deep"))->perm(), 0755u);
  EXPECT_EQ(os::Stat(dir.Join("elsewhere.txt"))->perm(), 0644u);
  EXPECT_EQ(MakePrivateTree(data, {"workspace"}).changed, 0);
  // A data folder reached through a link (on another disk) is taken as well.
  ASSERT_TRUE(os::Chmod(dir.Join("data/stats/usage.json"), 0644));
  ASSERT_TRUE(os::Symlink(data, dir.Join("data-link")));
  EXPECT_EQ(MakePrivateTree(dir.Join("data-link"), {"workspace"}).changed, 1);
  EXPECT_EQ(os::Stat(dir.Join("data/stats/usage.json"))->perm(), 0600u);

  // A folder made for a private file is private too, and the lock file.
  ASSERT_TRUE(WriteFileAtomic(path::Join(data, "new/deeper/key.json"), "k", kPrivateFileMode));
  EXPECT_EQ(os::Stat(path::Join(data, "new"))->perm(), 0700u);
  EXPECT_EQ(os::Stat(path::Join(data, "new/deeper"))->perm(), 0700u);
  auto lock = AcquireDirLock(dir.Join("fresh/data"));
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(os::Stat(dir.Join("fresh/data"))->perm(), 0700u);
  EXPECT_EQ(os::Stat(dir.Join("fresh/data/talven.lock"))->perm(), 0600u);
}

// A pipe with no writer, a folder or a link to a pipe is refused at once;
// a regular file, also through a link, is read; a missing one reads as missing.
TEST(OpenRegularTest, OnlyRegularFilesAreOpenedAndNothingWaits) {
  testutil::TempDir dir;
  dir.Write("file.txt", "content");
  testutil::MakeFifo(dir.Join("pipe"));
  ASSERT_TRUE(os::Symlink(dir.Join("pipe"), dir.Join("to-pipe")));
  ASSERT_TRUE(os::Symlink(dir.Join("file.txt"), dir.Join("to-file")));
  struct Case {
    std::string name;
    int flags;
    std::string content;  // when read
    const Error* err;     // when refused
  } cases[] = {
      {"file.txt", 0, "content", nullptr},      {"to-file", 0, "content", nullptr},
      {"pipe", 0, "", &ErrNotRegular},          {"to-pipe", 0, "", &ErrNotRegular},
      {"pipe", O_NOFOLLOW, "", &ErrNotRegular}, {".", 0, "", &ErrNotRegular},
      {"missing", 0, "", &ErrNotExist},
  };
  std::vector<std::string> pipes{dir.Join("pipe")};
  auto open_each = [&] {
    for (const Case& c : cases) {
      auto f = OpenRegular(dir.Join(c.name), c.flags);
      auto data = ReadRegularFile(dir.Join(c.name));
      if (c.err == nullptr) {
        ASSERT_TRUE(f) << c.name << ": " << f.error().message();
        EXPECT_EQ(*f->ReadAll(), c.content) << c.name;
        ASSERT_TRUE(data) << c.name;
        EXPECT_EQ(*data, c.content);
        continue;
      }
      ASSERT_FALSE(f) << c.name;
      EXPECT_TRUE(Is(f.error(), *c.err)) << c.name << ": " << f.error().message();
      if (c.flags == 0) {
        ASSERT_FALSE(data) << c.name;
        EXPECT_TRUE(Is(data.error(), *c.err)) << c.name;
      }
    }
  };
  EXPECT_TRUE(testutil::EndsWithoutWriters(pipes, open_each)) << "an open waited on the pipe";
  EXPECT_EQ(OpenRegular(dir.Join("pipe")).error().message(),
            "open " + dir.Join("pipe") + ": not a regular file");
  EXPECT_FALSE(OpenRegular(dir.Join("to-file"), O_NOFOLLOW));
  EXPECT_FALSE(ReadRegularFile(dir.Join("file.txt"), 3));  // past the limit
}

TEST(DirLockTest, SecondHolderInAnotherProcessIsRefusedWithHolderLine) {
  testutil::TempDir dir;
  std::string data = dir.Join("data");
  auto lock = AcquireDirLock(data);
  ASSERT_TRUE(lock.has_value());
  std::string line = *os::ReadFile(path::Join(data, "talven.lock"));
  ASSERT_TRUE(line.starts_with("pid=" + std::to_string(getpid()) + " host=")) << line;
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_EQ(AcquireInChild(data),
            "locked:数据目录已被另一个实例占用：" + data + "（占用者：" + line + "）");
  // A second acquirer inside this process is refused too.
  auto again = AcquireDirLock(data);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrDirLocked));
}

TEST(DirLockTest, ReleaseRemovesFileAndAllowsNextHolder) {
  testutil::TempDir dir;
  auto lock = AcquireDirLock(dir.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE((*lock)->found_left());
  ASSERT_TRUE((*lock)->Release());
  EXPECT_FALSE(os::Exists(dir.Join("talven.lock")));
  EXPECT_TRUE((*lock)->Release());
  EXPECT_EQ(AcquireInChild(dir.path()), "acquired");
}

TEST(DirLockTest, LeftoverLockFileOfCrashedHolderDoesNotBlock) {
  testutil::TempDir dir;
  dir.Write("talven.lock", "pid=999999 host=gone since=2020-01-01T00:00:00Z with a long tail\n");
  auto lock = AcquireDirLock(dir.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE((*lock)->found_left());  // its interrupted writes may be about
  std::string line = dir.Read("talven.lock");
  EXPECT_TRUE(line.starts_with("pid=" + std::to_string(getpid()))) << line;
  EXPECT_EQ(line.find("tail"), std::string::npos);  // truncated before writing
}

}  // namespace
}  // namespace talven::fsutil
