// Tests of the workspace file tools: path resolution and confinement, the
// policy check of each access, read windows, writes and listings.
#include "internal/agent/tools/file_tools.h"
#include "internal/agent/runtime_peer_test.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/policy/paths.h"
#include "pkg/base/os.h"

namespace talven::agent {
namespace {

// Runs the tools through a real Runtime whose policy protects the folder "secret" against reads
// and writes and records each action it checks. The runtime holds a raw pointer to policy_, which
// in turn is built on engine_, so the members are declared in that order and destroyed in reverse.
class FileToolsTest : public AgentFixture {
 protected:
  void SetUp() override {
    const std::string secret = dir_.Join("secret");
    engine_ = LoadPolicy(R"({"version": 1, "files": {"protected": [")" + secret +
                         R"("], "read_protected": [")" + secret + R"("]}})");
    policy_ = std::make_unique<RecordingPolicy>(engine_.get());
    ASSERT_TRUE(os::MkdirAll(dir_.Join("ws"), 0755));
    rt_ = std::make_unique<Runtime>(
        RuntimeDeps{.policy = policy_.get(), .workspace_root = dir_.Join("ws")});
    // The tools answer with link-resolved paths, so expected texts are built from the canonical
    // root; the temporary folder itself may lie behind a link.
    root_ = policy::CanonicalPath(dir_.Join("ws"));
  }

  Result<std::string> Call(std::string_view tool, ToolArgs args) {
    return RuntimeTestPeer(*rt_).ExecuteTool(Context(), tool, args);
  }
  // Folds success and failure into one string, so a refusal can be compared as "ERR " plus its
  // message.
  std::string Read(ToolArgs args) {
    auto r = Call("read_file", std::move(args));
    return r ? *r : "ERR " + r.error().message();
  }

  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<RecordingPolicy> policy_;
  std::unique_ptr<Runtime> rt_;
  std::string root_;
};

TEST_F(FileToolsTest, PathsResolveUnderTheWorkspace) {
  ASSERT_TRUE(os::MkdirAll(dir_.Join("outside"), 0755));
  ASSERT_TRUE(os::MkdirAll(dir_.Join("ws/sub"), 0755));
  ASSERT_TRUE(os::Symlink(dir_.Join("outside"), dir_.Join("ws/out")));
  ASSERT_TRUE(os::Symlink("sub", dir_.Join("ws/in")));
  // The target does not exist, so this checks that a link is followed, and refused, even when
  // there is no file behind it yet.
  ASSERT_TRUE(os::Symlink(dir_.Join("outside/new.txt"), dir_.Join("ws/dangling")));
  struct Case {
    std::string raw, want, err;
  };
  // A case with an empty err must resolve to want. The ".." segments are refused before the path
  // is cleaned, so "a/../b" fails although it would end inside the workspace, while the absolute
  // "/abs/../p" is simply cleaned to "/p".
  const Case cases[] = {
      {"  ", "", "路径为空"},
      {"a/../b", "", R"(路径 "a/../b" 含上级段 ".."，拒绝（路径穿越防御）)"},
      {"..\\x", "", R"(路径 "..\\x" 含上级段 ".."，拒绝（路径穿越防御）)"},
      {"..", "", R"(路径 ".." 含上级段 ".."，拒绝（路径穿越防御）)"},
      {" ./a//b/. ", root_ + "/a/b", ""},
      {".", root_, ""},
      // Only a leading "/" is absolute here: these stay in the workspace.
      {"\\etc\\passwd", root_ + "/etc/passwd", ""},
      {"C:\\x", root_ + "/C:/x", ""},
      {"/abs/../p", "/p", ""},
      // Links are followed, and the real path must stay inside.
      {"in/f.txt", root_ + "/sub/f.txt", ""},
      {"out/f.txt", "", R"(路径 "out/f.txt" 越出工作文件区，拒绝)"},
      {"dangling", "", R"(路径 "dangling" 越出工作文件区，拒绝)"},
  };
  for (const Case& c : cases) {
    auto got = RuntimeTestPeer(*rt_).ResolveToolPath(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw << " -> " << *got;
      EXPECT_EQ(got.error().message(), c.err) << c.raw;
    }
  }
  // An absolute link is resolved before the policy sees it.
  EXPECT_EQ(*RuntimeTestPeer(*rt_).ResolveToolPath(dir_.Join("ws/out/x")),
            policy::CanonicalPath(dir_.Join("outside/x")));

  // Without a workspace only absolute paths resolve. This message quotes the argument untrimmed,
  // hence the space in " a".
  Runtime bare(RuntimeDeps{});
  auto rel = RuntimeTestPeer(bare).ResolveToolPath(" a");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), R"(相对路径 " a" 不可用：未配置工作文件区，请改用绝对路径)");
  EXPECT_TRUE(RuntimeTestPeer(bare).ResolveToolPath("/tmp"));
}

// With default 5 and maximum 100: 42.9 is cut to 42, 0 and -3 fall back to 5, and 500 is lowered
// to 100. 1e30 does not fit an int64_t, so it is first replaced by the largest one and then
// lowered to 100. "4.2" gives 5 because the decimal parser must consume the whole text.
TEST(IntArgTest, WholeNumbers) {
  struct Case {
    json::Map value;
    int64_t want;
  };
  const Case cases[] = {
      {42, 42},
      {42.9, 42},
      {" 42 ", 42},
      {"+7", 7},
      {-3, 5},
      {0, 5},
      {true, 5},
      {"x", 5},
      {"4.2", 5},
      {nullptr, 5},
      {500, 100},
      {1e30, 100},
      {json::Map::array({1}), 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntArg(ToolArgs{{"n", c.value}}, "n", 5, 100), c.want) << c.value.dump();
  }
  EXPECT_EQ(IntArg(ToolArgs::object(), "n", 5, 100), 5);
}

TEST_F(FileToolsTest, ReadWindows) {
  dir_.Write("ws/digits.txt", "0123456789");
  // The reader asks for one byte more than the window, here 4 for a window of 3. Getting "4567"
  // proves that the file goes on, so the note says cut and continues at 4 + 3 = 7.
  EXPECT_EQ(
      Read({{"path", "digits.txt"}, {"offset", 4}, {"max_bytes", 3}}),
      "456\n\n…（已截断：读取窗口：offset 4，本次 3 字节，文件共 10 字节。继续读请用 offset=7）");
  EXPECT_EQ(Read({{"path", "digits.txt"}}), "0123456789");
  // Nothing follows this window, yet a note appears because the offset is above 0. Its next
  // offset, 10, is the file size, and reading there gives the end-of-file answer checked below.
  EXPECT_EQ(Read({{"path", "digits.txt"}, {"offset", 8}}),
            "89\n\n…（读取窗口：offset 8，本次 2 字节，文件共 10 字节。继续读请用 offset=10）");
  EXPECT_EQ(
      Read({{"path", "digits.txt"}, {"offset", " 8 "}, {"max_bytes", 1.9}}),
      "8\n\n…（已截断：读取窗口：offset 8，本次 1 字节，文件共 10 字节。继续读请用 offset=9）");
  // A negative offset falls back to the default 0, and a whole file read from the start carries no
  // note.
  EXPECT_EQ(Read({{"path", "digits.txt"}, {"offset", -1}}), "0123456789");
  EXPECT_EQ(Read({{"path", "digits.txt"}, {"offset", 10}}),
            "（已到文件末尾：offset 10 已超出文件大小 10 字节）");
  // The offset is not clamped.
  EXPECT_EQ(Read({{"path", "digits.txt"}, {"offset", 5000000}}),
            "（已到文件末尾：offset 5000000 已超出文件大小 10 字节）");

  dir_.Write("ws/big.txt", std::string(300000, 'a'));
  std::string first = Read({{"path", "big.txt"}});
  EXPECT_EQ(first, std::string(131072, 'a') +
                       "\n\n…（已截断：读取窗口：offset 0，本次 131072 字节，文件共 300000 "
                       "字节。继续读请用 offset=131072）");
  // 300000 - 262144 leaves 37856 bytes, less than the default window of 131072, so the note is the
  // uncut form.
  std::string last = Read({{"path", "big.txt"}, {"offset", 262144}});
  EXPECT_EQ(last, std::string(37856, 'a') +
                      "\n\n…（读取窗口：offset 262144，本次 37856 字节，文件共 300000 "
                      "字节。继续读请用 offset=300000）");
  dir_.Write("ws/huge.txt", std::string(1500000, 'h'));
  // The requested 5000000 is lowered to the 1048576 maximum, which is still less than the file.
  EXPECT_TRUE(Read({{"path", "huge.txt"}, {"max_bytes", 5000000}})
                  .starts_with(std::string(1048576, 'h') + "\n\n…（已截断"));
}

TEST_F(FileToolsTest, ReadWindowsKeepWholeCharacters) {
  dir_.Write("ws/cn.txt", "你好世界");  // 3 bytes a character
  // Four bytes hold one character and the first byte of the next. That unfinished byte is dropped,
  // so the next read starts at 3 and sees the character whole.
  EXPECT_EQ(
      Read({{"path", "cn.txt"}, {"max_bytes", 4}}),
      "你\n\n…（已截断：读取窗口：offset 0，本次 3 字节，文件共 12 字节。继续读请用 offset=3）");
  // Bytes 4 and 5 belong to the character that began at 3 and are skipped, moving the start to 6.
  // Of the remaining four bytes the last begins a new character and is dropped, which leaves 6 to
  // 8 and a next offset of 9.
  EXPECT_EQ(
      Read({{"path", "cn.txt"}, {"offset", 4}, {"max_bytes", 6}}),
      "世\n\n…（已截断：读取窗口：offset 6，本次 3 字节，文件共 12 字节。继续读请用 offset=9）");
  // A window smaller than one character shows its bytes as they are.
  EXPECT_EQ(Read({{"path", "cn.txt"}, {"max_bytes", 2}}).substr(0, 2), "\xe4\xbd");
  // The same rounding, 4 up to 6 and 10 down to 9, but this note repeats the offset as asked,
  // where the note for a plain file gives the adjusted one.
  EXPECT_EQ(
      SliceWindow("你好世界", 4, 4),
      "世\n\n…（已截断：读取窗口 offset 4，本次 3 字节，正文共 12 字节。继续读请用 offset=9）");
  // A size of 0 selects the default window, and text that reaches the end gets no note here, even
  // from an offset above 0.
  EXPECT_EQ(SliceWindow("你好世界", 6, 0), "世界");
  EXPECT_EQ(SliceWindow("abc", 3, 1), "（已到文件末尾：offset 3 已超出正文长度 3 字节）");
}

TEST_F(FileToolsTest, ReadRefusals) {
  // The explicit length keeps the bytes after the NUL, which a plain literal would lose: 5 + 600 =
  // 605.
  std::string nul = std::string("ab\0cd", 5) + std::string(600, 'x');
  dir_.Write("ws/bin.dat", nul);
  EXPECT_EQ(Read({{"path", "bin.dat"}}), "ERR read_file: 二进制文件（605 字节），文本工具不读取");
  // Only bytes of the requested window are searched for a NUL. From offset 3 the reader gets
  // "cdx", so the same file is shown as text.
  EXPECT_EQ(Read({{"path", "bin.dat"}, {"offset", 3}, {"max_bytes", 2}}).substr(0, 2), "cd");
  ASSERT_TRUE(os::MkdirAll(dir_.Join("ws/folder"), 0755));
  EXPECT_EQ(Read({{"path", "folder"}}),
            "ERR read_file: " + root_ + "/folder 是目录（列目录请用 list_dir）");
  // The pipe has no writer, so a blocking open would hang the test; the non-blocking one returns
  // and the file type is then refused.
  ASSERT_EQ(::mkfifo(dir_.Join("ws/pipe").c_str(), 0600), 0);
  EXPECT_EQ(Read({{"path", "pipe"}}),
            "ERR read_file: " + root_ + "/pipe 不是普通文件（设备、管道或套接字），文本工具不读取");
  EXPECT_TRUE(Read({{"path", "missing.txt"}}).starts_with("ERR read_file: 打开失败: "));
  // A path that is not a string counts as an empty one.
  EXPECT_EQ(Read({{"path", 3}}), "ERR read_file: 路径为空");

  dir_.Write("secret/key", "k");
  std::string key = policy::CanonicalPath(dir_.Join("secret/key"));
  std::string refused = Read({{"path", key}});
  EXPECT_EQ(refused,
            "ERR read_file: " + key +
                ": policy denied: path_protected (rule: files.read:" + dir_.Join("secret") + ")");
  // The refused read is still recorded, with the resolved path as its target.
  policy::Action a = policy_->Actions().back();
  EXPECT_EQ(a.kind, "file_read");
  EXPECT_EQ(a.caller.kind, "agent");
  EXPECT_EQ(a.target, key);
  EXPECT_EQ(a.risk, 0);
  EXPECT_TRUE(a.payload.empty());
}

TEST_F(FileToolsTest, Writes) {
  // Content is checked before the path, so the message names the missing argument although "../x"
  // would be refused too.
  EXPECT_EQ(Call("write_file", {{"path", "../x"}}).error().message(),
            "write_file: missing required argument \"content\"");
  EXPECT_EQ(Call("write_file", {{"path", "x"}, {"content", 3}}).error().message(),
            "write_file: missing required argument \"content\"");
  // Empty content is valid and differs from missing content: it creates an empty file, along with
  // the folders above it.
  auto empty = Call("write_file", {{"path", "deep/new/e.txt"}, {"content", ""}});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "已写入 " + root_ + "/deep/new/e.txt（0 字节）");
  EXPECT_EQ(dir_.Read("ws/deep/new/e.txt"), "");

  policy::Action a = policy_->Actions().back();
  EXPECT_EQ(a.kind, "file_write");
  EXPECT_EQ(a.risk, 2);
  EXPECT_EQ(a.target, root_ + "/deep/new/e.txt");

  // In the workspace, which lies in the data folder: the owner's alone;
  // elsewhere, readable as files usually are.
  EXPECT_EQ(testutil::ModeOf(dir_.Join("ws/deep/new/e.txt")), 0600u);
  EXPECT_EQ(testutil::ModeOf(dir_.Join("ws/deep/new")), 0700u);
  ASSERT_TRUE(Call("write_file", {{"path", dir_.Join("project/p.txt")}, {"content", "p"}}));
  EXPECT_EQ(testutil::ModeOf(dir_.Join("project/p.txt")), 0644u);
  // Written again, a file keeps its mode: a key file stays its owner's.
  dir_.Write("project/.env", "KEY=1\n");
  ASSERT_EQ(::chmod(dir_.Join("project/.env").c_str(), 0600), 0);
  ASSERT_TRUE(Call("write_file", {{"path", dir_.Join("project/.env")}, {"content", "KEY=2\n"}}));
  EXPECT_EQ(testutil::ModeOf(dir_.Join("project/.env")), 0600u);
  dir_.Write("ws/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir_.Join("ws/run.sh").c_str(), 0755), 0);
  ASSERT_TRUE(Call("write_file", {{"path", "run.sh"}, {"content", "#!/bin/sh\ntrue\n"}}));
  // A rewrite in the workspace keeps only the owner's bits of the old mode: 0755 & 0700 = 0700, so
  // the script stays runnable for its owner.
  EXPECT_EQ(testutil::ModeOf(dir_.Join("ws/run.sh")), 0700u);

  // One byte over the limit is refused; exactly 1048576 bytes, below, is accepted.
  EXPECT_EQ(Call("write_file", {{"path", "big"}, {"content", std::string(1048577, 'b')}})
                .error()
                .message(),
            "write_file: 内容 1048577 字节超过单次写入上限 1048576 字节");
  EXPECT_TRUE(Call("write_file", {{"path", "big"}, {"content", std::string(1048576, 'b')}}));

  // A link inside the workspace: the file behind it is written, the link stays.
  dir_.Write("ws/real.txt", "old");
  ASSERT_TRUE(os::Symlink("real.txt", dir_.Join("ws/alias")));
  // The link is resolved before the write, so the atomic replacement lands on real.txt and not on
  // the link itself.
  ASSERT_TRUE(Call("write_file", {{"path", "alias"}, {"content", "new"}}));
  EXPECT_EQ(dir_.Read("ws/real.txt"), "new");
  EXPECT_TRUE(os::Lstat(dir_.Join("ws/alias"))->is_symlink());
  EXPECT_EQ(
      Call("write_file", {{"path", dir_.Join("secret/x")}, {"content", "x"}}).error().message(),
      "write_file: " + policy::CanonicalPath(dir_.Join("secret/x")) +
          ": policy denied: path_protected (rule: files:" + dir_.Join("secret") + ")");
}

TEST_F(FileToolsTest, Listings) {
  ASSERT_TRUE(os::MkdirAll(dir_.Join("ws/empty"), 0755));
  EXPECT_EQ(*Call("list_dir", {{"path", "empty"}}), root_ + "/empty:\n（空目录）\n");

  ASSERT_TRUE(os::MkdirAll(dir_.Join("ws/mixed/a"), 0755));
  ASSERT_TRUE(os::MkdirAll(dir_.Join("ws/mixed/B"), 0755));
  dir_.Write("ws/mixed/0.txt", "abc");
  // Folders come before files, although "0.txt" has the lowest name. Names compare by byte value,
  // so "B" precedes "a".
  EXPECT_EQ(*Call("list_dir", {{"path", " mixed "}}), root_ + "/mixed:\nB/\na/\n0.txt\t3 B\n");

  // One entry more than the limit of 200: f000 to f199 are listed, and f200 only causes the
  // closing note.
  for (int i = 0; i < 201; ++i) dir_.Write(fmt::format("ws/many/f{:03d}", i), "");
  std::string many = *Call("list_dir", {{"path", "many"}});
  EXPECT_TRUE(many.ends_with("f199\t0 B\n…（条目超过 200 个，仅列前 200 个）\n")) << many;
  // A missing path lists the workspace root.
  EXPECT_TRUE(Call("list_dir", ToolArgs::object())->starts_with(root_ + ":\n"));
  EXPECT_TRUE(
      Call("list_dir", {{"path", "nope"}}).error().message().starts_with("list_dir: 列目录失败: "));
}

}  // namespace
}  // namespace talven::agent
