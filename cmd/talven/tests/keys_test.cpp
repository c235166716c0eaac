// The server key file and the node identity seed: creation, reuse, files
// that are set aside and replaced, and read errors that stop the start.
#include "cmd/talven/daemon/keys.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/testutil/fifo.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::cmd {
namespace {

using testutil::ModeOf;

size_t MovedAside(const std::string& dir, const std::string& name) {
  auto entries = os::ReadDir(dir);
  size_t n = 0;
  for (const auto& e : *entries) n += e.name.starts_with(name + ".broken-") ? 1 : 0;
  return n;
}

TEST(AuthKeysTest, CreatedOnceThenReused) {
  testutil::TempDir tmp;
  auto first = LoadOrCreateAuthKeys(tmp.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::string file = tmp.Join("auth/server_key.json");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("auth")), 0700u);
  EXPECT_EQ(first->sign_key_hex.size(), 128u);
  EXPECT_EQ(first->sign_key_hex.substr(64), first->verify_key_hex);  // seed || public key
  EXPECT_EQ(*os::ReadFile(file), MarshalAuthKeyFile(*first));
  EXPECT_EQ(tmp.Read("auth/server_key.json").back(), '}');
  auto again = LoadOrCreateAuthKeys(tmp.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->sign_key_hex, first->sign_key_hex);
}

TEST(AuthKeysTest, UnusableFilesAreSetAsideAndBadHexIsKept) {
  for (std::string content : {std::string("not json"), std::string(R"({"sign_key":"ab"})"),
                              std::string(R"({"sign_key":"ab","verify_key":""})")}) {
    testutil::TempDir tmp;
    tmp.Write("auth/server_key.json", content);
    testutil::ScopedLogCapture cap;
    auto keys = LoadOrCreateAuthKeys(tmp.path());
    ASSERT_TRUE(keys.has_value()) << content;
    EXPECT_EQ(keys->verify_key_hex.size(), 64u);
    EXPECT_EQ(cap.log->With("[KERNEL] auth key file corrupted, regenerating").size(), 1u);
    EXPECT_EQ(MovedAside(tmp.Join("auth"), "server_key.json"), 1u) << content;
  }
  // Non-empty keys are handed on as they are; the authenticator judges them.
  testutil::TempDir tmp;
  tmp.Write("auth/server_key.json", R"({"sign_key":"zz","verify_key":"yy"})");
  auto keys = LoadOrCreateAuthKeys(tmp.path());
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->sign_key_hex, "zz");
}

TEST(NodeIdentityTest, SeedFileForms) {
  testutil::TempDir tmp;
  auto made = LoadOrCreateNodeIdentity(tmp.path());
  ASSERT_TRUE(made.has_value());
  std::string seed = tmp.Read("network_identity.seed");
  EXPECT_EQ(seed.size(), 64u);
  EXPECT_EQ(ModeOf(tmp.Join("network_identity.seed")), 0600u);

  // Blanks and a line break around the digits are accepted: same node.
  tmp.Write("network_identity.seed", "  " + seed + "\n");
  auto same = LoadOrCreateNodeIdentity(tmp.path());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)->NodeID(), (*made)->NodeID());
  EXPECT_EQ(MovedAside(tmp.path(), "network_identity.seed"), 0u);

  for (std::string bad : {seed.substr(0, 62), std::string(64, 'x')}) {
    tmp.Write("network_identity.seed", bad);
    testutil::ScopedLogCapture cap;
    auto fresh = LoadOrCreateNodeIdentity(tmp.path());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE((*fresh)->NodeID(), (*made)->NodeID());
    EXPECT_EQ(cap.log->With("[KERNEL] node identity seed corrupted, regenerating").size(), 1u);
    EXPECT_EQ(cap.log->With("[KERNEL] generated new network node identity").size(), 1u);
  }
  EXPECT_EQ(MovedAside(tmp.path(), "network_identity.seed"), 2u);
}

// Whatever stands at a key file's name and is not a regular file ends the
// start with that file's read error, at once: a pipe with no writer must not
// hold it (nor leave it deaf to a stop signal).
TEST(KeyFilesTest, ANonRegularKeyFileIsAReadErrorAndNeverWaitedFor) {
  struct Case {
    std::string file;
    std::function<Status(const std::string& data_dir)> load;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"auth/server_key.json",
       [](const std::string& d) -> Status {
         if (auto k = LoadOrCreateAuthKeys(d); !k) return Fail(k.error());
         return OK();
       },
       "read auth key file: "},
      {"network_identity.seed",
       [](const std::string& d) -> Status {
         if (auto id = LoadOrCreateNodeIdentity(d); !id) return Fail(id.error());
         return OK();
       },
       "read node identity seed: "},
  };
  for (const Case& c : cases) {
    for (bool pipe : {true, false}) {
      SCOPED_TRACE(c.file + (pipe ? " (pipe)" : " (folder)"));
      testutil::TempDir tmp;
      std::string path = tmp.Join(c.file);
      if (pipe) {
        testutil::MakeFifo(path);
      } else {
        ASSERT_TRUE(os::MkdirAll(path, 0700).has_value());
      }
      Status st;
      EXPECT_TRUE(testutil::EndsWithoutWriters({path}, [&] { st = c.load(tmp.path()); }))
          << "waited for a writer";
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      EXPECT_TRUE(Is(st.error(), fsutil::ErrNotRegular)) << st.error().message();
      auto info = os::Lstat(path);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->is_regular(), false) << "left where it was";
      EXPECT_EQ(MovedAside(path::Dir(path), path::Base(path)), 0u);
    }
  }
}

}  // namespace
}  // namespace talven::cmd
