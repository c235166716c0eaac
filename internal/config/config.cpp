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
  c.Port = Int(s, "port");
  c.Host = Str(s, "host");
  c.AllowedOrigins = StrList(s, "allowed_origins");
  c.TrustProxyHeaders = OptBool(s, "trust_proxy_headers").value_or(false);
  return c;
}

EvolutionConfig ReadEvolution(const json::Object& s) {
  EvolutionConfig c;
  c.AutoEvolve = OptBool(s, "auto_evolve").value_or(false);
  c.CycleIntervalH = Int(s, "cycle_interval_hours");
  c.RequireApproval = OptBool(s, "require_approval").value_or(true);
  return c;
}

AuthConfig ReadAuth(const json::Object& s) {
  AuthConfig c;
  c.Enabled = OptBool(s, "enabled");
  c.KnownDevices = StrList(s, "known_devices");
  return c;
}

LoggingConfig ReadLogging(const json::Object& s) {
  LoggingConfig c;
  c.Dir = Str(s, "dir");
  c.MaxFileMB = Int(s, "max_file_mb");
  c.Keep = Int(s, "keep");
  c.AlsoStderr = OptBool(s, "also_stderr");
  return c;
}

MarketConfig ReadMarket(const json::Object& s) {
  return MarketConfig{Str(s, "base_url"), Str(s, "verify_key_hex")};
}

// ---- writing ----

json::Object ServerJSON(const ServerConfig& c) {
  json::Object o;
  o["port"] = c.Port;
  o["host"] = c.Host;
  if (!c.AllowedOrigins.empty()) o["allowed_origins"] = c.AllowedOrigins;
  if (c.TrustProxyHeaders) o["trust_proxy_headers"] = true;
  return o;
}

json::Object EvolutionJSON(const EvolutionConfig& c) {
  json::Object o;
  o["auto_evolve"] = c.AutoEvolve;
  o["cycle_interval_hours"] = c.CycleIntervalH;
  o["require_approval"] = c.RequireApproval;
  return o;
}

json::Object AuthJSON(const AuthConfig& c) {
  json::Object o = json::Object::object();
  if (c.Enabled) o["enabled"] = *c.Enabled;
  if (!c.KnownDevices.empty()) o["known_devices"] = c.KnownDevices;
  return o;
}

json::Object LoggingJSON(const LoggingConfig& c) {
  json::Object o = json::Object::object();
  if (!c.Dir.empty()) o["dir"] = c.Dir;
  if (c.MaxFileMB != 0) o["max_file_mb"] = c.MaxFileMB;
  if (c.Keep != 0) o["keep"] = c.Keep;
  if (c.AlsoStderr) o["also_stderr"] = *c.AlsoStderr;
  return o;
}

json::Object MarketJSON(const MarketConfig& c) {
  json::Object o = json::Object::object();
  if (!c.BaseURL.empty()) o["base_url"] = c.BaseURL;
  if (!c.VerifyKeyHex.empty()) o["verify_key_hex"] = c.VerifyKeyHex;
  return o;
}

json::Object StatsJSON(const stats::BudgetConfig& c) {
  json::Object o = json::Object::object();
  if (c.DailyTokens != 0) o["daily_tokens"] = c.DailyTokens;
  return o;
}

RawSection Raw(json::Object o) { return MakeSection(std::move(o)); }

}  // namespace

std::string ServerConfig::ListenAddr() const {
  std::string host = std::string(text::TrimSpace(Host));
  if (host.empty()) host = kDefaultListenHost;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

config::LoggingSettings Config::LoggingSettings() const {
  config::LoggingSettings s;
  s.MaxBytes = defaultLogMaxFileMB << 20;
  s.Keep = defaultLogKeep;
  s.AlsoStderr = true;
  if (!Logging) return s;
  s.Dir = std::string(text::TrimSpace(Logging->Dir));
  if (Logging->MaxFileMB > 0) s.MaxBytes = Logging->MaxFileMB << 20;
  if (Logging->Keep > 0) s.Keep = static_cast<int>(std::min<int64_t>(Logging->Keep, maxLogKeep));
  s.AlsoStderr = Logging->AlsoStderr.value_or(true);
  return s;
}

int64_t Config::DailyTokenBudget() const { return Stats ? Stats->Limit() : 0; }

bool Config::LongTermMemoryEnabled() const { return LongTermMemory.value_or(true); }

memory::RetrievalConfig Config::RetrievalConfig() const {
  return Memory ? *Memory : memory::DefaultRetrievalConfig();
}

memory::ExtractorConfig Config::ExtractorConfig() const {
  const memory::ExtractorConfig defaults;
  if (!Extractor) return defaults;
  memory::ExtractorConfig c = *Extractor;
  bool fixed = false;
  for (auto [field, fallback] : {std::pair{&c.IntervalMinutes, defaults.IntervalMinutes},
                                 std::pair{&c.MaxNotesPerRun, defaults.MaxNotesPerRun},
                                 std::pair{&c.LookbackHours, defaults.LookbackHours}}) {
    if (*field <= 0) {
      *field = fallback;
      fixed = true;
    }
  }
  if (fixed) {
    logger::Warn("invalid extractor config values, falling back to defaults for those fields",
                 "interval_minutes", c.IntervalMinutes, "max_notes_per_run", c.MaxNotesPerRun,
                 "lookback_hours", c.LookbackHours);
  }
  return c;
}

memory::SemanticConfig Config::SemanticConfig() const {
  if (!Semantic) return memory::SemanticConfig{.Weight = 0.5};
  return Semantic->Normalized();
}

std::vector<model::ProviderConfig> Config::Providers() const {
  return Models ? *Models : std::vector<model::ProviderConfig>{};
}

Config DefaultConfig() {
  Config c;
  c.Server.Port = 5000;
  c.Server.Host = std::string(kDefaultListenHost);
  c.Models = MakeSection(model::DefaultProviderConfigs());
  c.Evolution = EvolutionConfig{false, 24, true};
  c.Agent = Raw({{"max_plan_steps", 12},
                 {"max_run_seconds", 600},
                 {"max_tokens", 200000},
                 {"subagent_max_steps", 5}});
  c.Memory = MakeSection(memory::DefaultRetrievalConfig());
  c.Extractor = MakeSection(memory::ExtractorConfig{});
  c.Semantic = MakeSection(memory::SemanticConfig{.Weight = 0.5});
  c.LongTermMemory = true;
  c.Compress = Raw(
      {{"enabled", true}, {"trigger_chars", 6000}, {"keep_recent", 6}, {"summary", "extractive"}});
  return c;
}

json::Object ToJSON(const Config& c) {
  json::Object o;
  o["server"] = ServerJSON(c.Server);
  o["models"] = c.Models ? model::ToJSON(*c.Models) : json::Object();
  if (c.Cron) o["cron"] = *c.Cron;
  o["evolution"] = EvolutionJSON(c.Evolution);
  o["auth"] = AuthJSON(c.Auth);
  if (c.Agent) o["agent"] = *c.Agent;
  if (c.Stats) o["stats"] = StatsJSON(*c.Stats);
  if (c.Memory) o["memory"] = c.Memory->ToJSON();
  if (c.Extractor) o["extractor"] = c.Extractor->ToJSON();
  if (c.Semantic) o["semantic"] = c.Semantic->ToJSON();
  if (c.Logging) o["logging"] = LoggingJSON(*c.Logging);
  if (c.LongTermMemory) o["long_term_memory"] = *c.LongTermMemory;
  if (c.Channels) o["channels"] = *c.Channels;
  if (c.MCP) o["mcp"] = *c.MCP;
  if (c.Compress) o["compress"] = *c.Compress;
  if (c.Media) o["media"] = *c.Media;
  o["market"] = MarketJSON(c.Market);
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
  if (const auto* s = Member(d, "server")) c.Server = ReadServer(*s);
  if (const auto* s = Member(d, "models")) {
    auto list = model::ProviderConfigsFromJSON(json::ToMap(*s));
    if (!list) return Fail(list.error().Wrap("config"));
    c.Models = MakeSection(std::move(*list));
  }
  if (const auto* s = Member(d, "evolution")) c.Evolution = ReadEvolution(*s);
  if (const auto* s = Member(d, "auth")) c.Auth = ReadAuth(*s);
  if (const auto* s = Member(d, "stats")) {
    c.Stats = MakeSection(stats::BudgetConfig{Int(*s, "daily_tokens")});
  }
  if (const auto* s = Member(d, "memory")) {
    c.Memory = MakeSection(memory::RetrievalConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = Member(d, "extractor")) {
    c.Extractor = MakeSection(memory::ExtractorConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = Member(d, "semantic")) {
    c.Semantic = MakeSection(memory::SemanticConfig::FromJSON(json::ToMap(*s)));
  }
  if (const auto* s = Member(d, "logging")) c.Logging = MakeSection(ReadLogging(*s));
  if (const auto* s = Member(d, "long_term_memory")) c.LongTermMemory = s->get<bool>();
  if (const auto* s = Member(d, "market")) c.Market = ReadMarket(*s);

  struct RawKey {
    std::string_view key;
    RawSection Config::*field;
  };
  for (const RawKey& r : {RawKey{"cron", &Config::Cron}, RawKey{"agent", &Config::Agent},
                          RawKey{"channels", &Config::Channels}, RawKey{"mcp", &Config::MCP},
                          RawKey{"compress", &Config::Compress}, RawKey{"media", &Config::Media}}) {
    if (const auto* s = Member(d, r.key)) c.*r.field = Raw(*s);
  }
  return c;
}

}  // namespace talven::config
