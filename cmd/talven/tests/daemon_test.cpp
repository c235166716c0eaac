// The daemon as a real child process: start-up on a fresh and on a used data
// folder, the files it writes, a second daemon on the same folder, a taken
// port, option mistakes, log levels and the application log file, a damaged
// config.json, and the ordered stop on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
using testutil::ModeOf;

class DaemonTest : public ::testing::Test {
 protected:
  std::string Data() const { return tmp_.Join("data"); }

  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> extra = {},
                                       const std::string& preamble = "") {
    std::vector<std::string> args = {"daemon", "-data", Data(), "-port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<DaemonProcess>(args, tmp_.path(), tmp_.Join("xdg"), preamble);
  }

  httpclient::Response Get(const std::string& path) {
    httpclient::Client client;
    httpclient::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : httpclient::Response{};
  }

  // Status of a challenge-response sign-in by device; -1 when nothing answers.
  int SignIn(const gateway::testing::Device& device) {
    auto post = [&](const std::string& path, const json::Map& body) {
      httpclient::Client client;
      httpclient::Request req{.method = "POST",
                              .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                              .body = json::Marshal(body)};
      req.headers.Set("Content-Type", "application/json");
      req.direct = true;
      return client.Do(Context::Background(), req);
    };
    auto challenge = post("/api/v1/auth/challenge", json::Map::object());
    if (!challenge) return -1;
    auto c = json::Parse(challenge->body);
    if (!c) return challenge->status;
    std::string nonce = c->value("nonce", "");
    auto verify =
        post("/api/v1/auth/verify", {{"nonce", nonce},
                                     {"signature", device.Sign(nonce + c->value("timestamp", ""))},
                                     {"public_key", device.PublicKeyHex()}});
    return verify ? verify->status : -1;
  }

  // Stops the daemon with sig and checks the orderly end.
  void StopCleanly(DaemonProcess& d, int sig = SIGTERM) {
    d.Signal(sig);
    process::ExitStatus st = d.Wait();
    EXPECT_EQ(st.code, 0) << st.String() << "\n" << d.Stderr();
    int got = d.IndexOf("[KERNEL] received signal, shutting down");
    int stopped = d.IndexOf("[KERNEL] talven stopped");
    EXPECT_GE(got, 0);
    EXPECT_GT(stopped, got);
    EXPECT_FALSE(os::Exists(path::Join(Data(), "talven.lock")));
  }

  testutil::TempDir tmp_;
  int port_ = FreePort();
};

TEST_F(DaemonTest, FreshFolderServesAndStopsInOrder) {
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  json::Map ready = d->Record("[KERNEL] talven daemon ready");
  EXPECT_EQ(ready.value("addr", ""), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(Get("/api/health").status, 200);

  std::string key = path::Join(Data(), "auth", "server_key.json");
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(path::Join(Data(), "auth")), 0700u);
  auto key_file = json::Parse(*os::ReadFile(key));
  ASSERT_TRUE(key_file.has_value());
  EXPECT_EQ(key_file->value("sign_key", "").size(), 128u);
  EXPECT_EQ(key_file->value("verify_key", "").size(), 64u);
  std::string seed = path::Join(Data(), "network_identity.seed");
  EXPECT_EQ(ModeOf(seed), 0600u);
  EXPECT_EQ(os::ReadFile(seed)->size(), 64u);
  EXPECT_FALSE(os::Exists(path::Join(Data(), "config.json")));
  std::string holder = *os::ReadFile(path::Join(Data(), "talven.lock"));
  EXPECT_TRUE(holder.starts_with("pid=" + std::to_string(d->pid()) + " host=")) << holder;
  EXPECT_TRUE(d->HasRecord("[KERNEL] generated new server auth keypair"));
  EXPECT_TRUE(d->HasRecord("[KERNEL] generated new network node identity"));

  StopCleanly(*d);
  EXPECT_LT(d->IndexOf("[KERNEL] talven daemon starting"),
            d->IndexOf("[KERNEL] talven daemon ready"));

  // A second start reuses both key files.
  std::string before = *os::ReadFile(key) + *os::ReadFile(seed);
  auto again = Start();
  ASSERT_TRUE(again->WaitFor("[KERNEL] talven daemon ready")) << again->Stderr();
  EXPECT_FALSE(again->HasRecord("[KERNEL] generated new server auth keypair"));
  EXPECT_FALSE(again->HasRecord("[KERNEL] generated new network node identity"));
  EXPECT_EQ(*os::ReadFile(key) + *os::ReadFile(seed), before);
  StopCleanly(*again, SIGINT);
}

// What an older version left open to others is made private at the first
// start on a data folder, except a file with a second name elsewhere (its
// mode is that name's too), and what a killed daemon's writes left is swept;
// a start after a clean stop walks the folder for neither.
TEST_F(DaemonTest, OpenFilesAreMadePrivateOnceAndHardLinksKeepTheirMode) {
  tmp_.Write("data/notes/old.txt", "left open");
  tmp_.Write("outside.txt", "the user's own");
  ASSERT_EQ(::link(tmp_.Join("outside.txt").c_str(), path::Join(Data(), "shared.txt").c_str()), 0);
  for (const std::string& p : {path::Join(Data(), "notes/old.txt"), tmp_.Join("outside.txt")}) {
    ASSERT_TRUE(os::Chmod(p, 0644));
  }
  // The lock file and a write of a daemon that was killed.
  tmp_.Write("data/talven.lock", "pid=999999 host=gone since=2020-01-01T00:00:00Z\n");
  tmp_.Write("data/stats/.tmp-1111", "half");
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_EQ(ModeOf(path::Join(Data(), "notes/old.txt")), 0600u);
  EXPECT_EQ(ModeOf(tmp_.Join("outside.txt")), 0644u);
  EXPECT_TRUE(d->HasRecord("[KERNEL] data files made private to their owner"));
  EXPECT_FALSE(os::Exists(path::Join(Data(), "stats/.tmp-1111")));
  EXPECT_TRUE(d->HasRecord("[KERNEL] removed temporary files of interrupted writes"));
  StopCleanly(*d);

  // Opened again by the user after the first start: the next start leaves
  // it, and what looks like an interrupted write after a clean stop.
  ASSERT_TRUE(os::Chmod(path::Join(Data(), "notes/old.txt"), 0644));
  tmp_.Write("data/stats/.tmp-2222", "not ours to judge");
  auto again = Start();
  ASSERT_TRUE(again->WaitFor("[KERNEL] talven daemon ready")) << again->Stderr();
  EXPECT_EQ(ModeOf(path::Join(Data(), "notes/old.txt")), 0644u);
  EXPECT_TRUE(os::Exists(path::Join(Data(), "stats/.tmp-2222")));
  for (const char* msg : {"[KERNEL] data files made private to their owner",
                          "[KERNEL] data files with other names left as they are",
                          "[KERNEL] removed temporary files of interrupted writes"}) {
    EXPECT_FALSE(again->HasRecord(msg)) << msg;
  }
  StopCleanly(*again);

  // Without its mark, the folder is walked again at the next start.
  ASSERT_TRUE(os::Remove(path::Join(Data(), "private_modes.txt")));
  auto third = Start();
  ASSERT_TRUE(third->WaitFor("[KERNEL] talven daemon ready")) << third->Stderr();
  EXPECT_EQ(ModeOf(path::Join(Data(), "notes/old.txt")), 0600u);
  StopCleanly(*third);

  // The first start said, in one record, which file it left.
  json::Map linked = d->Record("[KERNEL] data files with other names left as they are");
  ASSERT_TRUE(linked.is_object()) << d->Stderr();
  EXPECT_EQ(linked.value("count", 0), 1);
  EXPECT_EQ(linked.value("first", ""), path::Join(Data(), "shared.txt"));
}

// The terminal client in local mode takes the same lock and releases it
// cleanly: coming between a killed daemon and the next start, it must not
// leave the killed daemon's interrupted writes in the folder for good.
TEST_F(DaemonTest, AKilledDaemonsWritesAreSweptThoughALocalClientCameBetween) {
  {
    auto d = Start();
    ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    d->Signal(SIGKILL);
    d->Wait();
  }
  ASSERT_TRUE(os::Exists(path::Join(Data(), "talven.lock")));
  tmp_.Write("data/stats/.tmp-3333", "half");
  DaemonProcess client({"cli", "-local", "-data", Data()}, tmp_.path(), tmp_.Join("xdg"), "", {},
                       true);
  client.CloseStdin();
  process::ExitStatus st = client.Wait();
  EXPECT_EQ(st.code, 0) << st.String() << "\n" << client.Stdout() << client.Stderr();

  auto again = Start();
  ASSERT_TRUE(again->WaitFor("[KERNEL] talven daemon ready")) << again->Stderr();
  EXPECT_FALSE(os::Exists(path::Join(Data(), "stats/.tmp-3333")));
  StopCleanly(*again);
}

// The HTTP client's and the archive reader's libraries, with the TLS and
// cipher stacks they link, are loaded by their first use, not at start.
TEST_F(DaemonTest, IdleDaemonHasNotLoadedTheClientOrArchiveLibraries) {
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_EQ(Get("/api/health").status, 200);
  auto maps = os::ReadFile(fmt::format("/proc/{}/maps", d->pid()));
  ASSERT_TRUE(maps.has_value());
  for (const char* lib : {"/libcurl.so", "/libzip.so", "/libcrypto.so", "/libgnutls.so"}) {
    EXPECT_EQ(maps->find(lib), std::string::npos) << lib;
  }
  StopCleanly(*d);
}

TEST_F(DaemonTest, StopSignalsWorkWhenStartedWithThemIgnored) {
  // As a background job of a script is started: SIGINT and SIGTERM ignored.
  for (int sig : {SIGINT, SIGTERM}) {
    auto d = Start({}, "trap '' INT TERM");
    ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    StopCleanly(*d, sig);
  }
}

TEST_F(DaemonTest, SecondDaemonOnTheSameFolderIsRefused) {
  auto first = Start();
  ASSERT_TRUE(first->WaitFor("[KERNEL] talven daemon ready")) << first->Stderr();
  port_ = FreePort();
  auto second = Start();
  process::ExitStatus st = second->Wait();
  EXPECT_EQ(st.code, 1);
  json::Map refused = second->Record("[KERNEL] refusing to start");
  ASSERT_FALSE(refused.is_null()) << second->Stderr();
  EXPECT_NE(refused.value("error", "").find("pid=" + std::to_string(first->pid())),
            std::string::npos);
  EXPECT_NE(second->Stderr().find("提示：同一个数据目录只能有一个 talven daemon。"),
            std::string::npos);
  EXPECT_FALSE(second->HasRecord("[KERNEL] talven daemon starting"));
  // The first one is untouched and still holds the folder.
  EXPECT_TRUE(os::Exists(path::Join(Data(), "talven.lock")));
  StopCleanly(*first);

  // A data path that cannot be a folder is no other instance: no such hint.
  tmp_.Write("not-a-folder", "x");
  auto bad = std::make_unique<DaemonProcess>(
      std::vector<std::string>{"daemon", "-data", tmp_.Join("not-a-folder"), "-port",
                               std::to_string(port_)},
      tmp_.path(), tmp_.Join("xdg"));
  EXPECT_EQ(bad->Wait().code, 1);
  EXPECT_TRUE(bad->HasRecord("[KERNEL] refusing to start")) << bad->Stderr();
  EXPECT_EQ(bad->Stderr().find("提示：同一个数据目录只能有一个 talven daemon。"),
            std::string::npos);
}

TEST_F(DaemonTest, TakenPortEndsTheStartBeforeReady) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto d = Start();
  process::ExitStatus st = d->Wait();
  close(fd);
  EXPECT_EQ(st.code, 1);
  json::Map fatal = d->Record("[KERNEL] fatal");
  ASSERT_FALSE(fatal.is_null()) << d->Stderr();
  EXPECT_TRUE(fatal.value("error", "").starts_with("server: listen tcp")) << fatal.dump();
  EXPECT_FALSE(d->HasRecord("[KERNEL] talven daemon ready"));
  EXPECT_FALSE(os::Exists(path::Join(Data(), "talven.lock")));
}

TEST_F(DaemonTest, OptionMistakesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"daemon", "--help"}, 0, "grace period for in-flight runs on shutdown"},
           {{"daemon", "-h"}, 0, "override listen port"},
           {{"daemon", "-bogus"}, 2, "flag provided but not defined: -bogus"},
           {{"daemon", "-port", "x"}, 2, "invalid value \"x\" for flag -port"},
           {{"daemon", "--drain-timeout=soon"}, 2, "for flag -drain-timeout"},
           {{"daemon", "-data"}, 2, "flag needs an argument: -data"},
           {{"daemon", "-max-websockets", "0"}, 2, "for flag -max-websockets: out of range"},
       }) {
    DaemonProcess d(c.args, tmp_.path(), tmp_.Join("xdg"));
    process::ExitStatus st = d.Wait();
    EXPECT_EQ(st.code, c.code) << c.args[1];
    EXPECT_NE(d.Stderr().find(c.err), std::string::npos) << d.Stderr();
    EXPECT_NE(d.Stderr().find("Usage of daemon:"), std::string::npos);
  }
  EXPECT_FALSE(os::Exists(tmp_.Join("data")));
}

// Started under the usual soft limit of 1,024 descriptors (a shell, a
// systemd unit without LimitNOFILE), the daemon raises its own to the hard
// limit at once and says so; a few hundred held streams would exhaust it.
TEST_F(DaemonTest, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit ours;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 1024) GTEST_SKIP() << "hard descriptor limit too low to raise";
  auto d = Start({}, "ulimit -Sn 1024");
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  json::Map raised = d->Record("[KERNEL] open file limit raised");
  EXPECT_EQ(raised.value("from", 0), 1024);
  EXPECT_EQ(raised.value("to", uint64_t{0}), ours.rlim_max);
  auto limits = os::ReadFile(fmt::format("/proc/{}/limits", d->pid()));
  ASSERT_TRUE(limits.has_value());
  std::string want = fmt::format("{}", ours.rlim_max);
  bool found = false;
  for (const std::string& line : text::Split(*limits, "\n")) {
    if (!line.starts_with("Max open files")) continue;
    found = true;
    auto fields = text::Fields(line.substr(std::string_view("Max open files").size()));
    ASSERT_GE(fields.size(), 2u) << line;
    EXPECT_EQ(fields[0], want) << line;  // soft
    EXPECT_EQ(fields[1], want) << line;  // hard
  }
  EXPECT_TRUE(found) << *limits;
  StopCleanly(*d);
}

TEST_F(DaemonTest, WarnLevelHidesInfoRecords) {
  auto d = Start({"-log-level", "warn"});
  // The first warning comes from the assembly; a signal sent now waits in its
  // queue and is taken once the daemon serves.
  ASSERT_TRUE(
      d->WaitFor("[KERNEL] auth open mode: empty device whitelist — any client with a "
                 "self-generated key can obtain a session"))
      << d->Stderr();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait().code, 0) << d->Stderr();
  for (const json::Map& r : d->Records()) EXPECT_NE(r.value("level", ""), "INFO") << r.dump();
  EXPECT_FALSE(os::Exists(path::Join(Data(), "talven.lock")));
}

TEST_F(DaemonTest, CapitalLevelMeansInfo) {
  auto d = Start({"-log-level=DEBUG", "--drain-timeout", "90s", "ignored", "-bogus"});
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  for (const json::Map& r : d->Records()) EXPECT_NE(r.value("level", ""), "DEBUG");
  StopCleanly(*d);
}

TEST_F(DaemonTest, ConfigFileLoggingAuthOffAndPortOverride) {
  tmp_.Write("data/config.json", R"({"server":{"port":1},"auth":{"enabled":false},
    "logging":{"dir":"logs"}})");
  std::string config = *os::ReadFile(path::Join(Data(), "config.json"));
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_EQ(Get("/api/health").status, 200);
  EXPECT_TRUE(
      d->HasRecord("[KERNEL] authentication DISABLED via config (auth.enabled=false) — "
                   "all protected endpoints are exposed; do NOT use in production"));
  EXPECT_FALSE(os::Exists(path::Join(Data(), "auth", "server_key.json")));

  // A second daemon's refusal never reaches the first one's log file.
  int first_port = port_;
  port_ = FreePort();
  auto second = Start();
  EXPECT_EQ(second->Wait().code, 1);
  port_ = first_port;
  StopCleanly(*d);

  std::string file = *os::ReadFile(path::Join(Data(), "logs", "talven.log"));
  auto records = DaemonProcess::Parse(file);
  auto has = [&](std::string_view msg) { return DaemonProcess::FindRecord(file, msg) >= 0; };
  EXPECT_TRUE(has("[KERNEL] talven daemon ready")) << file;
  EXPECT_TRUE(has("[KERNEL] talven stopped"));
  EXPECT_FALSE(has("[KERNEL] refusing to start"));
  EXPECT_TRUE(has("[KERNEL] talven daemon starting"));
  // also_stderr defaults to true: the same records reach standard error.
  EXPECT_TRUE(d->HasRecord("[logger] 应用日志已落盘并启用内置轮转"));
  EXPECT_EQ(*os::ReadFile(path::Join(Data(), "config.json")), config);
}

// A typo in config.json never relaxes sign-in: the start stops, naming the
// file, line and column, and the file stays as written. Once mended, the
// device whitelist it holds is in force.
TEST_F(DaemonTest, ADamagedConfigStopsTheStartAndItsWhitelistHolds) {
  gateway::testing::Device listed, stranger;
  const std::string mended =
      "{\n  \"auth\": {\"known_devices\": [\"" + listed.PublicKeyHex() + "\"]}\n}";
  std::string damaged = mended;
  damaged.insert(damaged.rfind('\n'), ",");  // a stray comma before the closing brace
  tmp_.Write("data/config.json", damaged);

  auto d = Start();
  ASSERT_TRUE(d->WaitUntil([](const std::string& err) {
    return DaemonProcess::FindRecord(err, "[KERNEL] fatal") >= 0 ||
           DaemonProcess::FindRecord(err, "[KERNEL] talven daemon ready") >= 0;
  }));
  ASSERT_FALSE(d->HasRecord("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_EQ(d->Wait().code, 1) << d->Stderr();
  std::string error = d->Record("[KERNEL] fatal").value("error", "");
  EXPECT_TRUE(error.starts_with("init config: " + Data() + "/config.json:3:1: syntax error"))
      << d->Stderr();
  EXPECT_FALSE(d->HasRecord("failed to load config, using defaults"));
  EXPECT_EQ(d->Stderr().find("auth open mode"), std::string::npos);
  EXPECT_EQ(SignIn(stranger), -1) << "nothing listens";
  EXPECT_EQ(tmp_.Read("data/config.json"), damaged);
  auto entries = os::ReadDir(Data());
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with("config.json.")) << e.name;

  tmp_.Write("data/config.json", mended);
  d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_EQ(d->Record("[KERNEL] device whitelist enforced").value("known_devices", 0), 1);
  EXPECT_EQ(SignIn(stranger), 401);
  EXPECT_EQ(SignIn(listed), 200);
  StopCleanly(*d);
}

TEST_F(DaemonTest, UnusableKeyFilesAreMovedAsideAndReplaced) {
  tmp_.Write("data/auth/server_key.json", "not json");
  tmp_.Write("data/network_identity.seed", std::string(62, 'a') + "\n");
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_TRUE(d->HasRecord("[KERNEL] auth key file corrupted, regenerating"));
  EXPECT_TRUE(d->HasRecord("[KERNEL] node identity seed corrupted, regenerating"));
  StopCleanly(*d);
  int broken_key = 0, broken_seed = 0;
  auto auth_dir = os::ReadDir(path::Join(Data(), "auth"));
  auto data_dir = os::ReadDir(Data());
  ASSERT_TRUE(auth_dir.has_value() && data_dir.has_value());
  for (const auto& e : *auth_dir) {
    if (e.name.starts_with("server_key.json.broken-")) ++broken_key;
  }
  for (const auto& e : *data_dir) {
    if (e.name.starts_with("network_identity.seed.broken-")) ++broken_seed;
  }
  EXPECT_EQ(broken_key, 1);
  EXPECT_EQ(broken_seed, 1);
  EXPECT_EQ(os::ReadFile(path::Join(Data(), "network_identity.seed"))->size(), 64u);
}

TEST_F(DaemonTest, StartErrorsEndWithStatusOneAndLeaveFilesAlone) {
  struct Case {
    std::string file, content;  // content "/" makes a folder
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"auth/server_key.json", R"({"sign_key": "zz", "verify_key": "yy"})",
            "init authenticator: "},
           {"network_identity.seed", "/", "init network domain: read node identity seed: "},
           {"memory", "not a folder", "init memory: "},
       }) {
    SCOPED_TRACE(c.file);
    testutil::TempDir dir;
    std::string data = dir.Join("data");
    if (c.content == "/") {
      ASSERT_TRUE(os::MkdirAll(path::Join(data, c.file), 0700).has_value());
    } else {
      dir.Write("data/" + c.file, c.content);
    }
    DaemonProcess d({"daemon", "-data", data, "-port", std::to_string(port_)}, dir.path(),
                    dir.Join("xdg"));
    EXPECT_EQ(d.Wait().code, 1);
    json::Map fatal = d.Record("[KERNEL] fatal");
    ASSERT_FALSE(fatal.is_null()) << d.Stderr();
    EXPECT_TRUE(fatal.value("error", "").starts_with(c.error)) << fatal.dump();
    EXPECT_FALSE(d.HasRecord("[KERNEL] talven daemon ready"));
    if (c.content != "/") {
      EXPECT_EQ(dir.Read("data/" + c.file), c.content);
    }
    EXPECT_FALSE(os::Exists(path::Join(data, "talven.lock")));
  }
}

}  // namespace
}  // namespace talven::cmd
