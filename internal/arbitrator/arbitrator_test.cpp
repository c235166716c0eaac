// The cloud link without a client (the daemon's case) and with a fake one:
// the checksum check, status changes, strategy sync, the failure each kind of
// exchange leaves and the upload requeue.
#include "internal/arbitrator/arbitrator.h"

#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "pkg/base/text.h"

namespace talven::arbitrator {
namespace {

std::shared_ptr<const strategy::Strategy> MakeStrategy(std::string id, std::string goal = "g") {
  auto s = strategy::Unmarshal(R"({"id": ")" + id + R"(", "name": "n", "goal": ")" + goal +
                               R"(", "steps": [{"id": "a", "action": {"type": "tool_call",
                               "tool": "echo", "params": {"q": "<x>"}}}]})");
  return std::make_shared<const strategy::Strategy>(*s);
}

CloudStrategy Signed(std::shared_ptr<const strategy::Strategy> s) {
  return CloudStrategy{s, StrategyChecksum(*s), Now()};
}

// A coordinator whose answers the test sets; every call is counted.
class FakeCloud : public CloudClient {
 public:
  Result<std::vector<CloudStrategy>> FetchStrategies(const Context&) override {
    std::lock_guard g(mu);
    ++fetches;
    cv.notify_all();
    if (!fetch_ok) return Fail("coordinator busy");
    return std::exchange(issued, {});  // issued once
  }
  Status Heartbeat(const Context&, const HeartbeatRequest& req) override {
    std::lock_guard g(mu);
    ++beats;
    device = req.device_id;
    cv.notify_all();
    if (beat_ok) return OK();
    return Fail("unreachable");
  }
  Status UploadTrajectories(const Context&, const std::vector<TrajectoryRecord>& b) override {
    if (during_upload) during_upload();
    std::lock_guard g(mu);
    batches.push_back(b);
    if (upload_ok) return OK();
    return Fail("upload refused");
  }
  // Waits until pred holds over the counters.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  int beats = 0, fetches = 0;
  bool beat_ok = true, fetch_ok = true, upload_ok = false;
  std::string device;
  std::vector<CloudStrategy> issued;
  std::vector<std::vector<TrajectoryRecord>> batches;
  std::function<void()> during_upload;
};

TEST(ArbitratorTest, WithoutAClientStaysDisconnected) {
  auto log = std::make_shared<testutil::LogCapture>();
  Arbitrator arb(Config{.cloud_endpoint = "https://cloud.example"}, log->Logger());
  ASSERT_TRUE(arb.Start(Context()).has_value());
  ASSERT_TRUE(arb.Start(Context()).has_value());
  auto recs = log->With(
      "arbitrator: no cloud client configured, cloud features disabled (status stays "
      "disconnected)");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["endpoint"], "https://cloud.example");
  EXPECT_EQ(arb.Status(), "disconnected");
  EXPECT_TRUE(arb.GetCachedStrategies().empty());
}

TEST(ArbitratorTest, ChecksumMustMatchExactly) {
  auto log = std::make_shared<testutil::LogCapture>();
  Arbitrator arb(Config{}, log->Logger());
  auto s = MakeStrategy("s1");
  CloudStrategy cs = Signed(s);
  ASSERT_EQ(cs.checksum.size(), 64u);

  CloudStrategy upper = cs;
  upper.checksum = text::ToUpperASCII(cs.checksum);
  EXPECT_EQ(
      arb.ApplyCloudStrategy(upper).error().message(),
      "arbitrator: checksum mismatch (expected " + upper.checksum + ", got " + cs.checksum + ")");
  EXPECT_EQ(arb.ApplyCloudStrategy(CloudStrategy{}).error().message(), "arbitrator: nil strategy");
  EXPECT_TRUE(arb.GetCachedStrategies().empty());

  ASSERT_TRUE(arb.ApplyCloudStrategy(cs).has_value());
  auto applied = log->With("cloud strategy applied").at(0);
  EXPECT_EQ(applied["checksum"], cs.checksum.substr(0, 12));
  // The same id again replaces the cached one.
  ASSERT_TRUE(arb.ApplyCloudStrategy(Signed(MakeStrategy("s1", "other"))).has_value());
  ASSERT_EQ(arb.GetCachedStrategies().size(), 1u);
  EXPECT_EQ(arb.GetCachedStrategies()[0].goal, "other");
}

TEST(ArbitratorTest, LoopsTrackTheCoordinator) {
  auto log = std::make_shared<testutil::LogCapture>();
  FakeCloud cloud;
  CloudStrategy bad = Signed(MakeStrategy("bad"));
  bad.checksum[0] = bad.checksum[0] == '0' ? '1' : '0';
  cloud.issued = {Signed(MakeStrategy("s1")), bad, Signed(MakeStrategy("s1", "later"))};
  auto ms = std::chrono::milliseconds(5);
  Arbitrator arb(
      Config{
          .client = &cloud, .heartbeat_interval = ms, .sync_interval = ms, .device_id = "node-1"},
      log->Logger());
  ASSERT_TRUE(arb.Start(Context()).has_value());
  ASSERT_TRUE(arb.Start(Context()).has_value());
  EXPECT_EQ(log->Count("arbitrator started"), 2);

  // A second fetch begins only after the first sync has applied its list.
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.fetches >= 2 && arb.Status() == "connected"; }));
  EXPECT_EQ(cloud.device, "node-1");
  auto cached = arb.GetCachedStrategies();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].goal, "later");
  EXPECT_GE(log->Count("cloud strategy rejected"), 1);
  auto sync = log->With("strategy sync completed").at(0);
  EXPECT_EQ(sync["fetched"], 3);
  EXPECT_EQ(sync["applied"], 2);

  // Unreachable with a strategy cached: degraded, said once.
  int beats = 0;
  {
    std::lock_guard g(cloud.mu);
    cloud.beat_ok = false;
    beats = cloud.beats;
  }
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.beats >= beats + 3; }));
  EXPECT_EQ(arb.Status(), "degraded");
  EXPECT_EQ(arb.LastError(), "heartbeat: unreachable");
  auto unreachable = log->With("cloud unreachable");
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0]["from"], "connected");
  EXPECT_EQ(unreachable[0]["to"], "degraded");
  arb.Close();
  {
    std::lock_guard g(cloud.mu);
    beats = cloud.beats;
  }
  arb.Close();
  EXPECT_EQ(cloud.beats, beats);
}

// A link whose heartbeats are answered says "connected" whatever its other
// exchanges do: the last one that failed is kept, with its reason, until an
// exchange of its kind works again.
TEST(ArbitratorTest, TheLastFailedExchangeIsKeptUntilItWorksAgain) {
  auto log = std::make_shared<testutil::LogCapture>();
  FakeCloud cloud;
  Arbitrator arb(Config{.client = &cloud, .device_id = "node-1"}, log->Logger());
  EXPECT_EQ(arb.LastError(), "");
  arb.AddTrajectory({.strategy_id = "s1"});
  arb.UploadOnce(Context());
  EXPECT_EQ(arb.LastError(), "trajectory upload: upload refused");
  {
    std::lock_guard g(cloud.mu);
    cloud.upload_ok = true;
  }
  arb.UploadOnce(Context());
  EXPECT_EQ(arb.LastError(), "");
}

// Each kind of exchange, its failure kept while the other kinds work and
// cleared once one of its own kind works again. The heartbeat and the sync
// run on their loops, the upload when the test asks.
TEST(ArbitratorTest, EachKindOfExchangeKeepsItsFailureUntilItWorksAgain) {
  struct Case {
    std::string error;       // LastError while it fails
    bool FakeCloud::*works;  // the coordinator's answer to it
    int FakeCloud::*calls;   // its calls, counted; none for the upload
  } cases[] = {
      {"heartbeat: unreachable", &FakeCloud::beat_ok, &FakeCloud::beats},
      {"strategy sync: coordinator busy", &FakeCloud::fetch_ok, &FakeCloud::fetches},
      {"trajectory upload: upload refused", &FakeCloud::upload_ok, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto log = std::make_shared<testutil::LogCapture>();
    FakeCloud cloud;
    cloud.upload_ok = true;
    auto ms = std::chrono::milliseconds(5);
    Arbitrator arb(Config{.client = &cloud, .heartbeat_interval = ms, .sync_interval = ms},
                   log->Logger());
    ASSERT_TRUE(arb.Start(Context()).has_value());
    // Turns the answer, then waits until an exchange of the kind has run
    // whole with it: a loop's second call from here begins only once the
    // first one has been noted.
    auto answer = [&](bool works) {
      int seen = 0;
      {
        std::lock_guard g(cloud.mu);
        cloud.*c.works = works;
        if (c.calls != nullptr) seen = cloud.*c.calls;
      }
      if (c.calls == nullptr) {
        arb.AddTrajectory({.strategy_id = "s1"});
        arb.UploadOnce(Context());
        return;
      }
      ASSERT_TRUE(cloud.WaitFor([&] { return cloud.*c.calls >= seen + 2; }));
    };
    // Two whole passes of each loop, and an upload unless it is the one failing.
    auto others_work = [&] {
      int beats = 0, fetches = 0;
      {
        std::lock_guard g(cloud.mu);
        beats = cloud.beats;
        fetches = cloud.fetches;
      }
      ASSERT_TRUE(
          cloud.WaitFor([&] { return cloud.beats >= beats + 2 && cloud.fetches >= fetches + 2; }));
      if (c.calls == nullptr) return;
      arb.AddTrajectory({.strategy_id = "s2"});
      arb.UploadOnce(Context());
    };
    ASSERT_NO_FATAL_FAILURE(others_work());
    EXPECT_EQ(arb.LastError(), "");
    ASSERT_NO_FATAL_FAILURE(answer(false));
    EXPECT_EQ(arb.LastError(), c.error);
    ASSERT_NO_FATAL_FAILURE(others_work());
    EXPECT_EQ(arb.LastError(), c.error);
    ASSERT_NO_FATAL_FAILURE(answer(true));
    EXPECT_EQ(arb.LastError(), "");
    arb.Close();
  }
}

TEST(ArbitratorTest, FailedUploadIsRequeuedInFrontWithinTheLimit) {
  auto log = std::make_shared<testutil::LogCapture>();
  FakeCloud cloud;
  Arbitrator arb(Config{.client = &cloud, .device_id = "node-1"}, log->Logger());
  arb.UploadOnce(Context());  // nothing buffered: no call
  EXPECT_TRUE(cloud.batches.empty());
  for (int i = 0; i < 1000; ++i) arb.AddTrajectory({.strategy_id = "old" + std::to_string(i)});
  cloud.during_upload = [&] {
    for (int i = 0; i < 5; ++i) arb.AddTrajectory({.strategy_id = "new" + std::to_string(i)});
  };
  arb.UploadOnce(Context());
  auto failed = log->With("trajectory upload failed, batch requeued").at(0);
  EXPECT_EQ(failed["count"], 1000);
  auto dropped = log->With("trajectory buffer overflow, oldest records dropped").at(0);
  EXPECT_EQ(dropped["dropped"], 5);
  EXPECT_EQ(dropped["capacity"], 1000);

  cloud.during_upload = nullptr;
  cloud.upload_ok = true;
  arb.UploadOnce(Context());
  ASSERT_EQ(cloud.batches.size(), 2u);
  const auto& batch = cloud.batches[1];
  ASSERT_EQ(batch.size(), 1000u);
  EXPECT_EQ(batch.front().strategy_id, "old5");
  EXPECT_EQ(batch[994].strategy_id, "old999");
  EXPECT_EQ(batch.back().strategy_id, "new4");
  EXPECT_EQ(log->With("trajectory batch uploaded").at(0)["device"], "node-1");
}

}  // namespace
}  // namespace talven::arbitrator
