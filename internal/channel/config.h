// The `channels` section of config.json: the configured chat-channel webhooks,
// and its view over the configuration document (which keeps the section as
// raw JSON, type-checked on load). Plain values; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "pkg/base/json.h"

namespace talven::channel {

inline constexpr std::string_view kFormatEnvelope = "envelope";
inline constexpr std::string_view kFormatFeishuText = "feishu_text";

// One channel.
struct WebhookConfig {
  std::string name;                 // in routes, messages and session ids
  std::string url;                  // where replies are posted
  std::string secret;               // HMAC key of both directions (trimmed); empty: no inbound
  std::optional<bool> enabled;      // absent: enabled
  std::string format;               // "envelope" (also when empty) or "feishu_text"
  int64_t timeout_seconds = 0;      // each outbound post
  int64_t run_timeout_seconds = 0;  // each agent run
  int64_t queue_size = 0;           // places of the inbound queue

  bool IsEnabled() const { return enabled.value_or(true); }
  // {"name","url","secret"?,"enabled"?,"format"?,"timeout_seconds"?,
  // "run_timeout_seconds"?,"queue_size"?}
  json::Object ToJSON() const;
  // Reads a configured entry leniently: keys without regard to letter case,
  // mistyped members left empty.
  static WebhookConfig FromJSON(const json::Object& v);
};

struct Config {
  std::vector<WebhookConfig> webhooks;
};

// The section as stored; no webhooks when absent.
Config ChannelsConfig(const config::Config& cfg);

}  // namespace talven::channel
