// The configuration document config.json: its one in-memory form (Config), the
// built-in default document, its JSON form and the defaulted views through
// which other packages read a section.
//
// Optional sections and the provider list are held through shared pointers to
// const records: a copy of a Config shares them, and nobody can change a
// record in place, so a copy handed out earlier never changes under its
// holder. A change installs new records (see Manager::Update).
//
// Sections owned by packages that build on this one (cron, channels, mcp,
// media, agent, compress) are kept as the JSON objects the file holds,
// type-checked on load and written back as they were read; their owners
// decode them.
//
// Plain values; a Config is not synchronised, but copies may be read from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/extractor.h"
#include "internal/memory/retrieval.h"
#include "internal/memory/vectors/vector_index.h"
#include "internal/model/provider.h"
#include "internal/stats/stats.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::config {

inline constexpr int64_t kDefaultLogMaxFileMb = 64;
inline constexpr int kDefaultLogKeep = 5;
inline constexpr int kMaxLogKeep = 50;

// The address the gateway listens on when server.host is empty.
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";

template <class T>
using Section = std::shared_ptr<const T>;

template <class T>
Section<T> MakeSection(T value) {
  return std::make_shared<const T>(std::move(value));
}

struct ServerConfig {
  int64_t port = 0;
  std::string host;
  std::vector<std::string> allowed_origins;  // omitted when empty
  bool trust_proxy_headers = false;          // omitted when false

  // "host:port" to listen on; an empty host means 127.0.0.1, never every
  // interface; an IPv6 host is bracketed.
  std::string ListenAddr() const;
};

struct EvolutionConfig {
  bool auto_evolve = false;
  int64_t cycle_interval_h = 0;
  // Absent (key or whole section) means required: only an explicit false
  // lets self-changes deploy without an operator.
  bool require_approval = true;
};

struct AuthConfig {
  std::optional<bool> enabled;             // omitted when absent
  std::vector<std::string> known_devices;  // omitted when empty
  // True unless enabled is present and false.
  bool IsEnabled() const { return enabled.value_or(true); }
};

struct LoggingConfig {
  std::string dir;          // omitted when empty
  int64_t max_file_mb = 0;  // omitted when 0
  int64_t keep = 0;         // omitted when 0
  std::optional<bool> also_stderr;
};

// The defaulted logging view; never stored.
struct LoggingSettings {
  std::string dir;
  int64_t max_bytes = 0;
  int keep = 0;
  bool also_stderr = true;
};

struct MarketConfig {
  std::string base_url;        // omitted when empty; empty switches the market off
  std::string verify_key_hex;  // omitted when empty
};

// A section kept as the JSON object the file holds.
using RawSection = Section<json::Object>;

struct Config {
  ServerConfig server;
  Section<std::vector<model::ProviderConfig>> models;  // null: written as null
  RawSection cron;
  EvolutionConfig evolution;
  AuthConfig auth;
  RawSection agent;
  Section<stats::BudgetConfig> stats;
  Section<memory::RetrievalConfig> memory;
  Section<memory::ExtractorConfig> extractor;
  Section<memory::SemanticConfig> semantic;
  Section<LoggingConfig> logging;
  std::optional<bool> long_term_memory;
  RawSection channels;
  RawSection mcp;
  RawSection compress;
  RawSection media;
  MarketConfig market;

  // ---- defaulted views (work on this copy, never fail) ----
  config::LoggingSettings LoggingSettings() const;
  // daily_tokens when positive, else 0.
  int64_t DailyTokenBudget() const;
  // The stored switch; true when absent.
  bool LongTermMemoryEnabled() const;
  // The stored record unchanged (its owner normalises it), or the defaults.
  memory::RetrievalConfig RetrievalConfig() const;
  // Enabled as stored; each number of 0 or less takes its default (60, 5, 48)
  // with one warning naming the effective values. Defaults when absent.
  memory::ExtractorConfig ExtractorConfig() const;
  // The stored section normalised; switched off with weight 0.5 when absent.
  memory::SemanticConfig SemanticConfig() const;
  // The provider list; empty when the document has none.
  std::vector<model::ProviderConfig> Providers() const;
};

// The document used when config.json cannot be loaded.
Config DefaultConfig();

// The document in its saved field order.
json::Object ToJSON(const Config& c);
// The file's whole text: two-blank indentation, no trailing line break.
std::string Marshal(const Config& c);
// Decodes a document. Keys match without regard to letter case, unknown keys
// are ignored, keys the text lacks stay zero or absent (no defaults are
// merged). A value of the wrong type anywhere, one the start would refuse
// (schema.h), a member written twice or a document that is not an object
// fails the whole decode: the one check of every reader and every change.
Result<Config> Parse(std::string_view text);

}  // namespace talven::config
