#include "pkg/base/admission.h"

#include <thread>

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(Admission, PlacesAreTakenUpToTheLimitAndGivenBackOnce) {
  Admission a(2);
  Admission::Place one = a.TryTake();
  Admission::Place two = a.TryTake();
  EXPECT_TRUE(one && two);
  EXPECT_FALSE(a.TryTake());
  EXPECT_EQ(a.taken_count(), 2);

  Admission::Place moved = std::move(one);
  EXPECT_FALSE(one.held());
  EXPECT_EQ(a.taken_count(), 2);  // a move hands the place over
  moved.Release();
  moved.Release();
  EXPECT_EQ(a.taken_count(), 1);
  {
    Admission::Place again = a.TryTake();
    EXPECT_TRUE(again);
  }
  EXPECT_EQ(a.taken_count(), 1);

  EXPECT_EQ(Admission(0).place_count(), 1);
}

TEST(Admission, TakeWaitsForAPlaceOrTheEndOfItsContext) {
  Admission a(1);
  Admission::Place held = a.TryTake();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(a.Take(ctx));
  canceller.join();

  Admission::Place got;
  std::thread waiter([&] { got = a.Take(Context::Background()); });
  held.Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(a.taken_count(), 1);
}

}  // namespace
}  // namespace talven
