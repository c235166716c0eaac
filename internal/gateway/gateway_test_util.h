// A gateway started in process on 127.0.0.1 for one test, with an
// authenticator, a configuration manager and the system services, a real HTTP
// client, and a device that logs in by signing challenges with libsodium.
#pragma once

#include <sodium.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/config/manager.h"
#include "internal/gateway/server.h"
#include "internal/kernel/kernel.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/rand.h"
#include "pkg/httpclient/client.h"
#include "pkg/logger/logger.h"

namespace talven::gateway::testing {

// An Ed25519 key pair of a client device.
struct Device {
  // Each Device gets a fresh random pair, so two of them are two different devices to the gateway.
  Device() { crypto_sign_keypair(pk, sk); }
  // The 32 key bytes become 64 hex digits.
  std::string PublicKeyHex() const {
    return hex::Encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  std::string Sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    // The length pointer may be null because an Ed25519 signature has a fixed size: 64 bytes, so
    // 128 hex digits.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    return hex::Encode(std::string_view(reinterpret_cast<char*>(sig), sizeof sig));
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium's 64-byte form, the seed followed by the public key, which crypto_sign_detached
  // expects whole.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// Signs device in at the gateway at base ("http://127.0.0.1:<port>") by
// challenge and response: the session token, "" (and a failed check) when
// sign-in is refused.
inline std::string SignIn(const std::string& base, const Device& device = Device()) {
  // A client of its own, so sign-in needs no fixture and its connections end with this function.
  httpclient::Client client;
  auto post = [&](const std::string& path, const json::Map& body) {
    httpclient::Request req{.method = "POST", .url = base + path, .body = json::Marshal(body)};
    req.headers.Set("Content-Type", "application/json");
    req.max_redirects = 0;
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    // A failed transfer is recorded as a failed check and gives an empty response, so the steps
    // below have something to look at instead of an error to dereference.
    return resp ? *resp : httpclient::Response{};
  };
  httpclient::Response asked = post("/api/v1/auth/challenge", json::Map::object());
  EXPECT_EQ(asked.status, 200) << asked.body;
  auto challenge = json::Parse(asked.body);
  EXPECT_TRUE(challenge.has_value());
  // The EXPECT checks only record a failure. This return is what stops the sign-in, as there is
  // nothing to sign without a challenge.
  if (asked.status != 200 || !challenge) return "";
  std::string nonce = challenge->value("nonce", ""), ts = challenge->value("timestamp", "");
  // The signed message is the nonce directly followed by the timestamp, with no separator: "ab"
  // and "17" sign as "ab17". Both are used as the strings the gateway sent, since any reformatting
  // would change the signed bytes.
  auto resp = post("/api/v1/auth/verify", {{"nonce", nonce},
                                           {"signature", device.Sign(nonce + ts)},
                                           {"public_key", device.PublicKeyHex()}});
  EXPECT_EQ(resp.status, 200) << resp.body;
  auto body = json::Parse(resp.body);
  return body ? body->value("token", "") : "";
}

// SetUp fills cfg_, the test or a derived fixture changes it, and Start builds the gateway from
// it. Do, WithToken, Challenge, Verify and Login need base_, so they come after Start. TearDown
// stops the gateway whether or not the test did.
class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the configuration manager is handed the logger that is current at that
    // moment. Tests can then wait for log lines through log_.
    logger::Init(logger::kInfo, log_);
    auto mgr = config::Manager::New(tmp_.path(), {.log = logger::Get()});
    ASSERT_TRUE(mgr.has_value());
    config_mgr_ = std::move(*mgr);
    Device server_key;
    // The server's own key pair, made anew for each test. Only its hex form is passed on, so
    // server_key may end with SetUp.
    auto a = auth::Authenticator::New(
        {.server_sign_key_hex = hex::Encode(
             std::string_view(reinterpret_cast<const char*>(server_key.sk), sizeof server_key.sk)),
         .server_verify_key_hex = server_key.PublicKeyHex()});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    authenticator_ = std::move(*a);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. Start
    // reads the real one back.
    cfg_.addr = "127.0.0.1:0";
    cfg_.authenticator = authenticator_.get();
    cfg_.config_mgr = config_mgr_.get();
    cfg_.kernel = &kernel_;
  }

  void TearDown() override {
    // Before the logger is reset, so that what the gateway logs while shutting down still reaches
    // log_.
    Stop();
    logger::Init(logger::kInfo, nullptr);
  }

  // Shuts the gateway down and waits for Start to return.
  void Stop() {
    // Makes a second Stop, or one without a Start, do nothing.
    if (!server_) return;
    // Pooled keep-alive connections would hold a graceful shutdown until the
    // server's linger time runs out.
    client_.reset();
    (void)server_->Shutdown(Context::Background());
    // Shutdown makes the server's Start return, and the join waits for that, so the server is not
    // destroyed under its thread. After a failed Listen there is no thread to join.
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  // Builds and starts the gateway from cfg.
  void Start() {
    auto s = New(cfg_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    // Done here and not on the thread, so that Addr gives the real port when base_ is built and a
    // failure ends Start before a thread exists.
    ASSERT_TRUE(server_->Listen().has_value());
    base_ = "http://" + server_->Addr();
    client_ = std::make_unique<httpclient::Client>();
    serve_ = std::thread([this] { (void)server_->Start(); });
  }

  // Sends one request over the shared client. Redirects are not followed, so a test sees the
  // gateway's own status. A failed transfer fails the test and returns an empty response.
  httpclient::Response Do(const std::string& method, const std::string& path,
                          const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpclient::Request req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    req.max_redirects = 0;
    req.direct = true;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    // Set last, so a caller's header wins over the JSON content type above.
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto resp = client_->Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }

  httpclient::Response WithToken(const std::string& method, const std::string& path,
                                 const std::string& token, const std::string& body = "") {
    return Do(method, path, body, {{"Authorization", "Bearer " + token}});
  }

  // Text that does not parse fails the test and gives an empty value, so a caller can still look
  // up fields in it.
  static json::Map Body(const httpclient::Response& r) {
    auto j = json::Parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : json::Map();
  }

  // Asks for a challenge; returns {nonce, timestamp}.
  std::pair<std::string, std::string> Challenge(const std::string& device_id = "") {
    json::Map req;
    req["device_id"] = device_id;
    auto resp = Do("POST", "/api/v1/auth/challenge", json::Marshal(req));
    EXPECT_EQ(resp.status, 200) << resp.body;
    json::Map b = Body(resp);
    return {b.value("nonce", ""), b.value("timestamp", "")};
  }

  // Takes a finished signature and uses d only for its public key, so a test can send a signature
  // that does not match. The status is left for the caller to check.
  httpclient::Response Verify(const Device& d, const std::string& nonce,
                              const std::string& signature, const std::string& device_id = "") {
    json::Map req;
    req["nonce"] = nonce;
    req["signature"] = signature;
    req["device_id"] = device_id;
    req["public_key"] = d.PublicKeyHex();
    return Do("POST", "/api/v1/auth/verify", json::Marshal(req));
  }

  // The whole login; the session token.
  std::string Login(const Device& d) { return SignIn(base_, d); }

  testutil::TempDir tmp_;
  std::shared_ptr<testutil::LogCapture> log_ = std::make_shared<testutil::LogCapture>();
  std::unique_ptr<config::Manager> config_mgr_;
  std::unique_ptr<auth::Authenticator> authenticator_;
  kernel::Kernel kernel_;
  // Holds plain pointers to the authenticator, the configuration manager and the kernel above. The
  // server is declared after them and so is destroyed before them.
  Config cfg_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  // Scheme, host and port without a closing slash, so paths passed to Do start with one.
  std::string base_;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace talven::gateway::testing
