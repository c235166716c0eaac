// Tests of the media tools: generated files and their names, the answers,
// the policy checks before a paid call, and the byte-level probe report.
#include "internal/agent/tools/media_tools.h"
#include "internal/agent/runtime_peer_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/media/client.h"
#include "internal/policy/paths.h"
#include "internal/testutil/http_peer.h"
#include "pkg/base/os.h"

namespace talven::agent {
namespace {

// The length is explicit: the signature is eight bytes.
const std::string kPNGSig("\x89PNG\r\n\x1a\n", 8);

// Most significant byte first, as PNG stores its numbers: 13 becomes 0, 0, 0, 13. Each cast keeps
// the low eight bits.
std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The signature and the header chunk only, 8 + 4 + 4 + 4 + 4 + 9 = 33 bytes, the size the probe
// test expects. The nine zeros stand for the last five header bytes and the checksum, which is not
// computed.
std::string PNG(uint32_t w, uint32_t h) {
  return kPNGSig + BE32(13) + "IHDR" + BE32(w) + BE32(h) + std::string(9, '\0');
}

// A generator that answers from a script and records its calls.
class FakeGenerator : public media::ImageGenerator, public media::VideoGenerator {
 public:
  // Receives the number of the call, counted from 1. It must be set before a generator is used,
  // since calling an empty std::function throws.
  std::function<Result<media::Result>(int call)> answer;

  Result<media::Result> GenerateImage(const Context&, std::string_view prompt,
                                      std::string_view size) const override {
    // Images have no duration, so their calls are recorded with 0 seconds.
    return Record(std::string(prompt), std::string(size), 0);
  }
  Result<media::Result> GenerateVideo(const Context&, std::string_view prompt, int64_t seconds,
                                      std::string_view size) const override {
    return Record(std::string(prompt), std::string(size), seconds);
  }

  struct Call {
    std::string prompt, size;
    int64_t seconds;
  };
  // Returns a copy made under the lock, so a test can go through it while further calls are
  // recorded.
  std::vector<Call> Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  Result<media::Result> Record(std::string prompt, std::string size, int64_t seconds) const {
    int n = 0;
    {
      // The lock covers only the recording. The answer runs after its release, so it may itself
      // call Calls() without a deadlock.
      std::lock_guard g(mu_);
      calls_.push_back({std::move(prompt), std::move(size), seconds});
      n = static_cast<int>(calls_.size());
    }
    return answer(n);
  }
  // Mutable because the generator interfaces are const, yet each call has to be recorded.
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

class MediaToolsTest : public AgentFixture {
 protected:
  void SetUp() override {
    // The folder is protected against writing and reading, so one policy serves the generate tests
    // and the probe test. Only its path is set here; a test that needs the folder creates it.
    const std::string locked = dir_.Join("ws/locked");
    engine_ = LoadPolicy(R"({"version": 1, "files": {"protected": [")" + locked +
                         R"("], "read_protected": [")" + locked + R"("]}})");
    ASSERT_TRUE(os::MkdirAll(dir_.Join("ws"), 0755));
    // Starts without generators; a test that needs one calls Wire again.
    Wire(nullptr, nullptr);
    gen_ = std::make_shared<FakeGenerator>();
    // The call number becomes width and height, which makes each result distinguishable by its
    // bytes.
    gen_->answer = [](int call) {
      return media::Result{.data = PNG(call, call), .ext = ".png", .model = "img-2"};
    };
  }

  // A fresh runtime over the fixture's workspace and clock with these generators.
  void Wire(std::shared_ptr<FakeGenerator> image, std::shared_ptr<FakeGenerator> video) {
    // Replaces the whole runtime. The clock is a lambda over clock_, so a test can move the time
    // without wiring again.
    rt_ = std::make_unique<Runtime>(RuntimeDeps{.policy = engine_.get(),
                                                .workspace_root = dir_.Join("ws"),
                                                .clock = [this] { return clock_; },
                                                .image_generator = std::move(image),
                                                .video_generator = std::move(video)});
  }

  // Folds success and failure into one string, with "ERR " before an error, so that a single
  // comparison checks both the outcome and its text.
  std::string Call(std::string_view tool, ToolArgs args) {
    auto r = RuntimeTestPeer(*rt_).ExecuteTool(Context(), tool, args);
    return r ? *r : "ERR " + r.error().message();
  }
  // Errors show the resolved path, which differs from the fixture's own when the temporary folder
  // lies behind a symbolic link.
  std::string Root() const { return policy::CanonicalPath(dir_.Join("ws")); }

  // The runtime holds only a raw pointer to the engine. Members are destroyed in reverse order, so
  // the engine must stay declared before rt_.
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<FakeGenerator> gen_;
  // Gives the names in these tests the prefix 20250304-050607 until a test moves the clock.
  Time clock_ = LocalDate(2025, 3, 4, 5, 6, 7);
};

TEST(MediaNamesTest, SlugsSizesAndNumbers) {
  // The comma and the blank after it give one dash; the closing exclamation mark gives one that is
  // trimmed.
  EXPECT_EQ(MediaSlug("一只猫, 在草地上!"), "一只猫-在草地上");
  EXPECT_EQ(MediaSlug("?!… ,"), "image");
  EXPECT_EQ(MediaSlug(std::string(40, 'a')), std::string(24, 'a'));
  EXPECT_EQ(MediaSlug("  Hello,   World 2  "), "Hello-World-2");
  EXPECT_EQ(MediaFileName(LocalDate(2025, 1, 2, 3, 4, 5), "a cat", ".png"),
            "generated/20250102-030405-a-cat.png");
  EXPECT_EQ(MediaNumberedName("generated/x-cat.png", 1), "generated/x-cat.png");
  EXPECT_EQ(MediaNumberedName("/w/generated/x-cat.png", 3), "/w/generated/x-cat-3.png");
  // The only dot is in the folder's name, so the number goes at the very end.
  EXPECT_EQ(MediaNumberedName("/w.d/x", 2), "/w.d/x-2");

  EXPECT_EQ(MediaSizeText(1023), "1023 字节");
  EXPECT_EQ(MediaSizeText(1536), "1.5 KB");
  // 3355443 / 1048576 is just under 3.2 and rounds up to it.
  EXPECT_EQ(MediaSizeText(3355443), "3.2 MB");
  EXPECT_EQ(MediaSizeText(104857600), "100.0 MB");

  struct Case {
    json::Map value;
    int64_t want;
  };
  // Texts must be whole numbers, so "4.5" gives 0 although the number 4.7 is cut to 4. A boolean
  // and a JSON null count as no number.
  const Case cases[] = {{10, 10},   {"10", 10}, {" 10 ", 10}, {4.7, 4},    {-3, -3},
                        {"ten", 0}, {"4.5", 0}, {true, 0},    {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(MediaIntArg(&c.value), c.want) << c.value.dump();
  // A null pointer stands for an absent argument, unlike the JSON null in the table.
  EXPECT_EQ(MediaIntArg(nullptr), 0);
}

TEST_F(MediaToolsTest, ImagesOfOnePromptInOneSecondNeverReplaceEachOther) {
  // The fixture starts without a generator, so the tool doesn't exist yet.
  EXPECT_EQ(Call(kToolGenerateImage, {{"prompt", "a cat"}}), "ERR tool not found: generate_image");
  Wire(gen_, nullptr);
  gen_->answer = [](int call) {
    media::Result r{.data = PNG(call, call), .ext = ".png", .model = call == 1 ? "img-2" : ""};
    // Padding to 1536 bytes makes the answer show "2 KB"; the bare 33 bytes of the later calls
    // show "0 KB".
    if (call == 1) r.data.resize(1536, '\0');
    if (call == 2) r.revised_prompt = "a grey cat";
    return r;
  };
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    // The size is a number on purpose, to show that it reaches the generator as an empty string.
    answers.push_back(Call(kToolGenerateImage, {{"prompt", "一只猫, 在草地上!"}, {"size", 7}}));
  }
  const std::string stem = "generated/20250304-050607-一只猫-在草地上";
  EXPECT_EQ(answers[0], "✅ 已生成图像：" + stem +
                            ".png（2 KB，模型 img-2）\n引用它时用上面这个相对路径（read_file "
                            "或作为附件发送均可）。");
  // The second result has no model but a revised prompt, so the first part drops out of the answer
  // and the second appears.
  EXPECT_EQ(answers[1],
            "✅ 已生成图像：" + stem +
                "-2.png（0 KB）\n服务端改写后的提示词：a grey cat\n引用它时用上面这个相对"
                "路径（read_file 或作为附件发送均可）。");
  EXPECT_TRUE(answers[2].starts_with("✅ 已生成图像：" + stem + "-3.png（")) << answers[2];
  for (int i = 1; i <= 3; ++i) {
    std::string name = stem + (i == 1 ? "" : "-" + std::to_string(i)) + ".png";
    std::string data = dir_.Read("ws/" + name);
    // The first 24 bytes are the signature, the chunk's length and type, and the two sides, so
    // they tell which call's image the file holds. The rest differs for the padded first one.
    EXPECT_EQ(data.substr(0, 24), PNG(i, i).substr(0, 24)) << name;
    // Owner-only access, although the test created the workspace itself with 0755.
    EXPECT_EQ(testutil::ModeOf(dir_.Join("ws/" + name)), 0600u);
  }
  EXPECT_EQ(os::ReadDir(dir_.Join("ws/generated"))->size(), 3u);  // no temporary file left
  for (const auto& c : gen_->Calls()) {
    EXPECT_EQ(c.prompt, "一只猫, 在草地上!");
    EXPECT_EQ(c.size, "");  // a size that is not a string counts as none
  }
}

TEST_F(MediaToolsTest, TheResultsExtensionAndTheFailuresThatWriteNothing) {
  Wire(gen_, nullptr);
  // The target was named with ".png" before the call; the result's ".jpg" must replace it in both
  // the answer and the file.
  gen_->answer = [](int) { return media::Result{.data = "\xff\xd8\xff jpeg", .ext = ".jpg"}; };
  std::string jpg = Call(kToolGenerateImage, {{"prompt", "dog"}, {"size", "512x512"}});
  EXPECT_TRUE(jpg.starts_with("✅ 已生成图像：generated/20250304-050607-dog.jpg（0 KB）")) << jpg;
  EXPECT_EQ(gen_->Calls().back().size, "512x512");
  EXPECT_TRUE(os::Exists(dir_.Join("ws/generated/20250304-050607-dog.jpg")));

  // Later names carry 050608, so a file wrongly written by one of the failing calls would show up
  // as a second entry below.
  clock_ += std::chrono::seconds(1);
  gen_->answer = [](int) -> Result<media::Result> { return Fail("生成服务返回 HTTP 500: busy"); };
  EXPECT_EQ(Call(kToolGenerateImage, {{"prompt", "dog"}}),
            "ERR generate_image: 生成服务返回 HTTP 500: busy");
  gen_->answer = [](int) { return media::Result{.ext = ".png"}; };
  EXPECT_EQ(Call(kToolGenerateImage, {{"prompt", "dog"}}),
            "ERR generate_image: 生成服务返回了空产物");
  // Still only the first image: neither the failed call nor the empty result left a file, not even
  // a temporary one.
  EXPECT_EQ(os::ReadDir(dir_.Join("ws/generated"))->size(), 1u);

  EXPECT_EQ(Call(kToolGenerateImage, {{"prompt", " "}}),
            "ERR generate_image: missing required argument \"prompt\"");
  // A prompt that is not a string is treated like a missing one.
  EXPECT_EQ(Call(kToolGenerateImage, {{"prompt", 5}}),
            "ERR generate_image: missing required argument \"prompt\"");

  // The policy refuses the destination before any paid call.
  size_t calls = gen_->Calls().size();
  ASSERT_TRUE(os::MkdirAll(dir_.Join("ws/locked"), 0755));
  ASSERT_TRUE(os::RemoveAll(dir_.Join("ws/generated")));
  // The folder for results now leads into the protected one. The check sees the resolved path, so
  // the link doesn't get around the policy.
  ASSERT_TRUE(os::Symlink(dir_.Join("ws/locked"), dir_.Join("ws/generated")));
  std::string denied = Call(kToolGenerateImage, {{"prompt", "dog"}});
  // The path in the message still ends in ".png", because the refusal comes before any result
  // could change the extension.
  EXPECT_TRUE(denied.starts_with("ERR generate_image: " + Root() +
                                 "/locked/20250304-050608-dog.png: "
                                 "policy denied: path_protected"))
      << denied;
  // The unchanged count proves that the generator was not asked.
  EXPECT_EQ(gen_->Calls().size(), calls);

  // Without a generator there is no tool.
  Wire(nullptr, gen_);
  EXPECT_EQ(Call(kToolGenerateImage, {{"prompt", "dog"}}), "ERR tool not found: generate_image");

  // This runtime has no workspace, so the relative target can't be resolved and the tool fails
  // although a generator is attached.
  Runtime bare(RuntimeDeps{.policy = engine_.get(), .image_generator = gen_});
  auto r = RuntimeTestPeer(bare).ExecuteTool(Context(), kToolGenerateImage, {{"prompt", "dog"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("generate_image: 相对路径 \"generated/"))
      << r.error().message();
}

TEST_F(MediaToolsTest, AnHTMLPageForAnImageIsRefusedAndNothingIsWritten) {
  testutil::HttpPeer service;  // the image service and the host of its result
  // Two answers are queued: first the JSON that names the result's address, then the download
  // itself, an HTML page that claims to be a PNG.
  service.Push(testutil::PeerResponse::JSON(200, R"({"data":[{"url":"/files/r.png"}]})"));
  service.Push(testutil::PeerResponse::Text(200, "<html>internal admin</html>", "image/png"));
  media::Config cfg{.enabled = true,
                    .base_url = service.URL() + "/v1",
                    .api_key = "k",
                    .model = "img",
                    .size = "1024x1024",
                    .timeout_seconds = 10};
  rt_ = std::make_unique<Runtime>(RuntimeDeps{.policy = engine_.get(),
                                              .workspace_root = dir_.Join("ws"),
                                              .clock = [this] { return clock_; },
                                              .image_generator = media::NewClient(cfg)});
  std::string out = Call(kToolGenerateImage, {{"prompt", "cat"}});
  EXPECT_TRUE(out.starts_with("ERR generate_image: 生成结果不是可识别的图像")) << out;
  // Both requests were made, so the refusal rests on the downloaded bytes and not on the declared
  // type.
  EXPECT_EQ(service.RequestCount(), 2u);
  // The folder may be missing altogether, as it is created only when a file is written; an empty
  // one is accepted too.
  auto files = os::ReadDir(dir_.Join("ws/generated"));
  EXPECT_TRUE(!files || files->empty());
}

TEST_F(MediaToolsTest, VideosPassSecondsAndReportTheirDuration) {
  Wire(nullptr, gen_);
  gen_->answer = [this](int call) {
    // Moves the fixture's clock during the call, so the answer reports 3 seconds while the file
    // keeps the starting time 050607.
    clock_ += std::chrono::seconds(3);  // the generation takes three seconds
    return media::Result{.data = std::string(1536, 'v'),
                         .ext = call == 1 ? ".mov" : ".mp4",
                         .model = call == 1 ? "vid-1" : ""};
  };
  // The seconds come as text and must still arrive as the number 10.
  std::string first = Call(kToolGenerateVideo, {{"prompt", "waves"}, {"seconds", "10"}});
  EXPECT_EQ(first,
            "✅ 已生成视频：generated/20250304-050607-waves.mov（1.5 KB，耗时 3 秒，模型 vid-1）\n"
            "视频生成是异步任务（提交 → 轮询 → 下载），本工具等到产出才返回，期间可随时急停。\n"
            "引用它时用上面这个相对路径（作为附件发送，或在工作区面板预览/下载）。");
  // One value each for an unusable text, a negative number and a fraction; they arrive as 0, -3
  // and 4. Negative values are passed on unchanged.
  for (json::Map seconds : {json::Map("ten"), json::Map(-3), json::Map(4.7)}) {
    Call(kToolGenerateVideo, {{"prompt", "waves"}, {"seconds", seconds}, {"size", "640x360"}});
  }
  std::vector<FakeGenerator::Call> calls = gen_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].seconds, 10);
  EXPECT_EQ(calls[1].seconds, 0);
  EXPECT_EQ(calls[2].seconds, -3);
  EXPECT_EQ(calls[3].seconds, 4);
  EXPECT_EQ(calls[3].size, "640x360");
  // The second call starts after the first one's three seconds, hence 050610.
  EXPECT_TRUE(os::Exists(dir_.Join("ws/generated/20250304-050610-waves.mp4")));

  gen_->answer = [](int) { return media::Result{.ext = ".mp4"}; };
  EXPECT_EQ(Call(kToolGenerateVideo, {{"prompt", "waves"}}),
            "ERR generate_video: 生成服务返回了空产物");
  EXPECT_EQ(Call(kToolGenerateVideo, {}),
            "ERR generate_video: missing required argument \"prompt\"");
  // With only an image generator attached the video tool is gone, the mirror of the check in the
  // image test.
  Wire(gen_, nullptr);
  EXPECT_EQ(Call(kToolGenerateVideo, {{"prompt", "x"}}), "ERR tool not found: generate_video");
}

TEST_F(MediaToolsTest, ProbeReportsWhatTheBytesAre) {
  // The expected 33 bytes are the length of what PNG builds.
  dir_.Write("ws/ok.png", PNG(1024, 768));
  EXPECT_EQ(Call(kToolProbeMedia, {{"path", "ok.png"}}),
            "产物校验：ok.png\n- 容器：png（image），33 字节\n- 解析出：1024x768\n- 结论：✅ "
            "容器可识别\n- 未发现异常（容器、分辨率/时长/编码均已解析）\n");
  // PNG bytes under a JPEG name: the container follows the content, and the mismatch becomes a
  // note. The note also replaces the closing line seen in the first report.
  dir_.Write("ws/x.jpg", PNG(8, 8));
  EXPECT_EQ(Call(kToolProbeMedia, {{"path", "x.jpg"}}),
            "产物校验：x.jpg\n- 容器：png（image），33 字节\n- 解析出：8x8\n- 结论：✅ 容器可识别\n"
            "- ⚠️ 扩展名与内容不一致：文件名为 jpeg，实际容器是 png\n"
            "（以上按字节判定的结果为准；未列出的项表示本工具未解析，不代表不存在）\n");
  // An empty file is also of unknown container, so this pins down that the verdict for zero bytes
  // wins.
  dir_.Write("ws/empty.mp4", "");
  std::string empty = Call(kToolProbeMedia, {{"path", "empty.mp4"}});
  EXPECT_NE(empty.find("- 容器：unknown（unknown），0 字节\n- 结论：❌ 无效——0 字节产物不是成功\n"),
            std::string::npos)
      << empty;
  dir_.Write("ws/page.png", "<html>502 Bad Gateway</html>");
  EXPECT_NE(Call(kToolProbeMedia, {{"path", "page.png"}})
                .find("- 结论：❌ 无效——认不出容器，需人工确认（常见于把错误页写进了文件）\n"),
            std::string::npos);

  // A large file: only its head is read, its real size reported.
  std::string big = dir_.Join("ws/big.mp4");
  // The explicit length keeps the embedded zero bytes. The literal is split after the hex escape
  // because the "f" that follows would otherwise be read as part of it. The first four bytes give
  // the box size, 0x14, which is these 20 bytes.
  std::string head = std::string(
      "\0\0\0\x14"
      "ftypisom\0\0\0\0isom",
      20);
  dir_.Write("ws/big.mp4", head);
  // Extends the file with zeros to 104857600 bytes, above the 67108864 that are still read whole,
  // without writing the data.
  ASSERT_EQ(::truncate(big.c_str(), 100 << 20), 0);
  std::string report = Call(kToolProbeMedia, {{"path", big}});
  EXPECT_NE(report.find("- 容器：mp4（video），100.0 MB\n"), std::string::npos) << report;
  EXPECT_NE(report.find("- ⚠️ 文件超过 64 MiB，只读取前 1 MiB 解析：容器的 "
                        "moov（时长/分辨率）若在文件"
                        "尾部则无法解析\n"),
            std::string::npos)
      << report;

  ASSERT_TRUE(os::MkdirAll(dir_.Join("ws/dir"), 0755));
  // Nothing ever writes to this pipe, so a probe that opened it in blocking mode would hang the
  // test.
  ASSERT_EQ(::mkfifo(dir_.Join("ws/pipe").c_str(), 0644), 0);
  struct Case {
    ToolArgs args;
    std::string want;
  };
  // The path with ".." is refused although it would lead to an existing file. "locked/x" doesn't
  // exist, yet the policy answers and not the Stat, which shows that the check comes before any
  // look at the file.
  const Case cases[] = {
      {{{"path", "dir"}}, "ERR probe_media: " + Root() + "/dir 是目录，不是产物文件"},
      {{{"path", "pipe"}},
       "ERR probe_media: " + Root() + "/pipe 不是普通文件（设备、管道或套接字），不是产物文件"},
      {{{"path", "a/../ok.png"}},
       "ERR probe_media: 路径 \"a/../ok.png\" 含上级段 \"..\"，拒绝（路径穿越防御）"},
      {{{"path", "missing.png"}},
       "ERR probe_media: stat " + Root() + "/missing.png: no such file or directory"},
      {{{"path", 3}}, "ERR probe_media: missing required argument \"path\""},
      {{{"path", "locked/x"}},
       "ERR probe_media: " + Root() +
           "/locked/x: policy denied: path_protected (rule: files.read:" + dir_.Join("ws/locked") +
           ")"},
  };
  // Compares whole messages, so the wording and the wrapping with the tool's name are fixed as
  // well.
  for (const Case& c : cases) EXPECT_EQ(Call(kToolProbeMedia, c.args), c.want);
}

}  // namespace
}  // namespace talven::agent
