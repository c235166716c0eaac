/*
 * Sends hand-built actions through Check on engines made from JSON text, with the machine's
 * containment abilities passed in so that program starts do not depend on the host. One large
 * table pins the reason and rule text of decisions; the tests after it cover real links on disk,
 * payload rewriting, hooks, program registration, environments and JSON forms. Policies given as
 * text go through ParseConfig, which fills in no defaults, so a text without "callers" constrains
 * nobody, whereas a blank policy means DefaultConfig() and its "strategy" constraint.
 */
#include "internal/policy/engine.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/policy/env.h"
#include "internal/policy/transform.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/text.h"

namespace talven::policy {
namespace {

using ::testing::ElementsAre;

// A machine that can do everything; tests switch off one ability at a time to see which
// requirement notices.
sandbox::Caps AllCaps() { return {"linux", "cgroup-v2", true, true, true, true}; }

Engine MakeEngine(std::string_view policy_json, sandbox::Caps caps = AllCaps()) {
  EngineOptions opts;
  // Captured by value, because the engine calls this long after the parameter is gone.
  opts.caps = [caps] { return caps; };
  // Each return builds the engine directly in the caller's variable. Engine can be neither copied
  // nor moved, so a named local could not be returned here.
  if (policy_json.empty()) return Engine(std::nullopt, opts);
  auto cfg = ParseConfig(policy_json);
  EXPECT_TRUE(cfg.has_value()) << policy_json;
  // After a failed parse the expectation above has already reported the error; the plain Config{}
  // only lets the test run on without reading a missing value.
  return Engine(cfg.value_or(Config{}), opts);
}

// The caller's id and the risk keep their defaults, as the decisions tested here do not look at
// them.
Action Act(std::string_view kind, std::string_view caller, std::string target,
           std::vector<std::string> args = {}, std::string payload = "") {
  Action a;
  a.kind = kind;
  a.caller.kind = caller;
  a.target = std::move(target);
  a.args = std::move(args);
  a.payload = std::move(payload);
  return a;
}

// One row of the decision table. The last two members have defaults, so a row may stop after its
// rule.
struct Case {
  std::string name;
  std::string policy;  // "" = the default rules
  Action action;
  bool allowed;
  std::string reason;
  std::string rule;
  std::string sandbox = "";  // Describe() of the requirement, "" = none
  sandbox::Caps caps = AllCaps();
};

// Every row of the rule/reason table and the edge cases of the decision
// procedure, the sandbox verdict and the rewrite rules' scope.
TEST(EngineTest, RuleAndReasonOfEveryOutcome) {
  // The doubled backslashes are JSON escapes inside a raw string: the key becomes C:\tools\x.exe,
  // the same text the C++ literal in the matching row yields.
  const std::string git = R"({"version":1,"exec":{"allow":{"/usr/bin/git":["status","*"],
                              "/bin/true":[],"C:\\tools\\x.exe":[]}}})";
  // The padded upper-case mode makes every row using this policy also show that the mode is
  // trimmed and lower-cased.
  const std::string strict = R"({"version":1,"exec":{"allow":{"/bin/true":[]},
                                 "sandbox":{"mode":" STRICT "}}})";
  // "required" insists on tree kill alone, so this machine fails it. The machines below, each
  // short of one limit, matter only to "strict", and there only if that limit is requested.
  sandbox::Caps no_tree = AllCaps();
  no_tree.tree_kill = false;
  sandbox::Caps no_procs = AllCaps();
  no_procs.process_limit = false;
  sandbox::Caps no_mem = AllCaps();
  no_mem.memory_limit = false;
  sandbox::Caps no_cpu = AllCaps();
  no_cpu.cpu_time_limit = false;
  // What a policy without a "sandbox" key resolves to.
  const std::string defaults = "sandbox=required(mem=4096MB procs=64 cpu=600s)";

  const std::vector<Case> cases = {
      {"default tool call", "", Act(kToolCall, kCallerAgent, "anything"), true, "", ""},
      {"default exec", "", Act(kExecSpawn, kCallerAgent, "/bin/ls"), false, "not_in_allowlist",
       "exec:/bin/ls"},
      {"default strategy skill", "", Act(kSkillCall, kCallerStrategy, "s"), false,
       "caller_forbidden", "callers:strategy"},
      {"default strategy plugin", "", Act(kPluginCall, kCallerStrategy, "p"), true, "", ""},
      {"empty callers object", R"({"version":1,"callers":{}})",
       Act(kSkillCall, kCallerStrategy, "s"), true, "", ""},
      {"absent callers", R"({"version":1})", Act(kSkillCall, kCallerStrategy, "s"), true, "", ""},
      {"empty caller kind is looked up", R"({"version":1,"callers":{"":["tool_call"]}})",
       Act(kPluginCall, "", "p"), false, "caller_forbidden", "callers:"},
      {"unknown kind", R"({"version":1,"callers":{}})", Act("teleport", kCallerAgent, "x"), false,
       "not_in_allowlist", "kind:teleport"},
      {"unknown kind, constrained caller", "", Act("teleport", kCallerStrategy, "x"), false,
       "caller_forbidden", "callers:strategy"},
      {"deny wins over allow", R"({"version":1,"tools":{"allow":["x"],"deny":["x"]}})",
       Act(kToolCall, kCallerAgent, "x"), false, "not_in_allowlist", "tools:deny:x"},
      {"allow hit", R"({"version":1,"tools":{"allow":["x"]}})", Act(kToolCall, kCallerAgent, "x"),
       true, "", "tools:allow:x"},
      {"allow miss", R"({"version":1,"tools":{"allow":["x"]}})", Act(kToolCall, kCallerAgent, "X"),
       false, "not_in_allowlist", "tools:allow:X"},
      {"skills deny", R"({"version":1,"skills":{"deny":["s"]}})",
       Act(kSkillCall, kCallerAgent, "s"), false, "not_in_allowlist", "skills:deny:s"},
      {"plugins allow", R"({"version":1,"plugins":{"allow":["p"]}})", Act(kPluginCall, "", "q"),
       false, "not_in_allowlist", "plugins:allow:q"},
      {"net deny", R"({"version":1,"net":{"deny":["evil.example"]}})",
       Act(kNetworkFetch, kCallerMCP, "evil.example"), false, "not_in_allowlist",
       "net:deny:evil.example"},
      {"protected drive folder, file inside",
       R"({"version":1,"files":{"protected":["C:\\data\\"]}})",
       Act(kFileWrite, kCallerAgent, "C:\\data\\x.txt"), false, "path_protected", "files:C:/data"},
      {"protected drive folder itself", R"({"version":1,"files":{"protected":["C:\\data\\"]}})",
       Act(kFileWrite, kCallerAgent, "C:\\data"), false, "path_protected", "files:C:/data"},
      {"sibling folder with the same start",
       R"({"version":1,"files":{"protected":["C:\\data\\"]}})",
       Act(kFileWrite, kCallerAgent, "C:\\database\\x"), true, "", ""},
      {"read protected", R"({"version":1,"files":{"read_protected":["/srv/secret/"]}})",
       Act(kFileRead, kCallerAgent, "/srv/secret/key"), false, "path_protected",
       "files.read:/srv/secret"},
      {"read protection does not guard writes",
       R"({"version":1,"files":{"read_protected":["/srv/secret"]}})",
       Act(kFileWrite, kCallerAgent, "/srv/secret/key"), true, "", ""},
      {"bare program name", git, Act(kExecSpawn, kCallerAgent, "git"), false, "malformed_target",
       "exec:git"},
      {"network path", git, Act(kExecSpawn, kCallerAgent, "//server/git"), false,
       "malformed_target", "exec://server/git"},
      {"doubled slash", git, Act(kExecSpawn, kCallerAgent, "/usr//git"), false, "malformed_target",
       "exec:/usr//git"},
      {"dot-dot part", git, Act(kExecSpawn, kCallerAgent, "/usr/../git"), false, "malformed_target",
       "exec:/usr/../git"},
      {"trailing slash", git, Act(kExecSpawn, kCallerAgent, "/usr/bin/"), false, "malformed_target",
       "exec:/usr/bin/"},
      {"drive letter without slash", git, Act(kExecSpawn, kCallerAgent, "C:x.exe"), false,
       "malformed_target", "exec:C:x.exe"},
      {"drive path with backslashes", git, Act(kExecSpawn, kCallerAgent, "C:\\tools\\x.exe"), true,
       "", "exec:C:\\tools\\x.exe", defaults},
      {"program listed, fixed word and any", git,
       Act(kExecSpawn, kCallerAgent, "/usr/bin/git", {"status", "-s"}), true, "",
       "exec:/usr/bin/git", defaults},
      {"too few arguments", git, Act(kExecSpawn, kCallerAgent, "/usr/bin/git", {"status"}), false,
       "args_mismatch", "exec:/usr/bin/git"},
      {"too many arguments", git,
       Act(kExecSpawn, kCallerAgent, "/usr/bin/git", {"status", "a", "b"}), false, "args_mismatch",
       "exec:/usr/bin/git"},
      {"other first argument", git, Act(kExecSpawn, kCallerAgent, "/usr/bin/git", {"push", "x"}),
       false, "args_mismatch", "exec:/usr/bin/git"},
      {"same path with backslashes", git, Act(kExecSpawn, kCallerAgent, "\\usr\\bin\\git"), false,
       "not_in_allowlist", "exec:\\usr\\bin\\git"},
      {"empty pattern list, no arguments", git, Act(kExecSpawn, kCallerAgent, "/bin/true"), true,
       "", "exec:/bin/true", defaults},
      {"empty pattern list, an argument", git, Act(kExecSpawn, kCallerAgent, "/bin/true", {"x"}),
       false, "args_mismatch", "exec:/bin/true"},
      {"bad sandbox settings",
       R"({"version":1,"exec":{"allow":{"/bin/true":[]},"sandbox":{"memory_mb":-2}}})",
       Act(kExecSpawn, kCallerAgent, "/bin/true"), false, "engine_error", "sandbox:config"},
      {"no tree kill", git, Act(kExecSpawn, kCallerAgent, "/bin/true"), false,
       "sandbox_unavailable", "sandbox:tree_kill", "", no_tree},
      {"sandbox off needs nothing",
       R"({"version":1,"exec":{"allow":{"/bin/true":[]},"sandbox":{"mode":"off"}}})",
       Act(kExecSpawn, kCallerAgent, "/bin/true"), true, "", "exec:/bin/true", "sandbox=off",
       no_tree},
      {"required takes what there is", git, Act(kExecSpawn, kCallerAgent, "/bin/true"), true, "",
       "exec:/bin/true", defaults, no_procs},
      {"strict without memory limit", strict, Act(kExecSpawn, kCallerAgent, "/bin/true"), false,
       "sandbox_unavailable", "sandbox:memory_limit", "", no_mem},
      {"strict without process limit", strict, Act(kExecSpawn, kCallerAgent, "/bin/true"), false,
       "sandbox_unavailable", "sandbox:process_limit", "", no_procs},
      {"strict without CPU limit", strict, Act(kExecSpawn, kCallerAgent, "/bin/true"), false,
       "sandbox_unavailable", "sandbox:cpu_limit", "", no_cpu},
      {"strict, process limit not requested",
       R"({"version":1,"exec":{"allow":{"/bin/true":[]},
           "sandbox":{"mode":"strict","max_processes":-1}}})",
       Act(kExecSpawn, kCallerAgent, "/bin/true"), true, "", "exec:/bin/true",
       "sandbox=strict(mem=4096MB procs=n/a cpu=600s)", no_procs},
      {"broken rewrite rule in scope",
       R"({"version":1,"transform":[{"kind":"tool_call","target":"web*","pattern":"("}]})",
       Act(kToolCall, kCallerAgent, "web_fetch"), false, "engine_error",
       "transform[0]:missing ): ("},
      {"broken rewrite rule out of scope",
       R"({"version":1,"transform":[{"kind":"tool_call","target":"web*","pattern":"("}]})",
       Act(kToolCall, kCallerAgent, "shell"), true, "", ""},
      {"blank pattern", R"({"version":1,"transform":[{"kind":"file_read","pattern":"  "}]})",
       Act(kFileRead, kCallerAgent, "/x"), false, "engine_error", "transform[0]:empty pattern"},
      {"a refusal before the rewrite rules",
       R"({"version":1,"tools":{"deny":["web"]},"transform":[{"kind":"tool_call","pattern":"("}]})",
       Act(kToolCall, kCallerAgent, "web"), false, "not_in_allowlist", "tools:deny:web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row, so nothing carries over from the row before.
    Engine e = MakeEngine(c.policy, c.caps);
    Decision d = e.Check(Context(), c.action);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.rule, c.rule);
    // Only an allowed program start carries a requirement; every refusal has to leave it unset.
    EXPECT_EQ(d.sandbox ? d.sandbox->Describe() : "", c.sandbox);
    // The actions in this table have no payload, so no rewrite may be reported, even where a
    // transform rule exists.
    EXPECT_TRUE(d.transform_rules.empty());
  }
}

// Path rules compare where the file system would really go.
TEST(EngineTest, ProtectedFilesCannotBeReachedByDotDotOrLinks) {
  testutil::TempDir dir;
  std::string data = dir.Join("data");
  std::string config = dir.Write("data/config.json", "{}");
  dir.Write("data/workspace/note.txt", "x");
  // Only the path is made here. The file stays absent so that the link to it dangles, and the rule
  // has to hold before the file first exists.
  std::string seed = dir.Join("data/network_identity.seed");  // not written yet
  // Four links: "cfg" to a protected file, "seed" to the absent one, "up" from the workspace back
  // to its parent, and "ws" from outside into the workspace. symlink() does not ask whether its
  // target exists.
  ASSERT_EQ(symlink(config.c_str(), dir.Join("data/workspace/cfg").c_str()), 0);
  ASSERT_EQ(symlink(seed.c_str(), dir.Join("data/workspace/seed").c_str()), 0);
  ASSERT_EQ(symlink(data.c_str(), dir.Join("data/workspace/up").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("data/workspace").c_str(), dir.Join("ws").c_str()), 0);

  // Built as a value and marshalled, so the temporary folder's path is escaped properly. The
  // config file is guarded against writing and reading, the seed against writing only.
  json::Map policy = {{"version", 1},
                      {"files", {{"protected", {config, seed}}, {"read_protected", {config}}}}};
  Engine e = MakeEngine(json::Marshal(policy));
  // "ws/../config.json" shows why links are followed before "..": "ws" leads to data/workspace,
  // its parent is data, and so the protected file is hit. Dropping "ws/.." as text would give an
  // unprotected file beside data. One more ".." really does arrive there, so that row is allowed.
  // "config.json.bak" is allowed because the protected name matches only as a whole part.
  struct Row {
    std::string target;
    std::string rule;  // "" = allowed
  } rows[] = {
      {data + "/workspace/../config.json", "files:" + config},
      {data + "/./workspace//../config.json", "files:" + config},
      {data + "/workspace/cfg", "files:" + config},
      {data + "/workspace/seed", "files:" + seed},  // a link to a file not made yet
      {data + "/workspace/up/config.json", "files:" + config},
      {data + "/workspace/up/workspace/../seed/../config.json", "files:" + config},
      // ".." climbs from where the link points, not lexically from "ws".
      {dir.Join("ws") + "/../config.json", "files:" + config},
      {dir.Join("ws") + "/../../config.json", ""},
      {dir.Join("ws") + "/up/config.json", "files:" + config},
      {data + "/workspace/note.txt", ""},
      {data + "/config.json.bak", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    Decision d = e.Check(Context(), Act(kFileWrite, kCallerAgent, r.target));
    EXPECT_EQ(d.allowed, r.rule.empty());
    EXPECT_EQ(d.rule, r.rule);
  }
  // The same link asked for as a read is judged by the other list, hence the "files.read" prefix.
  Decision read = e.Check(Context(), Act(kFileRead, kCallerAgent, data + "/workspace/cfg"));
  EXPECT_EQ(read.rule, "files.read:" + config);

  // A NUL byte would open the file named before it: refused for both kinds,
  // protected or not, even by an engine with no protected files at all.
  Engine open = MakeEngine(R"({"version":1})");
  // The length 5 is needed: built from a plain literal, the string would end at the NUL and the
  // suffix would be lost.
  for (const std::string& t :
       {config + std::string(1, '\0'), data + "/workspace/note.txt" + std::string("\0.png", 5)}) {
    for (std::string_view kind : {kFileRead, kFileWrite}) {
      // Held by pointer, since engines cannot be copied into a list.
      for (Engine* engine : {&e, &open}) {
        Decision d = engine->Check(Context(), Act(kind, kCallerAgent, t));
        EXPECT_FALSE(d.allowed) << kind;
        EXPECT_EQ(d.reason, kMalformedTarget);
        EXPECT_TRUE(d.rule.ends_with(text::Quote(t))) << d.rule;
      }
    }
  }
}

TEST(EngineTest, RewriteRulesRedactInFileOrder) {
  // The delimiter "js" is needed because the patterns contain a parenthesis followed by a quote,
  // which would end a plain raw string. The second rule matches only what the first one writes, so
  // a wrong order would show in the result.
  Engine e = MakeEngine(R"js({"version":1,"transform":[
      {"kind":"tool_call","target":"web*","pattern":"sk-[A-Za-z0-9]+"},
      {"kind":"tool_call","target":"web*","pattern":"\\[(RED)ACTED\\]","replacement":"<$1>"},
      {"kind":"tool_call","target":"kv","pattern":"(?P<k>key)=(\\w+)","replacement":"${k}=[$2]$$"},
      {"kind":"tool_call","target":"gone","pattern":".+","replacement":"$"},
      {"kind":"tool_call","target":"bad","pattern":"("}]})js");
  std::vector<std::string> seen;
  e.SetTransformHook([&](const Action& a, const std::vector<std::string>& rules) {
    // back() is the last rule that fired; the payload recorded with it shows which version of the
    // action the hook receives.
    seen.push_back(a.payload + " " + rules.back());
  });

  Decision d = e.Check(Context(), Act(kToolCall, kCallerAgent, "web_fetch", {},
                                      R"({"auth":"sk-abc123","x":"sk-Z"})"));
  EXPECT_TRUE(d.allowed);
  // Each token first becomes "[REDACTED]" and then, by the second rule, "<RED>". Both tokens
  // change, so a rule replaces all its matches and not just the first.
  EXPECT_EQ(d.payload, R"({"auth":"<RED>","x":"<RED>"})");
  EXPECT_THAT(d.transform_rules, ElementsAre("transform[0]", "transform[1]"));
  // One call for the whole action, although two rules fired, and with the payload as it was before
  // rewriting.
  EXPECT_THAT(seen, ElementsAre(R"({"auth":"sk-abc123","x":"sk-Z"} transform[1])"));

  d = e.Check(Context(), Act(kToolCall, kCallerAgent, "kv", {}, "key=v1 key=v2"));
  // For "key=v1", ${k} gives "key", $2 gives "v1" and $$ gives a single "$": "key=[v1]$".
  EXPECT_EQ(d.payload, "key=[v1]$ key=[v2]$");

  d = e.Check(Context(), Act(kToolCall, kCallerAgent, "gone", {}, "abc"));
  // A lone "$" in a template names no group and is copied as it is.
  EXPECT_EQ(d.payload, "$");

  // Another tool, no match, and an empty payload are left alone.
  for (const Action& a : {Act(kToolCall, kCallerAgent, "shell", {}, "sk-abc"),
                          Act(kToolCall, kCallerAgent, "web_fetch", {}, "nothing here"),
                          Act(kToolCall, kCallerAgent, "web_fetch")}) {
    d = e.Check(Context(), a);
    EXPECT_TRUE(d.allowed);
    // The empty rule list is the sign that nothing was rewritten; d.payload then stays blank
    // instead of repeating the action's payload.
    EXPECT_TRUE(d.transform_rules.empty());
    EXPECT_EQ(d.payload, "");
  }
  // Rules that failed to compile are counted apart. The broken one is scoped to the target "bad",
  // which no action above uses, so it refused nothing.
  EXPECT_EQ(e.TransformStats().compiled, 4);
  EXPECT_EQ(e.TransformStats().broken, 1);
}

// In the first row "a*" matches empty before "b", then "aaa", then empty after "c": three dashes,
// "-b-c-". The empty match directly after "aaa" is skipped, or a fourth would appear. In "(a)(b)?"
// on "ac" the second group takes no part and counts as empty, giving "[|a]" before the untouched
// "c".
TEST(EngineTest, ReplaceAllFollowsTheTemplateRules) {
  struct Row {
    std::string pattern, src, tmpl, want;
  } rows[] = {
      {"a*", "baaac", "-", "-b-c-"},  // an empty match right after a match is skipped
      {"x*", "", "-", "-"},          {"(a)(b)?", "ac", "[$2|$1]", "[|a]c"},
      {"(a)", "a", "$1x", ""},  // "$1x" names group "1x", which is missing
      {"(a)", "a", "${1}x", "ax"},   {"(a)", "a", "$", "$"},  // not a reference
      {"(a)", "a", "${1", "${1"},                             // missing brace
      {"(a)", "a", "$01", ""},                                // leading zero: a name, not a number
      {"é", "aéb", "e", "aeb"},
  };
  for (const Row& r : rows) {
    RE2 re(r.pattern);
    bool matched = false;
    EXPECT_EQ(ReplaceAll(re, r.src, r.tmpl, &matched), r.want) << r.pattern << " " << r.tmpl;
    // Holds for the empty source too, because "x*" matches the empty string.
    EXPECT_TRUE(matched);
  }
}

TEST(EngineTest, HooksSeeDenialsAndCannotChangeThem) {
  Engine e = MakeEngine(R"({"version":1,"tools":{"deny":["rm"]}})");
  std::vector<std::string> denied;
  // The check made inside is an allowed one; a refused one would call this hook again without end.
  e.SetDenyHook([&](const Action& a, const Decision& d) {
    denied.push_back(a.target + " " + d.reason + " " + d.rule);
    // A hook may call back into the engine.
    EXPECT_TRUE(e.Check(Context(), Act(kToolCall, kCallerAgent, "ls")).allowed);
  });
  EXPECT_FALSE(e.Check(Context(), Act(kToolCall, kCallerAgent, "rm")).allowed);
  EXPECT_TRUE(e.Check(Context(), Act(kToolCall, kCallerAgent, "ls")).allowed);
  // A single entry: neither the allowed "ls" calls nor the nested check reached the deny hook.
  EXPECT_THAT(denied, ElementsAre("rm not_in_allowlist tools:deny:rm"));

  // Takes the place of the recording hook. The exception is swallowed inside Check, and the
  // refusal comes back with its rule intact.
  e.SetDenyHook([](const Action&, const Decision&) { throw std::runtime_error("boom"); });
  Decision d = e.Check(Context(), Act(kToolCall, kCallerAgent, "rm"));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.rule, "tools:deny:rm");

  // Removes the hook; a later refusal must work with none set.
  e.SetDenyHook(nullptr);
  EXPECT_FALSE(e.Check(Context(), Act(kToolCall, kCallerAgent, "rm")).allowed);
}

TEST(EngineTest, RegisterExecAdmitsTheResolvedProgram) {
  EngineOptions opts;
  opts.caps = AllCaps;
  // Stands in for the search of PATH, with one name for each outcome: an absolute path, a relative
  // path and a failure.
  opts.look_path = [](std::string_view name) -> Result<std::string> {
    if (name == "tool") return std::string("/opt/bin/tool");
    if (name == "rel") return std::string("bin/rel");
    return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
  };
  // The default rules admit no program, so whatever is allowed below was admitted by RegisterExec.
  Engine e(std::nullopt, opts);
  auto resolved = e.RegisterExec("tool", {"build"});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, "/opt/bin/tool");
  Decision d = e.Check(Context(), Act(kExecSpawn, kCallerEvolution, "/opt/bin/tool", {"build"}));
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.rule, "exec:/opt/bin/tool");
  EXPECT_EQ(Describe(d.sandbox), "sandbox=required(mem=4096MB procs=64 cpu=600s)");
  // Registration resolves names but Check does not: an action has to carry the path that
  // RegisterExec returned.
  EXPECT_EQ(e.Check(Context(), Act(kExecSpawn, kCallerEvolution, "tool", {"build"})).reason,
            "malformed_target");
  // The stub above knows no such name and would fail, so success shows that an absolute path skips
  // the lookup.
  EXPECT_EQ(*e.RegisterExec("/usr/bin/make", {}), "/usr/bin/make");  // used as it stands

  EXPECT_EQ(e.RegisterExec("nope", {}).error().message(),
            "policy: register exec \"nope\": resolve: exec: \"nope\": executable file not found "
            "in $PATH");
  EXPECT_EQ(e.RegisterExec("rel", {}).error().message(),
            "policy: register exec \"rel\": resolved \"bin/rel\": malformed path");
  // Only "tool" and "make" are there; the two failed registrations left the rules as they were.
  EXPECT_EQ(e.Rules()->exec.allow.size(), 2u);

  // One program admitted twice with other arguments keeps both admissions.
  ASSERT_TRUE(e.RegisterExec("tool", {"serve", "a"}).has_value());
  for (const auto& args : std::vector<std::vector<std::string>>{{"build"}, {"serve", "a"}}) {
    EXPECT_TRUE(
        e.Check(Context(), Act(kExecSpawn, kCallerEvolution, "/opt/bin/tool", args)).allowed);
  }
  // Two arguments fit the second admission's count, but "b" is not "a". A later admission adds its
  // own exact list and loosens nothing.
  EXPECT_EQ(
      e.Check(Context(), Act(kExecSpawn, kCallerEvolution, "/opt/bin/tool", {"serve", "b"})).reason,
      "args_mismatch");
}

TEST(EngineTest, SourceAndEnvironment) {
  Engine e = MakeEngine("");
  EXPECT_EQ(e.Source(), "file");
  e.SetSource(std::string(kSourceDegradedDefault));
  EXPECT_TRUE(Degraded(e.Source()));

  // Only "Path" survives the default list: names match without regard to case, FOO is not listed,
  // and neither the entry starting with "=" nor the one without "=" has a usable name.
  std::vector<std::string> inherited = {"Path=C:\\bin", "FOO=1", "=C:=C:\\", "NOEQUALS"};
  EXPECT_THAT(e.FilterEnv(inherited, nullptr), ElementsAre("Path=C:\\bin"));
  std::map<std::string, std::string> extra = {{"BAR", "2"}, {"path", "/x"}};
  // The extra "path" displaces the inherited "Path" despite the different case, so the child does
  // not get both. Extras come in the map's key order.
  EXPECT_THAT(e.FilterEnv(inherited, &extra), ElementsAre("BAR=2", "path=/x"));

  // A configured list replaces the default one instead of adding to it: PATH is dropped here. The
  // kept entry retains its own spelling, "FoO".
  Engine only_foo = MakeEngine(R"({"version":1,"exec":{"env_allow":["foo"]}})");
  EXPECT_THAT(only_foo.FilterEnv({"PATH=/bin", "FoO=1"}, nullptr), ElementsAre("FoO=1"));
  EXPECT_THAT(MinimalEnv({"HOME=/h", "SECRET=1"}), ElementsAre("HOME=/h"));
}

TEST(EngineTest, JSONForms) {
  Decision d;
  d.allowed = true;
  d.rule = "exec:/bin/true";
  // The limits are given in the order memory, processes, CPU seconds, as the expected text shows.
  // Blank members such as the reason are left out of the JSON.
  d.sandbox = SandboxRequirement{"strict", {512, 8, 30}};
  EXPECT_EQ(json::Marshal(ToJSON(d)),
            R"({"allowed":true,"rule":"exec:/bin/true","sandbox":{"mode":"strict",)"
            R"("limits":{"MemoryMB":512,"MaxProcesses":8,"CPUSeconds":30}}})");
  // The payload is written as base64, so "{}" appears as "e30=", and the empty argument list is
  // omitted.
  Action a = Act(kToolCall, kCallerMCP, "srv.tool", {}, "{}");
  a.caller.id = "srv";
  a.risk = kRiskMedium;
  EXPECT_EQ(json::Marshal(ToJSON(a)),
            R"({"kind":"tool_call","caller":{"kind":"mcp","id":"srv"},"target":"srv.tool",)"
            R"("risk":1,"payload":"e30="})");
  EXPECT_EQ(RiskString(kRiskHigh), "high");
  // A number outside the known levels still gets a name rather than an error.
  EXPECT_EQ(RiskString(7), "unknown");
}

}  // namespace
}  // namespace talven::policy
