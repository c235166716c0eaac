// The plug-in runtime in process: loading and naming, calls and their
// failures, the time-out in every phase of a call, WASI, and a reload that
// waits for the calls of the old module.
#include "internal/plugin/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugin/plugin_test_util.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"

namespace talven::plugin {
namespace {

using testing::Eventually;
using testing::Fixture;
using ::testing::HasSubstr;
using testing::RecordingChecker;
using ::testing::StartsWith;
using testing::WithSection;

class PluginTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> Make(Config cfg) {
    auto rt = Runtime::New(std::move(cfg), log_->Logger(), &checker_);
    EXPECT_TRUE(rt.has_value()) << rt.error().message();
    return rt ? std::move(*rt) : nullptr;
  }
  // With the default limit on a call, 30 s, far above what a call that must
  // work takes on a loaded machine. The time-out's own test sets a short one.
  std::unique_ptr<Runtime> Make() { return Make(DefaultConfig(tmp_.Join("plugins"))); }
  // A call's output, or its error marked "ERR ".
  static std::string Out(const Result<std::string>& r) {
    return r ? *r : "ERR " + r.error().message();
  }
  // Writes a module into the plug-in folder and loads it.
  Result<Plugin> Put(Runtime& rt, const std::string& file, const std::string& bytes) {
    return rt.Load(tmp_.Write("plugins/" + file, bytes));
  }

  testutil::TempDir tmp_;
  std::shared_ptr<testutil::LogCapture> log_ = std::make_shared<testutil::LogCapture>();
  RecordingChecker checker_;
};

TEST_F(PluginTest, LoadNamesPluginsAndKeepsUnchangedOnes) {
  auto rt = Make();
  auto echo = Put(*rt, "echo.wasm", Fixture("echo"));
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(echo->name, "echo");
  EXPECT_EQ(echo->version, "1.0.0");
  EXPECT_EQ(echo->checksum.size(), 64u);
  EXPECT_EQ(json::Marshal(ToJSON(echo->metadata)),
            R"({"name":"echo","version":"1.0.0","description":"echoes its input",)"
            R"("entrypoints":["run","none"],"permissions":[],"config":{"mode":"plain"}})");
  json::Map loaded = log_->With("plugin loaded").at(0);
  EXPECT_EQ(loaded["checksum"], echo->checksum.substr(0, 12));
  EXPECT_EQ(loaded["entrypoints"], 2);
  EXPECT_EQ(loaded["file"], "echo.wasm");

  // The same bytes again change nothing.
  auto again = Put(*rt, "echo.wasm", Fixture("echo"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->loaded_at, echo->loaded_at);
  EXPECT_EQ(log_->Count("plugin loaded"), 1);

  struct Case {
    std::string file, metadata, name;
    bool warns;
  } cases[] = {
      {"plain.wasm", "", "plain", true},
      {"anon.wasm", R"({"name": "unknown"})", "anon", true},
      {"blank.wasm", R"({"name": "", "version": "2"})", "blank", false},
      {"broken.wasm", R"({"name": 5})", "broken", true},
  };
  for (const Case& c : cases) {
    std::string bytes = Fixture("noalloc");
    if (!c.metadata.empty()) bytes = WithSection(bytes, "metadata", c.metadata);
    int warnings = log_->Count("plugin metadata name is 'unknown', registering by file base name");
    auto p = Put(*rt, c.file, bytes);
    ASSERT_TRUE(p.has_value()) << c.file;
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(log_->Count("plugin metadata name is 'unknown', registering by file base name"),
              warnings + (c.warns ? 1 : 0))
        << c.file;
  }
  EXPECT_EQ(rt->List().size(), 5u);
}

// A name runs only while one file claims it: a second file claiming it is
// refused and the first one's plug-in unloaded, each refusal naming the
// other file; a new build of either is refused alike. Once one of them
// calls itself otherwise, the other loads. A name must be safe to show as
// written.
TEST_F(PluginTest, ANameRunsOnlyWhileOneFileClaimsItAndMustBeSafeToShow) {
  auto rt = Make();
  std::string named = WithSection(Fixture("noalloc"), "metadata", R"({"name": "shared"})");
  const std::string first = tmp_.Join("plugins/first.wasm");
  const std::string second = tmp_.Join("plugins/second.wasm");
  auto claimed = [](const std::string& file, const std::string& other) {
    return "plugin: " + file + R"(: name "shared" is claimed by )" + other + " too";
  };
  ASSERT_TRUE(Put(*rt, "first.wasm", named).has_value());
  for (const std::string& bytes : {named, WithSection(named, "pad", "x")}) {
    auto p = Put(*rt, "second.wasm", bytes);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), claimed(second, first));
    EXPECT_TRUE(rt->List().empty());
  }
  auto displaced = log_->With("plugin unloaded: another file claims its name");
  ASSERT_EQ(displaced.size(), 1u);
  EXPECT_EQ(displaced[0]["file"], "first.wasm");
  EXPECT_EQ(displaced[0]["error"], claimed(first, second));
  auto rebuilt = Put(*rt, "first.wasm", WithSection(named, "pad", "y"));
  ASSERT_FALSE(rebuilt.has_value());
  EXPECT_EQ(rebuilt.error().message(), claimed(first, second));
  EXPECT_TRUE(rt->List().empty());

  auto other =
      Put(*rt, "second.wasm", WithSection(Fixture("noalloc"), "metadata", R"({"name": "other"})"));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  std::map<std::string, std::string> held;  // name → checksum
  for (const Plugin& p : rt->List()) held[p.name] = p.checksum;
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held["other"], other->checksum);
  auto loaded = log_->With("plugin loaded");
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back()["file"], "first.wasm");
  EXPECT_EQ(loaded.back()["name"], "shared");
  EXPECT_EQ(log_->Count("plugin reloaded; old module closed"), 0);

  for (const std::string& bad :
       std::vector<std::string>{"a\nb", "../up", "say \"hi\"", std::string(256, 'a')}) {
    std::string meta = json::Marshal(json::Object{{"name", bad}});
    auto p = Put(*rt, "bad name.wasm", WithSection(Fixture("noalloc"), "metadata", meta));
    ASSERT_FALSE(p.has_value()) << meta;
    EXPECT_THAT(p.error().message(), HasSubstr(": invalid name ")) << meta;
    // Listed as refused under no name: only the reason shows it, quoted.
    Listing listing = rt->ListWithRefused();
    ASSERT_EQ(listing.refused.size(), 1u) << meta;
    EXPECT_EQ(listing.refused[0].file, "bad name.wasm");
    EXPECT_EQ(listing.refused[0].name, "") << meta;
    EXPECT_EQ(listing.refused[0].reason, p.error().message());
  }
  EXPECT_EQ(rt->List().size(), 2u);
}

// Of two files claiming one name, one rewritten into something that does not
// build lets the name go, whether the change is loaded alone or found by a
// scan of the folder: the other file then runs under the name.
TEST_F(PluginTest, AClaimantThatNoLongerBuildsLetsTheNameGo) {
  std::string named = WithSection(Fixture("noalloc"), "metadata", R"({"name": "shared"})");
  auto held = [](Runtime& rt) {
    std::map<std::string, std::string> out;  // name → checksum
    for (const Plugin& p : rt.List()) out[p.name] = p.checksum;
    return out;
  };
  auto contest = [&](Runtime& rt) {
    auto first = Put(rt, "first.wasm", named);
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(Put(rt, "second.wasm", WithSection(named, "build", "2")).has_value());
    EXPECT_TRUE(rt.List().empty());
    return first ? first->checksum : "";
  };

  auto rt = Make();
  std::string checksum = contest(*rt);
  auto broken = Put(*rt, "second.wasm", "not a module");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message(),
              StartsWith("plugin: compile " + tmp_.Join("plugins/second.wasm")));
  EXPECT_EQ(held(*rt), (std::map<std::string, std::string>{{"shared", checksum}}));
  EXPECT_EQ(log_->With("plugin loaded").back()["file"], "first.wasm");
  // Listed as refused, with why; the file that runs, once its new content
  // fails too, keeps running its earlier build, and says so.
  auto refused = [](Runtime& rt) {
    std::vector<std::string> out;  // "file name still_loaded: reason"
    for (const RefusedFile& r : rt.ListWithRefused().refused) {
      EXPECT_TRUE(r.claimed_by.empty()) << r.file;
      out.push_back(r.file + " " + r.name + " " + r.still_loaded + ": " + r.reason);
    }
    return out;
  };
  EXPECT_THAT(refused(*rt),
              ::testing::ElementsAre(StartsWith("second.wasm second : plugin: compile ")));
  ASSERT_FALSE(Put(*rt, "first.wasm", "not a module either").has_value());
  EXPECT_EQ(held(*rt), (std::map<std::string, std::string>{{"shared", checksum}}));
  EXPECT_THAT(refused(*rt),
              ::testing::ElementsAre(StartsWith("first.wasm first shared: plugin: compile "),
                                     StartsWith("second.wasm second : ")));
  ASSERT_TRUE(rt->Close().has_value());

  // The folder's scan (as after lost events) reads the broken file before
  // any event of it is handled: a watch whose context has ended handles none.
  auto scanned = Make();
  checksum = contest(*scanned);
  tmp_.Write("plugins/second.wasm", "not a module");
  auto [ended, cancel] = Context::WithCancel(Context());
  cancel();
  ASSERT_TRUE(scanned->WatchAndReload(ended).has_value());
  EXPECT_EQ(held(*scanned), (std::map<std::string, std::string>{{"shared", checksum}}));
}

TEST_F(PluginTest, CallsAndTheirRefusals) {
  auto rt = Make();
  ASSERT_TRUE(Put(*rt, "echo.wasm", Fixture("echo")).has_value());
  Context bg;
  EXPECT_EQ(Out(rt->Call(bg, "echo", "run", "hello")), "hello");
  EXPECT_EQ(Out(rt->Call(bg, "echo", "none", "hello")), "");
  std::string large(300000, 'x');
  EXPECT_EQ(Out(rt->Call(bg, "echo", "run", large)), large);

  EXPECT_EQ(rt->Call(bg, "echo", "nope", "").error().message(),
            R"(plugin: entrypoint "nope" not found in echo)");
  size_t asked = checker_.Seen().size();
  EXPECT_EQ(rt->Call(bg, "ghost", "run", "").error().message(), "plugin: ghost not loaded");
  ASSERT_EQ(checker_.Seen().size(), asked + 1);
  policy::Action a = checker_.Seen().back();
  EXPECT_EQ(a.kind, "plugin_call");
  EXPECT_EQ(a.caller.kind, "");
  EXPECT_EQ(a.target, "ghost");
  EXPECT_EQ(a.risk, policy::kRiskLow);

  checker_.Deny("echo");
  EXPECT_EQ(rt->Call(bg, "echo", "run", "").error().message(),
            "plugin: echo denied by policy: not_in_allowlist (rule: plugins:deny:echo)");
  auto open = Runtime::New(DefaultConfig(tmp_.Join("plugins")), nullptr, nullptr);
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_EQ((*open)->Call(bg, "echo", "run", "").error().message(),
            "plugin: echo denied: policy checker not configured (fail-closed)");
}

TEST_F(PluginTest, BadModulesFailClearlyAndOthersStay) {
  auto rt = Make();
  ASSERT_TRUE(Put(*rt, "echo.wasm", Fixture("echo")).has_value());
  auto bad = Put(*rt, "bad.wasm", "not a module");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(),
              StartsWith("plugin: compile " + tmp_.Join("plugins/bad.wasm")));
  EXPECT_THAT(Put(*rt, "impmem.wasm", Fixture("impmem")).error().message(),
              HasSubstr("imported memory env.memory is not supported"));
  EXPECT_THAT(rt->Load(tmp_.Join("plugins/missing.wasm")).error().message(),
              StartsWith("plugin: read "));

  ASSERT_TRUE(Put(*rt, "noalloc.wasm", Fixture("noalloc")).has_value());
  ASSERT_TRUE(Put(*rt, "nomem.wasm", Fixture("nomem")).has_value());
  Context bg;
  EXPECT_EQ(rt->Call(bg, "noalloc", "run", "x").error().message(),
            "plugin: write input: plugin: no alloc function exported");
  EXPECT_TRUE(Is(rt->Call(bg, "noalloc", "run", "x").error(), ErrNoAlloc));
  EXPECT_EQ(rt->Call(bg, "nomem", "run", "x").error().message(),
            "plugin: write input: plugin: module has no linear memory");
  EXPECT_EQ(Out(rt->Call(bg, "echo", "run", "still here")), "still here");
}

TEST_F(PluginTest, OutputLimitIsOneMebibyte) {
  auto rt = Make();
  ASSERT_TRUE(Put(*rt, "big_output.wasm", Fixture("big_output")).has_value());
  auto exact = rt->Call(Context(), "big_output", "exact", "");
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(*exact, std::string(1048576, 'a'));
  auto over = rt->Call(Context(), "big_output", "over", "");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "plugin: read output: plugin: output too large");
  EXPECT_TRUE(Is(over.error(), ErrOutputTooLarge));
}

// A guest in each phase of a call (a start section, a command's _start, an
// entry point, and a host wait in an entry point): each logs once it is
// there, then spins, or waits a minute in poll_oneoff.
struct Phase {
  std::string plugin, entry, prefix;
};
const Phase kPhases[] = {
    {"spin_start_log", "run", "plugin: instantiate spin_start_log: "},
    {"spin_wasi_start_log", "run", "plugin: instantiate spin_wasi_start_log: "},
    {"spin_log", "run", "plugin: call spin_log.run: "},
    {"sleep_log", "sleep", "plugin: call sleep_log.sleep: "},
};

// The time-out's limits, the first far above what instantiation and the
// input's alloc take on an idle machine; a loaded one that used a whole
// limit before the guest got to its phase gets the next.
constexpr Duration kFirstLimit = std::chrono::milliseconds(200);
constexpr Duration kLastLimit = std::chrono::milliseconds(1600);
// A call its limit or its caller's cancellation must end is cancelled by
// the test past this (ten times the last limit and more), and given as long
// again to end before the program gives up on it: a guest nothing stops
// fails its test with a word instead of hanging it.
constexpr Duration kCallCeiling = std::chrono::seconds(20);

// One call on a thread of its own, under a caller's context that the test
// cancels when it wants or when it goes: a failed assertion never leaves a
// guest running.
class GuestCall {
 public:
  GuestCall(Runtime& rt, const Phase& p) : what_(p.plugin + "." + p.entry) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, &rt, p, ctx = ctx] {
      const SteadyTime start = SteadyClock::now();
      auto r = rt.Call(ctx, p.plugin, p.entry, "");
      std::lock_guard g(mu_);
      took_ = SteadyClock::now() - start;
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  ~GuestCall() {
    cancel_();
    (void)End(kCallCeiling);
    thread_.join();
  }
  void Cancel() { cancel_(); }
  // The call's outcome and how long it took, once it ends; past the
  // ceiling the caller cancels it.
  std::pair<Result<std::string>, Duration> End(Duration ceiling) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, ceiling, [&] { return result_.has_value(); })) {
      cancel_();
      if (!cv_.wait_for(lk, kCallCeiling, [&] { return result_.has_value(); })) {
        std::fprintf(stderr, "FAILED: %s still runs %lld s after its caller cancelled it\n",
                     what_.c_str(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(kCallCeiling).count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    return {*result_, took_};
  }

 private:
  const std::string what_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> result_;
  Duration took_{};
  std::thread thread_;
};

// The time-out ends a guest in every phase, the limit running out while the
// guest is there (it has logged); so does the caller's cancellation, under
// a limit it cannot lose to.
TEST_F(PluginTest, TimeOutAndCancellationStopTheGuestInEveryPhase) {
  auto logged = [&] { return log_->Count("plugin log"); };
  for (const Phase& p : kPhases) {
    SCOPED_TRACE(p.plugin);
    for (Duration limit = kFirstLimit;; limit *= 2) {
      Config cfg = DefaultConfig(tmp_.Join("plugins"));
      cfg.execution_timeout = limit;
      auto rt = Make(cfg);
      ASSERT_TRUE(Put(*rt, p.plugin + ".wasm", Fixture(p.plugin)).has_value());
      const int before = logged();
      auto [r, took] = GuestCall(*rt, p).End(kCallCeiling);
      ASSERT_FALSE(r.has_value());
      const bool there = logged() > before;
      if (!there && Is(r.error(), ErrDeadlineExceeded) && limit < kLastLimit) continue;
      EXPECT_TRUE(there) << "never got to its phase under a limit of "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                         << " ms";
      EXPECT_EQ(r.error().message(), p.prefix + "execution interrupted: context deadline exceeded");
      EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
      // The limit ends a host wait too, long before the guest's minute.
      EXPECT_LT(took, kCallCeiling);
      break;
    }
    auto patient = Make();
    ASSERT_TRUE(patient->Load(tmp_.Join("plugins/" + p.plugin + ".wasm")).has_value());
    const int before = logged();
    GuestCall call(*patient, p);
    EXPECT_TRUE(log_->WaitCount("plugin log", before + 1)) << "never got to its phase";
    call.Cancel();
    auto [r, took] = call.End(kCallCeiling);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), p.prefix + "execution interrupted: context canceled");
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
}

TEST_F(PluginTest, IndirectCallsAnswerAsBeforeInstrumentation) {
  auto rt = Make();
  ASSERT_TRUE(Put(*rt, "indirect.wasm", Fixture("indirect")).has_value());
  auto out = rt->Call(Context(), "indirect", "run", "");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  uint32_t want[] = {10, 25, 7, 36, 42};
  EXPECT_EQ(*out, std::string(reinterpret_cast<char*>(want), sizeof want));
}

TEST_F(PluginTest, WasiAndProcExit) {
  auto rt = Make();
  for (const char* m : {"wasi", "exit", "exit3"}) {
    ASSERT_TRUE(Put(*rt, std::string(m) + ".wasm", Fixture(m)).has_value()) << m;
  }
  auto out = rt->Call(Context(), "wasi", "run", "");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 36u);
  uint64_t ns;
  uint32_t tail[3];
  std::memcpy(&ns, out->data(), 8);
  std::memcpy(tail, out->data() + 24, 12);
  EXPECT_LT(std::llabs(static_cast<long long>(ns / 1000000000) - UnixSeconds(Now())), 60);
  EXPECT_NE(out->substr(8, 16), std::string(16, '\0'));
  EXPECT_EQ(tail[0], 6u);   // bytes fd_write took for standard error
  EXPECT_EQ(tail[1], 76u);  // path_open: ENOTCAPABLE
  EXPECT_EQ(tail[2], 8u);   // fd_prestat_get: EBADF, no preopened folders

  // proc_exit(0) in _start ends start-up normally; in an entry point any
  // exit fails the call; in _start any other code fails the instantiation.
  EXPECT_EQ(Out(rt->Call(Context(), "exit", "ok", "")), "ok");
  EXPECT_EQ(rt->Call(Context(), "exit", "run", "").error().message(),
            "plugin: call exit.run: proc_exit(3)");
  EXPECT_EQ(rt->Call(Context(), "exit", "run0", "").error().message(),
            "plugin: call exit.run0: proc_exit(0)");
  EXPECT_EQ(rt->Call(Context(), "exit3", "run", "").error().message(),
            "plugin: instantiate exit3: proc_exit(3)");
}

TEST_F(PluginTest, LogHostFunctionFollowsTheAllowList) {
  Config cfg = DefaultConfig(tmp_.Join("plugins"));
  cfg.allowed_host_functions = std::vector<std::string>{"log", "fs", ""};
  auto rt = Make(cfg);
  EXPECT_EQ(log_->Count("plugin: 宿主函数白名单条目在当前运行时没有实现，不会被导出"), 1);
  ASSERT_TRUE(Put(*rt, "logger.wasm", Fixture("logger")).has_value());
  EXPECT_EQ(Out(rt->Call(Context(), "logger", "run", "hi <3")), "");
  // The second record of the module lies outside memory and is dropped.
  auto recs = log_->With("plugin log");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], "hi <3");

  cfg.allowed_host_functions = std::vector<std::string>{};
  auto closed = Make(cfg);
  ASSERT_TRUE(closed->Load(tmp_.Join("plugins/logger.wasm")).has_value());
  EXPECT_EQ(closed->Call(Context(), "logger", "run", "hi").error().message(),
            "plugin: instantiate logger: unknown import env.log");
}

TEST_F(PluginTest, ReloadWaitsForCallsOfTheOldModule) {
  auto rt = Make(DefaultConfig(tmp_.Join("plugins")));
  std::string v1 = Fixture("spin_log");
  ASSERT_TRUE(Put(*rt, "spin_log.wasm", v1).has_value());
  GuestCall call(*rt, {.plugin = "spin_log", .entry = "run"});
  // The guest announces itself before it spins.
  ASSERT_TRUE(Eventually([&] { return log_->Count("plugin log") == 1; }));
  std::thread reload(
      [&] { EXPECT_TRUE(Put(*rt, "spin_log.wasm", WithSection(v1, "v", "2")).has_value()); });
  // While the old module's call runs, the name is not loaded.
  auto probe = [&] { return rt->Call(Context(), "spin_log", "missing", "").error().message(); };
  EXPECT_TRUE(Eventually([&] { return probe() == "plugin: spin_log not loaded"; }));
  EXPECT_EQ(log_->Count("plugin reloaded; old module closed"), 0);
  call.Cancel();
  EXPECT_FALSE(call.End(kCallCeiling).first.has_value());
  reload.join();
  EXPECT_EQ(log_->Count("plugin reloaded; old module closed"), 1);
  EXPECT_EQ(probe(), R"(plugin: entrypoint "missing" not found in spin_log)");
  ASSERT_TRUE(rt->Close().has_value());
  EXPECT_EQ(log_->With("plugin runtime closed").at(0)["unloaded"], 1);
  EXPECT_TRUE(rt->List().empty());
}

TEST(PluginConfigTest, ConstructionNeedsAFolder) {
  EXPECT_EQ(Runtime::New(Config{}, nullptr, nullptr).error().message(),
            "plugin: PluginDir is required");
  testutil::TempDir tmp;
  std::string file = tmp.Write("file", "x");
  EXPECT_THAT(Runtime::New(DefaultConfig(file + "/sub"), nullptr, nullptr).error().message(),
              StartsWith("plugin: create dir: "));
  Config d = DefaultConfig("p");
  EXPECT_EQ(d.max_memory_pages, 256u);
  EXPECT_EQ(d.execution_timeout, std::chrono::seconds(30));
  EXPECT_EQ(d.allowed_host_functions, std::vector<std::string>{"log"});
}

}  // namespace
}  // namespace talven::plugin
