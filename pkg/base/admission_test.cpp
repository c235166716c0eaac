/*
 * Checks that a limit's places are counted exactly as they are taken, moved, released and
 * destroyed, and that a caller who finds none gets an empty Place or, from the static forms, an
 * empty optional. Waits are ended by a cancelled context or a release, so no test relies on a
 * sleep.
 */
#include "pkg/base/admission.h"

#include <optional>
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
  // The second Release must change nothing: the count goes from 2 to 1, not to 0, as two still
  // holds its place.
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
  // The cancel may land before or during the wait; either way Take must come back empty, as held
  // keeps the only place.
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(a.Take(ctx));
  canceller.join();

  Admission::Place got;
  std::thread waiter([&] { got = a.Take(Context::Background()); });
  held.Release();
  // The waiter thread writes got, so it may be read only after the join.
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(a.taken_count(), 1);
}

// A null limit is no limit: a place that holds nothing, whatever the context.
// A real one hands out its places, and nothing once they are taken or the
// wait ends.
TEST(Admission, TakeFromGivesAnEmptyPlaceForANullLimitAndARealPlaceOtherwise) {
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  for (const Context& ctx : {Context::Background(), ended}) {
    std::optional<Admission::Place> tried = Admission::TryTakeFrom(nullptr);
    std::optional<Admission::Place> waited = Admission::TakeFrom(nullptr, ctx);
    ASSERT_TRUE(tried.has_value());
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(tried->held());
    EXPECT_FALSE(waited->held());
  }

  Admission a(1);
  {
    std::optional<Admission::Place> place = Admission::TryTakeFrom(&a);
    ASSERT_TRUE(place.has_value());
    EXPECT_TRUE(place->held());
    EXPECT_EQ(a.taken_count(), 1);
    EXPECT_FALSE(Admission::TryTakeFrom(&a).has_value());
    // The context must have ended: with a live one this call would wait forever, as this same
    // thread holds the only place.
    EXPECT_FALSE(Admission::TakeFrom(&a, ended).has_value());
    EXPECT_EQ(a.taken_count(), 1);
  }
  EXPECT_EQ(a.taken_count(), 0);
  std::optional<Admission::Place> waited = Admission::TakeFrom(&a, Context::Background());
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->held());
}

}  // namespace
}  // namespace talven
