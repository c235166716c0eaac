#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "pkg/logger/logger.h"

namespace talven::config {
namespace {

TEST(ConfigTest, EmptyObjectLoadsZeroValuesAndViewsStillDefault) {
  auto c = Parse("{}");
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
  EXPECT_EQ(logs.max_bytes, 64 << 20);
  EXPECT_EQ(logs.keep, 5);
  EXPECT_TRUE(logs.also_stderr);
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
  auto c = Parse(R"({"Server": {"PORT": 7000, "Host": "0.0.0.0", "extra": [1]},
                     "unknown": {"a": 1}, "long_term_memory": null,
                     "Logging": {"keep": 80, "max_file_mb": 10, "also_stderr": false}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->server.port, 7000);
  EXPECT_EQ(c->server.host, "0.0.0.0");
  EXPECT_FALSE(c->long_term_memory.has_value());
  auto logs = c->LoggingSettings();
  EXPECT_EQ(logs.keep, 50);
  EXPECT_EQ(logs.max_bytes, 10485760);
  EXPECT_FALSE(logs.also_stderr);
  EXPECT_EQ(ToJSON(*c).count("unknown"), 0u);
}

TEST(ConfigTest, RawSectionsAreWrittenBackAsRead) {
  const std::string cron =
      R"({"jobs":[{"prompt":"p","id":"a","x-note":"keep me"}],"enabled":true})";
  auto c = Parse(R"({"cron": )" + cron +
                 R"(, "media": {"enabled": false, "video": {"enabled": true}}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_NE(c->cron, nullptr);
  json::Object out = ToJSON(*c);
  EXPECT_EQ(json::Marshal(out["cron"]), cron);
  EXPECT_EQ(json::Marshal(out["media"]), R"({"enabled":false,"video":{"enabled":true}})");
  EXPECT_EQ(out.count("agent"), 0u);
}

TEST(ConfigTest, AuthAndSwitchesFollowTheirStoredValues) {
  auto off = Parse(R"({"auth": {"enabled": false}, "long_term_memory": false,
                       "stats": {"daily_tokens": -5}})");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->auth.IsEnabled());
  EXPECT_FALSE(off->LongTermMemoryEnabled());
  EXPECT_EQ(off->DailyTokenBudget(), 0);
  auto on = Parse(R"({"auth": {"known_devices": ["ab"]}, "stats": {"daily_tokens": 900}})");
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->auth.IsEnabled());
  EXPECT_EQ(on->DailyTokenBudget(), 900);
  EXPECT_EQ(json::Marshal(ToJSON(*on)["auth"]), R"({"known_devices":["ab"]})");
}

TEST(ConfigTest, ExtractorViewDefaultsEachNonPositiveNumberWithOneWarning) {
  testutil::ScopedLogCapture cap(logger::kInfo);
  auto c = Parse(R"({"extractor": {"enabled": false, "interval_minutes": 0}})");
  ASSERT_TRUE(c.has_value());
  memory::ExtractorConfig e = c->ExtractorConfig();
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.interval_minutes, 60);
  EXPECT_EQ(e.max_notes_per_run, 5);
  EXPECT_EQ(e.lookback_hours, 48);
  std::vector<std::string> lines = cap.log->Lines();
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
  EXPECT_EQ(cap.log->Lines().size(), 1u);
}

TEST(ConfigTest, SemanticViewIsNormalised) {
  memory::SemanticConfig absent = Parse("{}")->SemanticConfig();
  EXPECT_FALSE(absent.enabled);
  EXPECT_EQ(absent.weight, 0.5);
  auto c = Parse(R"({"semantic": {"enabled": true, "provider": " p ", "model": "m", "weight": 3,
                                  "top_k": 80}})");
  ASSERT_TRUE(c.has_value());
  memory::SemanticConfig s = c->SemanticConfig();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.provider, "p");
  EXPECT_EQ(s.weight, 1);
  EXPECT_EQ(s.top_k, 50);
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
  EXPECT_EQ(j.count("cron") + j.count("stats") + j.count("logging") + j.count("media"), 0u);
  // What the defaults write reads back to the same text.
  auto again = Parse(Marshal(c));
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
    ServerConfig s{5000, tc.host, {}, false};
    EXPECT_EQ(s.ListenAddr(), tc.want) << tc.host;
  }
}

TEST(ConfigTest, StringsEscapeMarkupCharacters) {
  Config c;
  c.market.base_url = "https://m.example/?a=1&b=<2>";
  EXPECT_NE(Marshal(c).find(R"(https://m.example/?a=1\u0026b=\u003c2\u003e)"), std::string::npos);
}

}  // namespace
}  // namespace talven::config
