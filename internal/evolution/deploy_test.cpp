// Deployment against a scratch tree: the checks before anything is written,
// backups, the build gate with stand-in and real build tools, rollback, and
// the end of a build that outlives its deadline.
#include <gtest/gtest.h>

#include "internal/evolution/evolution_test_util.h"
#include "internal/policy/paths.h"
#include "internal/testutil/proc.h"
#include "pkg/base/text.h"
#include "pkg/process/process.h"

namespace talven::evolution {
namespace {

using testing::EngineFixture;

class DeployTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    tree_.Write("CMakeLists.txt", "project(t)\n");
  }

  Status Deploy(std::shared_ptr<ChangeProposal> p, const Context& ctx = Context::Background()) {
    if (!engine_) engine_ = Make();
    last_ = std::move(p);
    return engine_->Deploy(ctx, last_);
  }
  static std::shared_ptr<ChangeProposal> Prop(std::string id, std::string target, std::string type,
                                              std::string patch = "") {
    return std::make_shared<ChangeProposal>(ChangeProposal{.id = std::move(id),
                                                           .target_file = std::move(target),
                                                           .change_type = std::move(type),
                                                           .patch = std::move(patch)});
  }
  // Every backup file made under the proposal id.
  std::vector<std::string> Backups(const std::string& id) {
    std::vector<std::string> out;
    std::string dir = tree_.Join("data/evolution/backups/" + id);
    auto folders = os::ReadDir(dir);
    if (!folders) return out;
    for (const auto& f : *folders) {
      auto files = os::ReadDir(path::Join(dir, f.name));
      if (!files) continue;
      for (const auto& e : *files) out.push_back(path::Join(dir, f.name, e.name));
    }
    return out;
  }

  std::unique_ptr<Engine> engine_;
  std::shared_ptr<ChangeProposal> last_;
};

TEST_F(DeployTest, ChecksComeBeforeAnyWrite) {
  tree_.Write("skills/a.md", "old");
  struct Case {
    std::shared_ptr<ChangeProposal> p;
    std::string error;
  } cases[] = {
      {Prop("p1", "skills/a.md", "add", "new"),
       "evolution: deploy skills/a.md: target already exists"},
      {Prop("p2", "skills/none.md", "modify", "x"),
       "evolution: deploy skills/none.md: target not found: "},
      {Prop("p3", "skills/a.md", "Modify", "x"),
       "evolution: deploy p3: unknown change_type \"Modify\""},
      {Prop("p4", "../a.md", "add", "x"), "evolution: deploy ../a.md denied: target escapes"},
      {Prop("p5", "internal/kernel/k.md", "add", "x"),
       "evolution: deploy internal/kernel/k.md denied: access denied"},
      {Prop("..", "skills/a.md", "modify", "x"),
       "evolution: backup skills/a.md: backup .. denied: "},
  };
  for (auto& c : cases) {
    auto st = Deploy(c.p);
    ASSERT_FALSE(st.has_value()) << c.p->id;
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    EXPECT_EQ(c.p->status, "");
  }
  EXPECT_EQ(tree_.Read("skills/a.md"), "old");
  EXPECT_FALSE(os::Exists(tree_.Join("a.md")));
  EXPECT_FALSE(os::Exists(tree_.Join("data/evolution/a.md")));

  checker_.deny = [](const policy::Action& a) { return a.target.ends_with("/a.md"); };
  auto st = Deploy(Prop("p6", "skills/a.md", "modify", "x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "evolution: deploy skills/a.md denied by policy: path_protected (rule: files:" +
                policy::CanonicalPath(tree_.Join("skills/a.md")) + ")");
  EXPECT_EQ(checker_.actions.back().kind, "file_write");
  EXPECT_EQ(checker_.actions.back().caller.kind, "evolution");
  EXPECT_TRUE(Backups("p6").empty());

  engine_ = std::make_unique<Engine>(router_.get(), &agent_, &kernel_, nullptr, nullptr, opts_);
  st = Deploy(Prop("p7", "skills/a.md", "modify", "x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "evolution: deploy skills/a.md denied: policy checker not configured (fail-closed)");
  EXPECT_EQ(tree_.Read("skills/a.md"), "old");
}

TEST_F(DeployTest, AddModifyDeleteAndTheirBackups) {
  ASSERT_TRUE(Deploy(Prop("a", "skills/new/dir/n.md", "add", "# n\n")).has_value());
  EXPECT_EQ(tree_.Read("skills/new/dir/n.md"), "# n\n");
  EXPECT_EQ(last_->status, "deployed");
  EXPECT_TRUE(Backups("a").empty());

  tree_.Write("skills/m.md", "before");
  ASSERT_TRUE(Deploy(Prop("m", "skills/m.md", "modify", "after")).has_value());
  EXPECT_EQ(tree_.Read("skills/m.md"), "after");
  ASSERT_TRUE(Deploy(Prop("m", "skills/m.md", "", "again")).has_value());  // empty type: modify
  std::vector<std::string> backups = Backups("m");
  ASSERT_EQ(backups.size(), 2u);  // one folder per deploy
  EXPECT_EQ(*os::ReadFile(backups[0]), "before");
  EXPECT_EQ(*os::ReadFile(backups[1]), "after");
  EXPECT_EQ(testutil::ModeOf(backups[0]), 0600u);
  EXPECT_EQ(testutil::ModeOf(tree_.Join("skills/m.md")), 0644u);

  // Removing a source file is gated by the build like rewriting it: a
  // failing build brings the file back.
  StandInCMake("exit 1");
  engine_.reset();
  tree_.Write("internal/agent/d.cpp", "int d();\n");
  auto st = Deploy(Prop("d", "internal/agent/d.cpp", "delete"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("evolution: build gate failed (change rolled back)"))
      << st.error().message();
  EXPECT_EQ(tree_.Read("internal/agent/d.cpp"), "int d();\n");
  EXPECT_EQ(last_->status, "");
  StandInCMake("exit 0");
  engine_.reset();
  ASSERT_TRUE(Deploy(Prop("d", "internal/agent/d.cpp", "delete")).has_value());
  EXPECT_FALSE(os::Exists(tree_.Join("internal/agent/d.cpp")));
  ASSERT_EQ(Backups("d").size(), 2u);
  EXPECT_EQ(*os::ReadFile(Backups("d")[0]), "int d();\n");
  EXPECT_FALSE(os::Exists(tree_.Join("data/evolution/backups/deploy-journal.json")));
}

TEST_F(DeployTest, AFailedBuildRollsBackItsOwnDeploy) {
  StandInCMake("echo \"compiling $*\"; echo 'ld: undefined reference' >&2; exit 2");
  tree_.Write("internal/agent/ok.cpp", "int ok();\n");
  auto st = Deploy(Prop("m", "internal/agent/ok.cpp", "modify", "int ok() { return 1; }\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "evolution: build gate failed (change rolled back): cmake --build: exit status 2: "
            "compiling --build build\nld: undefined reference");
  EXPECT_EQ(tree_.Read("internal/agent/ok.cpp"), "int ok();\n");
  EXPECT_EQ(last_->status, "");

  // An older backup under the same id does not turn a failed add into a
  // restore: the file the add created goes.
  tree_.Write("data/evolution/backups/n/new.cpp", "stale");
  st = Deploy(Prop("n", "internal/agent/new.cpp", "add", "int n();\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(os::Exists(tree_.Join("internal/agent/new.cpp")));
  EXPECT_EQ(cap_.log->Count("evolution rollback: no backup (add scenario), removing deployed file"),
            1);

  // The gate's program and arguments were put to the policy first.
  const policy::Action& a = checker_.actions.back();
  EXPECT_EQ(a.kind, "exec_spawn");
  EXPECT_EQ(a.target, tools_.Join("cmake"));
  EXPECT_EQ(a.args, (std::vector<std::string>{"--build", "build"}));

  checker_.deny = [](const policy::Action& x) { return x.kind == "exec_spawn"; };
  st = Deploy(Prop("o", "internal/agent/ok.cpp", "modify", "int ok() { return 2; }\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(text::Contains(st.error().message(), "build gate denied by policy: path_protected"));
  EXPECT_EQ(tree_.Read("internal/agent/ok.cpp"), "int ok();\n");
}

// A build that writes more than the gate keeps: the message keeps the end,
// where a build's errors are, marked as cut.
TEST_F(DeployTest, AFailedBuildsLongOutputKeepsItsErrors) {
  StandInCMake("head -c 40000 /dev/zero | tr '\\0' x; echo 'ld: undefined reference' >&2; exit 2");
  tree_.Write("internal/agent/ok.cpp", "int ok();\n");
  auto st = Deploy(Prop("m", "internal/agent/ok.cpp", "modify", "int ok() { return 1; }\n"));
  ASSERT_FALSE(st.has_value());
  const std::string& message = st.error().message();
  EXPECT_TRUE(message.ends_with("xxxld: undefined reference")) << message.substr(0, 200);
  EXPECT_TRUE(text::Contains(message, "exit status 2: \u2026x")) << message.substr(0, 200);
  EXPECT_LT(message.size(), 17000u);
  EXPECT_EQ(tree_.Read("internal/agent/ok.cpp"), "int ok();\n");
}

// Installed tool trees are never written; every file the build reads stays
// only when the build passes, the console's too; what only the running
// daemon reads, and documents, need no build.
TEST_F(DeployTest, BuildInputsPassTheGateAndToolTreesAreRefused) {
  enum Kind { kRefused, kGated, kPlain };
  struct Case {
    std::string target;
    Kind kind;
  } cases[] = {
      {"web/node_modules/vite/bin/vite.js", kRefused},
      {"web/test/browser/node_modules/playwright-core/index.js", kRefused},
      {".tools/node/bin/npm", kRefused},
      {"web/src/main.ts", kGated},
      {"web/src/views/EvolutionView.vue", kGated},
      {"web/index.html", kGated},
      {"web/test/unit/pages.test.ts", kGated},
      {"web/test/browser/harness.mjs", kGated},
      {"web/public/favicon.svg", kGated},
      {"web/package.json", kGated},
      {"internal/agent/CMakeLists.txt", kGated},
      {"internal/agent/prompts.json", kGated},
      {"internal/agent/README.md", kPlain},
      {"skills/fetch/skill.json", kPlain},
      {"data/notes.json", kPlain},
  };
  StandInCMake("echo 'vite: parse error' >&2; exit 1");
  engine_ = Make();
  for (const Case& c : cases) {
    tree_.Write(c.target, "{}\n");
    auto p = Prop("p", c.target, "modify", "{\"changed\": true}\n");
    auto v = engine_->Validate(Context::Background(), *p);
    ASSERT_TRUE(v.has_value()) << c.target;
    auto st = Deploy(p);
    switch (c.kind) {
      case kRefused:
        // Refused by the tool-tree rule itself: the kernel's protected paths
        // also cover ".tools/", and must not hide the rule's absence.
        EXPECT_FALSE(v->Passed()) << c.target;
        EXPECT_EQ(v->regressions,
                  std::vector<std::string>{
                      "target blocked: target lies in an installed tool tree: " + c.target});
        ASSERT_FALSE(st.has_value()) << c.target;
        EXPECT_EQ(st.error().message(),
                  "evolution: deploy " + c.target +
                      " denied: target lies in an installed tool tree: " + c.target);
        break;
      case kGated:
        EXPECT_TRUE(v->Passed()) << c.target;
        ASSERT_FALSE(st.has_value()) << c.target;
        EXPECT_TRUE(st.error().message().starts_with(
            "evolution: build gate failed (change rolled back): cmake --build: exit status 1"))
            << st.error().message();
        break;
      case kPlain:
        EXPECT_TRUE(v->Passed()) << c.target;
        EXPECT_TRUE(st.has_value()) << c.target;
        break;
    }
    EXPECT_EQ(tree_.Read(c.target), c.kind == kPlain ? "{\"changed\": true}\n" : "{}\n")
        << c.target;
  }

  // A tree that embeds the placeholder page never builds the console: a
  // console change cannot pass there, a C++ one still can.
  StandInCMake("exit 0");
  engine_ = Make();
  tree_.Write("build/CMakeCache.txt", "TALVEN_CONSOLE_PLACEHOLDER:BOOL=ON\n");
  auto st = Deploy(Prop("c", "web/src/main.ts", "modify", "export {}\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(text::Contains(st.error().message(), "embeds the placeholder page"))
      << st.error().message();
  EXPECT_EQ(tree_.Read("web/src/main.ts"), "{}\n");
  EXPECT_TRUE(Deploy(Prop("c", "internal/agent/CMakeLists.txt", "modify", "# ok\n")));
  tree_.Write("build/CMakeCache.txt", "TALVEN_CONSOLE_PLACEHOLDER:BOOL=OFF\n");
  EXPECT_TRUE(Deploy(Prop("c", "web/src/main.ts", "modify", "export {}\n")));
  EXPECT_EQ(tree_.Read("web/src/main.ts"), "export {}\n");
}

TEST_F(DeployTest, MissingToolOrModuleFileSkipsTheGate) {
  opts_.search_path = tools_.path();  // no cmake there
  ASSERT_TRUE(Deploy(Prop("a", "internal/agent/a.cpp", "add", "int a();\n")).has_value());
  EXPECT_EQ(cap_.log->Count("evolution build gate skipped: cmake toolchain not found"), 1);

  StandInCMake("exit 1");
  engine_.reset();
  ASSERT_TRUE(os::Remove(tree_.Join("CMakeLists.txt")).has_value());
  ASSERT_TRUE(Deploy(Prop("b", "internal/agent/b.cpp", "add", "int b();\n")).has_value());
  EXPECT_EQ(cap_.log->Count("evolution build gate skipped: no CMakeLists.txt in base dir"), 1);
}

// The stand-in build writes its pids once its child runs. A build the
// deadline ends before that (a loaded machine may start it late) shows
// nothing of its processes: it is tried again with twice the time, until
// one has written them.
TEST_F(DeployTest, ABuildPastItsDeadlineLeavesNoProcess) {
  StandInCMake("sleep 60 & echo $! > \"" + tools_.Join("child.pid") + "\"; echo $$ > \"" +
               tools_.Join("sh.pid") + "\"; wait");
  tree_.Write("internal/agent/ok.cpp", "int ok();\n");
  auto written = [&] { return !text::TrimSpace(tools_.Read("sh.pid")).empty(); };
  Status st;
  for (auto limit = std::chrono::seconds(2);; limit *= 2) {
    tools_.Write("sh.pid", "");
    opts_.build_timeout = limit;
    engine_.reset();
    st = Deploy(Prop("m", "internal/agent/ok.cpp", "modify", "int ok() { return 1; }\n"));
    if (written() || limit >= std::chrono::seconds(16)) break;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      "evolution: build gate failed (change rolled back): cmake --build: context deadline "
      "exceeded"))
      << st.error().message();
  EXPECT_EQ(tree_.Read("internal/agent/ok.cpp"), "int ok();\n");
  for (const char* f : {"sh.pid", "child.pid"}) {
    std::string pid(text::TrimSpace(tools_.Read(f)));
    ASSERT_FALSE(pid.empty()) << f;
    EXPECT_TRUE(testutil::WaitEnded(std::stoi(pid))) << f;
  }
}

// A deploy cut short during its build gate is rolled back at the next start
// from the journal written before the target changed. The stand-in build
// saves the journal as it stood while the build ran; putting it back after
// the deploy is the crash.
TEST_F(DeployTest, ADeployCutByACrashIsRolledBackAtTheNextStart) {
  std::string journal = tree_.Join("data/evolution/backups/deploy-journal.json");
  std::string saved = tools_.Join("journal.saved");
  StandInCMake("cp \"" + journal + "\" \"" + saved + "\"");
  tree_.Write("internal/agent/ok.cpp", "int ok();\n");
  ASSERT_TRUE(Deploy(Prop("m", "internal/agent/ok.cpp", "modify", "int ok() { return 9; }\n")));
  EXPECT_FALSE(os::Exists(journal));
  auto j = json::Parse(tools_.Read("journal.saved"));
  ASSERT_TRUE(j.has_value() && j->is_object()) << tools_.Read("journal.saved");
  EXPECT_EQ((*j)["proposal_id"], "m");
  EXPECT_EQ((*j)["target"], policy::CanonicalPath(tree_.Join("internal/agent/ok.cpp")));

  // The crash: the new text is in place and the journal still there.
  tree_.Write("data/evolution/backups/deploy-journal.json", tools_.Read("journal.saved"));
  engine_ = Make();
  ASSERT_TRUE(engine_->RecoverInterruptedDeploy().has_value());
  EXPECT_EQ(tree_.Read("internal/agent/ok.cpp"), "int ok();\n");
  EXPECT_FALSE(os::Exists(journal));
  std::vector<EvolutionRecord> h = engine_->GetHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].id, "evo-m-interrupted");
  EXPECT_EQ(h[0].phase, "deploy");
  EXPECT_FALSE(h[0].success);
  EXPECT_EQ(h[0].error, "interrupted");
  EXPECT_EQ(h[0].proposal->target_file, "internal/agent/ok.cpp");
  EXPECT_TRUE(engine_->RecoverInterruptedDeploy().has_value());  // nothing left to do

  // An interrupted add goes again; a journal naming a target outside what
  // the engine may write is refused and changes nothing.
  tree_.Write("internal/agent/added.cpp", "int added();\n");
  json::Object add{{"proposal_id", "a"},
                   {"target_file", "internal/agent/added.cpp"},
                   {"change_type", "add"},
                   {"target", policy::CanonicalPath(tree_.Join("internal/agent/added.cpp"))},
                   {"backup", ""}};
  tree_.Write("data/evolution/backups/deploy-journal.json", json::Marshal(add));
  ASSERT_TRUE(Make()->RecoverInterruptedDeploy().has_value());
  EXPECT_FALSE(os::Exists(tree_.Join("internal/agent/added.cpp")));
  tree_.Write("internal/kernel/k.cpp", "int k();\n");
  json::Object bad{{"proposal_id", "k"},
                   {"target_file", "internal/kernel/k.cpp"},
                   {"target", policy::CanonicalPath(tree_.Join("internal/kernel/k.cpp"))},
                   {"backup", ""}};
  tree_.Write("data/evolution/backups/deploy-journal.json", json::Marshal(bad));
  EXPECT_FALSE(Make()->RecoverInterruptedDeploy().has_value());
  EXPECT_EQ(tree_.Read("internal/kernel/k.cpp"), "int k();\n");
  EXPECT_FALSE(os::Exists(journal));
}

// The journal is a file in the data folder: members of another type than
// the engine writes are read as absent, so such a journal is refused (or
// acted on without the member it cannot use), never a failure of the start.
TEST_F(DeployTest, AJournalWithMistypedMembersIsReadNotThrown) {
  const std::string journal = tree_.Join("data/evolution/backups/deploy-journal.json");
  const std::string target = policy::CanonicalPath(tree_.Join("internal/agent/odd.cpp"));
  struct Case {
    std::string name;
    json::Object doc;
    bool rolled_back;
  } cases[] = {
      {"number id",
       {{"proposal_id", 5}, {"target_file", "internal/agent/odd.cpp"}, {"target", target}},
       false},
      {"list target",
       {{"proposal_id", "o"}, {"target_file", json::Object::array({"x"})}, {"target", target}},
       false},
      {"object time",
       {{"proposal_id", "o"},
        {"target_file", "internal/agent/odd.cpp"},
        {"change_type", "add"},
        {"target", target},
        {"started_at", json::Object::object()}},
       true},
  };
  for (const Case& c : cases) {
    tree_.Write("internal/agent/odd.cpp", "int odd();\n");
    tree_.Write("data/evolution/backups/deploy-journal.json", json::Marshal(c.doc));
    Status st;
    EXPECT_NO_THROW(st = Make()->RecoverInterruptedDeploy()) << c.name;
    EXPECT_EQ(st.has_value(), c.rolled_back) << c.name;
    EXPECT_EQ(os::Exists(tree_.Join("internal/agent/odd.cpp")), !c.rolled_back) << c.name;
    EXPECT_FALSE(os::Exists(journal)) << c.name;
  }
}

// A real CMake project as the base: a source change that builds passes the
// gate, one that compiles but does not link is rolled back.
TEST_F(DeployTest, RealBuildGate) {
  auto cmake = process::LookPath("cmake");
  if (!cmake) GTEST_SKIP() << "no cmake";
  tree_.Write("CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n"
              "add_executable(t main.cpp internal/agent/ok.cpp)\n");
  tree_.Write("main.cpp", "int ok();\nint main() { return ok(); }\n");
  tree_.Write("internal/agent/ok.cpp", "int ok() { return 0; }\n");
  process::Options o{.path = *cmake,
                     .args = {"-S", tree_.path(), "-B", tree_.Join("build")},
                     .env = process::Environ()};
  auto configured = process::Run(Context::Background(), o);
  ASSERT_TRUE(configured.has_value() && configured->status.Success())
      << (configured ? configured->err : configured.error().message());
  opts_.search_path = path::Dir(*cmake);

  ASSERT_TRUE(Deploy(Prop("good", "internal/agent/ok.cpp", "modify", "int ok() { return 1; }\n")));
  EXPECT_EQ(tree_.Read("internal/agent/ok.cpp"), "int ok() { return 1; }\n");

  auto st = Deploy(Prop("bad", "internal/agent/ok.cpp", "modify",
                        "int missing();\nint ok() { return missing(); }\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(text::Contains(st.error().message(), "missing()")) << st.error().message();
  EXPECT_EQ(tree_.Read("internal/agent/ok.cpp"), "int ok() { return 1; }\n");
}

}  // namespace
}  // namespace talven::evolution
