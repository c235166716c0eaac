// Scheduled prompts through the running daemon against a local model peer:
// a bad interval keeps the scheduler off, a first sighting only anchors, the
// start-up pass catches up due slots (pinned model warned about, a daily job
// after three days run once), and a stop signal during a run records it as
// failed. The daemon runs in UTC so that daily times have no clock change.
#include <gtest/gtest.h>

#include <atomic>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// The text of the last user message of a model call.
std::string LastUserText(const testutil::AgentCall& call) {
  std::string text;
  if (!call.body.is_object() || !call.body.contains("messages")) return text;
  // Each match overwrites the one before, so the last user message wins. A user message whose
  // content is not a plain string is passed over and leaves the earlier text standing; with none
  // at all the result is "".
  for (const json::Map& m : call.body["messages"]) {
    if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
      text = m["content"].get<std::string>();
    }
  }
  return text;
}

class DaemonCronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every call is answered at once except the one whose own input is the prompt of job "held":
    // its response head is held back, which keeps that run in flight until the daemon is stopped
    // or killed.
    peer_.SetHandler([](const PeerRequest& r) {
      testutil::AgentCall call = testutil::ReadAgentCall(r);
      PeerResponse resp = testutil::AnswerAgentCall(call);
      // Cron runs share the session "default", so every call may quote the
      // held prompt in its context: only the held run's own input counts.
      if (LastUserText(call).find("cron prompt held") != std::string::npos) resp.hold_head = true;
      return resp;
    });
  }
  void TearDown() override { peer_.Release(); }

  // jobs is a JSON array despite its type. The cap of 4 equals the largest job list used here, so
  // a held run still leaves room for the other three.
  void WriteConfig(json::Object jobs) {
    json::Object cfg = testing::LocalModelConfig(peer_.URL());
    cfg["cron"] = json::Object{{"enabled", true}, {"max_concurrent", 4}, {"jobs", jobs}};
    tmp_.Write("data/config.json", json::Marshal(cfg));
  }
  // key is the schedule's member name, "every" or "daily_at". The id goes into the prompt as well,
  // and that text is how the peer recognises the held run and how the episodes are matched to a
  // job.
  static json::Object Job(const std::string& id, const std::string& key, const std::string& value,
                          const std::string& model = "") {
    json::Object j;
    j["id"] = id;
    j["prompt"] = "cron prompt " + id;
    j[key] = value;
    if (!model.empty()) j["model"] = model;
    return j;
  }

  // Each call picks a new free port but keeps the same data directory, so a second start in one
  // test meets the config and cron state the first one left.
  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"daemon", "-data", tmp_.Join("data"), "-port",
                                     std::to_string(testutil::FreePort())};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<DaemonProcess>(args, tmp_.path(), tmp_.Join("xdg"),
                                           "TZ=UTC; export TZ");
  }
  std::string StatePath() const { return tmp_.Join("data/cron/state.json"); }
  // A missing or malformed state file is a non-fatal failure and gives a default Map, so the
  // calling test goes on and reports its own checks too.
  json::Map State() const {
    auto text = os::ReadFile(StatePath());
    EXPECT_TRUE(text.has_value());
    auto j = text ? json::Parse(*text) : Result<json::Map>(Fail("no state"));
    EXPECT_TRUE(j.has_value());
    return j ? *j : json::Map();
  }
  std::string Episodes() const {
    std::string all;
    auto days = os::ReadDir(tmp_.Join("data/episodes"));
    // A directory that cannot be read counts as holding no episodes.
    for (const auto& e : days ? *days : std::vector<os::DirEntry>{}) {
      all += *os::ReadFile(path::Join(tmp_.Join("data/episodes"), e.name));
    }
    return all;
  }

  testutil::TempDir tmp_;
  HttpPeer peer_;
};

// Both halves use one data directory. At 30s the interval is under the one-minute minimum, yet the
// daemon still gets ready and exits 0; at exactly 1m the job is accepted and anchored.
TEST_F(DaemonCronTest, ABadIntervalStopsTheSchedulerAndAFirstSightingOnlyAnchors) {
  WriteConfig(json::Object::array({Job("j1", "every", "30s")}));
  {
    auto d = Start();
    ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    json::Map rec = d->Record("[CRON] invalid cron config, scheduler not started");
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(
        rec["error"],
        "cron.jobs[0]（id=\"j1\"）：every 30s 太短：最小 1m（更密的轮询该用事件，不是定时任务）");
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
  }
  // Checked before the second start: an anchor left by the rejected config would mean that start
  // is no longer the job's first sighting.
  EXPECT_FALSE(os::Exists(StatePath()));

  WriteConfig(json::Object::array({Job("j1", "every", "1m")}));
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[CRON] job registered (first sighting, no immediate run)"))
      << d->Stderr();
  json::Map started = d->Record("[CRON] scheduler started");
  EXPECT_EQ(started["list"], "j1(每 1m0s)");
  json::Map state = State();
  // Two members, the version and the anchors, mean that no claim, running entry or finished run
  // was stored.
  EXPECT_EQ(state.size(), 2u) << state.dump();
  EXPECT_EQ(state["version"], 1);
  ASSERT_EQ(state["anchors"].size(), 1u);
  EXPECT_TRUE(state["anchors"].contains("j1"));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

TEST_F(DaemonCronTest, TheStartupPassCatchesUpAndAStopSignalRecordsTheRunInFlight) {
  // All times derive from this one reading, so the expected slots can be compared exactly.
  const Time now = Now();
  // With a one-minute interval the first slot falls 60 s after the anchor, 1 s before now, and the
  // next is 59 s away: exactly one slot is due at the start.
  const Time anchor = now - std::chrono::seconds(61);
  // The daily time lies about 15 minutes ahead, so no new daily slot comes due while the test
  // runs.
  CivilTime in15 = ToUTC(now + std::chrono::minutes(15));
  std::string daily = fmt::format("{:02d}:{:02d}", in15.hour, in15.minute);
  WriteConfig(json::Object::array({Job("j1", "every", "1m"), Job("jm", "every", "1m", "other"),
                                   Job("jd", "daily_at", daily), Job("held", "every", "1m")}));
  json::Object anchors;
  for (const char* id : {"j1", "jm", "held"}) anchors[id] = FormatRFC3339NanoUTC(anchor);
  // At 12:00 the daily time is 12:15 and this anchor is 11:59:50 three days back. The 12:15 slots
  // of three days have passed since; one run stands for the latest, which leaves 2 missed.
  anchors["jd"] = FormatRFC3339NanoUTC(now - std::chrono::hours(72) - std::chrono::seconds(10));
  tmp_.Write("data/cron/state.json",
             json::MarshalIndent(json::Object{{"version", 1}, {"anchors", anchors}}) + "\n");

  // The held run cannot finish by itself, so the drain is kept short for the stop signal below.
  auto d = Start({"-drain-timeout", "300ms"});
  ASSERT_TRUE(d->WaitUntil([](const std::string& err) {
    int done = 0;
    for (const json::Map& r : DaemonProcess::Parse(err)) {
      done += r.value("msg", "") == "[CRON] job run complete";
    }
    // Three of the four jobs can complete; "held" is stuck at the peer. The whole log is parsed
    // anew on each poll, so the count starts from zero every time.
    return done == 3;
  })) << d->Stderr();

  json::Map state = State();
  // The claimed slot is the anchor plus the interval, to the fraction of a second, and not the
  // moment the run began.
  EXPECT_EQ(*ParseRFC3339(state["claimed"]["j1"].get<std::string>()),
            anchor + std::chrono::minutes(1));
  ASSERT_EQ(state["recent"].size(), 3u) << state.dump();  // one record per finished run
  std::map<std::string, json::Map> by_job;
  for (const json::Map& r : state["recent"]) by_job[r.value("job", "")] = r;
  EXPECT_EQ(by_job.size(), 3u) << state.dump();
  EXPECT_EQ(by_job["j1"]["ok"], true);
  // A run that skipped no slot has no "missed" member at all, rather than a zero.
  EXPECT_FALSE(by_job["j1"].contains("missed"));
  EXPECT_EQ(by_job["jd"]["missed"], 2);

  json::Map pinned =
      d->Record("[CRON] job pins a model; this build runs it on the current default model");
  EXPECT_EQ(pinned["job"], "jm");
  EXPECT_EQ(pinned["pinned_model"], "other");
  // The log gives the slot in whole seconds while the state file keeps the fraction, hence the
  // floor.
  EXPECT_EQ(*ParseRFC3339(pinned["slot"].get<std::string>()),
            std::chrono::floor<std::chrono::seconds>(anchor + std::chrono::minutes(1)));
  // The pinned name "other" must not reach the peer, not even in the calls made for jm.
  for (const PeerRequest& r : peer_.Requests()) {
    EXPECT_EQ(testutil::ReadAgentCall(r).body.value("model", ""), "m-1");
  }
  json::Map catching = d->Record("[CRON] catching up missed slot");
  EXPECT_EQ(catching["job"], "jd");
  EXPECT_EQ(catching["missed_earlier"], 2);

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
  // Read again after the exit, because the record of the held run is written during the stop. New
  // records go to the end of "recent".
  state = State();
  json::Map newest = state["recent"].back();
  EXPECT_EQ(newest["job"], "held");
  EXPECT_EQ(*ParseRFC3339(newest["slot"].get<std::string>()), anchor + std::chrono::minutes(1));
  EXPECT_FALSE(newest.value("error", "").empty()) << newest.dump();
  // A failed run is marked by its error text and carries no "ok" member, not even a false one.
  EXPECT_FALSE(newest.contains("ok"));

  std::string episodes = Episodes();
  EXPECT_NE(episodes.find("cron prompt j1"), std::string::npos) << episodes;
  EXPECT_NE(episodes.find("session:default"), std::string::npos) << episodes;
  EXPECT_EQ(episodes.find("session:channel"), std::string::npos);
}

// kill -9 during a run: the next start records the claimed slot as an
// interrupted run, and the slot is not run again.
TEST_F(DaemonCronTest, ARunCutByACrashIsRecordedAsInterruptedAtTheNextStart) {
  // One hourly slot came due a second ago and the next is almost an hour off, so a restart cannot
  // meet a new slot and blur the result.
  const Time anchor = Now() - std::chrono::hours(1) - std::chrono::seconds(1);
  WriteConfig(json::Object::array({Job("held", "every", "1h")}));
  json::Object anchors;
  anchors["held"] = FormatRFC3339NanoUTC(anchor);
  tmp_.Write("data/cron/state.json",
             json::MarshalIndent(json::Object{{"version", 1}, {"anchors", anchors}}) + "\n");
  {
    auto d = Start();
    // The request at the peer proves that the run has begun; its answer is held, so the kill lands
    // in the middle of it.
    ASSERT_TRUE(peer_.WaitRequests(1, DaemonProcess::kWaitBound)) << d->Stderr();
    d->Signal(SIGKILL);
    d->Wait();
  }
  const Time slot = anchor + std::chrono::hours(1);
  json::Map state = State();
  // SIGKILL leaves no time to write anything, so the "running" entry found here was stored before
  // the model was called.
  EXPECT_FALSE(state.contains("recent")) << state.dump();
  ASSERT_EQ(state["running"].size(), 1u) << state.dump();
  EXPECT_EQ(state["running"][0]["job"], "held");

  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[CRON] scheduler started")) << d->Stderr();
  json::Map interrupted = d->Record("[CRON] job run interrupted by a stop, recorded as failed");
  ASSERT_FALSE(interrupted.is_null()) << d->Stderr();
  EXPECT_EQ(interrupted["job"], "held");
  json::Map started = d->Record("[CRON] scheduler started");
  std::string last_run = started.value("last_run", "");
  EXPECT_TRUE(last_run.starts_with("held@") && last_run.ends_with(" 失败：interrupted"))
      << last_run;
  state = State();
  EXPECT_FALSE(state.contains("running")) << state.dump();
  // One record for the slot, and the claim below still standing on it, show that the restart
  // closed the old run without starting another.
  ASSERT_EQ(state["recent"].size(), 1u) << state.dump();
  EXPECT_EQ(state["recent"][0]["error"], "interrupted");
  EXPECT_EQ(*ParseRFC3339(state["recent"][0]["slot"].get<std::string>()), slot);
  EXPECT_EQ(*ParseRFC3339(state["claimed"]["held"].get<std::string>()), slot);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
}

}  // namespace
}  // namespace talven::cmd
