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
    tree.Write("CMakeLists.txt", "project(t)\n");
  }

  Status Deploy(std::shared_ptr<ChangeProposal> p, const Context& ctx = Context::Background()) {
    if (!engine) engine = Make();
    last = std::move(p);
    return engine->deploy(ctx, last);
  }
  static std::shared_ptr<ChangeProposal> Prop(std::string id, std::string target, std::string type,
                                              std::string patch = "") {
    return std::make_shared<ChangeProposal>(ChangeProposal{.ID = std::move(id),
                                                           .TargetFile = std::move(target),
                                                           .ChangeType = std::move(type),
                                                           .Patch = std::move(patch)});
  }
  // Every backup file made under the proposal id.
  std::vector<std::string> Backups(const std::string& id) {
    std::vector<std::string> out;
    std::string dir = tree.Join("data/evolution/backups/" + id);
    auto folders = os::ReadDir(dir);
    if (!folders) return out;
    for (const auto& f : *folders) {
      auto files = os::ReadDir(path::Join(dir, f.name));
      if (!files) continue;
      for (const auto& e : *files) out.push_back(path::Join(dir, f.name, e.name));
    }
    return out;
  }

  std::unique_ptr<Engine> engine;
  std::shared_ptr<ChangeProposal> last;
};

TEST_F(DeployTest, ChecksComeBeforeAnyWrite) {
  tree.Write("skills/a.md", "old");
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
    ASSERT_FALSE(st.has_value()) << c.p->ID;
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    EXPECT_EQ(c.p->Status, "");
  }
  EXPECT_EQ(tree.Read("skills/a.md"), "old");
  EXPECT_FALSE(os::Exists(tree.Join("a.md")));
  EXPECT_FALSE(os::Exists(tree.Join("data/evolution/a.md")));

  checker.deny = [](const policy::Action& a) { return a.target.ends_with("/a.md"); };
  auto st = Deploy(Prop("p6", "skills/a.md", "modify", "x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "evolution: deploy skills/a.md denied by policy: path_protected (rule: files:" +
                policy::CanonicalPath(tree.Join("skills/a.md")) + ")");
  EXPECT_EQ(checker.actions.back().kind, "file_write");
  EXPECT_EQ(checker.actions.back().caller.kind, "evolution");
  EXPECT_TRUE(Backups("p6").empty());

  engine = std::make_unique<Engine>(router.get(), &agent, &kernel, nullptr, nullptr, opts);
  st = Deploy(Prop("p7", "skills/a.md", "modify", "x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "evolution: deploy skills/a.md denied: policy checker not configured (fail-closed)");
  EXPECT_EQ(tree.Read("skills/a.md"), "old");
}

TEST_F(DeployTest, AddModifyDeleteAndTheirBackups) {
  ASSERT_TRUE(Deploy(Prop("a", "skills/new/dir/n.md", "add", "# n\n")).has_value());
  EXPECT_EQ(tree.Read("skills/new/dir/n.md"), "# n\n");
  EXPECT_EQ(last->Status, "deployed");
  EXPECT_TRUE(Backups("a").empty());

  tree.Write("skills/m.md", "before");
  ASSERT_TRUE(Deploy(Prop("m", "skills/m.md", "modify", "after")).has_value());
  EXPECT_EQ(tree.Read("skills/m.md"), "after");
  ASSERT_TRUE(Deploy(Prop("m", "skills/m.md", "", "again")).has_value());  // empty type: modify
  std::vector<std::string> backups = Backups("m");
  ASSERT_EQ(backups.size(), 2u);  // one folder per deploy
  EXPECT_EQ(*os::ReadFile(backups[0]), "before");
  EXPECT_EQ(*os::ReadFile(backups[1]), "after");
  EXPECT_EQ(testutil::ModeOf(backups[0]), 0600u);
  EXPECT_EQ(testutil::ModeOf(tree.Join("skills/m.md")), 0644u);

  StandInCMake("exit 1");  // a deletion runs no build
  engine.reset();
  tree.Write("internal/agent/d.cpp", "int d();\n");
  ASSERT_TRUE(Deploy(Prop("d", "internal/agent/d.cpp", "delete")).has_value());
  EXPECT_FALSE(os::Exists(tree.Join("internal/agent/d.cpp")));
  ASSERT_EQ(Backups("d").size(), 1u);
  EXPECT_EQ(*os::ReadFile(Backups("d")[0]), "int d();\n");
}

TEST_F(DeployTest, AFailedBuildRollsBackItsOwnDeploy) {
  StandInCMake("echo \"compiling $*\"; echo 'ld: undefined reference' >&2; exit 2");
  tree.Write("internal/agent/ok.cpp", "int ok();\n");
  auto st = Deploy(Prop("m", "internal/agent/ok.cpp", "modify", "int ok() { return 1; }\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "evolution: build gate failed (change rolled back): cmake --build: exit status 2: "
            "compiling --build build\nld: undefined reference");
  EXPECT_EQ(tree.Read("internal/agent/ok.cpp"), "int ok();\n");
  EXPECT_EQ(last->Status, "");

  // An older backup under the same id does not turn a failed add into a
  // restore: the file the add created goes.
  tree.Write("data/evolution/backups/n/new.cpp", "stale");
  st = Deploy(Prop("n", "internal/agent/new.cpp", "add", "int n();\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(os::Exists(tree.Join("internal/agent/new.cpp")));
  EXPECT_EQ(cap.log->Count("evolution rollback: no backup (add scenario), removing deployed file"),
            1);

  // The gate's program and arguments were put to the policy first.
  const policy::Action& a = checker.actions.back();
  EXPECT_EQ(a.kind, "exec_spawn");
  EXPECT_EQ(a.target, tools.Join("cmake"));
  EXPECT_EQ(a.args, (std::vector<std::string>{"--build", "build"}));

  checker.deny = [](const policy::Action& x) { return x.kind == "exec_spawn"; };
  st = Deploy(Prop("o", "internal/agent/ok.cpp", "modify", "int ok() { return 2; }\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(text::Contains(st.error().message(), "build gate denied by policy: path_protected"));
  EXPECT_EQ(tree.Read("internal/agent/ok.cpp"), "int ok();\n");
}

TEST_F(DeployTest, MissingToolOrModuleFileSkipsTheGate) {
  opts.search_path = tools.path();  // no cmake there
  ASSERT_TRUE(Deploy(Prop("a", "internal/agent/a.cpp", "add", "int a();\n")).has_value());
  EXPECT_EQ(cap.log->Count("evolution build gate skipped: cmake toolchain not found"), 1);

  StandInCMake("exit 1");
  engine.reset();
  ASSERT_TRUE(os::Remove(tree.Join("CMakeLists.txt")).has_value());
  ASSERT_TRUE(Deploy(Prop("b", "internal/agent/b.cpp", "add", "int b();\n")).has_value());
  EXPECT_EQ(cap.log->Count("evolution build gate skipped: no CMakeLists.txt in base dir"), 1);
}

TEST_F(DeployTest, ABuildPastItsDeadlineLeavesNoProcess) {
  StandInCMake("sleep 60 & echo $! > \"" + tools.Join("child.pid") + "\"; echo $$ > \"" +
               tools.Join("sh.pid") + "\"; wait");
  opts.build_timeout = std::chrono::seconds(2);
  tree.Write("internal/agent/ok.cpp", "int ok();\n");
  auto st = Deploy(Prop("m", "internal/agent/ok.cpp", "modify", "int ok() { return 1; }\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      "evolution: build gate failed (change rolled back): cmake --build: context deadline "
      "exceeded"))
      << st.error().message();
  EXPECT_EQ(tree.Read("internal/agent/ok.cpp"), "int ok();\n");
  for (const char* f : {"sh.pid", "child.pid"}) {
    std::string pid(text::TrimSpace(tools.Read(f)));
    ASSERT_FALSE(pid.empty()) << f;
    EXPECT_TRUE(testutil::WaitEnded(std::stoi(pid))) << f;
  }
}

// A real CMake project as the base: a source change that builds passes the
// gate, one that compiles but does not link is rolled back.
TEST_F(DeployTest, RealBuildGate) {
  auto cmake = process::LookPath("cmake");
  if (!cmake) GTEST_SKIP() << "no cmake";
  tree.Write("CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n"
             "add_executable(t main.cpp internal/agent/ok.cpp)\n");
  tree.Write("main.cpp", "int ok();\nint main() { return ok(); }\n");
  tree.Write("internal/agent/ok.cpp", "int ok() { return 0; }\n");
  process::Options o{.path = *cmake,
                     .args = {"-S", tree.path(), "-B", tree.Join("build")},
                     .env = process::Environ()};
  auto configured = process::Run(Context::Background(), o);
  ASSERT_TRUE(configured.has_value() && configured->status.Success())
      << (configured ? configured->err : configured.error().message());
  opts.search_path = path::Dir(*cmake);

  ASSERT_TRUE(Deploy(Prop("good", "internal/agent/ok.cpp", "modify", "int ok() { return 1; }\n")));
  EXPECT_EQ(tree.Read("internal/agent/ok.cpp"), "int ok() { return 1; }\n");

  auto st = Deploy(Prop("bad", "internal/agent/ok.cpp", "modify",
                        "int missing();\nint ok() { return missing(); }\n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(text::Contains(st.error().message(), "missing()")) << st.error().message();
  EXPECT_EQ(tree.Read("internal/agent/ok.cpp"), "int ok() { return 1; }\n");
}

}  // namespace
}  // namespace talven::evolution
