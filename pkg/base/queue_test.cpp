/*
 * Checks BoundedQueue's order, its capacity limit, draining after Close, and the ways a waiting
 * Pop can end.
 */
#include "pkg/base/queue.h"

#include <thread>

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(QueueTest, TryPushRefusesWhenFullAndPopDrainsAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(QueueTest, PopWaitsForProducerAndEndsWithContext) {
  BoundedQueue<std::string> q(1);
  std::thread producer([&] { q.Push(Context(), "x"); });
  EXPECT_EQ(*q.Pop(), "x");
  producer.join();

  auto [ctx, cancel] = Context::WithCancel(Context());
  // The cancel may land before or while Pop waits; both orders must give an empty result, since
  // nothing is pushed any more.
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(q.Pop(ctx).has_value());
  canceller.join();
  EXPECT_FALSE(q.Pop(Context(), std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace talven
