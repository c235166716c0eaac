/*
 * Checks the event bus from a single thread, so the contents of each queue are exact. Numbered
 * events go in through Broadcast, and their numbers show which ones the ring or a subscriber queue
 * kept. The last test covers the JSON form instead.
 */
#include "internal/kernel/event_bus.h"

#include <gtest/gtest.h>

namespace talven::kernel {
namespace {

Event Numbered(int i) { return MakeEvent("task.started", "agent", json::Map{{"n", i}}); }

// Works only for events made with a non-empty map; data is a null pointer otherwise.
int N(const Event& e) { return (*e.data)["n"].get<int>(); }

TEST(EventBusTest, RingKeepsTheLastThousandOldestFirst) {
  EventBus bus;
  for (int i = 1; i <= 1005; ++i) bus.Broadcast(Numbered(i));
  auto all = bus.RecentEvents(2000);
  ASSERT_EQ(all.size(), 1000u);
  // 1,005 events went into 1,000 slots, so the first five were overwritten.
  EXPECT_EQ(N(all.front()), 6);
  EXPECT_EQ(N(all.back()), 1005);
  auto last3 = bus.RecentEvents(3);
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(N(last3[0]), 1003);
  EXPECT_EQ(N(last3[2]), 1005);
  EXPECT_TRUE(bus.RecentEvents(0).empty());
  EXPECT_TRUE(EventBus(10).RecentEvents(5).empty());
}

TEST(EventBusTest, SlowSubscriberLosesOnlyItsOwnOverflow) {
  EventBus bus;
  auto slow = bus.Subscribe("slow");
  auto fast = bus.Subscribe("fast");
  int fast_got = 0;
  for (int i = 1; i <= 200; ++i) {
    bus.Broadcast(Numbered(i));
    while (auto e = fast->TryPop()) ++fast_got;
  }
  EXPECT_EQ(fast_got, 200);
  EXPECT_EQ(slow->size(), 64u);
  // A full queue refuses the new event rather than dropping an old one, so the slow subscriber
  // holds 1 to 64.
  EXPECT_EQ(N(*slow->TryPop()), 1);
}

TEST(EventBusTest, ResubscribeClosesTheOldQueue) {
  EventBus bus;
  auto first = bus.Subscribe("ws-1");
  auto second = bus.Subscribe("ws-1");
  bus.Broadcast(Numbered(1));
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(first->TryPop().has_value());
  EXPECT_EQ(N(*second->TryPop()), 1);
  bus.Unsubscribe("ws-1");
  EXPECT_TRUE(second->closed());
  // An unknown id is simply ignored.
  bus.Unsubscribe("unknown");
}

TEST(EventBusTest, ZeroTimeIsStampedAndJSONLeavesOutEmptyFields) {
  EventBus bus;
  auto sub = bus.Subscribe("s");
  Event bare;
  bare.type = "system.shutdown";
  Time before = Now();
  bus.Broadcast(bare);
  Event got = *sub->TryPop();
  EXPECT_GE(got.timestamp, before);
  auto parsed = json::ParseOrdered(got.MarshalJSON());
  ASSERT_TRUE(parsed.has_value());
  // The keys are gathered in order, so this checks their sequence as well as the absence of source
  // and data.
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "timestamp", "timestamp_ms"}));
  EXPECT_EQ((*parsed)["timestamp_ms"].get<int64_t>(), UnixMillis(got.timestamp));

  Event full = MakeEvent("policy.deny", "policy", json::Map{{"kind", "exec_spawn"}});
  // 5,000,000 nanoseconds are 5 milliseconds, hence the 005 that ends timestamp_ms below.
  full.timestamp = FromUnix(1700000000, 5000000);
  EXPECT_EQ(
      json::ParseOrdered(full.MarshalJSON())->dump(),
      R"({"type":"policy.deny","timestamp":")" + FormatRFC3339Nano(full.timestamp) +
          R"(","source":"policy","data":{"kind":"exec_spawn"},"timestamp_ms":1700000000005})");
}

}  // namespace
}  // namespace talven::kernel
