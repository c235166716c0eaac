#include "internal/channel/replay.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/channel/channel_test_util.h"
#include "internal/channel/errors.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::channel {
namespace {

using testing::Accept;
using testing::FailsWith;
using testing::SignatureFile;

constexpr int64_t kT = 1700000000;
const Time kNow = FromUnix(kT);

// A well-formed signature: 64 lower-case hex digits ending in n.
std::string Sig(int n) { return fmt::format("{:064x}", n); }

// The rooms of one channel ("ops"), and another's inbound room.
const std::string kInbound = InboundRoom("ops"), kPosts = PostRoom("ops"),
                  kOtherInbound = InboundRoom("fs");

TEST(ReplayGuardTest, SignaturesInAndOutOutliveTheGuardUntilStale) {
  testutil::TempDir tmp;
  testutil::LogCapture log;
  const std::string file = tmp.Join("data/channel_signatures.json");
  {
    ReplayGuard first;
    first.Keep(file, kNow, log.Logger());
    ASSERT_TRUE(Accept(first, Sig(1), kT - 10, kNow));
    ASSERT_TRUE(first.Remember(Sig(2), kT, kNow, kPosts));
    ASSERT_TRUE(first.Remember(Sig(2), kT, kNow, kPosts));  // the same post twice in one second
  }
  EXPECT_EQ(testutil::ModeOf(file), 0600u);
  ReplayGuard again;
  again.Keep(file, kNow + std::chrono::seconds(200), log.Logger());
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(FailsWith(Accept(again, Sig(1), kT - 10, kNow), ErrReplay));
  EXPECT_TRUE(FailsWith(Accept(again, Sig(2), kT, kNow), ErrReplay));

  // Entries stale at the start are not loaded: by the same arithmetic as
  // the inbound check, the one stamped kT - 10 goes 291 s after kT.
  ReplayGuard later;
  later.Keep(file, kNow + std::chrono::milliseconds(290'999), log.Logger());
  EXPECT_EQ(later.size(), 2u);
  ReplayGuard latest;
  latest.Keep(file, kNow + std::chrono::seconds(291), log.Logger());
  EXPECT_EQ(latest.size(), 1u);
  EXPECT_TRUE(log.Text().empty()) << log.Text();
}

// Whatever lies at the path, the guard starts (with what it can trust of
// it), logs what it forgot, and a change then writes a good file.
TEST(ReplayGuardTest, ADamagedFileIsLoggedAndForgotten) {
  const std::string good = fmt::format(R"("{}": {})", Sig(1), kT);
  struct Case {
    std::string name;
    std::string content;  // "fifo", "dir" or the file's text
    size_t loaded;
    std::string logged;
  } cases[] = {
      {"missing", "", 0, ""},
      {"not json", "{\"signatures\": {", 0,
       "[CHANNEL] signature file unusable, its signatures forgotten"},
      {"null", "null", 0, "[CHANNEL] signature file unusable, its signatures forgotten"},
      {"a list", R"({"signatures": []})", 0,
       "[CHANNEL] signature file unusable, its signatures forgotten"},
      {"too deep", std::string(600, '['), 0,
       "[CHANNEL] signature file unusable, its signatures forgotten"},
      {"too large", "{\"signatures\": {" + good + "}}" + std::string(kMaxSignatureFileBytes, ' '),
       0, "[CHANNEL] signature file unusable, its signatures forgotten"},
      {"fifo", "fifo", 0, "[CHANNEL] signature file unusable, its signatures forgotten"},
      {"bad entries",
       fmt::format(
           R"({{"signatures": {{{}, "{}": {}, "{}": "{}", "{}": {}, "abc": {}, "{}": {}}}}})", good,
           text::ToUpperASCII(Sig(0xab)), kT, Sig(3), kT, Sig(4), kT + 31, kT, Sig(5), 1.5),
       1, "[CHANNEL] signature file entries forgotten"},
      {"stale and skewed",
       fmt::format(R"({{"signatures": {{{}, "{}": {}, "{}": {}}}}})", good, Sig(6), kT - 301,
                   Sig(7), kT + 30),
       2, ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    testutil::LogCapture log;
    const std::string file = tmp.Join("channel_signatures.json");
    if (c.content == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (c.name != "missing") {
      tmp.Write("channel_signatures.json", c.content);
    }
    ReplayGuard guard;
    guard.Keep(file, kNow, log.Logger());
    EXPECT_EQ(guard.size(), c.loaded) << c.name;
    if (c.logged.empty()) {
      EXPECT_TRUE(log.Text().empty()) << c.name << ": " << log.Text();
    } else {
      EXPECT_EQ(log.Count(c.logged), 1) << c.name << ": " << log.Text();
    }
    if (c.loaded > 0) {
      EXPECT_TRUE(FailsWith(Accept(guard, Sig(1), kT, kNow), ErrReplay)) << c.name;
    }
    ASSERT_TRUE(Accept(guard, Sig(9), kT, kNow)) << c.name;
    ReplayGuard reread;
    reread.Keep(file, kNow, log.Logger());
    EXPECT_EQ(reread.size(), c.loaded + 1) << c.name;
  }
}

TEST(ReplayGuardTest, AFolderInTheWayIsLoggedOnceAndTheTableStillHolds) {
  testutil::TempDir tmp;
  testutil::LogCapture log;
  const std::string file = tmp.Join("channel_signatures.json");
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  ReplayGuard guard;
  guard.Keep(file, kNow, log.Logger());
  ASSERT_TRUE(Accept(guard, Sig(1), kT, kNow));
  ASSERT_TRUE(guard.Remember(Sig(2), kT, kNow, kPosts));
  EXPECT_TRUE(FailsWith(Accept(guard, Sig(1), kT, kNow), ErrReplay));
  EXPECT_TRUE(FailsWith(Accept(guard, Sig(2), kT, kNow), ErrReplay));
  EXPECT_EQ(log.Count("[CHANNEL] signature file unusable, its signatures forgotten"), 1);
  EXPECT_EQ(log.Count("[CHANNEL] signature file not written, a restart forgets recent signatures"),
            1)
      << log.Text();
}

// A flood cannot grow a room (nor the file) past its capacity: new
// signatures are refused there until old ones are stale, none is pushed out
// early, and the other rooms keep all their places, also once the table is
// read back from its file.
TEST(ReplayGuardTest, AFullRoomRefusesNewSignaturesUntilOldOnesAreStale) {
  testutil::TempDir tmp;
  const std::string file = tmp.Join("channel_signatures.json");
  ReplayGuard guard(kSignatureWindowS, 2);
  guard.Keep(file, kNow, nullptr);
  ASSERT_TRUE(Accept(guard, Sig(1), kT - 100, kNow, kInbound));
  ASSERT_TRUE(Accept(guard, Sig(2), kT, kNow, kInbound));
  ASSERT_TRUE(guard.Remember(Sig(3), kT, kNow, kPosts));
  ASSERT_TRUE(guard.Remember(Sig(4), kT, kNow, kPosts));
  EXPECT_TRUE(FailsWith(Accept(guard, Sig(5), kT, kNow, kInbound), ErrQueueFull));
  EXPECT_TRUE(FailsWith(guard.Remember(Sig(5), kT, kNow, kPosts), ErrQueueFull));
  EXPECT_TRUE(FailsWith(Accept(guard, Sig(1), kT - 100, kNow, kInbound), ErrReplay));
  ASSERT_TRUE(guard.Remember(Sig(6), kT, kNow, kOperatorRoom));
  EXPECT_TRUE(Accept(guard, Sig(7), kT, kNow, kOtherInbound));

  const Time later = kNow + std::chrono::seconds(201);
  ASSERT_TRUE(Accept(guard, Sig(5), kT, later, kInbound));
  EXPECT_TRUE(FailsWith(Accept(guard, Sig(2), kT, later, kInbound), ErrReplay));
  EXPECT_TRUE(FailsWith(Accept(guard, Sig(8), kT, later, kInbound), ErrQueueFull));

  ReplayGuard reread(kSignatureWindowS, 2);
  reread.Keep(file, later, nullptr);
  EXPECT_EQ(reread.size(), 6u);
  EXPECT_TRUE(FailsWith(Accept(reread, Sig(8), kT, later, kInbound), ErrQueueFull));
  EXPECT_TRUE(FailsWith(reread.Remember(Sig(8), kT, later, kPosts), ErrQueueFull));
  EXPECT_TRUE(Accept(reread, Sig(8), kT, later, kOtherInbound));
  EXPECT_TRUE(reread.Remember(Sig(9), kT, later, kOperatorRoom));
}

// While its message is checked, an inbound signature is reserved: the same
// signature is a replay and the reservation holds its place in the room, but
// nothing is written. Let go, it leaves no trace; committed, it is kept.
TEST(ReplayGuardTest, AReservedSignatureIsKeptOnlyOnceCommitted) {
  testutil::TempDir tmp;
  const std::string file = tmp.Join("channel_signatures.json");
  ReplayGuard guard(kSignatureWindowS, 1);
  guard.Keep(file, kNow, nullptr);
  auto on_disk = [&] {
    ReplayGuard reader;
    reader.Keep(file, kNow, nullptr);
    return reader.size();
  };
  {
    auto claim = guard.Reserve(Sig(1), kT, kNow, kInbound);
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(FailsWith(guard.Reserve(Sig(1), kT, kNow, kOtherInbound), ErrReplay));
    EXPECT_TRUE(FailsWith(guard.Reserve(Sig(2), kT, kNow, kInbound), ErrQueueFull));
    EXPECT_EQ(guard.size(), 1u);
    ASSERT_TRUE(guard.Remember(Sig(3), kT, kNow, kPosts));
    EXPECT_EQ(on_disk(), 1u);  // the post only
  }
  EXPECT_EQ(guard.size(), 1u);
  auto claim = guard.Reserve(Sig(1), kT, kNow, kInbound);
  ASSERT_TRUE(claim.has_value());
  ReplayGuard::Claim moved = std::move(*claim);
  moved.Commit();
  moved.Commit();
  EXPECT_EQ(on_disk(), 2u);
  EXPECT_TRUE(FailsWith(guard.Reserve(Sig(1), kT, kNow, kInbound), ErrReplay));
  EXPECT_EQ(guard.size(), 2u);
}

// Loading never fills a room past its capacity either: what does not fit
// is forgotten and counted in one log line.
TEST(ReplayGuardTest, LoadingStopsAtTheCapacity) {
  const std::string three =
      fmt::format(R"("{}": {}, "{}": {}, "{}": {})", Sig(1), kT, Sig(2), kT, Sig(3), kT);
  struct Case {
    std::string name, content;
  } cases[] = {
      {"without rooms", fmt::format(R"({{"signatures": {{{}}}}})", three)},
      {"in one room",
       fmt::format(R"({{"signatures": {{{}}}, "rooms": {{"in:ops": ["{}", "{}", "{}"]}}}})", three,
                   Sig(1), Sig(2), Sig(3))},
  };
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    testutil::LogCapture log;
    tmp.Write("channel_signatures.json", c.content);
    ReplayGuard guard(kSignatureWindowS, 2);
    guard.Keep(tmp.Join("channel_signatures.json"), kNow, log.Logger());
    EXPECT_EQ(guard.size(), 2u) << c.name;
    EXPECT_EQ(log.Count("[CHANNEL] signature file entries forgotten"), 1)
        << c.name << ": " << log.Text();
  }
}

// Two full rooms make a file larger than one room's share: it loads whole
// when the reader is told of both rooms, and each signature is a replay.
TEST(ReplayGuardTest, AFileOfTwoFullRoomsLoadsWholeWithTwoRooms) {
  std::vector<std::string> in, out;
  for (size_t i = 0; i < kMaxSignatures; ++i) {
    in.push_back(Sig(static_cast<int>(i)));
    out.push_back(Sig(static_cast<int>(kMaxSignatures + i)));
  }
  testutil::TempDir tmp;
  const std::string file = tmp.Join("channel_signatures.json");
  tmp.Write("channel_signatures.json", SignatureFile({{kInbound, in}, {kPosts, out}}, kT));
  ASSERT_GT(os::Stat(file)->size, kMaxSignatureFileBytes);

  testutil::LogCapture log;
  ReplayGuard guard;
  guard.Keep(file, kNow, log.Logger(), 2);
  EXPECT_EQ(guard.size(), 2 * kMaxSignatures);
  EXPECT_TRUE(log.Text().empty()) << log.Text();
  EXPECT_TRUE(FailsWith(Accept(guard, in.back(), kT, kNow, kInbound), ErrReplay));
  EXPECT_TRUE(FailsWith(Accept(guard, out.front(), kT, kNow, kInbound), ErrReplay));
  // Both rooms are full.
  EXPECT_TRUE(FailsWith(
      Accept(guard, Sig(static_cast<int>(3 * kMaxSignatures)), kT, kNow, kInbound), ErrQueueFull));

  // Told of one room only, the reader takes it for damage.
  ReplayGuard one_room;
  one_room.Keep(file, kNow, log.Logger(), 1);
  EXPECT_EQ(one_room.size(), 0u);
  EXPECT_EQ(log.Count("[CHANNEL] signature file unusable, its signatures forgotten"), 1);
}

// Changes made at the same time share writes; each call returns only once
// its own signature is in the file.
TEST(ReplayGuardTest, ConcurrentChangesAreAllInTheFile) {
  testutil::TempDir tmp;
  const std::string file = tmp.Join("channel_signatures.json");
  ReplayGuard guard;
  guard.Keep(file, kNow, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        int n = t * 100 + i;
        ASSERT_TRUE(t % 2 ? guard.Remember(Sig(n), kT, kNow, kPosts)
                          : Accept(guard, Sig(n), kT, kNow));
        ReplayGuard reader;
        reader.Keep(file, kNow, nullptr);
        EXPECT_TRUE(FailsWith(Accept(reader, Sig(n), kT, kNow), ErrReplay)) << n;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ReplayGuard reread;
  reread.Keep(file, kNow, nullptr);
  EXPECT_EQ(reread.size(), 100u);
}

}  // namespace
}  // namespace talven::channel
