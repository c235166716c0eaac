// A named pipe where a scan expects a file: every scan of a folder the user
// can write passes it over (a problem, a warning or an error of its own) and
// goes on, and none waits for a writer that never comes. Then the daemon
// itself: a pipe in the workspace, one in the plug-in folder and one where
// the vector mirror lies leave its start and its stop as they are, and the
// temporary files of uploads cut short by a crash are swept at its start.
#include <signal.h>

#include <functional>

#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/audit/store.h"
#include "internal/config/manager.h"
#include "internal/cron/store.h"
#include "internal/doctext/doctext.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/ingest.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/plugin/runtime.h"
#include "internal/policy/config.h"
#include "internal/skill/registry.h"
#include "internal/testutil/fifo.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/io.h"
#include "pkg/base/os.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;

// One scan to try: the pipes are made first, then `run` gets the folder that holds them and makes
// its own assertions.
struct ScanCase {
  std::string name;
  std::vector<std::string> fifos;  // relative to the case's folder
  std::function<void(const testutil::TempDir& dir)> run;
};

// A scan that passes a pipe over looks much like a scan of an empty folder. Where it can, a case
// therefore also checks a listing, a neighbouring file or the exact error.
std::vector<ScanCase> ScanCases() {
  return {
      {"workspace store",
       {"ws/pipe.txt"},
       [](const testutil::TempDir& dir) {
         auto ws = workspace::Store::New(dir.Join("ws"));
         ASSERT_TRUE(ws);
         auto tree = (*ws)->Tree();
         ASSERT_TRUE(tree);
         // The pipe is the folder's single entry, so a size of 1 means the tree lists it and does
         // not hide it.
         ASSERT_EQ(tree->size(), 1u);
         EXPECT_EQ((*ws)->HashOf("pipe.txt"), "");
         // Opening a pipe is no error here. The caller learns from `info` that it is not a regular
         // file.
         auto opened = (*ws)->Open("pipe.txt");
         ASSERT_TRUE(opened);
         EXPECT_FALSE(opened->info.is_regular());
         io::StringReader empty("");  // the pipe's size: the duplicate search looks at it
         auto saved = (*ws)->SaveDedup("", "empty.txt", empty);
         ASSERT_TRUE(saved) << saved.error().message();
         // The pipe is the one other entry, so true could only mean that the empty upload had been
         // taken for a copy of it.
         EXPECT_FALSE(saved->reused);
       }},
      {"upload backfill",
       {"data/workspace/pipe.txt"},
       [](const testutil::TempDir& dir) {
         // A regular file beside the pipe: the count of 1 below shows that the backfill got past
         // the pipe and did not count it.
         dir.Write("data/workspace/notes.txt", "hello");
         auto ws = workspace::Store::New(dir.Join("data/workspace"));
         auto docs = memory::NewDocStore(dir.Join("data"));
         ASSERT_TRUE(ws && docs);
         auto n = ingest::BackfillUploadedDocs(Context::Background(), **ws, **docs);
         EXPECT_EQ(n.ingested, 1);
         EXPECT_TRUE(Is((*docs)->Get("上传文件/pipe").error(), memory::ErrDocNotFound));
       }},
      {"plug-in folder",
       {"plugins/a.wasm"},
       [](const testutil::TempDir& dir) {
         auto rt = plugin::Runtime::New({.plugin_dir = dir.Join("plugins")}, nullptr, nullptr);
         ASSERT_TRUE(rt);
         // Loading the pipe by name reports the error, while the watch below succeeds on the same
         // folder and just lists no plug-in.
         auto loaded = (*rt)->Load(dir.Join("plugins/a.wasm"));
         ASSERT_FALSE(loaded);
         EXPECT_TRUE(Is(loaded.error(), fsutil::ErrNotRegular)) << loaded.error().message();
         auto [ctx, cancel] = Context::WithCancel(Context::Background());
         EXPECT_TRUE((*rt)->WatchAndReload(ctx));
         EXPECT_TRUE((*rt)->List().empty());
         cancel();
       }},
      {"skills folder",
       {"skills/a.json", "skills/s/SKILL.md"},
       [](const testutil::TempDir& dir) {
         auto reg = skill::NewRegistry(dir.Join("skills"));
         ASSERT_TRUE(reg);
         EXPECT_TRUE((*reg)->List().empty());
         auto problems = (*reg)->Problems();
         // One pipe lies directly in the folder and one stands in for a skill's own SKILL.md. Two
         // problems mean the scan went on after the first.
         ASSERT_EQ(problems.size(), 2u);
         for (const auto& p : problems) {
           EXPECT_TRUE(Is(p.err, fsutil::ErrNotRegular)) << p.path << ": " << p.err.message();
         }
       }},
      {"memory documents",
       {"data/memory/docs/note.md"},
       [](const testutil::TempDir& dir) {
         auto docs = memory::NewDocStore(dir.Join("data"));
         ASSERT_TRUE(docs);
         // The listing leaves the pipe out without failing. Asking for it by name, without the
         // extension, gives the reason.
         EXPECT_TRUE((*docs)->List()->empty());
         auto got = (*docs)->Get("note");
         ASSERT_FALSE(got);
         EXPECT_TRUE(Is(got.error(), fsutil::ErrNotRegular)) << got.error().message();
       }},
      {"episode day files",
       {"data/episodes/2026-01-05.jsonl"},
       [](const testutil::TempDir& dir) {
         auto em = memory::NewEpisodicMemory(dir.Join("data"));
         // Success is all that is checked here; a wait on the day file is caught by the test that
         // runs the case.
         EXPECT_TRUE(em);
       }},
      {"documents read as text",
       {"docs/a.pdf", "docs/b.docx", "docs/c.xlsx", "docs/d.zip"},
       [](const testutil::TempDir& dir) {
         // Keep this list equal to the pipes above: a name that was never created would fail to
         // extract as well, and the case would pass without meeting a pipe.
         for (const char* f : {"docs/a.pdf", "docs/b.docx", "docs/c.xlsx", "docs/d.zip"}) {
           EXPECT_FALSE(doctext::Extract(dir.Join(f), 1000)) << f;
         }
       }},
      {"audit folder",
       {"audit/audit-20260105.jsonl"},
       [](const testutil::TempDir& dir) {
         auto st = audit::Store::Open({.dir = dir.Join("audit")});
         ASSERT_TRUE(st) << st.error().message();
         EXPECT_TRUE((*st)->Close());
       }},
      {"state files of the data directory",
       {"data/config.json", "data/policy.json", "data/cron/state.json"},
       [](const testutil::TempDir& dir) {
         // Unlike a folder scan, these stores need their one file, so configuration and cron
         // refuse to open when a pipe is in its place.
         auto cfg = config::Manager::New(dir.Join("data"));
         ASSERT_FALSE(cfg);
         EXPECT_TRUE(Is(cfg.error(), fsutil::ErrNotRegular)) << cfg.error().message();
         std::string source;
         auto pol = policy::LoadWithSource(dir.Join("data/policy.json"), &source);
         // Policy loading reports through `source` instead. A pipe must not count as an absent
         // file, which is a normal state with a source value of its own.
         EXPECT_NE(source, policy::kSourceFileMissing);
         auto cron = cron::OpenStore(dir.Join("data"));
         ASSERT_FALSE(cron);
         EXPECT_TRUE(Is(cron.error(), fsutil::ErrNotRegular)) << cron.error().message();
       }},
  };
}

TEST(SpecialFilesTest, ScansPassPipesOverWithoutWaiting) {
  for (const ScanCase& c : ScanCases()) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that the pipes of one cannot disturb the next.
    testutil::TempDir dir;
    std::vector<std::string> fifos;
    for (const std::string& f : c.fifos) {
      fifos.push_back(dir.Join(f));
      testutil::MakeFifo(fifos.back());
    }
    // A failed ASSERT in a case returns from its lambda only, so the remaining cases still run.
    // The trace above names the case in such failures.
    EXPECT_TRUE(testutil::EndsWithoutWriters(fifos, [&] { c.run(dir); }))
        << c.name << " waited on a pipe";
  }
}

// Returns the bytes of a compiled test plug-in. A missing fixture fails the test through EXPECT
// and yields an empty string, because ASSERT cannot be used in a function that returns a value.
std::string Fixture(const std::string& name) {
  auto bytes = os::ReadFile(std::string(TALVEN_WASM_FIXTURES) + "/" + name + ".wasm");
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : "";
}

TEST(SpecialFilesTest, PipesInTheWorkspaceAndPluginFolderLeaveStartAndStopAlone) {
  testutil::TempDir tmp;
  tmp.Write("data/workspace/notes.txt", "hello");
  // Left by uploads that a crash cut short: swept at the start.
  tmp.Write("data/workspace/.tmp-upload-0123456789abcdef", "part of an upload");
  // Uploads leave two kinds of name behind, with and without "spool". The sweep has to know both
  // to reach the count of 2 below.
  tmp.Write("data/workspace/.tmp-upload-spool-0123456789abcdef", "part of a form");
  // A working plug-in next to the pipe a.wasm, so that a loaded count of 1 proves the scan did not
  // stop at the pipe.
  tmp.Write("plugins/echo.wasm", Fixture("echo"));
  // And where the vector store keeps its mirror: read as the table instead.
  std::vector<std::string> fifos{tmp.Join("data/workspace/pipe.txt"), tmp.Join("plugins/a.wasm"),
                                 tmp.Join("data/memory/vectors.mirror")};
  // The pipes must exist before the process starts, since it is the scans at its start that should
  // meet them.
  for (const std::string& f : fifos) testutil::MakeFifo(f);
  DaemonProcess d({"daemon", "-data", tmp.Join("data"), "-plugins", tmp.Join("plugins"), "-port",
                   std::to_string(testutil::FreePort())},
                  tmp.path(), tmp.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  // Waited for separately from the ready line, as the records read below must already have been
  // logged.
  ASSERT_TRUE(d.WaitFor("[GATEWAY] 工作区文件补入档完成")) << d.Stderr();
  // This is notes.txt alone: neither the pipe nor the two leftover upload files are taken in.
  EXPECT_EQ(d.Record("[GATEWAY] 工作区文件补入档完成")["ingested"], 1);
  EXPECT_EQ(d.Record("[PLUGIN] initial scan loaded plugins")["count"], 1) << d.Stderr();
  json::Map skipped = d.Record("initial plugin load failed");
  ASSERT_FALSE(skipped.is_null()) << d.Stderr();
  EXPECT_EQ(skipped["file"], "a.wasm");
  EXPECT_EQ(d.Record("[KERNEL] removed temporary files of interrupted uploads")["count"], 2);
  EXPECT_FALSE(os::Exists(tmp.Join("data/workspace/.tmp-upload-0123456789abcdef")));
  EXPECT_FALSE(os::Exists(tmp.Join("data/workspace/.tmp-upload-spool-0123456789abcdef")));
  ASSERT_TRUE(d.WaitFor("vector store loaded")) << d.Stderr();
  EXPECT_EQ(d.Record("vector store loaded")["from"], "table");
  EXPECT_EQ(d.Record("vector store: mirror not usable, reading the table")["reason"],
            "not a regular file");

  // The pipes are still in place, so the stop is tested against them too.
  d.Signal(SIGTERM);
  process::ExitStatus st;
  // The wait runs inside the check, so a stop that hangs on a pipe is reported as exactly that.
  // `st` is filled by reference and read afterwards.
  EXPECT_TRUE(testutil::EndsWithoutWriters(fifos, [&] { st = d.Wait(); }))
      << "the stop waited on a pipe";
  // Code 0 together with the last record shows an orderly stop after SIGTERM.
  EXPECT_EQ(st.code, 0) << d.Stderr();
  EXPECT_TRUE(d.HasRecord("[KERNEL] talven stopped"));
}

}  // namespace
}  // namespace talven::cmd
