#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pkg/httpserver/io_internal.h"

namespace talven::httpserver::internal {
namespace {

// Counts its sweeps and fulfils a promise at the first.
class Counted final : public Sweepable {
 public:
  void Sweep(SteadyTime) override {
    if (++sweeps_ == 1) first_.set_value();
  }
  std::future<void> First() { return first_.get_future(); }

 private:
  int sweeps_ = 0;
  std::promise<void> first_;
};

// Resolves once the loop has no sweep due, checking on the loop's own thread
// at each of its turns (a short timer between checks, no sleep here).
std::future<void> WhenIdle(IoLoop& loop) {
  auto done = std::make_shared<std::promise<void>>();
  auto timer = std::make_shared<asio::steady_timer>(loop.context());
  auto check = std::make_shared<std::function<void()>>();
  *check = [&loop, done, timer, check] {
    if (!loop.sweep_armed()) {
      done->set_value();
      *check = nullptr;  // ends the cycle of references
      return;
    }
    timer->expires_after(std::chrono::milliseconds(1));
    timer->async_wait([check](boost::system::error_code) {
      if (*check) (*check)();
    });
  };
  loop.Post([check] { (*check)(); });
  return done->get_future();
}

TEST(IoLoop, SweepsOnlyWhileSomethingIsWatchedAndStartsAgainForTheNext) {
  IoLoop loop;
  ASSERT_TRUE(loop.Start());
  EXPECT_EQ(WhenIdle(loop).wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto first = std::make_shared<Counted>();
  std::future<void> swept = first->First();
  loop.Post([&loop, w = std::weak_ptr<Sweepable>(first)] { loop.Watch(w); });
  ASSERT_EQ(swept.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Once the only watched thing is gone, the loop stops ticking...
  first.reset();
  EXPECT_EQ(WhenIdle(loop).wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // ...and the next one watched is swept again.
  auto second = std::make_shared<Counted>();
  swept = second->First();
  loop.Post([&loop, w = std::weak_ptr<Sweepable>(second)] { loop.Watch(w); });
  EXPECT_EQ(swept.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop.Stop(std::chrono::milliseconds(0));
}

// A task that throws on the loop is logged and the loop runs on: the task
// posted after it runs (one request's fault never ends the server's I/O).
TEST(IoLoop, ATaskThatThrowsEndsItselfAndTheNextTaskRuns) {
  IoLoop loop;
  ASSERT_TRUE(loop.Start());
  std::promise<void> second;
  loop.Post([] { throw std::runtime_error("a task's fault"); });
  loop.Post([] { throw 7; });
  loop.Post([&second] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop.Stop(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace talven::httpserver::internal
