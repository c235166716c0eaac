// Duplicate detection through the content index when files change behind the
// store's back, while it runs and while it is closed, and when the index file
// itself is damaged.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"
#include "internal/workspace/content_index.h"
#include "internal/workspace/content_index_test_peer.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::workspace {
namespace {

// Sets the modification time of p (seconds relative to now).
void SetMtime(const std::string& p, int64_t secs_from_now) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += secs_from_now;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void SetMtimeTo(const std::string& p, const struct timespec& t) {
  struct timespec ts[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct timespec MtimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

// Rewrites the start of p through a shared memory map that stays in place
// (unmap it later): no write call and, while mapped, no close of the file, so
// no folder event at all; only the file's times tell.
void* WriteThroughMap(const std::string& p, const std::string& bytes) {
  int fd = open(p.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  void* m = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  EXPECT_NE(m, MAP_FAILED);
  if (m == MAP_FAILED) return nullptr;
  memcpy(m, bytes.data(), bytes.size());
  EXPECT_EQ(msync(m, bytes.size(), MS_SYNC), 0);
  return m;
}

// A clock that never moves: a check has all the time it needs, and every
// file of the upload's size is looked at within it. The cases below check
// what a check finds; how long it may look has a case of its own.
SteadyTime Unhurried() { return SteadyTime{}; }

class UnhurriedIndex : public ContentIndex {
 public:
  UnhurriedIndex(std::string root, std::string db, size_t max_watches = kMaxWatches)
      : ContentIndex(std::move(root), std::move(db), max_watches) {
    IndexPeer::SetHooks(*this, {.clock = Unhurried});
  }
};

class ContentIndexTest : public ::testing::Test {
 public:
  void SetUp() override { Open(); }
  void Open() {
    store_ = std::move(*Store::New(Root()));
    IndexPeer::SetHooks(*store_, {.clock = Unhurried});
  }
  std::string Root() const { return dir_.Join("workspace"); }
  std::string At(const std::string& rel) const { return path::Join(Root(), rel); }
  // A file written long enough ago that a hash of it counts as settled.
  void Old(const std::string& rel, const std::string& content) {
    dir_.Write("workspace/" + rel, content);
    SetMtime(At(rel), -3600);
  }
  SaveResult Save(const std::string& name, const std::string& content) {
    io::StringReader r(content);
    auto got = store_->SaveDedup("", name, r);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got ? *got : SaveResult{};
  }
  // The watched folder docs is moved to away (an absolute path, inside the
  // workspace or not), then a folder made elsewhere is moved in under its
  // name: the old name, its own files (a.txt of the same size as before, and
  // a folder below). With a check between the moves when the store runs.
  void ReplaceDocs(const std::string& away, bool check_between) {
    ASSERT_EQ(rename(At("docs").c_str(), away.c_str()), 0);
    if (check_between && store_ != nullptr) Save("between.txt", "between");
    dir_.Write("incoming/a.txt", "alpha-9");
    dir_.Write("incoming/n.txt", "november");
    dir_.Write("incoming/sub/s.txt", "sierra-3");
    ASSERT_EQ(rename(dir_.Join("incoming").c_str(), At("docs").c_str()), 0);
  }
  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
  void* mapped_ = nullptr;  // a file's memory map, unmapped after each case
};

// Every change is made once while the store runs (followed from folder
// events, or, for a memory-mapped write, from the file's times) and once while
// it is closed (found by the walk of the next start against the stored rows).
TEST_F(ContentIndexTest, ChangesBehindTheStoresBackGiveTheAnswersOfAFullScan) {
  struct Case {
    std::string name;
    std::function<void(ContentIndexTest&)> change;
    std::string upload;
    std::string want;  // the path reused; empty: stored anew
    // Where it differs while the store runs: a write through a memory map
    // raises no folder event until the map is let go, and a file whose
    // settled hash is another is not looked at.
    std::optional<std::string> want_running = std::nullopt;
  } cases[] = {
      {"added in a new folder", [](auto& t) { t.Old("new/deep/c.txt", "charlie"); }, "charlie",
       "new/deep/c.txt"},
      {"added earlier in walk order", [](auto& t) { t.Old("a/copy.txt", "alpha-1"); }, "alpha-1",
       "a/copy.txt"},
      {"added in a hidden folder", [](auto& t) { t.Old(".cache/c.txt", "charlie"); }, "charlie",
       ".cache/c.txt"},
      {"modified, same size, new time",
       [](auto& t) {
         t.dir_.Write("workspace/docs/a.txt", "alpha-9");
         SetMtime(t.At("docs/a.txt"), 10);
       },
       "alpha-9", "docs/a.txt"},
      {"modified: the old content is gone",
       [](auto& t) {
         t.dir_.Write("workspace/docs/a.txt", "alpha-9");
         SetMtime(t.At("docs/a.txt"), 10);
       },
       "alpha-1", ""},
      {"modified, same size, time put back",
       [](auto& t) {
         struct timespec was = MtimeOf(t.At("docs/a.txt"));
         t.dir_.Write("workspace/docs/a.txt", "alpha-9");
         SetMtimeTo(t.At("docs/a.txt"), was);
       },
       "alpha-9", "docs/a.txt"},
      {"modified to another size",
       [](auto& t) { t.dir_.Write("workspace/docs/a.txt", "alpha-10"); }, "alpha-10", "docs/a.txt"},
      {"rewritten through a memory map",
       [](auto& t) { t.mapped_ = WriteThroughMap(t.At("docs/a.txt"), "alpha-9"); }, "alpha-9",
       "docs/a.txt", ""},
      {"rewritten through a memory map: the old content is gone",
       [](auto& t) { t.mapped_ = WriteThroughMap(t.At("docs/a.txt"), "alpha-9"); }, "alpha-1", ""},
      {"rewritten through a memory map, then let go",
       [](auto& t) { munmap(WriteThroughMap(t.At("docs/a.txt"), "alpha-9"), 7); }, "alpha-9",
       "docs/a.txt"},
      {"deleted", [](auto& t) { ASSERT_TRUE(os::Remove(t.At("docs/a.txt"))); }, "alpha-1", ""},
      {"renamed",
       [](auto& t) {
         ASSERT_EQ(rename(t.At("docs/a.txt").c_str(), t.At("docs/z.txt").c_str()), 0);
       },
       "alpha-1", "docs/z.txt"},
      {"folder renamed",
       [](auto& t) { ASSERT_EQ(rename(t.At("docs").c_str(), t.At("papers").c_str()), 0); },
       "alpha-1", "papers/a.txt"},
      {"folder moved away, another moved in under its name",
       [](auto& t) { t.ReplaceDocs(t.At("old"), false); }, "november", "docs/n.txt"},
      {"folder moved away, another moved in under its name: its folder below",
       [](auto& t) { t.ReplaceDocs(t.At("old"), false); }, "sierra-3", "docs/sub/s.txt"},
      {"folder moved away, another moved in under its name: the same name and size",
       [](auto& t) { t.ReplaceDocs(t.At("old"), false); }, "alpha-9", "docs/a.txt"},
      {"folder moved out, a check, another moved in under its name",
       [](auto& t) { t.ReplaceDocs(t.dir_.Join("out"), true); }, "november", "docs/n.txt"},
      {"folder moved to a hidden name, a check, another moved in under its name",
       [](auto& t) { t.ReplaceDocs(t.At(".docs-old"), true); }, "sierra-3", "docs/sub/s.txt"},
      {"renamed hidden",
       [](auto& t) {
         ASSERT_EQ(rename(t.At("docs/a.txt").c_str(), t.At("docs/.a.txt").c_str()), 0);
       },
       "alpha-1", ""},
      {"replaced by a link to the same content",
       [](auto& t) {
         t.dir_.Write("outside.txt", "alpha-1");
         ASSERT_TRUE(os::Remove(t.At("docs/a.txt")));
         ASSERT_EQ(symlink(t.dir_.Join("outside.txt").c_str(), t.At("docs/a.txt").c_str()), 0);
       },
       "alpha-1", ""},
  };
  for (bool closed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (closed ? " (store closed)" : " (store running)"));
      ASSERT_TRUE(os::RemoveAll(dir_.path()));
      Old("docs/a.txt", "alpha-1");
      Old("docs/b.txt", "bravo-2");
      Open();
      ASSERT_TRUE(store_->SyncIndex());
      // Hash docs/a.txt into the index (settled: it is an hour old).
      ASSERT_EQ(Save("x.txt", "alpha-1").rel, "docs/a.txt");
      if (closed) store_.reset();
      c.change(*this);
      if (HasFatalFailure()) return;
      if (closed) Open();
      const std::string want = !closed && c.want_running ? *c.want_running : c.want;
      SaveResult got = Save("up.txt", c.upload);
      if (want.empty()) {
        EXPECT_FALSE(got.reused);
        EXPECT_EQ(got.rel, "up.txt");
      } else {
        EXPECT_TRUE(got.reused);
        EXPECT_EQ(got.rel, want);
      }
      // And a second time, from what the first check recorded.
      SaveResult again = Save("up.txt", c.upload);
      EXPECT_TRUE(again.reused);
      EXPECT_EQ(again.rel, want.empty() ? "up.txt" : want);
      if (mapped_ != nullptr) munmap(mapped_, 7);
      mapped_ = nullptr;
    }
  }
}

// The walk of a start (Sync) leaves the lock between its steps, so checks
// made meanwhile do not wait for it: they answer from the folders walked so
// far and, elsewhere, from the rows the last run kept, checked on disk. A
// file that came into a folder the walk has not reached yet while the store
// was closed is known once the walk gets there.
TEST_F(ContentIndexTest, ChecksDuringTheWalkOfAStartDoNotWaitForIt) {
  Old("a/x.txt", "alpha-1");
  Old("a/w.txt", "whisky-1");
  Old("b/y.txt", "bravo-2");
  for (int i = 0; i < 1200; ++i) Old("c/f" + std::to_string(i), "c " + std::to_string(i));
  ASSERT_TRUE(store_->SyncIndex());
  store_.reset();
  Old("a/w.txt", "whisky-2");  // same size, new content
  Old("b/new.txt", "delta-4");
  Old("c/e.txt", "echo-4");  // in the first slice of its folder ("e" < "f")

  UnhurriedIndex idx(Root(), IndexPath(Root()));
  auto find = [&](const std::string& content) -> std::string {
    dir_.Write("probe", content);
    auto f = os::File::Open(dir_.Join("probe"), O_RDONLY);
    std::string sum;
    EXPECT_TRUE(f && HashFile(*f, &sum));
    auto got = idx.Find(sum, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got && *got ? **got : "none";
  };
  int pauses = 0;
  // Called between the steps, on the walk's own thread: a check made there
  // would never return if the walk held the lock across them.
  auto pause = [&] {
    // After the root and the first slice of "c" (the last folder goes first).
    if (++pauses != 3) return;
    EXPECT_EQ(find("echo-4"), "c/e.txt");
    EXPECT_EQ(find("alpha-1"), "a/x.txt");   // a folder not walked yet: the kept rows,
    EXPECT_EQ(find("whisky-2"), "a/w.txt");  // each checked on disk
    EXPECT_EQ(find("whisky-1"), "none");
    EXPECT_EQ(find("delta-4"), "none");  // new in a folder not walked yet
    Old("c/late.txt", "lima-5");         // a walked folder follows its events
    EXPECT_EQ(find("lima-5"), "c/late.txt");
  };
  IndexPeer::SetHooks(idx, {.clock = Unhurried, .walk_pause = pause});
  ASSERT_TRUE(idx.Sync());
  EXPECT_GT(pauses, 3);
  EXPECT_EQ(find("delta-4"), "b/new.txt");
  EXPECT_EQ(find("c 1199"), "c/f1199");
  EXPECT_EQ(find("lima-5"), "c/late.txt");
}

std::string Sha256(std::string_view s) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return hex::Encode(out, sizeof out);
}

// What idx names for content: a path, "none", or the error.
std::string FindIn(ContentIndex& idx, const std::string& content) {
  auto got = idx.Find(Sha256(content), static_cast<int64_t>(content.size()));
  if (!got) return "error: " + got.error().message();
  return got->value_or("none");
}

// More folder events than the kernel queues: the lost ones are made up for by
// a walk, which the walker thread makes in steps. A check meanwhile answers
// from the rows as they stand (a file not walked yet is not named, no file is
// named wrongly); once the walk is done the answers are those of a full scan.
TEST_F(ContentIndexTest, LostFolderEventsFallBackToAWalk) {
  store_.reset();
  Old("docs/a.txt", "alpha-1");
  ASSERT_TRUE(os::MkdirAll(At("many"), 0750));
  UnhurriedIndex idx(Root(), IndexPath(Root()));
  ASSERT_TRUE(idx.Sync());
  for (int i = 0; i < 9000; ++i) {
    ASSERT_TRUE(os::WriteFile(At("many/f" + std::to_string(i)), "n" + std::to_string(i), 0600));
  }
  const std::string first = FindIn(idx, "n8999");
  EXPECT_TRUE(first == "none" || first == "many/f8999") << first;
  ASSERT_TRUE(idx.Sync());  // returns once the walker is done
  EXPECT_EQ(FindIn(idx, "n8999"), "many/f8999");
  EXPECT_EQ(FindIn(idx, "n0"), "many/f0");
  EXPECT_EQ(FindIn(idx, "alpha-1"), "docs/a.txt");
}

// Many files at once behind the store's back, in new folders (one of them
// larger than a slice) and in a folder already watched (more events than a
// check reads itself): a check does not take them all on itself, the walker
// brings them in, and then every one is known. No answer names a wrong file.
TEST_F(ContentIndexTest, ABurstOfNewFilesIsLeftToTheWalker) {
  store_.reset();
  Old("docs/a.txt", "alpha-1");
  UnhurriedIndex idx(Root(), IndexPath(Root()));
  ASSERT_TRUE(idx.Sync());
  for (int d = 0; d < 20; ++d) {
    for (int i = 0; i < 100; ++i) {
      Old(fmt::format("n{}/f{}", d, i), fmt::format("burst {} {}", d, i));
    }
  }
  for (int i = 0; i < 1500; ++i) Old(fmt::format("big/deep/f{}", i), fmt::format("big {}", i));
  for (int i = 0; i < 800; ++i) Old(fmt::format("docs/w{}", i), fmt::format("watched {}", i));
  const std::pair<std::string, std::string> burst[] = {
      {"burst 19 99", "n19/f99"}, {"big 1499", "big/deep/f1499"}, {"watched 799", "docs/w799"}};
  for (const auto& [content, path] : burst) {
    const std::string got = FindIn(idx, content);
    EXPECT_TRUE(got == "none" || got == path) << got;
  }
  EXPECT_EQ(FindIn(idx, "alpha-1"), "docs/a.txt");
  ASSERT_TRUE(idx.Sync());
  EXPECT_EQ(FindIn(idx, "burst 0 0"), "n0/f0");
  EXPECT_EQ(FindIn(idx, "burst 19 99"), "n19/f99");
  EXPECT_EQ(FindIn(idx, "big 0"), "big/deep/f0");
  EXPECT_EQ(FindIn(idx, "big 1499"), "big/deep/f1499");
  EXPECT_EQ(FindIn(idx, "watched 0"), "docs/w0");
  EXPECT_EQ(FindIn(idx, "watched 799"), "docs/w799");
  // And the folders are watched: a change in one is known at once.
  Old("big/deep/late.txt", "late 1");
  EXPECT_EQ(FindIn(idx, "late 1"), "big/deep/late.txt");
}

// Many files of one size: a check reads those whose hash is unknown or is
// the upload's, and a file whose stored hash no longer tells its content
// (rewritten through a memory map, no folder event) is never named for it.
TEST_F(ContentIndexTest, LooksUpByHashAmongFilesOfOneSize) {
  store_.reset();
  for (int i = 0; i < 300; ++i) Old(fmt::format("same/f{:03}", i), fmt::format("same-{:03}", i));
  Old("zz/copy", "same-007");
  UnhurriedIndex idx(Root(), IndexPath(Root()));
  ASSERT_TRUE(idx.Sync());
  EXPECT_EQ(FindIn(idx, "same-150"), "same/f150");  // every file of the size hashed
  EXPECT_EQ(FindIn(idx, "same-007"), "same/f007");  // from the stored hashes
  EXPECT_EQ(FindIn(idx, "other-99"), "none");
  void* m = WriteThroughMap(At("same/f007"), "same-999");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(FindIn(idx, "same-007"), "zz/copy");
  EXPECT_EQ(FindIn(idx, "same-007"), "zz/copy");
  munmap(m, 8);
  EXPECT_EQ(FindIn(idx, "same-999"), "same/f007");
  dir_.Write("workspace/same/f008", "same-888");  // a plain write: known at once
  EXPECT_EQ(FindIn(idx, "same-888"), "same/f008");
  EXPECT_EQ(FindIn(idx, "same-008"), "none");
  EXPECT_EQ(FindIn(idx, "same-299"), "same/f299");
}

// The rows of the index at db that meet the condition where.
int64_t RowsWhere(const std::string& db, const std::string& where) {
  auto conn = sqlite::SqliteDB::Open(db);
  EXPECT_TRUE(conn);
  if (!conn) return -1;
  auto q = (*conn)->Prepare("SELECT count(*) FROM files WHERE " + where);
  EXPECT_TRUE(q);
  auto row = q ? q->Step() : Result<bool>(false);
  EXPECT_TRUE(row && *row);
  return row && *row ? q->Int(0) : -1;
}

// A clock that moves on a step at each look, for the case that looks up
// with it; the walker waits between its steps until the case lets it go.
struct TickingClock {
  static constexpr std::chrono::milliseconds kStep{10};
  IndexHooks Hooks() {
    return {.clock =
                [this] {
                  std::lock_guard<std::mutex> lock(mu);
                  return SteadyTime{} + kStep * looks++;
                },
            .walk_pause = [go = walker_may_go] { go.wait(); }};
  }
  int64_t Looks() {
    std::lock_guard<std::mutex> lock(mu);
    return looks;
  }
  std::mutex mu;
  int64_t looks = 0;
  std::promise<void> let_go;
  std::shared_future<void> walker_may_go = let_go.get_future().share();
};
// The most looks a check makes within its time.
constexpr int64_t kLooksInBudget = kCheckBudget / TickingClock::kStep + 1;

// The first upload of a size that many files share, none of them hashed
// yet (made outside the store): the check reads them only while its time
// lasts, counted here on a clock that moves on a step at each look, and
// leaves the rest to the walker, outside the request. Past its time it
// still reads a file whose row claims the upload's hash. What it and the
// walker hashed is kept: the next upload of that size reads none again.
TEST_F(ContentIndexTest, AnUploadReadsFilesOfItsSizeForABoundedTime) {
  for (int i = 0; i < 300; ++i) Old(fmt::format("same/f{:03}", i), fmt::format("same-{:03}", i));
  Old("zz/copy", "same-299");
  Open();
  ASSERT_TRUE(store_->SyncIndex());
  const std::string db = IndexPath(Root());
  const std::string hashed = "dir = 'same' AND hash IS NOT NULL";
  ASSERT_EQ(RowsWhere(db, hashed), 0);
  {
    // zz/copy claims its hash, taken too soon after its change to settle it.
    auto conn = sqlite::SqliteDB::Open(db);
    ASSERT_TRUE(conn);
    auto up = (*conn)->Prepare(
        "UPDATE files SET hash = ?1, hashed_ns = mtime_ns + 500000000 WHERE name = 'copy'");
    ASSERT_TRUE(up && up->BindAll(Sha256("same-299")) && up->Run());
  }
  TickingClock clock;
  IndexPeer::SetHooks(*store_, clock.Hooks());
  // same/f299 comes first in walk order, but too late to be read.
  const SaveResult first = Save("up.txt", "same-299");
  EXPECT_TRUE(first.reused);
  EXPECT_EQ(first.rel, "zz/copy");
  EXPECT_LE(RowsWhere(db, hashed), kLooksInBudget);
  clock.let_go.set_value();
  ASSERT_TRUE(store_->SyncIndex());  // returns once the walker is done
  EXPECT_EQ(RowsWhere(db, hashed), 300);
  const int64_t before = clock.Looks();
  const SaveResult again = Save("again.txt", "same-150");
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.rel, "same/f150");
  EXPECT_LE(clock.Looks() - before, 3);
}

// Past its time a check reads one of the rows that claim the upload's hash
// at most, however many there are: here the first in walk order, which
// holds other content now, so the copy the second holds goes unnoticed
// until the walker has hashed it.
TEST_F(ContentIndexTest, PastItsTimeACheckReadsOneRowClaimingTheHashAtMost) {
  store_.reset();
  Old("y/a", "same-298");
  Old("z/b", "same-299");
  const std::string db = dir_.Join("claims.db");
  ContentIndex index(Root(), db);
  ASSERT_TRUE(index.Sync());
  {
    // Both claim the upload's hash, taken too soon after their change to
    // settle it.
    auto conn = sqlite::SqliteDB::Open(db);
    ASSERT_TRUE(conn);
    auto up = (*conn)->Prepare("UPDATE files SET hash = ?1, hashed_ns = mtime_ns + 500000000");
    ASSERT_TRUE(up && up->BindAll(Sha256("same-299")) && up->Run());
  }
  ASSERT_EQ(RowsWhere(db, "hashed_ns = mtime_ns + 500000000"), 2);
  // Each look at the clock moves it on a check's whole time: the check is
  // past its time from its first look at the rows.
  std::atomic<int64_t> looks{0};
  std::promise<void> let_go;
  std::shared_future<void> walker_may_go = let_go.get_future().share();
  IndexPeer::SetHooks(index, {.clock = [&] { return SteadyTime{} + kCheckBudget * looks++; },
                              .walk_pause = [walker_may_go] { walker_may_go.wait(); }});
  EXPECT_EQ(FindIn(index, "same-299"), "none");
  EXPECT_EQ(RowsWhere(db, fmt::format("name = 'a' AND hash = '{}'", Sha256("same-298"))), 1);
  EXPECT_EQ(RowsWhere(db, "name = 'b' AND hashed_ns = mtime_ns + 500000000"), 1);
  let_go.set_value();
  ASSERT_TRUE(index.Sync());  // returns once the walker is done
  EXPECT_EQ(FindIn(index, "same-299"), "z/b");
}

// A size owed while the walker is part way through the files of another is
// hashed whole too, whichever of the two comes first: each size's files are
// gone through from their own start.
TEST_F(ContentIndexTest, ASizeOwedWhileTheWalkerHashesAnotherIsHashedWhole) {
  store_.reset();
  for (int i = 0; i < 300; ++i) Old(fmt::format("b/f{:03}", i), fmt::format("long-{:03}", i));
  for (int i = 0; i < 20; ++i) Old(fmt::format("a/f{:02}", i), fmt::format("s-{:02}", i));
  const std::string db = dir_.Join("sizes.db");
  ContentIndex index(Root(), db);
  ASSERT_TRUE(index.Sync());
  // Each look at the clock moves it on a check's whole time: past the first
  // look, a check reads no file it has no hash for.
  std::atomic<int64_t> looks{0};
  bool owed_small = false;
  auto pause = [&] {
    // Between two slices of the larger size (a slice is 256 files of it),
    // the smaller one is owed.
    if (owed_small || RowsWhere(db, "dir = 'b' AND hash IS NOT NULL") == 0) return;
    owed_small = true;
    EXPECT_EQ(FindIn(index, "s-99"), "none");
  };
  IndexPeer::SetHooks(
      index, {.clock = [&] { return SteadyTime{} + kCheckBudget * looks++; }, .walk_pause = pause});
  EXPECT_EQ(FindIn(index, "long-999"), "none");
  ASSERT_TRUE(index.Sync());  // returns once the walker is done
  EXPECT_TRUE(owed_small);
  EXPECT_EQ(RowsWhere(db, "dir = 'b' AND hash IS NOT NULL"), 300);
  EXPECT_EQ(RowsWhere(db, "dir = 'a' AND hash IS NOT NULL"), 20);
}

// A tree the index cannot follow (more folders than it may watch) is walked
// at each check, by the check only while its time lasts: the walker walks
// the rest, and a file there is found once it has.
TEST_F(ContentIndexTest, ACheckWalksATreeItCannotFollowForABoundedTime) {
  store_.reset();
  for (int d = 0; d < 40; ++d) Old(fmt::format("d{:02}/f", d), fmt::format("file {:02}", d));
  const std::string db = dir_.Join("capped.db");
  ContentIndex index(Root(), db, 8);
  TickingClock clock;
  IndexPeer::SetHooks(index, clock.Hooks());
  const std::string first = FindIn(index, "file 00");
  EXPECT_LE(RowsWhere(db, "1"), kLooksInBudget);
  clock.let_go.set_value();
  ASSERT_TRUE(index.Sync());
  EXPECT_EQ(RowsWhere(db, "1"), 40);
  EXPECT_TRUE(first == "none" || first == "d00/f") << first;
  EXPECT_EQ(FindIn(index, "file 00"), "d00/f");
}

// A hash taken within a second of the file's last change may predate a
// second write in the same clock tick, which leaves size and times as they
// were: such a row is read again, never trusted, whatever hash it holds.
TEST_F(ContentIndexTest, AHashTakenWithinTheSecondOfAChangeIsReadAgain) {
  struct Case {
    std::string name;
    std::string on_disk;
    std::string stored;  // the content whose hash the row holds
    std::string upload;
    std::string want;
  } cases[] = {
      {"the row names older content", "alpha-1", "alpha-0", "alpha-1", "docs/a.txt"},
      {"the row names the upload, the file holds other content", "alpha-9", "alpha-1", "alpha-1",
       "none"},
  };
  store_.reset();
  const std::string db = IndexPath(Root());
  for (const bool synced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (synced ? " (walked at start)" : " (first check)"));
      ASSERT_TRUE(os::RemoveAll(dir_.path()));
      Old("docs/a.txt", c.on_disk);
      {
        UnhurriedIndex idx(Root(), db);
        ASSERT_TRUE(idx.Sync());
      }
      {
        // The row of docs/a.txt as a hash taken half a second after the
        // file's change leaves it: stat says it is the same file.
        auto planted = sqlite::SqliteDB::Open(db);
        ASSERT_TRUE(planted);
        auto up = (*planted)->Prepare(
            "UPDATE files SET hash = ?1, hashed_ns = mtime_ns + 500000000 WHERE name = 'a.txt'");
        ASSERT_TRUE(up);
        ASSERT_TRUE(up->BindAll(Sha256(c.stored)));
        ASSERT_TRUE(up->Run());
      }
      UnhurriedIndex idx(Root(), db);
      if (synced) {
        ASSERT_TRUE(idx.Sync());
      }
      EXPECT_EQ(FindIn(idx, c.upload), c.want);
    }
  }
}

// An index file of an older release (one index by size) opens with its rows
// and their hashes kept, gains the indexes by size and hash, and answers as
// a fresh one would.
TEST_F(ContentIndexTest, AnIndexOfAnOlderReleaseIsKeptAndGainsTheNewIndexes) {
  store_.reset();
  Old("docs/a.txt", "alpha-1");
  Old("docs/b.txt", "bravo-2");
  const std::string db = IndexPath(Root());
  {
    auto old = sqlite::SqliteDB::Open(db);
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->Exec(R"sql(
CREATE TABLE files (
  dir       TEXT    NOT NULL,
  name      TEXT    NOT NULL,
  size      INTEGER NOT NULL,
  mtime_ns  INTEGER NOT NULL,
  ctime_ns  INTEGER NOT NULL,
  ino       INTEGER NOT NULL,
  hash      TEXT,
  hashed_ns INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (dir, name)
) WITHOUT ROWID;
CREATE INDEX files_size ON files (size);
PRAGMA user_version = 1;
)sql"));
    // docs/a.txt as the older release recorded it, hashed and settled.
    struct stat st {};
    ASSERT_EQ(lstat(At("docs/a.txt").c_str(), &st), 0);
    auto ins = (*old)->Prepare(
        "INSERT INTO files VALUES ('docs', 'a.txt', ?1, ?2, ?3, ?4, ?5, 9000000000000000000)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->BindAll(int64_t{st.st_size},
                             int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                             int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
                             static_cast<int64_t>(st.st_ino), Sha256("alpha-1")));
    ASSERT_TRUE(ins->Run());
  }
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "walked at start" : "first check");
    {
      UnhurriedIndex idx(Root(), db);
      if (synced) {
        ASSERT_TRUE(idx.Sync());
      }
      EXPECT_EQ(FindIn(idx, "alpha-1"), "docs/a.txt");
      EXPECT_EQ(FindIn(idx, "bravo-2"), "docs/b.txt");
      EXPECT_EQ(FindIn(idx, "other-3"), "none");
    }
    auto check = sqlite::SqliteDB::Open(db);
    ASSERT_TRUE(check);
    auto q = (*check)->Prepare(
        "SELECT (SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = "
        "'index' AND name LIKE 'files_%' ORDER BY name)), "
        "(SELECT hashed_ns FROM files WHERE name = 'a.txt'), "
        "(SELECT count(*) FROM files), (SELECT user_version FROM pragma_user_version)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(*q->Step());
    EXPECT_EQ(q->Text(0), "files_size_hash,files_unsure");
    EXPECT_EQ(q->Int(1), 9000000000000000000);  // the row of the older release, kept
    EXPECT_EQ(q->Int(2), 2);
    EXPECT_EQ(q->Int(3), 1);
  }
}

// Uploads while the walk of a start goes on (on another thread) succeed, and
// the walk still indexes every file.
TEST_F(ContentIndexTest, UploadsDuringTheWalkOfAStartSucceed) {
  for (int d = 0; d < 10; ++d) {
    for (int i = 0; i < 300; ++i) Old(fmt::format("w{}/f{}", d, i), fmt::format("w{} {}", d, i));
  }
  Open();
  store_->BeginIndexSync();
  std::thread sync([&] { EXPECT_TRUE(store_->SyncIndex()); });
  for (int k = 0; k < 40; ++k) {
    SaveResult got = Save(fmt::format("up{}.bin", k), fmt::format("upload {}", k));
    EXPECT_FALSE(got.reused);
    EXPECT_EQ(got.rel, fmt::format("up{}.bin", k));
  }
  sync.join();
  const std::pair<std::string, std::string> known[] = {
      {"w0 0", "w0/f0"}, {"w9 299", "w9/f299"}, {"upload 39", "up39.bin"}};
  for (const auto& [content, want] : known) {
    SaveResult got = Save("again.bin", content);
    EXPECT_TRUE(got.reused) << content;
    EXPECT_EQ(got.rel, want);
  }
}

// The inotify watches this process holds, as the kernel lists them.
size_t WatchesHeld() {
  size_t n = 0;
  auto fds = os::ReadDir("/proc/self/fdinfo");
  EXPECT_TRUE(fds.has_value());
  for (const os::DirEntry& e : fds.value_or(std::vector<os::DirEntry>{})) {
    auto info = os::ReadFile("/proc/self/fdinfo/" + e.name);
    if (!info) continue;  // closed meanwhile
    for (size_t at = info->find("inotify wd:"); at != std::string::npos;
         at = info->find("inotify wd:", at + 1)) {
      ++n;
    }
  }
  return n;
}

// Watches come out of the user's budget, shared by every program: a tree of
// more folders than the cap holds none beyond it and is walked at each check
// instead, so changes behind the store's back are still found.
TEST_F(ContentIndexTest, ATreeOverTheWatchCapIsWalkedAtEachCheck) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(os::MkdirAll(At("d" + std::to_string(i) + "/e"), 0750));  // 25 folders
  }
  Old("d0/e/a.txt", "alpha-1");
  const size_t before = WatchesHeld();
  UnhurriedIndex index(Root(), dir_.Join("capped.db"), 8);
  ASSERT_TRUE(index.Sync());
  EXPECT_LE(WatchesHeld(), before + 8);

  Old("d11/e/b.txt", "bravo-2");
  ASSERT_TRUE(os::MkdirAll(At("new/deep/er"), 0750));
  Old("new/deep/er/c.txt", "charlie");
  auto b = index.Find(Sha256("bravo-2"), 7);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->value_or(""), "d11/e/b.txt");
  auto c = index.Find(Sha256("charlie"), 7);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->value_or(""), "new/deep/er/c.txt");
  EXPECT_LE(WatchesHeld(), before + 8);
}

// A damaged, foreign or outdated index file is set aside and rebuilt from the
// tree; the answers are those of a fresh index.
TEST_F(ContentIndexTest, UnusableIndexFilesAreRebuilt) {
  const std::string db = IndexPath(Root());
  EXPECT_EQ(db, dir_.Join("workspace-index.db"));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"not a database",
       [](const std::string& p) { ASSERT_TRUE(os::WriteFile(p, std::string(8192, 'x'), 0600)); }},
      {"torn in the middle",
       [](const std::string& p) {
         auto bytes = os::ReadFile(p);
         ASSERT_TRUE(bytes);
         std::string b = *bytes;
         ASSERT_GT(b.size(), 4096u);
         for (size_t i = 4096; i < b.size(); ++i) b[i] = static_cast<char>(0xA5);
         ASSERT_TRUE(os::WriteFile(p, b, 0600));
       }},
      {"another program's database",
       [](const std::string& p) {
         ASSERT_TRUE(os::Remove(p));
         auto other = sqlite::SqliteDB::Open(p);
         ASSERT_TRUE(other);
         ASSERT_TRUE((*other)->Exec("CREATE TABLE files (x); INSERT INTO files VALUES (1)"));
       }},
      {"a later version",
       [](const std::string& p) {
         auto other = sqlite::SqliteDB::Open(p);
         ASSERT_TRUE(other);
         ASSERT_TRUE((*other)->Exec("PRAGMA user_version = 99"));
       }},
      {"rows that lie",
       [](const std::string& p) {
         // Hashes for files that say nothing about them: overruled by stat.
         auto other = sqlite::SqliteDB::Open(p);
         ASSERT_TRUE(other);
         ASSERT_TRUE((*other)->Exec(
             "UPDATE files SET hash = 'ab', hashed_ns = 9000000000000000000, mtime_ns = 1"));
       }},
  };
  // Found by the first check, or by the walk of a start (which checks the
  // file beside it, on a connection of its own).
  for (const bool synced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (synced ? " (walked at start)" : ""));
      ASSERT_TRUE(os::RemoveAll(dir_.path()));
      Old("docs/a.txt", "alpha-1");
      for (int i = 0; i < 200; ++i) Old("fill/f" + std::to_string(i), "fill " + std::to_string(i));
      Open();
      ASSERT_EQ(Save("x.txt", "alpha-1").rel, "docs/a.txt");
      store_.reset();
      for (const char* s : {"-wal", "-shm"}) (void)os::Remove(db + s);
      // The write-ahead log is folded in when the last connection closes.
      ASSERT_TRUE(os::Exists(db));
      c.spoil(db);
      if (HasFatalFailure()) return;
      Open();
      if (synced) {
        ASSERT_TRUE(store_->SyncIndex());
      }
      SaveResult got = Save("y.txt", "alpha-1");
      EXPECT_TRUE(got.reused);
      EXPECT_EQ(got.rel, "docs/a.txt");
      EXPECT_FALSE(Save("z.txt", "fill 7x").reused);
      store_.reset();
      auto check = sqlite::SqliteDB::Open(db);
      ASSERT_TRUE(check);
      auto q = (*check)->Prepare(
          "SELECT count(*), (SELECT user_version FROM pragma_user_version) FROM files");
      ASSERT_TRUE(q);
      ASSERT_TRUE(*q->Step());
      EXPECT_EQ(q->Int(0), 202);  // a.txt, 200 fillers, the stored z.txt and nothing else
      EXPECT_EQ(q->Int(1), 1);
    }
  }
}

// The index is daemon state beside the workspace, never part of it.
TEST_F(ContentIndexTest, TheIndexLivesOutsideTheTree) {
  Save("a.txt", "one");
  EXPECT_TRUE(os::Exists(IndexPath(Root())));
  auto tree = store_->Tree();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].path, "a.txt");
}

}  // namespace
}  // namespace talven::workspace
