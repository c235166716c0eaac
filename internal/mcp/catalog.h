// The catalog of MCP servers a user can install in one step: a built-in list
// of nine, or a list fetched from the configured `mcp.catalog_url`, checked
// entry by entry, kept in memory for a while and on disk as
// "mcp_catalog_cache.json" (the fallback when the source fails). The records
// and rules live here; the Manager serves snapshots (CatalogSnapshot).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::config {
struct Config;
}

namespace talven::mcp {

inline constexpr Duration kCatalogFetchTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultCatalogTTL = std::chrono::minutes(10);
inline constexpr Duration kCatalogErrorTTL = std::chrono::seconds(30);
inline constexpr int64_t kMaxCatalogBodyBytes = 1024 * 1024;
inline constexpr size_t kMaxCatalogEntries = 200;
inline constexpr size_t kMaxCatalogNameLen = 64;
inline constexpr size_t kMaxCatalogDescLen = 240;
inline constexpr size_t kMaxCatalogArgs = 32;
inline constexpr size_t kMaxCatalogArgLen = 256;
inline constexpr std::string_view kCatalogCacheFile = "mcp_catalog_cache.json";

// One installable server. In the remote document and the cache file its keys
// are the field names ("Name", "WorkDir"), matched without regard to case.
struct CatalogEntry {
  std::string name;
  std::string description;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // names the user must fill (built-in entries only)
  std::string work_dir;
};

struct CatalogRejectedEntry {
  std::string name;  // trimmed; empty when missing
  std::string reason;
};

struct CatalogResult {
  std::vector<CatalogEntry> entries;
  std::string source;  // "builtin", "remote" or "cache"
  Time fetched_at = kZeroTime;
  std::string problem;  // why the remote source was not used
  std::vector<CatalogRejectedEntry> rejected;
};

// The `mcp` section of config.json.
struct CatalogConfig {
  std::string catalog_url;
  int64_t catalog_cache_ttl_minutes = 0;
  // The minutes as a duration; 0 when not positive.
  Duration TTL() const;
};
// The section as stored (keys in any case), or an empty one.
CatalogConfig MCPConfig(const config::Config& cfg);

// The nine built-in entries, afresh.
std::vector<CatalogEntry> DefaultCatalog();
// The accepted entries (rebuilt) and the refused ones, in order.
std::pair<std::vector<CatalogEntry>, std::vector<CatalogRejectedEntry>> SanitizeCatalog(
    const std::vector<CatalogEntry>& entries);
// True unless the URL is https or names a loopback host.
bool InsecureCatalogURL(std::string_view url);

// The entries of a decoded document: {"entries": [...]} (keys in any case).
Result<std::vector<CatalogEntry>> DecodeCatalog(const json::Map& doc);
// The cache file: {"fetched_at", "entries"} with all six keys per entry.
std::string MarshalCatalogCache(Time fetched_at, const std::vector<CatalogEntry>& entries);

}  // namespace talven::mcp
