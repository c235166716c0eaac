/*
 * Pins down how the configuration document is read, refused, defaulted and written. Most tests
 * feed a JSON literal to Parse and then look at the stored fields, the defaulted views or the text
 * that Marshal gives back. The tables of refused documents compare whole error messages where the
 * wording and the path matter to the reader of the file, so rewording a message in the schema or
 * the duplicate check shows up here. Several tests check the stored value and the view side by
 * side, because the two are meant to differ: a view repairs, a save does not.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::config {
namespace {

// An Ed25519 public key (the curve's base point): a device key that can be
// listed.
constexpr const char* kDeviceKey =
    "5866666666666666666666666666666666666666666666666666666666666666";

// An empty document is valid. The struct fields stay zero and the section pointers null, while the
// views answer with their defaults, here without a stored section to start from.
TEST(ConfigTest, EmptyObjectLoadsZeroValuesAndViewsStillDefault) {
  auto c = Parse("{}");
  // The streamed text is evaluated just when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->server.port, 0);
  EXPECT_EQ(c->server.host, "");
  EXPECT_EQ(c->models, nullptr);
  EXPECT_EQ(c->cron, nullptr);
  EXPECT_EQ(c->logging, nullptr);
  EXPECT_TRUE(c->auth.IsEnabled());
  EXPECT_TRUE(c->LongTermMemoryEnabled());
  EXPECT_EQ(c->DailyTokenBudget(), 0);
  EXPECT_EQ(c->RetrievalConfig().half_life_days, 14);
  auto logs = c->LoggingSettings();
  // 64 MB shifted by 20 bits, 67108864 bytes.
  EXPECT_EQ(logs.max_bytes, 64 << 20);
  EXPECT_EQ(logs.keep, 5);
  EXPECT_TRUE(logs.also_stderr);
  // Compares the whole text, which fixes the member order, the two-blank indentation and the
  // missing final line break. Port 0 and the empty host are written as stored, not as the defaults
  // a view would give; auth and market appear as empty objects, and absent optional sections do
  // not appear.
  EXPECT_EQ(Marshal(*c),
            "{\n"
            "  \"server\": {\n    \"port\": 0,\n    \"host\": \"\"\n  },\n"
            "  \"models\": null,\n"
            "  \"evolution\": {\n    \"auto_evolve\": false,\n    \"cycle_interval_hours\": 0,\n"
            "    \"require_approval\": true\n  },\n"
            "  \"auth\": {},\n"
            "  \"market\": {}\n"
            "}");
}

// Covers the ways of not saying false: no section, a section without the key, a null and an
// explicit true. They rest on the struct's initialiser being true and on the reader leaving the
// field alone for a missing or null key. The last document also shows that an explicit false
// counts when the keys are written in another case.
TEST(ConfigTest, EvolutionApprovalIsRequiredUnlessExplicitlyOff) {
  struct Case {
    const char* doc;
    bool want;
  } cases[] = {{"{}", true},
               {R"({"evolution": {"auto_evolve": true}})", true},
               {R"({"evolution": {"require_approval": null}})", true},
               {R"({"evolution": {"require_approval": true}})", true},
               {R"({"Evolution": {"REQUIRE_APPROVAL": false}})", false}};
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_TRUE(cfg.has_value()) << c.doc;
    EXPECT_EQ(cfg->evolution.require_approval, c.want) << c.doc;
  }
}

TEST(ConfigTest, ValuesOfTheWrongTypeAnywhereRefuseTheDocument) {
  // The wrong value sits at different depths: in a plain section, in a list element, in sections
  // that are kept as raw JSON and under an upper-case key. 1e3 is refused like 5.5 although it
  // equals 1000, since an integer must be written as one. 18446744073709551615 is 2^64 - 1 and
  // does not fit a signed 64-bit field. The last two are a list in place of the object and text
  // that breaks off.
  const char* cases[] = {
      R"({"server": {"port": "5000"}})",
      R"({"server": {"allowed_origins": ["a", 1]}})",
      R"({"models": [{"name": "x", "default": "true"}]})",
      R"({"models": {"name": "x"}})",
      R"({"agent": {"max_tokens": 5.5}})",
      R"({"agent": {"max_tokens": 1e3}})",
      R"({"cron": {"jobs": [{"id": "a", "enabled": "yes"}]}})",
      R"({"media": {"video": {"seconds": "8"}}})",
      R"({"channels": {"webhooks": [3]}})",
      R"({"long_term_memory": 1})",
      R"({"MEMORY": {"half_life_days": "14"}})",
      R"({"stats": {"daily_tokens": 18446744073709551615}})",
      R"([])",
      R"({"server": )",
  };
  for (const char* doc : cases) {
    EXPECT_FALSE(Parse(doc).has_value()) << doc;
  }
}

TEST(ConfigTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // Holds unknown keys at the top level and inside server; both must be passed over without an
  // error, whatever their value's type.
  auto c = Parse(R"({"Server": {"PORT": 7000, "Host": "0.0.0.0", "extra": [1]},
                     "unknown": {"a": 1}, "long_term_memory": null,
                     "Logging": {"keep": 80, "max_file_mb": 10, "also_stderr": false}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->server.port, 7000);
  EXPECT_EQ(c->server.host, "0.0.0.0");
  // Null for a plain value counts as absent, so the optional stays empty instead of becoming
  // false.
  EXPECT_FALSE(c->long_term_memory.has_value());
  auto logs = c->LoggingSettings();
  // The file asks for 80 files, and the view caps that at kMaxLogKeep.
  EXPECT_EQ(logs.keep, 50);
  // 10 MB: 10 << 20.
  EXPECT_EQ(logs.max_bytes, 10485760);
  EXPECT_FALSE(logs.also_stderr);
  // Ignored also means not kept: an unknown top-level key is gone after a save, unlike an unknown
  // key inside a raw section.
  EXPECT_EQ(ToJSON(*c).count("unknown"), 0u);
}

TEST(ConfigTest, RawSectionsAreWrittenBackAsRead) {
  // The member order (prompt before id, jobs before enabled) and the unknown x-note must both
  // survive. Written without blanks because it is compared with json::Marshal's compact output.
  const std::string cron =
      R"({"jobs":[{"prompt":"p","id":"a","x-note":"keep me"}],"enabled":true})";
  auto c = Parse(R"({"cron": )" + cron +
                 R"(, "media": {"enabled": false, "video": {"enabled": true}}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_NE(c->cron, nullptr);
  json::Object out = ToJSON(*c);
  EXPECT_EQ(json::Marshal(out["cron"]), cron);
  EXPECT_EQ(json::Marshal(out["media"]), R"({"enabled":false,"video":{"enabled":true}})");
  // A raw section the text lacks stays out of the output and is not written as null.
  EXPECT_EQ(out.count("agent"), 0u);
}

TEST(ConfigTest, AuthAndSwitchesFollowTheirStoredValues) {
  // The negative budget is accepted on load; the view then turns it into 0.
  auto off = Parse(R"({"auth": {"enabled": false}, "long_term_memory": false,
                       "stats": {"daily_tokens": -5}})");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->auth.IsEnabled());
  EXPECT_FALSE(off->LongTermMemoryEnabled());
  EXPECT_EQ(off->DailyTokenBudget(), 0);
  // Lists a device but says nothing about enabled, which leaves authentication on.
  auto on = Parse(std::string(R"({"auth": {"known_devices": [")") + kDeviceKey +
                  R"("]}, "stats": {"daily_tokens": 900}})");
  ASSERT_TRUE(on.has_value()) << on.error().message();
  EXPECT_TRUE(on->auth.IsEnabled());
  EXPECT_EQ(on->DailyTokenBudget(), 900);
  // The enabled key must not appear: IsEnabled answers true, but the file never said so, and the
  // save writes the optional and not the answer.
  EXPECT_EQ(json::Marshal(ToJSON(*on)["auth"]),
            std::string(R"({"known_devices":[")") + kDeviceKey + R"("]})");
}

// Null is absent for a plain value; where a section or a list belongs, and as
// a list's element, it is a mistake that would drop what the file meant to
// say (a device whitelist among it). The provider list is written as null
// when there is none.
TEST(ConfigTest, NullWhereASectionOrListBelongsRefusesTheDocument) {
  // The path in a message uses the schema's spelling and not the file's: "AUTH" is reported as
  // auth. List elements carry their zero-based index.
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"null", "config: the document must be a JSON object"},
      {R"({"auth": null})", "config: auth: want an object, got null"},
      {R"({"AUTH": {"known_devices": null}})",
       "config: auth.known_devices: want a list of strings, got null"},
      {R"({"auth": {"known_devices": [null]}})",
       "config: auth.known_devices[0]: want a string, got null"},
      {R"({"server": {"allowed_origins": null}})",
       "config: server.allowed_origins: want a list of strings, got null"},
      {R"({"media": {"video": null}})", "config: media.video: want an object, got null"},
      {R"({"cron": {"jobs": [null]}})", "config: cron.jobs[0]: want an object, got null"},
      {R"({"models": [null]})", "config: models[0]: want an object, got null"},
      {R"({"logging": null})", "config: logging: want an object, got null"},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_FALSE(cfg.has_value()) << c.doc;
    EXPECT_EQ(cfg.error().message(), c.error) << c.doc;
  }
  // The counterpart: null is accepted for the provider list, for single strings and for switches,
  // and reads as if the key were missing.
  auto plain = Parse(R"({"models": null, "long_term_memory": null, "server": {"host": null},
                         "auth": {"enabled": null}, "market": {"verify_key_hex": null}})");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->models, nullptr);
  EXPECT_TRUE(plain->auth.IsEnabled());
  EXPECT_TRUE(plain->auth.known_devices.empty());
}

// The values the start refuses (the listen address, the device keys) refuse
// the document, so no reader and no change ever holds one.
TEST(ConfigTest, ValuesTheStartWouldRefuseRefuseTheDocument) {
  const std::string key = kDeviceKey;
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"server": {"port": 70000}})",
       "config: server.port: listen tcp 127.0.0.1:70000: invalid port"},
      {R"({"server": {"port": -1}})", "config: server.port: listen tcp 127.0.0.1:-1: invalid port"},
      {R"({"server": {"host": "example.com"}})",
       "config: server.host: listen tcp example.com:0: unknown host example.com"},
      {R"({"server": {"host": "127.0.0.1:80"}})",
       "config: server.host: listen tcp [127.0.0.1:80]:0: unknown host 127.0.0.1:80"},
      {R"({"server": {"host": "127.0.0.1\u0000evil"}})",
       R"(config: server.host: listen tcp "127.0.0.1\x00evil:0": the host holds a NUL byte)"},
      {R"({"auth": {"known_devices": [" )" + key + R"("]}})",
       "config: auth.known_devices[0]: \" " + key +
           "\" is not a usable device key: invalid device key hex: \" \" at offset 0 is not a "
           "hexadecimal digit"},
      {R"({"auth": {"known_devices": [")" + key + R"(", ")" + key.substr(2) + R"("]}})",
       "config: auth.known_devices[1]: \"" + key.substr(2) +
           "\" is not a usable device key: device key must be 32 bytes, got 31"},
      {R"({"auth": {"known_devices": [")" + std::string(64, '0') + R"("]}})",
       "config: auth.known_devices[0]: \"" + std::string(64, '0') +
           "\" is not a usable device key: device key is a low-order/non-canonical point"},
      {R"({"auth": {"known_devices": [")" + std::string(200, 'a') + R"("]}})",
       "config: auth.known_devices[0]: \"" + std::string(80, 'a') +
           "\u2026\" is not a usable device key: device key must be 32 bytes, got 100"},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_FALSE(cfg.has_value()) << c.doc;
    EXPECT_EQ(cfg.error().message(), c.error) << c.doc;
  }
  // The edges that must still load: ports 0 and 65535, an IPv6 host without brackets, a host with
  // blanks around it, an empty device list and a key in upper-case hex. Blanks are tolerated
  // around a host but not in front of a device key, as the table above shows.
  for (const std::string& doc : std::vector<std::string>{
           R"({"server": {"port": 0, "host": "localhost"}})",
           R"({"server": {"port": 65535, "host": "::1"}})",
           R"({"server": {"host": " 0.0.0.0 "}})",
           R"({"auth": {"known_devices": []}})",
           R"({"auth": {"known_devices": [")" + text::ToUpperASCII(key) + R"("]}})",
       }) {
    auto cfg = Parse(doc);
    EXPECT_TRUE(cfg.has_value()) << doc << ": " << cfg.error().message();
  }
}

// Keys match without regard to case, so a member written twice, in any
// case, would let one of the two silently win.
TEST(ConfigTest, AMemberWrittenTwiceRefusesTheDocument) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"{\n  \"auth\": {\"enabled\": false},\n  \"auth\": {}\n}",
       "config: json: parse error at line 3, column 3: duplicate member \"auth\""},
      {R"({"auth": {}, "a\u0075th": {}})",
       "config: json: parse error at line 1, column 14: duplicate member \"auth\""},
      {R"({"server": {"port": 1, "PORT": 2}})",
       "config: json: parse error at line 1, column 24: duplicate member \"server.PORT\" "
       "(keys match without regard to case: \"port\" came first)"},
      {R"({"models": [{"name": "a"}, {"name": "b", "x": {"k": 1, "K": 2}}]})",
       "config: json: parse error at line 1, column 56: duplicate member "
       "\"models[1].x.K\" (keys match without regard to case: \"k\" came first)"},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_FALSE(cfg.has_value()) << c.doc;
    EXPECT_EQ(cfg.error().message(), c.error) << c.doc;
  }
  // Repeats that are no duplicates: the same key in two sibling objects, a value equal to its key
  // and equal strings in a list. In z, the names k" and k differ by an escaped quote, which must
  // not be mistaken for the end of the name.
  auto fine = Parse(R"({"cron": {"jobs": [{"id": "a"}, {"id": "b"}]}, "x": {"id": "id"},
                        "y": ["id", "id"], "z": {"k\"": 1, "k": 2}})");
  EXPECT_TRUE(fine.has_value()) << fine.error().message();
}

TEST(ConfigTest, ExtractorViewDefaultsEachNonPositiveNumberWithOneWarning) {
  // Has to exist before the view is called, since the warning is logged there and not by Parse.
  testutil::ScopedLogCapture cap(logger::kInfo);
  // One number is 0 and two are missing. Missing ones are stored as 0 as well, so the view
  // replaces all three: 60, 5 and 48.
  auto c = Parse(R"({"extractor": {"enabled": false, "interval_minutes": 0}})");
  ASSERT_TRUE(c.has_value());
  memory::ExtractorConfig e = c->ExtractorConfig();
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.interval_minutes, 60);
  EXPECT_EQ(e.max_notes_per_run, 5);
  EXPECT_EQ(e.lookback_hours, 48);
  std::vector<std::string> lines = cap.log->Lines();
  // Three repaired fields, one line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          R"("msg":"invalid extractor config values, falling back to defaults for those fields","interval_minutes":60,"max_notes_per_run":5,"lookback_hours":48)"),
      std::string::npos)
      << lines[0];
  // Written back as stored, not as the view sees it.
  EXPECT_EQ(json::Marshal(ToJSON(*c)["extractor"]),
            R"({"enabled":false,"interval_minutes":0,"max_notes_per_run":0,"lookback_hours":0})");

  auto good =
      Parse(R"({"extractor": {"enabled": true, "interval_minutes": 15, "max_notes_per_run": 2,
                                      "lookback_hours": 6}})");
  EXPECT_EQ(good->ExtractorConfig().interval_minutes, 15);
  EXPECT_TRUE(Parse("{}")->ExtractorConfig().enabled);
  // Still the one line from the first document: valid numbers give no warning, and an absent
  // section returns the defaults before the numbers are looked at.
  EXPECT_EQ(cap.log->Lines().size(), 1u);
}

TEST(ConfigTest, SemanticViewIsNormalised) {
  memory::SemanticConfig absent = Parse("{}")->SemanticConfig();
  EXPECT_FALSE(absent.enabled);
  EXPECT_EQ(absent.weight, 0.5);
  // Out of range on purpose: the view trims the provider's blanks and brings weight 3 down to 1
  // and top_k 80 down to 50.
  auto c = Parse(R"({"semantic": {"enabled": true, "provider": " p ", "model": "m", "weight": 3,
                                  "top_k": 80}})");
  ASSERT_TRUE(c.has_value());
  memory::SemanticConfig s = c->SemanticConfig();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.provider, "p");
  EXPECT_EQ(s.weight, 1);
  EXPECT_EQ(s.top_k, 50);
  // An empty section is written with its switch alone; loading does not fill in a weight or a
  // top_k.
  EXPECT_EQ(json::Marshal(ToJSON(*Parse(R"({"semantic": {}})"))["semantic"]),
            R"({"enabled":false})");
}

TEST(ConfigTest, DefaultDocumentHoldsTheBuiltInSections) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.server.ListenAddr(), "127.0.0.1:5000");
  ASSERT_NE(c.models, nullptr);
  ASSERT_EQ(c.models->size(), 1u);
  EXPECT_EQ((*c.models)[0].name, "deepseek");
  EXPECT_TRUE((*c.models)[0].is_default);
  json::Object j = ToJSON(c);
  EXPECT_EQ(json::Marshal(j["semantic"]), R"({"enabled":false,"weight":0.5})");
  EXPECT_EQ(json::Marshal(j["extractor"]),
            R"({"enabled":true,"interval_minutes":60,"max_notes_per_run":5,"lookback_hours":48})");
  EXPECT_EQ(json::Marshal(j["compress"]),
            R"({"enabled":true,"trigger_chars":6000,"keep_recent":6,"summary":"extractive"})");
  EXPECT_EQ(json::Marshal(j["evolution"]),
            R"({"auto_evolve":false,"cycle_interval_hours":24,"require_approval":true})");
  EXPECT_EQ(j["long_term_memory"], true);
  // Counts cannot be negative, so a sum of 0 proves that each of the four sections is absent.
  EXPECT_EQ(j.count("cron") + j.count("stats") + j.count("logging") + j.count("media"), 0u);
  // What the defaults write reads back to the same text.
  auto again = Parse(Marshal(c));
  // The built-in document has to pass the same duplicate and schema checks as a file from disk,
  // because it may be saved and loaded again.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Marshal(*again), Marshal(c));
}

TEST(ConfigTest, ListenAddressNeverDefaultsToEveryInterface) {
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {{"", "127.0.0.1:5000"}, {"  ", "127.0.0.1:5000"}, {"0.0.0.0", "0.0.0.0:5000"},
               {"::1", "[::1]:5000"},  {"[::1]", "[::1]:5000"},  {"localhost", "localhost:5000"}};
  for (const auto& tc : cases) {
    // Built directly, without Parse, so the host reaches ListenAddr exactly as the table gives it.
    ServerConfig s{5000, tc.host, {}, false};
    EXPECT_EQ(s.ListenAddr(), tc.want) << tc.host;
  }
}

TEST(ConfigTest, StringsEscapeMarkupCharacters) {
  Config c;
  c.market.base_url = "https://m.example/?a=1&b=<2>";
  // Inside the raw literal the backslashes are real characters of the expected text: &, < and >
  // must come out as six-character escapes. A JSON reader decodes them to the same address.
  EXPECT_NE(Marshal(c).find(R"(https://m.example/?a=1\u0026b=\u003c2\u003e)"), std::string::npos);
}

}  // namespace
}  // namespace talven::config
