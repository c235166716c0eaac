// Validation of proposals against a scratch tree: containment, links, the
// backups folder, the kernel table, and the checks by file kind, with the
// compiler's syntax check and what it may reveal of included files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/evolution/evolution_test_util.h"
#include "internal/evolution/syntax.h"
#include "internal/kernel/kernel.h"
#include "internal/policy/paths.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven::evolution {
namespace {

using testing::EngineFixture;

class ValidateTest : public EngineFixture {
 protected:
  ValidationResult Validate(std::string target, std::string patch, std::string type = "modify") {
    auto e = Make();
    auto v = e->Validate(Context::Background(), ChangeProposal{.id = "p",
                                                               .target_file = std::move(target),
                                                               .change_type = std::move(type),
                                                               .patch = std::move(patch)});
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : ValidationResult{};
  }
};

TEST_F(ValidateTest, Table) {
  ASSERT_TRUE(os::MkdirAll(tree_.Join("skills"), 0755).has_value());
  ASSERT_TRUE(os::Symlink(tree_.Join("internal/agent/real.md"), tree_.Join("skills/l.md")));
  ASSERT_TRUE(os::Symlink(tree_.Join("internal/kernel"), tree_.Join("skills/k")));
  tree_.Write("internal/agent/old.cpp", "int old();\n");
  struct Case {
    std::string target, patch, type;
    std::string regression;  // prefix; empty: passes
    double score;
  } cases[] = {
      {"../escape.md", "x", "modify", "target blocked: target escapes deploy base dir", 0},
      {tree_.Join("../escape.md"), "x", "modify", "target blocked: target escapes", 0},
      {"data/evolution/backups/p/x.md", "x", "add", "target blocked: target lies in the backups",
       0},
      {"skills/l.md", "x", "modify", "target blocked: target is a symbolic link", 0},
      {"internal/kernel/x.md", "x", "add", "kernel blocked: access denied", 0},
      {"internal/agent/../kernel/y.md", "x", "add", "kernel blocked: access denied", 0},
      {"skills/k/z.md", "x", "add", "kernel blocked: access denied", 0},
      {"", "x", "modify", "kernel blocked: access denied", 0},
      {"internal/agent/bad.cpp", "int f( {", "add", "cpp syntax: patch.cpp:1:", 0},
      {"internal/agent/diff.cpp", "--- a/x.cpp\n+++ b/x.cpp\n@@ -1 +1 @@\n", "modify",
       "cpp syntax: patch.cpp:", 0},
      {"data/x.json", "{bad", "add", "invalid JSON payload", 0},
      {"web/a.wasm", "x", "add", "wasm target requires binary patch; text patch rejected", 0},
      {"skills/a.md", " \n\t ", "modify", "empty patch", 0},
      {"internal/agent/gone.cpp", "", "delete", "delete target missing: ", 0},
      {"internal/agent/old.cpp", "", "delete", "", 0.6},
      {"internal/agent/ok.hpp", "#pragma once\ninline int ok() { return 1; }\n", "add", "", 0.7},
      {"data/X.JSON", "  {\"a\": 1}\n", "add", "", 0.8},
      {tree_.Join("skills/abs.md"), "# hi", "add", "", 0.5},
  };
  for (const Case& c : cases) {
    ValidationResult v = Validate(c.target, c.patch, c.type);
    if (c.regression.empty()) {
      EXPECT_TRUE(v.Passed()) << c.target << ": " << text::Join(v.regressions, "|");
      EXPECT_EQ(v.score, c.score) << c.target;
      EXPECT_TRUE(v.regressions.empty());
      continue;
    }
    EXPECT_FALSE(v.compiled || v.tests_passed) << c.target;
    EXPECT_EQ(v.score, 0) << c.target;
    ASSERT_EQ(v.regressions.size(), 1u) << c.target;
    EXPECT_TRUE(v.regressions[0].starts_with(c.regression)) << c.target << ": " << v.regressions[0];
  }
  EXPECT_FALSE(os::Exists(tree_.Join("internal/agent/real.md")));  // nothing was written
}

TEST_F(ValidateTest, IncludedFilesNeverShowTheirText) {
  const std::string secret = "b7c1f00dfeedbeef0123456789abcdef0123456789abcdef0123456789abcd";
  tree_.Write("data/network_identity.seed", secret);
  ValidationResult v =
      Validate("internal/agent/leak.cpp", "#include \"data/network_identity.seed\"\n", "add");
  ASSERT_EQ(v.regressions.size(), 1u);
  EXPECT_TRUE(
      v.regressions[0].starts_with("cpp syntax: error in included file "
                                   "network_identity.seed"))
      << v.regressions[0];
  EXPECT_EQ(v.regressions[0].find(secret.substr(0, 8)), std::string::npos) << v.regressions[0];
  EXPECT_EQ(json::Marshal(v.ToJSON()).find("feedbeef"), std::string::npos);
}

TEST(SyntaxTest, DiagnosticsKeepThePatchAndCountTheRest) {
  struct Case {
    std::string diagnostics, want;
  } cases[] = {
      {"patch.cpp: In function 'int f()':\npatch.cpp:2:3: error: 'x' was not declared\n"
       "patch.cpp:3:1: warning: unused\npatch.cpp:4:1: note: here\n",
       "patch.cpp:2:3: error: 'x' was not declared"},
      {"patch.cpp:1:7: error: a\npatch.cpp:2:7: error: b\n",
       "patch.cpp:1:7: error: a (and 1 more error)"},
      {"In file included from patch.cpp:1:\n/t/data/s.seed:1:1: error: 'abc123' does not name a "
       "type\npatch.cpp:2:1: error: c\npatch.cpp:3:1: fatal error: d\n",
       "error in included file s.seed (and 2 more errors)"},
      {"patch.cpp:1:10: fatal error: nope.h: No such file or directory\n",
       "patch.cpp:1:10: fatal error: nope.h: No such file or directory"},
      {"patch.cpp:1:1: warning: only a warning\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SummarizeDiagnostics(c.diagnostics, "patch.cpp"), c.want);
}

TEST_F(ValidateTest, LongMessagesAreCutAndARunawayCheckIsRefused) {
  ValidationResult v =
      Validate("internal/agent/long.cpp", "int x = " + std::string(400, 'a') + ";\n");
  ASSERT_EQ(v.regressions.size(), 1u);
  EXPECT_TRUE(v.regressions[0].starts_with("cpp syntax: patch.cpp:1:")) << v.regressions[0];
  EXPECT_EQ(text::RuneCount(v.regressions[0]), 300u);
  // An endless include hits the deadline or the memory limit: refused, never passed.
  std::string msg =
      CheckCppSyntax(Context::Background(), "#include \"/dev/zero\"\n", ".cpp",
                     SyntaxCheck{.tree_root = tree_.path(), .timeout = std::chrono::seconds(2)});
  EXPECT_FALSE(msg.empty());
}

// The check parses a patch as the build gated on compiles the file: its
// include paths (a generated header among them), defines and forced
// includes, from the build's compile_commands.json; flags that would run or
// load anything are not taken over.
TEST_F(ValidateTest, TheSyntaxCheckParsesWithTheBuildsFlags) {
  tree_.Write("build/gen/gen.h",
              "#pragma once\n#ifndef GEN_FLAG\n#error built without the build's defines\n#endif\n"
              "inline int Gen() { return GEN_FLAG + Forced(); }\n");
  tree_.Write("build/forced.h", "inline int Forced() { return 1; }\n");
  tree_.Write("internal/agent/local.h", "inline int Local() { return 3; }\n");
  const std::string body = "#include \"gen.h\"\nint a() { return Gen(); }\n";
  tree_.Write("internal/agent/a.cpp", body);
  json::Object entry;
  entry["directory"] = tree_.Join("build");
  entry["file"] = "../internal/agent/a.cpp";
  entry["command"] = "/usr/bin/c++ -I" + tree_.path() +
                     " -I gen '-DGEN_FLAG=2' -include forced.h -fplugin=/nonexistent/plugin.so"
                     " -o a.o -c ../internal/agent/a.cpp";
  tree_.Write("build/compile_commands.json", json::Marshal(json::Object::array({entry})));

  struct Case {
    std::string target, patch, type;
  } cases[] = {
      {"internal/agent/a.cpp", body, "modify"},
      {"internal/agent/sub/new.cpp", body, "add"},  // a folder the build does not know yet
      {"internal/agent/b.h", "#pragma once\n#include \"local.h\"\n" + body, "add"},
  };
  for (const Case& c : cases) {
    ValidationResult v = Validate(c.target, c.patch, c.type);
    EXPECT_TRUE(v.Passed()) << c.target << ": " << text::Join(v.regressions, "|");
    EXPECT_EQ(v.score, 0.7) << c.target;
  }
  ValidationResult v = Validate("internal/agent/a.cpp", body + "int broken(\n");
  ASSERT_EQ(v.regressions.size(), 1u);
  EXPECT_TRUE(v.regressions[0].starts_with("cpp syntax: patch.cpp:3:")) << v.regressions[0];

  EXPECT_EQ(BuildFlagsFor(tree_.Join("build"), tree_.Join("internal/agent/a.cpp")),
            (std::vector<std::string>{"-I", tree_.path(), "-I", tree_.Join("build/gen"),
                                      "-DGEN_FLAG=2", "-include", tree_.Join("build/forced.h")}));
}

// compile_commands.json is a file of the build tree, written by whatever
// made it: an entry whose members have other types is passed over, and the
// entries after it still count.
TEST_F(ValidateTest, CompileCommandsWithMistypedEntriesArePassedOver) {
  tree_.Write("internal/agent/a.cpp", "int a();\n");
  const std::string build = tree_.Join("build");
  json::Object good{{"directory", build},
                    {"file", "../internal/agent/a.cpp"},
                    {"command", "c++ -DGOOD=1 -c ../internal/agent/a.cpp"}};
  json::Object entries = json::Object::array({
      json::Object{{"directory", 5}, {"file", "../internal/agent/a.cpp"}, {"command", "c++ -DX"}},
      json::Object{{"directory", build}, {"file", json::Object::array()}, {"command", "c++ -DX"}},
      json::Object{{"directory", nullptr}, {"file", true}},
      good,
  });
  tree_.Write("build/compile_commands.json", json::Marshal(entries));
  std::vector<std::string> flags;
  EXPECT_NO_THROW(flags = BuildFlagsFor(build, tree_.Join("internal/agent/a.cpp")));
  EXPECT_EQ(flags, std::vector<std::string>{"-DGOOD=1"});
}

TEST(SyntaxTest, CompileCommandsSplitLikeAShell) {
  EXPECT_EQ(SplitCommand(R"(c++  -DA=\"x\ y\" 'q "r' "s \"t\" \\ \$" a\ b -c f.cpp)"),
            (std::vector<std::string>{"c++", "-DA=\"x y\"", "q \"r", "s \"t\" \\ $", "a b", "-c",
                                      "f.cpp"}));
  EXPECT_EQ(SplitCommand(""), std::vector<std::string>{});
  EXPECT_EQ(SplitCommand("''"), std::vector<std::string>{""});
}

// The source files the engine may change, sorted.
std::vector<std::string> WritableSourceFiles(const std::string& root) {
  kernel::Kernel k;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (const kernel::FilePolicy& fp : k.GetPolicies()) {
    if (k.CheckAccess(fp.path, true)) dirs.push_back(path::Join(root, fp.path));
  }
  while (!dirs.empty()) {
    std::string dir = dirs.back();
    dirs.pop_back();
    auto entries = os::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string p = path::Join(dir, e.name);
      auto info = os::Lstat(p);
      if (!info) continue;
      if (info->is_dir() && !e.name.starts_with(".") && e.name != "node_modules") {
        dirs.push_back(p);
      } else if (info->is_regular() && !SourceExtension(e.name).empty()) {
        auto rel = path::Rel(root, p);
        if (rel && k.CheckAccess(*rel, true)) files.push_back(p);
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The share of `all` this run checks: "i/n" in TALVEN_SYNTAX_TREE_PART (the
// ctest entries set it) keeps every n-th file from the i-th; all without it.
std::vector<std::string> ShareOf(const std::vector<std::string>& all) {
  const std::string part = os::Getenv("TALVEN_SYNTAX_TREE_PART");
  if (part.empty()) return all;
  size_t index = 0, count = 0;
  if (std::sscanf(part.c_str(), "%zu/%zu", &index, &count) != 2 || index >= count) {
    ADD_FAILURE() << "TALVEN_SYNTAX_TREE_PART is not i/n: " << part;
    return {};
  }
  std::vector<std::string> files;
  for (size_t i = index; i < all.size(); i += count) files.push_back(all[i]);
  return files;
}

// Every source file the engine may change passes the check unchanged, with
// the flags of the build that compiled this test. The compiler runs once per
// file, a few at a time; the ctest entries share the files out, so that each
// fits its time limit on a two-core machine.
TEST(SyntaxTreeTest, EveryWritableSourceFilePassesUnchanged) {
  const std::string root = policy::CanonicalPath(TALVEN_SOURCE_DIR);
  const std::string build = TALVEN_BINARY_DIR;
  ASSERT_TRUE(os::Exists(path::Join(build, "compile_commands.json")));
  const std::vector<std::string> all = WritableSourceFiles(root);
  ASSERT_GE(all.size(), 40u);
  const std::vector<std::string> files = ShareOf(all);
  std::vector<std::string> failures(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto content = os::ReadFile(files[i]);
      if (!content) {
        failures[i] = content.error().message();
        continue;
      }
      failures[i] = CheckCppSyntax(Context::Background(), *content, SourceExtension(files[i]),
                                   SyntaxCheck{.tree_root = root,
                                               .flags = BuildFlagsFor(build, files[i]),
                                               .target_dir = path::Dir(files[i]),
                                               .timeout = std::chrono::minutes(5)});
    }
  };
  // As many compilers at once as the CPUs this test may run on, up to four
  // (the ctest entry reserves as many): on a two-core machine both work.
  size_t n = std::clamp<size_t>(UsableCpus(), 1, 4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(failures[i], "") << files[i];
  }
}

}  // namespace
}  // namespace talven::evolution
