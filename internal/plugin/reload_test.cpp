// The folder watch in process: the initial scan, files written in pieces,
// renamed in and out, other files ignored, the watch ending with Close, and
// a name two files claim.
#include <fcntl.h>
#include <unistd.h>

#include <map>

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
  // Listed as refused, with why, while it is there.
  auto refused = [&] {
    std::vector<std::string> files;
    for (const RefusedFile& r : (*rt)->ListWithRefused().refused) files.push_back(r.file);
    return files;
  };
  EXPECT_EQ(refused(), std::vector<std::string>{"bad.wasm"});
  EXPECT_EQ((*rt)->ListWithRefused().refused.at(0).reason,
            log->With("initial plugin load failed")[0].value("error", ""));
  ASSERT_TRUE(os::Remove(path::Join(dir, "bad.wasm")));
  ASSERT_TRUE(Eventually([&] { return refused().empty(); }));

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

// A name two files claim runs for neither, from the first scan on; it loads
// once one file alone claims it, here because the other rebuilt itself under
// another name, or was removed.
TEST(PluginWatchTest, AContestedNameLoadsOnceOneFileAloneClaimsIt) {
  testutil::TempDir tmp;
  auto log = std::make_shared<testutil::LogCapture>();
  testing::RecordingChecker checker;
  std::string dir = tmp.Join("plugins");
  auto named = [](const std::string& name, const std::string& build) {
    return WithSection(WithSection(Fixture("noalloc"), "metadata", R"({"name":")" + name + R"("})"),
                       "build", build);
  };
  tmp.Write("plugins/a.wasm", named("x", "a"));
  tmp.Write("plugins/b.wasm", named("x", "b"));
  tmp.Write("plugins/k.wasm", named("shared", "k"));  // "shared", as shared.wasm is called
  tmp.Write("plugins/shared.wasm", Fixture("noalloc"));
  auto rt = Runtime::New(DefaultConfig(dir), log->Logger(), &checker);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE((*rt)->WatchAndReload(Context()).has_value());
  auto held = [&] {
    std::map<std::string, std::string> out;  // name → the build that holds it
    for (const Plugin& p : (*rt)->List()) out[p.name] = p.checksum;
    return out;
  };
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(log->Count("plugin loaded"), 0);
  std::map<std::string, std::string> refused;  // file → error
  for (const json::Map& r : log->With("initial plugin load failed")) {
    refused[r.value("file", "")] = r.value("error", "");
  }
  auto claimed = [&](const std::string& file, const std::string& name, const std::string& other) {
    return "plugin: " + path::Join(dir, file) + ": name \"" + name + "\" is claimed by " +
           path::Join(dir, other) + " too";
  };
  EXPECT_EQ(refused, (std::map<std::string, std::string>{
                         {"a.wasm", claimed("a.wasm", "x", "b.wasm")},
                         {"b.wasm", claimed("b.wasm", "x", "a.wasm")},
                         {"k.wasm", claimed("k.wasm", "shared", "shared.wasm")},
                         {"shared.wasm", claimed("shared.wasm", "shared", "k.wasm")}}));

  tmp.Write("staging/a.wasm", named("y", "a2"));
  ASSERT_TRUE(os::Rename(tmp.Join("staging/a.wasm"), path::Join(dir, "a.wasm")));
  ASSERT_TRUE(Eventually([&] { return held().size() == 2; }));
  // The load's line is written after the tables are: wait for it.
  ASSERT_TRUE(Eventually([&] { return log->Count("plugin loaded") == 2; }));
  EXPECT_EQ(log->With("plugin loaded").back()["file"], "b.wasm");
  EXPECT_TRUE(held().contains("y"));

  ASSERT_TRUE(os::Remove(path::Join(dir, "shared.wasm")));
  ASSERT_TRUE(Eventually([&] { return held().contains("shared"); }));
  ASSERT_TRUE(Eventually([&] { return log->Count("plugin loaded") == 3; }));
  EXPECT_EQ(log->With("plugin loaded").back()["file"], "k.wasm");
  ASSERT_TRUE(os::Remove(path::Join(dir, "a.wasm")));
  ASSERT_TRUE(Eventually([&] { return !held().contains("y"); }));
  EXPECT_TRUE(held().contains("x"));
  EXPECT_EQ(log->Count("auto-reload failed"), 0);
  ASSERT_TRUE((*rt)->Close().has_value());
}

// Two files rebuilt with their names swapped: the first new build finds its
// name held by the other's old build, and neither runs it; once the other
// is rebuilt too, each file alone claims its new name, and both load.
TEST(PluginWatchTest, FilesRebuiltWithSwappedNamesBothLoad) {
  testutil::TempDir tmp;
  auto log = std::make_shared<testutil::LogCapture>();
  testing::RecordingChecker checker;
  std::string dir = tmp.Join("plugins");
  auto named = [](const std::string& name, const std::string& version) {
    return WithSection(Fixture("noalloc"), "metadata",
                       R"({"name":")" + name + R"(","version":")" + version + R"("})");
  };
  tmp.Write("plugins/c.wasm", named("p", "c1"));
  tmp.Write("plugins/d.wasm", named("q", "d1"));
  auto rt = Runtime::New(DefaultConfig(dir), log->Logger(), &checker);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE((*rt)->WatchAndReload(Context()).has_value());
  ASSERT_EQ((*rt)->List().size(), 2u);
  tmp.Write("staging/c.wasm", named("q", "c2"));
  tmp.Write("staging/d.wasm", named("p", "d2"));
  ASSERT_TRUE(os::Rename(tmp.Join("staging/c.wasm"), path::Join(dir, "c.wasm")));
  ASSERT_TRUE(os::Rename(tmp.Join("staging/d.wasm"), path::Join(dir, "d.wasm")));
  auto holds = [&] {
    std::map<std::string, std::string> out;  // name → the build that holds it
    for (const Plugin& p : (*rt)->List()) out[p.name] = p.version;
    return out;
  };
  const std::map<std::string, std::string> want = {{"p", "d2"}, {"q", "c2"}};
  EXPECT_TRUE(Eventually([&] { return holds() == want; }));
  // The first of the two found its new name claimed, once.
  EXPECT_EQ(log->Count("auto-reload failed"), 1);
  ASSERT_TRUE((*rt)->Close().has_value());
}

}  // namespace
}  // namespace talven::plugin
