// Provider configuration (one entry of the `models` section of config.json),
// its hand-written JSON form (keys matched without regard to letter case,
// unknown keys ignored), the built-in default provider, the vendor tests and
// the endpoint rule that turns a configured base address into a request URL.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::model {

struct ProviderConfig {
  std::string name;            // what callers pick the provider by
  std::string provider;        // vendor tag; only "deepseek" (any case) has a meaning
  std::string endpoint;        // base address of the API
  std::string api_key;         // bearer key; a secret, never logged; empty: no Authorization
  std::string model;           // model id sent on the wire
  bool is_default = false;     // "default": preferred when a call names no provider
  std::string kind;            // stored and written back only; omitted when empty
  int64_t context_window = 0;  // tokens; 0 means not set; omitted when 0
};

// The DeepSeek public API's host, recognised in endpoints and used by the
// built-in provider.
inline constexpr std::string_view kDeepSeekHost = "api.deepseek.com";

// The configuration used when config.json holds no usable document: one
// provider "deepseek" on the DeepSeek public API, model "deepseek-flash", default.
std::vector<ProviderConfig> DefaultProviderConfigs();

// {"name","provider","endpoint","api_key","model","default","kind","context_window"}.
json::Object ToJSON(const ProviderConfig& c);
json::Object ToJSON(const std::vector<ProviderConfig>& list);
// Reads one entry; a value of the wrong JSON type fails naming its key.
Result<ProviderConfig> ProviderConfigFromJSON(const json::Map& j);
// Reads the `models` array; null reads as an empty list.
Result<std::vector<ProviderConfig>> ProviderConfigsFromJSON(const json::Map& j);

// True when `provider` is "deepseek" in any case, or the endpoint names the
// DeepSeek public API.
bool IsDeepSeek(const ProviderConfig& c);
// Every provider takes images except DeepSeek ones whose model is not a
// "flash" model.
bool SupportsImageInput(const ProviderConfig& c);

// True when the base's last path segment (before any "?") is an API version
// such as v1, v4, v1beta, v2alpha3 or v1.5.
bool HasAPIVersion(std::string_view base);
// The request address for `path` ("/chat/completions", "/embeddings") under a
// configured endpoint: trailing "/" dropped; used unchanged when it already ends
// with the path; "/v1" inserted unless it ends in a version segment.
std::string BuildEndpoint(std::string_view base, std::string_view path);

}  // namespace talven::model
