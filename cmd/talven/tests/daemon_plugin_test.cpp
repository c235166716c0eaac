// The daemon as a real child process with a plug-in folder: the initial
// scan, a new build renamed in, a deleted file, a large module copied in with
// cp, the client-less arbitrator, and the plug-in runtime closed at the stop;
// plug-in names in people's words, names that are unsafe, and names two
// files claim, while running and across a restart.
#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/testutil/net.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/client.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;

std::string Fixture(const std::string& name) {
  auto bytes = os::ReadFile(std::string(TALVEN_WASM_FIXTURES) + "/" + name + ".wasm");
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : "";
}

// The module with one more custom section (a different build, same code).
std::string WithSection(std::string module, const std::string& name, const std::string& data) {
  auto leb = [](std::string* out, uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out->push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
  };
  std::string body;
  leb(&body, name.size());
  body += name + data;
  module.push_back('\0');
  leb(&module, body.size());
  return module + body;
}

// Records of a standard error text with this msg and this "name".
int CountNamed(const std::string& err, std::string_view msg, std::string_view name) {
  int n = 0;
  for (const json::Map& r : DaemonProcess::Parse(err)) {
    if (r.value("msg", "") == msg && r.value("name", "") == name) ++n;
  }
  return n;
}

TEST(DaemonPluginTest, FollowsThePluginFolderAndClosesTheRuntime) {
  testutil::TempDir tmp;
  std::string plugins = tmp.Join("plugins");
  tmp.Write("plugins/echo.wasm", Fixture("echo"));
  DaemonProcess d({"daemon", "-data", tmp.Join("data"), "-plugins", plugins, "-port",
                   std::to_string(testutil::FreePort())},
                  tmp.path(), tmp.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  json::Map scan = d.Record("[PLUGIN] initial scan loaded plugins");
  ASSERT_FALSE(scan.is_null()) << d.Stderr();
  EXPECT_EQ(scan["count"], 1);
  json::Map arb = d.Record(
      "arbitrator: no cloud client configured, cloud features disabled (status stays "
      "disconnected)");
  ASSERT_FALSE(arb.is_null());
  EXPECT_EQ(arb["endpoint"], "");

  tmp.Write("stage/echo.wasm", WithSection(Fixture("echo"), "build", "2"));
  ASSERT_TRUE(os::Rename(tmp.Join("stage/echo.wasm"), path::Join(plugins, "echo.wasm")));
  ASSERT_TRUE(d.WaitFor("plugin reloaded; old module closed")) << d.Stderr();
  ASSERT_TRUE(os::Remove(path::Join(plugins, "echo.wasm")));
  ASSERT_TRUE(d.WaitFor("plugin unloaded")) << d.Stderr();

  // cp writes in many pieces; only the finished file is loaded.
  std::string big = tmp.Write("stage/big.wasm",
                              WithSection(Fixture("noalloc"), "pad", std::string(24 << 20, 'p')));
  process::Options cp{.path = "/bin/cp", .args = {big, path::Join(plugins, "big.wasm")}};
  auto copied = process::Run(Context(), cp);
  ASSERT_TRUE(copied.has_value() && copied->status.Success());
  ASSERT_TRUE(d.WaitUntil([&](const std::string& err) {
    return CountNamed(err, "plugin loaded", "big") == 1;
  })) << d.Stderr();

  d.Signal(SIGTERM);
  process::ExitStatus st = d.Wait();
  EXPECT_EQ(st.code, 0) << d.Stderr();
  EXPECT_EQ(CountNamed(d.Stderr(), "plugin loaded", "big"), 1);
  EXPECT_FALSE(d.HasRecord("auto-reload failed")) << d.Stderr();
  json::Map closed = d.Record("plugin runtime closed");
  ASSERT_FALSE(closed.is_null()) << d.Stderr();
  EXPECT_EQ(closed["unloaded"], 1);
  EXPECT_GT(d.IndexOf("plugin runtime closed"),
            d.IndexOf("[KERNEL] received signal, shutting down"));
}

// Plug-ins named in people's words (blanks, any script) load under those
// names; a name that would break lines, climb folders, pose as quoted text or
// reorder what is shown is refused, saying why. Three files call themselves
// "dup": none of them runs, each refusal naming the other two; a new build
// of one is refused alike; one removed, the other two are refused anew,
// naming each other; once one file alone claims the name, it loads. Every
// refused file is listed with its reason beside the plug-ins that run.
TEST(DaemonPluginTest, PluginNamesAreInPeoplesWordsAndRunOnlyForOneFile) {
  testutil::TempDir tmp;
  std::string plugins = tmp.Join("plugins");
  auto named = [](const std::string& name) {
    return WithSection(Fixture("noalloc"), "metadata", json::Marshal(json::Object{{"name", name}}));
  };
  tmp.Write("plugins/dup_a.wasm", named("dup"));
  tmp.Write("plugins/dup_b.wasm", WithSection(named("dup"), "build", "b"));
  tmp.Write("plugins/dup_c.wasm", WithSection(named("dup"), "build", "c"));
  tmp.Write("plugins/echo.wasm", Fixture("echo"));
  tmp.Write("plugins/plain.wasm", Fixture("noalloc"));
  struct Case {
    std::string file;
    std::optional<std::string> metadata_name;  // none: no metadata section
    std::string name;                          // loaded under it, or
    std::string fault;                         // refused for it
  } cases[] = {
      {"my plugin.wasm", std::nullopt, "my plugin", ""},
      {"插件.wasm", "", "插件", ""},
      {"l'outil v2.wasm", std::nullopt, "l'outil v2", ""},
      {"tool.wasm", "报表 工具", "报表 工具", ""},
      {"evil.wasm", "../evil\nname", "", "holds a path separator"},
      {"lines.wasm", "two\nlines", "", "holds a line break"},
      {"quoted.wasm", "say \"hi\"", "", "holds a quote"},
      {"tab\tname.wasm", std::nullopt, "", "holds a control character"},
      {"rtl.wasm", "abc\u202egpj", "", "holds a mark that reorders text"},
  };
  std::set<std::string> want_names = {"echo", "plain"};
  auto claimed = [&](const std::string& file, std::vector<std::string> others) {
    for (std::string& o : others) o = path::Join(plugins, o);
    return "plugin: " + path::Join(plugins, file) + R"(: name "dup" is claimed by )" +
           text::Join(others, ", ") + " too";
  };
  std::map<std::string, std::string> want_failed = {
      {"dup_a.wasm", claimed("dup_a.wasm", {"dup_b.wasm", "dup_c.wasm"})},
      {"dup_b.wasm", claimed("dup_b.wasm", {"dup_a.wasm", "dup_c.wasm"})},
      {"dup_c.wasm", claimed("dup_c.wasm", {"dup_a.wasm", "dup_b.wasm"})}};
  for (const Case& c : cases) {
    tmp.Write("plugins/" + c.file, c.metadata_name ? named(*c.metadata_name) : Fixture("noalloc"));
    if (c.fault.empty()) {
      want_names.insert(c.name);
    } else {
      std::string name = c.metadata_name ? *c.metadata_name : c.file.substr(0, c.file.rfind('.'));
      want_failed[c.file] = "plugin: " + path::Join(plugins, c.file) + ": invalid name " +
                            text::Quote(name) + ": " + c.fault;
    }
  }
  tmp.Write("data/config.json", R"({"auth":{"enabled":false}})");
  int port = testutil::FreePort();
  DaemonProcess d(
      {"daemon", "-data", tmp.Join("data"), "-plugins", plugins, "-port", std::to_string(port)},
      tmp.path(), tmp.Join("xdg"));
  ASSERT_TRUE(d.WaitFor("[KERNEL] talven daemon ready")) << d.Stderr();
  EXPECT_EQ(d.Record("[PLUGIN] initial scan loaded plugins")["count"], want_names.size())
      << d.Stderr();
  EXPECT_FALSE(d.HasRecord("plugin reloaded; old module closed")) << d.Stderr();
  std::map<std::string, std::string> failed;
  for (const json::Map& r : DaemonProcess::Parse(d.Stderr())) {
    if (r.value("msg", "") == "initial plugin load failed") {
      failed[r.value("file", "")] = r.value("error", "");
    }
  }
  EXPECT_EQ(failed, want_failed);

  auto get = [&](const std::string& path) {
    httpclient::Client client;
    httpclient::Request req{.method = "GET",
                            .url = "http://127.0.0.1:" + std::to_string(port) + path};
    req.direct = true;
    auto resp = client.Do(Context::Background(), req);
    if (!resp || resp->status != 200) {
      ADD_FAILURE() << (resp ? resp->body : resp.error().message());
      return json::Map();
    }
    return json::Parse(resp->body).value_or(json::Map());
  };
  // The plain list stays an array of the plug-ins that run.
  auto names = [&] {
    std::set<std::string> out;
    for (const json::Map& p : get("/api/v1/plugins")) out.insert(p.value("name", ""));
    return out;
  };
  // The files refused, each with its reason (and the other claimants of a
  // shared name), as the listing with refusals gives them; the plug-ins
  // there are those of the plain list.
  auto refused = [&] {
    json::Map listing = get("/api/v1/plugins?with=refused");
    std::map<std::string, std::string> out;  // file → reason [claimed by …]
    if (!listing.is_object()) {
      ADD_FAILURE() << "not an object: " << listing.dump();
      return out;
    }
    std::set<std::string> running;
    for (const json::Map& p : listing.value("plugins", json::Map::array())) {
      running.insert(p.value("name", ""));
    }
    EXPECT_EQ(running, names());
    for (const json::Map& r : listing.value("refused", json::Map::array())) {
      std::string line = r.value("reason", "");
      if (r.contains("claimed_by")) line += " [" + r["claimed_by"].dump() + "]";
      out[r.value("file", "")] = line;
    }
    return out;
  };
  auto with_claimants = [&](std::map<std::string, std::string> want) {
    for (auto& [file, reason] : want) {
      if (!file.starts_with("dup_")) continue;
      json::Map others = json::Map::array();
      for (const auto& [other, unused] : want) {
        if (other.starts_with("dup_") && other != file) others.push_back(other);
      }
      reason += " [" + others.dump() + "]";
    }
    return want;
  };
  EXPECT_EQ(names(), want_names);
  EXPECT_EQ(refused(), with_claimants(want_failed));

  tmp.Write("stage/dup_a.wasm", WithSection(named("dup"), "build", "a2"));
  ASSERT_TRUE(os::Rename(tmp.Join("stage/dup_a.wasm"), path::Join(plugins, "dup_a.wasm")));
  ASSERT_TRUE(d.WaitFor("auto-reload failed")) << d.Stderr();
  EXPECT_EQ(d.Record("auto-reload failed")["error"],
            claimed("dup_a.wasm", {"dup_b.wasm", "dup_c.wasm"}));
  EXPECT_EQ(names(), want_names);
  EXPECT_EQ(refused(), with_claimants(want_failed));

  // One claimant fewer: the two left are still refused, and the log and the
  // listing say so naming only them.
  const std::string still = "plugin still refused: another file claims its name";
  size_t before = d.Records().size();
  ASSERT_TRUE(os::Remove(path::Join(plugins, "dup_a.wasm")));
  ASSERT_TRUE(d.WaitUntil([&](const std::string& err) {
    int n = 0;
    for (const json::Map& r : DaemonProcess::Parse(err)) n += r.value("msg", "") == still;
    return n == 2;
  })) << d.Stderr();
  std::vector<json::Map> after = d.Records();
  std::map<std::string, std::string> logged;  // file → error
  for (size_t i = before; i < after.size(); ++i) {
    EXPECT_EQ(after[i].dump().find("dup_a"), std::string::npos) << after[i].dump();
    if (after[i].value("msg", "") == still) {
      logged[after[i].value("file", "")] = after[i].value("error", "");
    }
  }
  EXPECT_EQ(logged, (std::map<std::string, std::string>{
                        {"dup_b.wasm", claimed("dup_b.wasm", {"dup_c.wasm"})},
                        {"dup_c.wasm", claimed("dup_c.wasm", {"dup_b.wasm"})}}));
  want_failed.erase("dup_a.wasm");
  want_failed["dup_b.wasm"] = claimed("dup_b.wasm", {"dup_c.wasm"});
  want_failed["dup_c.wasm"] = claimed("dup_c.wasm", {"dup_b.wasm"});
  EXPECT_EQ(refused(), with_claimants(want_failed));

  // Two fewer: the last one loads.
  auto loaded_from = [](const std::string& err, const std::string& file) {
    int n = 0;
    for (const json::Map& r : DaemonProcess::Parse(err)) {
      if (r.value("msg", "") == "plugin loaded" && r.value("file", "") == file &&
          r.value("name", "") == "dup") {
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(os::Rename(path::Join(plugins, "dup_b.wasm"), tmp.Join("stage/dup_b.wasm")));
  ASSERT_TRUE(d.WaitUntil([&](const std::string& err) { return loaded_from(err, "dup_c.wasm"); }))
      << d.Stderr();
  EXPECT_EQ(loaded_from(d.Stderr(), "dup_b.wasm"), 0) << d.Stderr();
  want_names.insert("dup");
  EXPECT_EQ(names(), want_names);
  want_failed.erase("dup_b.wasm");
  want_failed.erase("dup_c.wasm");
  EXPECT_EQ(refused(), want_failed);
  int reload_failures = 0;
  for (const json::Map& r : d.Records())
    reload_failures += r.value("msg", "") == "auto-reload failed";
  EXPECT_EQ(reload_failures, 1) << d.Stderr();
}

// What runs under a name is the same while the daemon runs and after a
// restart: a file claiming a name another file's plug-in runs under stops
// that plug-in, each refusal naming the other file, and a restart (where
// the newcomer comes first in path order) loads neither; once one of them
// goes, the other loads.
TEST(DaemonPluginTest, ANameTwoFilesClaimRunsForNeitherAcrossARestart) {
  testutil::TempDir tmp;
  std::string plugins = tmp.Join("plugins");
  auto named = [](const std::string& name, const std::string& build) {
    return WithSection(
        WithSection(Fixture("noalloc"), "metadata", json::Marshal(json::Object{{"name", name}})),
        "build", build);
  };
  tmp.Write("plugins/x_a.wasm", named("x", "a"));
  tmp.Write("plugins/solo.wasm", named("solo", "s"));
  tmp.Write("data/config.json", R"({"auth":{"enabled":false}})");
  const std::string a = path::Join(plugins, "x_a.wasm");
  const std::string zero = path::Join(plugins, "x_0.wasm");
  auto claimed = [](const std::string& file, const std::string& other) {
    return "plugin: " + file + R"(: name "x" is claimed by )" + other + " too";
  };
  auto start = [&] {
    return std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", tmp.Join("data"), "-plugins", plugins, "-port",
                                 std::to_string(testutil::FreePort())},
        tmp.path(), tmp.Join("xdg"));
  };
  auto d = start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_EQ(CountNamed(d->Stderr(), "plugin loaded", "x"), 1);

  tmp.Write("stage/x_0.wasm", named("x", "0"));
  ASSERT_TRUE(os::Rename(tmp.Join("stage/x_0.wasm"), zero));
  ASSERT_TRUE(d->WaitFor("auto-reload failed")) << d->Stderr();
  EXPECT_EQ(d->Record("auto-reload failed")["error"], claimed(zero, a));
  json::Map displaced = d->Record("plugin unloaded: another file claims its name");
  EXPECT_EQ(displaced.value("file", ""), "x_a.wasm") << d->Stderr();
  EXPECT_EQ(displaced.value("error", ""), claimed(a, zero));
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait().code, 0) << d->Stderr();

  d = start();
  ASSERT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
  EXPECT_EQ(CountNamed(d->Stderr(), "plugin loaded", "x"), 0) << d->Stderr();
  EXPECT_EQ(d->Record("[PLUGIN] initial scan loaded plugins")["count"], 1);
  std::map<std::string, std::string> failed;
  for (const json::Map& r : DaemonProcess::Parse(d->Stderr())) {
    if (r.value("msg", "") == "initial plugin load failed") {
      failed[r.value("file", "")] = r.value("error", "");
    }
  }
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"x_0.wasm", claimed(zero, a)},
                                                        {"x_a.wasm", claimed(a, zero)}}));
  ASSERT_TRUE(os::Remove(zero));
  ASSERT_TRUE(d->WaitUntil([&](const std::string& err) {
    for (const json::Map& r : DaemonProcess::Parse(err)) {
      if (r.value("msg", "") == "plugin loaded" && r.value("file", "") == "x_a.wasm") return true;
    }
    return false;
  })) << d->Stderr();
  EXPECT_FALSE(d->HasRecord("auto-reload failed")) << d->Stderr();
}

}  // namespace
}  // namespace talven::cmd
