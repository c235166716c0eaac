// config.json as the started daemon meets it: a device list that names no
// usable key, nulls and duplicate members never open sign-in (the start ends
// naming the file), and a settings change the next start could not use is
// refused before it is stored.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::FreePort;

class DaemonConfigTest : public ::testing::Test {
 protected:
  std::string Data() const { return tmp_.Join("data"); }
  std::string ConfigText() const { return tmp_.Read("data/config.json"); }

  // With a port the flag overrides config.json's; without, the file's holds.
  std::unique_ptr<DaemonProcess> Start(bool port_flag = true) {
    std::vector<std::string> args = {"daemon", "-data", Data()};
    if (port_flag) args.insert(args.end(), {"-port", std::to_string(port_)});
    return std::make_unique<DaemonProcess>(args, tmp_.path(), tmp_.Join("xdg"));
  }

  // Waits until the start ends one way or the other; true when it serves.
  static bool Serves(DaemonProcess& d) {
    d.WaitUntil([](const std::string& err) {
      return DaemonProcess::FindRecord(err, "[KERNEL] fatal") >= 0 ||
             DaemonProcess::FindRecord(err, "[KERNEL] talven daemon ready") >= 0;
    });
    return d.HasRecord("[KERNEL] talven daemon ready");
  }

  static void Stop(DaemonProcess& d) {
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
  }

  httpclient::Response Do(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    httpclient::Client client;
    httpclient::Request req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    return resp ? *resp : httpclient::Response{.status = -1};
  }

  // Status of a challenge-response sign-in by device; -1 when nothing answers.
  int SignIn(const gateway::testing::Device& device) {
    auto challenge = Do("POST", "/api/v1/auth/challenge", "{}");
    auto c = json::Parse(challenge.body);
    if (challenge.status != 200 || !c) return challenge.status;
    std::string nonce = c->value("nonce", "");
    json::Map verify{{"nonce", nonce},
                     {"signature", device.Sign(nonce + c->value("timestamp", ""))},
                     {"public_key", device.PublicKeyHex()}};
    return Do("POST", "/api/v1/auth/verify", json::Marshal(verify)).status;
  }

  // Starts the daemon on doc, which must end the start: exit status 1, a
  // fatal record naming "<data>/config.json" followed by error, no session
  // for stranger, and the file left as written. Returns the ended daemon.
  std::unique_ptr<DaemonProcess> StartRefused(const std::string& doc, const std::string& error,
                                              const gateway::testing::Device& stranger) {
    tmp_.Write("data/config.json", doc);
    auto d = Start();
    if (Serves(*d)) {
      ADD_FAILURE() << "the daemon started on " << doc;
      EXPECT_NE(SignIn(stranger), 200) << "a stranger got a session";
      d->Signal(SIGTERM);
    }
    EXPECT_EQ(d->Wait().code, 1) << d->Stderr();
    json::Map fatal = d->Record("[KERNEL] fatal");
    std::string said = fatal.is_object() ? fatal.value("error", "") : "";
    EXPECT_TRUE(said.starts_with("init config: " + Data() + "/config.json" + error)) << said << "\n"
                                                                                     << d->Stderr();
    EXPECT_EQ(ConfigText(), doc) << "the file stays as written";
    return d;
  }

  testutil::TempDir tmp_;
  int port_ = FreePort();
};

// Open sign-in is what an absent list or one written as [] asks for; any
// other list that names no usable key, a null where the auth settings
// belong, or a second "auth" member ends the start, naming the file.
TEST_F(DaemonConfigTest, ADeviceListThatNamesNoUsableKeyNeverOpensSignIn) {
  gateway::testing::Device listed, stranger;
  const std::string key = listed.PublicKeyHex();
  auto list = [](const std::string& entries) {
    return R"({"auth": {"known_devices": )" + entries + "}}";
  };
  struct Case {
    std::string name, doc;
    std::string error;  // what the refusal names after "<data>/config.json"
  };
  for (const Case& c : std::vector<Case>{
           {"blank before the key", list(R"([" )" + key + R"("])"),
            ": auth.known_devices[0]: \" " + key.substr(0, 8)},
           {"blank after the key", list(R"([")" + key + R"( "])"), ": auth.known_devices[0]: "},
           {"one digit short", list(R"([")" + key.substr(1) + R"("])"),
            ": auth.known_devices[0]: \"" + key.substr(1, 8)},
           {"not a key", list(R"(["abc"])"), ": auth.known_devices[0]: \"abc\""},
           {"a small-order point", list(R"([")" + std::string(64, '0') + R"("])"),
            ": auth.known_devices[0]: "},
           {"second entry bad", list(R"([")" + key + R"(", "abc"])"),
            ": auth.known_devices[1]: \"abc\""},
           {"null entry", list("[null]"), ": auth.known_devices[0]: want a string, got null"},
           {"null list", list("null"), ": auth.known_devices: want a list of strings, got null"},
           {"null auth", R"({"auth": null})", ": auth: want an object, got null"},
           {"null document", "null", ": the document must be a JSON object"},
           {"auth twice",
            "{\n  \"auth\": {\"known_devices\": [\"" + key + "\"]},\n  \"auth\": {}\n}",
            ":3:3: duplicate member \"auth\""},
           {"auth twice in two cases",
            "{\n  \"Auth\": {\"known_devices\": [\"" + key + "\"]},\n  \"auth\": {}\n}",
            ":3:3: duplicate member \"auth\""},
       }) {
    SCOPED_TRACE(c.name);
    auto d = StartRefused(c.doc, c.error, stranger);
    EXPECT_EQ(d->Stderr().find("auth open mode"), std::string::npos);
  }

  // An empty list written as such is open mode, as an absent one is; a
  // usable key (upper-case hex is one) closes it.
  tmp_.Write("data/config.json", list("[]"));
  auto open = Start();
  ASSERT_TRUE(Serves(*open)) << open->Stderr();
  EXPECT_TRUE(open->HasRecord(
      "[KERNEL] auth open mode: empty device whitelist — any client with a self-generated key "
      "can obtain a session"));
  EXPECT_EQ(SignIn(stranger), 200);
  Stop(*open);

  tmp_.Write("data/config.json", list(R"([")" + text::ToUpperASCII(key) + R"("])"));
  auto closed = Start();
  ASSERT_TRUE(Serves(*closed)) << closed->Stderr();
  EXPECT_EQ(closed->Record("[KERNEL] device whitelist enforced").value("known_devices", 0), 1);
  EXPECT_EQ(SignIn(stranger), 401);
  EXPECT_EQ(SignIn(listed), 200);
  Stop(*closed);
}

// A NUL byte ends no document early: a raw one between the settings and a
// device list, or after a whole document, and an escaped one inside the
// listen host each end the start, naming the file and where the byte stands.
TEST_F(DaemonConfigTest, ANulByteEndsTheStartNotTheDocument) {
  gateway::testing::Device listed, stranger;
  const std::string devices =
      R"({"auth": {"known_devices": [")" + listed.PublicKeyHex() + R"("]}})";
  const std::string nul(1, '\0');
  struct Case {
    std::string name, doc;
    std::string error;  // what the refusal names after "<data>/config.json"
  };
  for (const Case& c : std::vector<Case>{
           {"between the settings and the device list",
            R"({"evolution": {"auto_evolve": false}})" + nul + devices, ":1:38: "},
           {"after the whole document", devices + "\n" + nul, ":2:1: "},
           {"escaped inside the listen host", R"({"server": {"host": "127.0.0.1\u0000evil"}})",
            ": server.host: "},
       }) {
    SCOPED_TRACE(c.name);
    auto d = StartRefused(c.doc, c.error, stranger);
    json::Map fatal = d->Record("[KERNEL] fatal");
    std::string error = fatal.is_object() ? fatal.value("error", "") : "";
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
  }
}

// A settings change is checked as the next start checks the document: one
// it could not use answers 400 with the reason and leaves config.json as it
// was, so the daemon still starts on the file's own port.
TEST_F(DaemonConfigTest, SettingsTheNextStartCannotUseAreRefused) {
  tmp_.Write("data/config.json", R"({"server": {"port": )" + std::to_string(port_) +
                                     R"(, "host": "127.0.0.1"}, "auth": {"enabled": false}})");
  auto d = Start(false);
  ASSERT_TRUE(Serves(*d)) << d->Stderr();
  const std::string before = ConfigText();
  const std::string image =
      R"("enabled": true, "base_url": "http://127.0.0.1:9/v1", "api_key": "mk-1", "model": "img")";
  struct Case {
    std::string body;
    std::string error;  // part of the refusal's text
  };
  for (const Case& c : std::vector<Case>{
           {R"({"server": {"port": 70000}})", "server.port"},
           {R"({"server": {"port": -1, "host": "127.0.0.1"}})", "server.port"},
           {R"({"server": {"host": "127.0.0.1"}})", "server.port"},
           {R"({"server": {"port": 5000, "host": "no.such.host.example"}})", "server.host"},
           {R"({"server": {"port": 5000, "host": "127.0.0.1:80"}})", "server.host"},
           {R"({"server": {"port": 5000, "allowed_origins": null}})", "server.allowed_origins"},
           {R"({"media": {"enabled": true, "api_key": "mk-1", "model": "img"}})", "base_url"},
           {R"({"media": {"enabled": true, "base_url": "http://127.0.0.1:9/%zz", "api_key": "mk-1",
                          "model": "img"}})",
            "media.base_url"},
           {R"({"media": {)" + image +
                R"(, "video": {"enabled": true, "model": "v", "status_path_template": "/s"}}})",
            "status_path_template"},
           {R"({"compress": {"trigger_chars": -1}})", "trigger_chars"},
           // A NUL: escaped in the listen host, or raw after the change,
           // where a decoder that stops at it would take the change alone.
           {R"({"server": {"port": 5000, "host": "127.0.0.1\u0000evil"}})", "server.host"},
           {R"({"server": {"port": 5000, "host": "127.0.0.1"}})" + std::string(1, '\0') + "{}",
            "invalid request body"},
       }) {
    SCOPED_TRACE(c.body);
    auto resp = Do("POST", "/api/v1/config/system", c.body);
    EXPECT_EQ(resp.status, 400) << resp.body;
    auto body = json::Parse(resp.body);
    std::string error = body ? body->value("error", "") : "";
    EXPECT_NE(error.find(c.error), std::string::npos) << resp.body;
    EXPECT_EQ(ConfigText(), before);
  }

  // Good values are stored, and the next start listens where they say.
  const int next_port = FreePort();
  auto good = Do("POST", "/api/v1/config/system",
                 R"({"server": {"port": )" + std::to_string(next_port) +
                     R"(, "host": "127.0.0.1"}, "media": {)" + image + "}}");
  ASSERT_EQ(good.status, 200) << good.body;
  Stop(*d);
  port_ = next_port;
  d = Start(false);
  ASSERT_TRUE(Serves(*d)) << d->Stderr();
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  Stop(*d);
}

}  // namespace
}  // namespace talven::cmd
