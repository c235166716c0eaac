/*
 * Turns the text of config.json into a Config and back, and works out the defaulted values other
 * code reads from it. Parse first checks the text and the decoded document, then copies the
 * sections it finds into records; the readers here rely on those checks and report no errors
 * themselves. ToJSON and Marshal take the way back and write what is stored. Defaults for absent
 * or unusable values come from the const view methods of Config, so loading and saving a document
 * does not write a view's default into it.
 */
#include "internal/config/config.h"

#include <algorithm>

#include "internal/config/schema.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::config {

namespace {

// ---- reading values whose types the schema has already checked ----

ServerConfig ReadServer(const json::Object& s) {
  // A key that is absent or null leaves its field at the struct's initialiser, so those
  // initialisers decide what a partly filled section means.
  ServerConfig c;
  json::ObjectReader rd(s);
  rd.Int("port", &c.port);
  rd.String("host", &c.host);
  rd.Strings("allowed_origins", &c.allowed_origins);
  rd.Bool("trust_proxy_headers", &c.trust_proxy_headers);
  return c;
}

EvolutionConfig ReadEvolution(const json::Object& s) {
  EvolutionConfig c;
  json::ObjectReader rd(s);
  rd.Bool("auto_evolve", &c.auto_evolve);
  rd.Int("cycle_interval_hours", &c.cycle_interval_h);
  rd.Bool("require_approval", &c.require_approval);
  return c;
}

AuthConfig ReadAuth(const json::Object& s) {
  AuthConfig c;
  json::ObjectReader rd(s);
  // Read into an optional, so a missing key stays distinct from a stored false and AuthJSON can
  // leave it out again.
  rd.Bool("enabled", &c.enabled);
  rd.Strings("known_devices", &c.known_devices);
  return c;
}

LoggingConfig ReadLogging(const json::Object& s) {
  LoggingConfig c;
  json::ObjectReader rd(s);
  rd.String("dir", &c.dir);
  rd.Int("max_file_mb", &c.max_file_mb);
  rd.Int("keep", &c.keep);
  rd.Bool("also_stderr", &c.also_stderr);
  return c;
}

MarketConfig ReadMarket(const json::Object& s) {
  MarketConfig c;
  json::ObjectReader rd(s);
  rd.String("base_url", &c.base_url);
  rd.String("verify_key_hex", &c.verify_key_hex);
  return c;
}

// ---- writing ----

json::Object ServerJSON(const ServerConfig& c) {
  json::Object o;
  o["port"] = c.port;
  o["host"] = c.host;
  if (!c.allowed_origins.empty()) o["allowed_origins"] = c.allowed_origins;
  if (c.trust_proxy_headers) o["trust_proxy_headers"] = true;
  return o;
}

json::Object EvolutionJSON(const EvolutionConfig& c) {
  json::Object o;
  o["auto_evolve"] = c.auto_evolve;
  o["cycle_interval_hours"] = c.cycle_interval_h;
  o["require_approval"] = c.require_approval;
  return o;
}

json::Object AuthJSON(const AuthConfig& c) {
  // Starts as an object because both members are conditional: a default-constructed json::Object
  // is null, and Parse refuses "auth": null, so a saved file without auth values could not be
  // loaded again.
  json::Object o = json::Object::object();
  if (c.enabled) o["enabled"] = *c.enabled;
  if (!c.known_devices.empty()) o["known_devices"] = c.known_devices;
  return o;
}

json::Object LoggingJSON(const LoggingConfig& c) {
  json::Object o = json::Object::object();
  if (!c.dir.empty()) o["dir"] = c.dir;
  if (c.max_file_mb != 0) o["max_file_mb"] = c.max_file_mb;
  if (c.keep != 0) o["keep"] = c.keep;
  if (c.also_stderr) o["also_stderr"] = *c.also_stderr;
  return o;
}

json::Object MarketJSON(const MarketConfig& c) {
  json::Object o = json::Object::object();
  if (!c.base_url.empty()) o["base_url"] = c.base_url;
  if (!c.verify_key_hex.empty()) o["verify_key_hex"] = c.verify_key_hex;
  return o;
}

json::Object StatsJSON(const stats::BudgetConfig& c) {
  json::Object o = json::Object::object();
  // Drops just the zero. A negative number is written back as stored, although DailyTokenBudget
  // reports it as 0.
  if (c.daily_tokens != 0) o["daily_tokens"] = c.daily_tokens;
  return o;
}

RawSection Raw(json::Object o) { return MakeSection(std::move(o)); }

}  // namespace

std::string ServerConfig::ListenAddr() const {
  // Trimming comes before the empty test, so a host of blanks also falls back to the loopback
  // address.
  std::string h = std::string(text::TrimSpace(host));
  if (h.empty()) h = kDefaultListenHost;
  // A colon is taken as the sign of an IPv6 host: "::1" with port 5000 gives "[::1]:5000", while
  // "[::1]" is left as it is.
  if (h.find(':') != std::string::npos && !h.starts_with("[")) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

config::LoggingSettings Config::LoggingSettings() const {
  config::LoggingSettings s;
  s.max_bytes = kDefaultLogMaxFileMb << 20;
  s.keep = kDefaultLogKeep;
  s.also_stderr = true;
  if (!logging) return s;
  s.dir = std::string(text::TrimSpace(logging->dir));
  // Megabytes to bytes: 10 becomes 10485760. Zero or less keeps the 64 MB set above.
  if (logging->max_file_mb > 0) s.max_bytes = logging->max_file_mb << 20;
  // The cap is applied in 64 bits before the narrowing cast. 4294967297 gives 50 this way, whereas
  // casting first would turn it into 1.
  if (logging->keep > 0) s.keep = static_cast<int>(std::min<int64_t>(logging->keep, kMaxLogKeep));
  s.also_stderr = logging->also_stderr.value_or(true);
  return s;
}

int64_t Config::DailyTokenBudget() const { return stats ? stats->Limit() : 0; }

bool Config::LongTermMemoryEnabled() const { return long_term_memory.value_or(true); }

memory::RetrievalConfig Config::RetrievalConfig() const {
  return memory ? *memory : memory::DefaultRetrievalConfig();
}

memory::ExtractorConfig Config::ExtractorConfig() const {
  const memory::ExtractorConfig defaults;
  if (!extractor) return defaults;
  // Works on a copy; the shared record keeps its stored numbers, and ToJSON writes those.
  memory::ExtractorConfig c = *extractor;
  bool fixed = false;
  // Pairs a pointer into the copy with its default. The braced list needs elements of one type, so
  // a field added here must have the same integer type as the others.
  for (auto [field, fallback] : {std::pair{&c.interval_minutes, defaults.interval_minutes},
                                 std::pair{&c.max_notes_per_run, defaults.max_notes_per_run},
                                 std::pair{&c.lookback_hours, defaults.lookback_hours}}) {
    if (*field <= 0) {
      *field = fallback;
      fixed = true;
    }
  }
  // Logged after the loop so that several bad fields give one line, which shows the values after
  // repair. Nothing remembers the warning: a further call on the same record logs it again.
  if (fixed) {
    logger::Warn("invalid extractor config values, falling back to defaults for those fields",
                 "interval_minutes", c.interval_minutes, "max_notes_per_run", c.max_notes_per_run,
                 "lookback_hours", c.lookback_hours);
  }
  return c;
}

memory::SemanticConfig Config::SemanticConfig() const {
  if (!semantic) return memory::SemanticConfig{.weight = 0.5};
  return semantic->Normalized();
}

std::vector<model::ProviderConfig> Config::Providers() const {
  return models ? *models : std::vector<model::ProviderConfig>{};
}

Config DefaultConfig() {
  Config c;
  c.server.port = 5000;
  c.server.host = std::string(kDefaultListenHost);
  c.models = MakeSection(model::DefaultProviderConfigs());
  // Positional: auto_evolve, cycle_interval_h, require_approval. Swapping the two bools in the
  // struct would still compile and would reverse both switches here.
  c.evolution = EvolutionConfig{false, 24, true};
  c.agent = Raw({{"max_plan_steps", 12},
                 {"max_run_seconds", 600},
                 {"max_tokens", 200000},
                 {"subagent_max_steps", 5}});
  c.memory = MakeSection(memory::DefaultRetrievalConfig());
  c.extractor = MakeSection(memory::ExtractorConfig{});
  c.semantic = MakeSection(memory::SemanticConfig{.weight = 0.5});
  c.long_term_memory = true;
  c.compress = Raw(
      {{"enabled", true}, {"trigger_chars", 6000}, {"keep_recent", 6}, {"summary", "extractive"}});
  return c;
}

json::Object ToJSON(const Config& c) {
  // Members come out in the order they are assigned below, so moving a line reorders the saved
  // file.
  json::Object o;
  o["server"] = ServerJSON(c.server);
  // The null is deliberate and loads again: Parse accepts null for models and leaves the pointer
  // null, unlike for sections such as auth or logging.
  o["models"] = c.models ? model::ToJSON(*c.models) : json::Object();
  if (c.cron) o["cron"] = *c.cron;
  o["evolution"] = EvolutionJSON(c.evolution);
  o["auth"] = AuthJSON(c.auth);
  if (c.agent) o["agent"] = *c.agent;
  if (c.stats) o["stats"] = StatsJSON(*c.stats);
  if (c.memory) o["memory"] = c.memory->ToJSON();
  if (c.extractor) o["extractor"] = c.extractor->ToJSON();
  if (c.semantic) o["semantic"] = c.semantic->ToJSON();
  if (c.logging) o["logging"] = LoggingJSON(*c.logging);
  if (c.long_term_memory) o["long_term_memory"] = *c.long_term_memory;
  if (c.channels) o["channels"] = *c.channels;
  if (c.mcp) o["mcp"] = *c.mcp;
  if (c.compress) o["compress"] = *c.compress;
  if (c.media) o["media"] = *c.media;
  o["market"] = MarketJSON(c.market);
  return o;
}

std::string Marshal(const Config& c) { return json::MarshalIndent(ToJSON(c)); }

Result<Config> Parse(std::string_view text) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return Fail(doc.error().Wrap("config"));
  if (!doc->is_object()) return Fail("config: the document must be a JSON object");
  // Runs on the text rather than on doc, which lets the error name the line and column of the
  // second member. It must pass before values are read, since lookups disregard case and "port"
  // and "PORT" would compete for one field.
  if (auto st = CheckDuplicateMembers(text); !st) return Fail(st.error().Wrap("config"));
  // Passed on without Wrap, because the schema's messages already begin with "config: ". From here
  // on the readers can count on the value types.
  if (auto st = CheckObject(*doc, DocumentSchema(), ""); !st) return Fail(st.error());
  Config c;

  // Get yields a null pointer for a missing key and also for a null value, so "models": null
  // leaves c.models unset.
  json::ObjectReader d(*doc);
  if (const auto* s = d.Get("server")) c.server = ReadServer(*s);
  if (const auto* s = d.Get("models")) {
    auto list = model::ProviderConfigsFromJSON(json::ToMap(*s));
    if (!list) return Fail(list.error().Wrap("config"));
    c.models = MakeSection(std::move(*list));
  }
  if (const auto* s = d.Get("evolution")) c.evolution = ReadEvolution(*s);
  if (const auto* s = d.Get("auth")) c.auth = ReadAuth(*s);
  if (const auto* s = d.Get("stats")) {
    stats::BudgetConfig b;
    json::ObjectReader(*s).Int("daily_tokens", &b.daily_tokens);
    c.stats = MakeSection(b);
  }
  if (const auto* s = d.Get("memory")) {
    c.memory = MakeSection(memory::RetrievalConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = d.Get("extractor")) {
    c.extractor = MakeSection(memory::ExtractorConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = d.Get("semantic")) {
    c.semantic = MakeSection(memory::SemanticConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = d.Get("logging")) c.logging = MakeSection(ReadLogging(*s));
  // Goes straight into the optional; when it stays empty, LongTermMemoryEnabled answers true.
  d.Bool("long_term_memory", &c.long_term_memory);
  if (const auto* s = d.Get("market")) c.market = ReadMarket(*s);

  // Ties a key to the Config member that keeps its object undecoded. A new raw section needs a row
  // in this table and a line in ToJSON, or it is lost on the next save.
  struct RawKey {
    std::string_view key;
    RawSection Config::*field;
  };
  for (const RawKey& r : {RawKey{"cron", &Config::cron}, RawKey{"agent", &Config::agent},
                          RawKey{"channels", &Config::channels}, RawKey{"mcp", &Config::mcp},
                          RawKey{"compress", &Config::compress}, RawKey{"media", &Config::media}}) {
    if (const auto* s = d.Get(r.key)) c.*r.field = Raw(*s);
  }
  return c;
}

}  // namespace talven::config
