// The router test fixture shared by the model package's tests: a scriptable
// peer, fast back-off that records its waits, a movable breaker clock and a
// captured log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/model/router.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"

namespace talven::model {

using testutil::ChatCompletion;
using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;
using namespace std::chrono_literals;

inline constexpr const char* kKey = "sk-test-0123456789abcdefghij";

inline std::string Chunk(std::string_view content) {
  return R"({"id":"c1","choices":[{"delta":{"content":")" + std::string(content) + R"("}}]})";
}

inline ChatRequest Ask(std::string model = "") {
  return ChatRequest{.model = std::move(model),
                     .messages = {Message{.role = "user", .content = "q"}}};
}

class RouterFixture : public ::testing::Test {
 protected:
  RouterOptions Options() {
    RouterOptions o;
    o.sleep = [this](const Context& ctx, Duration d) {
      std::lock_guard<std::mutex> g(mu_);
      waits_.push_back(d);
      return !ctx.Done();
    };
    o.now = [this] { return Now() + Duration(clock_offset_.load()); };
    // Far above any pause a loaded machine puts between two reads of an
    // answer; a test of the idle cut sets its own.
    o.stream_idle = 10s;
    o.body_idle = 10s;
    o.log = std::make_shared<logger::Logger>(logger::kDebug, logs_);
    return o;
  }

  ProviderConfig Provider(std::string name = "main", std::string path = "") {
    return ProviderConfig{.name = std::move(name),
                          .endpoint = peer_.URL() + path,
                          .api_key = kKey,
                          .model = "m-1",
                          .is_default = true};
  }

  std::unique_ptr<Router> Make(std::vector<ProviderConfig> configs) {
    return NewRouter(std::move(configs), Options());
  }

  std::vector<Duration> Waits() {
    std::lock_guard<std::mutex> g(mu_);
    return waits_;
  }

  void Advance(Duration d) { clock_offset_ += d.count(); }

  HttpPeer peer_;
  std::shared_ptr<testutil::LogCapture> logs_ = std::make_shared<testutil::LogCapture>();
  std::mutex mu_;
  std::vector<Duration> waits_;
  std::atomic<int64_t> clock_offset_{0};
};

}  // namespace talven::model
