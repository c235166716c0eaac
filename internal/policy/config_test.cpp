/*
 * Runs LoadWithSource on policy files written into a temporary folder, and Requirement on sandbox
 * settings built in place. The source string tells the load outcomes apart: "file" comes with the
 * file's rules, "file_missing" with the defaults, "degraded_default" with an error. The sandbox
 * rows then follow raw limits through defaulting, capping and rejection to the text of Describe().
 */
#include "internal/policy/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/policy/requirement.h"
#include "internal/testutil/tempdir.h"

namespace talven::policy {
namespace {

// Odd letter case, an unknown key and a null share one file, which must still load as a whole;
// none of them may turn the result into an error.
TEST(ConfigTest, LoadReadsHandWrittenFiles) {
  testutil::TempDir dir;
  std::string path = dir.Write("policy.json", R"({
    "VERSION": 2, "Tools": {"Deny": ["rm"]}, "unknown": [1, 2],
    "exec": {"allow": {"/bin/ls": ["-l", "*"]}, "sandbox": {"mode": "strict", "cpu_seconds": 5}},
    "files": {"protected": null, "READ_PROTECTED": ["/srv"]},
    "transform": [{"kind": "tool_call", "pattern": "x"}]})");
  std::string source;
  auto cfg = LoadWithSource(path, &source);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(source, "file");
  EXPECT_EQ(cfg->version, 2);
  EXPECT_THAT(cfg->tools.deny, ::testing::ElementsAre("rm"));
  EXPECT_THAT(cfg->exec.allow["/bin/ls"], ::testing::ElementsAre("-l", "*"));
  // The limits this file leaves out stay 0 here; they become real numbers only in Requirement.
  EXPECT_EQ(cfg->exec.sandbox->cpu_seconds, 5);
  EXPECT_THAT(cfg->files.read_protected, ::testing::ElementsAre("/srv"));
  EXPECT_EQ(cfg->transform.size(), 1u);
  // No "callers": the default constraint.
  EXPECT_THAT(cfg->callers["strategy"], ::testing::ElementsAre("tool_call", "plugin_call"));
}

TEST(ConfigTest, MissingFileGivesDefaults) {
  testutil::TempDir dir;
  std::string source;
  auto cfg = LoadWithSource(dir.Join("policy.json"), &source);
  ASSERT_TRUE(cfg.has_value());
  // Defaults arrive as a value, not an error, so the source is what tells this case from a file
  // that was read.
  EXPECT_EQ(source, "file_missing");
  EXPECT_EQ(cfg->version, 1);
  EXPECT_TRUE(cfg->exec.allow.empty());
  EXPECT_EQ(Requirement(cfg->exec.sandbox)->Describe(),
            "sandbox=required(mem=4096MB procs=64 cpu=600s)");
}

TEST(ConfigTest, BadFilesAreDegraded) {
  testutil::TempDir dir;
  struct Row {
    // Only the start is compared, because the rest of a parse message is the JSON reader's
    // wording. An absent version stays 0, so {} fails with the same text as an explicit 0.
    std::string content, message_start;
  } rows[] = {
      {R"({"version":0})", "policy: config " + dir.Join("p.json") + ": invalid version 0"},
      {R"({})", "policy: config " + dir.Join("p.json") + ": invalid version 0"},
      {R"({"version":"1"})", "policy: parse config " + dir.Join("p.json") + ": json: cannot"},
      {R"({"version":1.5})", "policy: parse config "},
      {R"({"version":1,"tools":{"allow":"x"}})", "policy: parse config "},
      {"{not json", "policy: parse config "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content);
    // Each row overwrites the same p.json, which lets the expected messages name its path in
    // advance.
    std::string path = dir.Write("p.json", r.content);
    std::string source;
    auto cfg = LoadWithSource(path, &source);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(source, "degraded_default");
    EXPECT_THAT(cfg.error().message(), ::testing::StartsWith(r.message_start));
  }
  std::string source;
  // The path exists but cannot be read as a file, so this is a read error and not "file_missing".
  auto unreadable = LoadWithSource(dir.path(), &source);  // a folder
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message(), ::testing::StartsWith("policy: read config "));
  EXPECT_EQ(source, "degraded_default");
}

TEST(ConfigTest, EmptyCallersObjectConstrainsNobody) {
  testutil::TempDir dir;
  std::string source;
  auto cfg = LoadWithSource(dir.Write("p.json", R"({"version":1,"callers":{}})"), &source);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->callers.empty());
  // A null keeps the default entry for "strategy", hence size 1, while the empty object above
  // replaced it.
  cfg = LoadWithSource(dir.Write("p.json", R"({"version":1,"callers":null})"), &source);
  EXPECT_EQ(cfg->callers.size(), 1u);
}

// Limits above the ceiling are capped (100000 MB to 32768, 9000 processes to 4096), 0 takes the
// default and -1 shows as n/a. The mode is trimmed and lower-cased, and "off" accepts even -5
// because its limits are not examined.
TEST(ConfigTest, SandboxRequirementResolvesLimits) {
  struct Row {
    SandboxConfig cfg;
    std::string want;  // Describe(), or the error
  } rows[] = {
      {{"", 100000, 0, 0}, "sandbox=required(mem=32768MB procs=64 cpu=600s)"},
      {{" STRICT ", -1, 9000, 7}, "sandbox=strict(mem=n/a procs=4096 cpu=7s)"},
      {{"off", -5, -5, -5}, "sandbox=off"},
      {{"", -2, 0, 0}, "policy: sandbox.memory_mb 非法（-2）：0=缺省 / -1=关闭 / >0=指定"},
      {{"", 0, -3, 0}, "policy: sandbox.max_processes 非法（-3）：0=缺省 / -1=关闭 / >0=指定"},
      {{"maybe", 0, 0, 0}, "policy: sandbox.mode \"maybe\" 非法（可选 off/required/strict）"},
  };
  for (const Row& r : rows) {
    auto req = Requirement(r.cfg);
    EXPECT_EQ(req ? req->Describe() : req.error().message(), r.want);
  }
  EXPECT_EQ(Requirement(std::nullopt)->Describe(),
            "sandbox=required(mem=4096MB procs=64 cpu=600s)");
}

}  // namespace
}  // namespace talven::policy
