// The folder watch in process: the initial scan, files written in pieces,
// renamed in and out, other files ignored, and the watch ending with Close.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/plugin/plugin_test_util.h"
#include "internal/plugin/runtime.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::plugin {
namespace {

using testing::Eventually;
using testing::Fixture;
using testing::WithSection;

// Writes bytes in two pieces with the file open in between, as a copy does.
void WriteInPieces(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  size_t half = bytes.size() / 2;
  ASSERT_EQ(write(fd, bytes.data(), half), static_cast<ssize_t>(half));
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(write(fd, bytes.data() + half, bytes.size() - half),
            static_cast<ssize_t>(bytes.size() - half));
  close(fd);
}

TEST(PluginWatchTest, FollowsTheFolder) {
  testutil::TempDir tmp;
  auto log = std::make_shared<testutil::LogCapture>();
  testing::RecordingChecker checker;
  std::string dir = tmp.Join("plugins");
  tmp.Write("plugins/echo.wasm", Fixture("echo"));
  tmp.Write("plugins/notes.txt", "not a module");
  tmp.Write("plugins/bad.wasm", "not a module");
  auto rt = Runtime::New(DefaultConfig(dir), log->Logger(), &checker);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE((*rt)->WatchAndReload(Context()).has_value());
  auto scan = log->With("[PLUGIN] initial scan loaded plugins");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0]["count"], 1);
  EXPECT_EQ(scan[0]["dir"], dir);
  ASSERT_EQ(log->Count("initial plugin load failed"), 1);
  EXPECT_EQ(log->With("initial plugin load failed")[0]["file"], "bad.wasm");

  // A module written in pieces loads once, when it is complete.
  std::string big = WithSection(Fixture("noalloc"), "pad", std::string(4 << 20, 'p'));
  WriteInPieces(path::Join(dir, "big.wasm"), big);
  ASSERT_TRUE(Eventually([&] { return log->Count("plugin loaded") == 2; }));

  // A new build renamed over the old file replaces it.
  tmp.Write("staging/echo.wasm", WithSection(Fixture("echo"), "build", "2"));
  ASSERT_TRUE(os::Rename(tmp.Join("staging/echo.wasm"), path::Join(dir, "echo.wasm")));
  ASSERT_TRUE(Eventually([&] { return log->Count("plugin reloaded; old module closed") == 1; }));

  // Moved out of the folder: unloaded by its file's base name.
  ASSERT_TRUE(os::Rename(path::Join(dir, "big.wasm"), tmp.Join("staging/big.wasm")));
  ASSERT_TRUE(Eventually([&] { return log->Count("plugin unloaded") == 1; }));
  ASSERT_TRUE(os::Remove(path::Join(dir, "echo.wasm")));
  ASSERT_TRUE(Eventually([&] { return log->Count("plugin unloaded") == 2; }));
  tmp.Write("plugins/other.txt", "ignored");
  EXPECT_TRUE((*rt)->List().empty());
  EXPECT_EQ(log->Count("auto-reload failed"), 0);
  EXPECT_EQ(log->Count("plugin loaded"), 3);

  ASSERT_TRUE((*rt)->Close().has_value());
  EXPECT_EQ(log->With("plugin runtime closed").at(0)["unloaded"], 0);
}

}  // namespace
}  // namespace talven::plugin
