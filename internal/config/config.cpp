#include "internal/config/config.h"

#include <algorithm>

#include "internal/config/schema.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::config {

namespace {

// ---- reading values whose types the schema has already checked ----

const json::Object* Member(const json::Object& obj, std::string_view key) {
  const json::Object* v = json::FindCI(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::string Str(const json::Object& obj, std::string_view key) {
  const json::Object* v = Member(obj, key);
  return v ? v->get<std::string>() : std::string();
}

int64_t Int(const json::Object& obj, std::string_view key) {
  const json::Object* v = Member(obj, key);
  return v ? v->get<int64_t>() : 0;
}

std::optional<bool> OptBool(const json::Object& obj, std::string_view key) {
  const json::Object* v = Member(obj, key);
  if (!v) return std::nullopt;
  return v->get<bool>();
}

std::vector<std::string> StrList(const json::Object& obj, std::string_view key) {
  std::vector<std::string> out;
  const json::Object* v = Member(obj, key);
  if (!v) return out;
  for (const auto& item : *v)
    out.push_back(item.is_null() ? std::string() : item.get<std::string>());
  return out;
}

ServerConfig ReadServer(const json::Object& s) {
  ServerConfig c;
  c.port = Int(s, "port");
  c.host = Str(s, "host");
  c.allowed_origins = StrList(s, "allowed_origins");
  c.trust_proxy_headers = OptBool(s, "trust_proxy_headers").value_or(false);
  return c;
}

EvolutionConfig ReadEvolution(const json::Object& s) {
  EvolutionConfig c;
  c.auto_evolve = OptBool(s, "auto_evolve").value_or(false);
  c.cycle_interval_h = Int(s, "cycle_interval_hours");
  c.require_approval = OptBool(s, "require_approval").value_or(true);
  return c;
}

AuthConfig ReadAuth(const json::Object& s) {
  AuthConfig c;
  c.enabled = OptBool(s, "enabled");
  c.known_devices = StrList(s, "known_devices");
  return c;
}

LoggingConfig ReadLogging(const json::Object& s) {
  LoggingConfig c;
  c.dir = Str(s, "dir");
  c.max_file_mb = Int(s, "max_file_mb");
  c.keep = Int(s, "keep");
  c.also_stderr = OptBool(s, "also_stderr");
  return c;
}

MarketConfig ReadMarket(const json::Object& s) {
  return MarketConfig{Str(s, "base_url"), Str(s, "verify_key_hex")};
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
  if (c.daily_tokens != 0) o["daily_tokens"] = c.daily_tokens;
  return o;
}

RawSection Raw(json::Object o) { return MakeSection(std::move(o)); }

}  // namespace

std::string ServerConfig::ListenAddr() const {
  std::string h = std::string(text::TrimSpace(host));
  if (h.empty()) h = kDefaultListenHost;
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
  if (logging->max_file_mb > 0) s.max_bytes = logging->max_file_mb << 20;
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
  memory::ExtractorConfig c = *extractor;
  bool fixed = false;
  for (auto [field, fallback] : {std::pair{&c.interval_minutes, defaults.interval_minutes},
                                 std::pair{&c.max_notes_per_run, defaults.max_notes_per_run},
                                 std::pair{&c.lookback_hours, defaults.lookback_hours}}) {
    if (*field <= 0) {
      *field = fallback;
      fixed = true;
    }
  }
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
  json::Object o;
  o["server"] = ServerJSON(c.server);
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
  Config c;
  if (doc->is_null()) return c;  // "null" decodes into an empty document
  if (!doc->is_object()) return Fail("config: the document must be a JSON object");
  if (auto st = CheckObject(*doc, DocumentSchema(), ""); !st) return Fail(st.error());

  const json::Object& d = *doc;
  if (const auto* s = Member(d, "server")) c.server = ReadServer(*s);
  if (const auto* s = Member(d, "models")) {
    auto list = model::ProviderConfigsFromJSON(json::ToMap(*s));
    if (!list) return Fail(list.error().Wrap("config"));
    c.models = MakeSection(std::move(*list));
  }
  if (const auto* s = Member(d, "evolution")) c.evolution = ReadEvolution(*s);
  if (const auto* s = Member(d, "auth")) c.auth = ReadAuth(*s);
  if (const auto* s = Member(d, "stats")) {
    c.stats = MakeSection(stats::BudgetConfig{Int(*s, "daily_tokens")});
  }
  if (const auto* s = Member(d, "memory")) {
    c.memory = MakeSection(memory::RetrievalConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = Member(d, "extractor")) {
    c.extractor = MakeSection(memory::ExtractorConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = Member(d, "semantic")) {
    c.semantic = MakeSection(memory::SemanticConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = Member(d, "logging")) c.logging = MakeSection(ReadLogging(*s));
  if (const auto* s = Member(d, "long_term_memory")) c.long_term_memory = s->get<bool>();
  if (const auto* s = Member(d, "market")) c.market = ReadMarket(*s);

  struct RawKey {
    std::string_view key;
    RawSection Config::*field;
  };
  for (const RawKey& r : {RawKey{"cron", &Config::cron}, RawKey{"agent", &Config::agent},
                          RawKey{"channels", &Config::channels}, RawKey{"mcp", &Config::mcp},
                          RawKey{"compress", &Config::compress}, RawKey{"media", &Config::media}}) {
    if (const auto* s = Member(d, r.key)) c.*r.field = Raw(*s);
  }
  return c;
}

}  // namespace talven::config
