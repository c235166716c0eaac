// Settings of the image and video generation services: the "media" section
// of config.json (Config, with its "video" block VideoConfig), their defaults
// and checks, their JSON form, and the display form of their keys for the
// settings page. The keys are secrets: no error text made here carries one.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::media {

inline constexpr int64_t kDefaultTimeoutSeconds = 120;
inline constexpr std::string_view kDefaultModel = "gpt-image-1";
inline constexpr std::string_view kDefaultSize = "1024x1024";

inline constexpr std::string_view kVideoDefaultSize = "1280x720";
inline constexpr int64_t kVideoDefaultSeconds = 8;
inline constexpr int64_t kVideoDefaultPollSeconds = 5;
inline constexpr int64_t kVideoDefaultTimeoutSeconds = 900;
inline constexpr std::string_view kVideoDefaultSubmitPath = "/video/generations";
inline constexpr std::string_view kVideoDefaultStatusPath = "/video/generations/{id}";

// The "video" block. Every key but "enabled" is left out of JSON when empty.
struct VideoConfig {
  bool enabled = false;
  std::string base_url;  // blank: the image settings' base URL
  std::string api_key;   // blank: the image settings' key
  std::string model;
  std::string size;
  int64_t seconds = 0;
  std::string submit_path;
  std::string status_path_template;  // holds "{id}"
  int64_t poll_interval_seconds = 0;
  int64_t timeout_seconds = 0;  // the longest wait for one task

  json::Object ToJSON() const;
  // Keys match without regard to letter case; members of another type are
  // taken as absent.
  static VideoConfig FromJSON(const json::Object& o);
};

// The "media" section. Every key but "enabled" is left out of JSON when empty.
struct Config {
  bool enabled = false;  // image generation
  std::string base_url;  // the service root, typically ending in "/v1"
  std::string api_key;
  std::string model;
  std::string size;
  int64_t timeout_seconds = 0;  // one image exchange, answer included
  std::optional<VideoConfig> video;

  // The effective settings (time limit and size defaulted) and, when image
  // generation is enabled, the first problem found.
  std::pair<Config, Status> Requirement() const;
  // The effective video settings (inheriting the image service's base URL
  // and key, defaults filled in) and, when video is enabled, the first
  // problem found.
  std::pair<VideoConfig, Status> VideoRequirement() const;

  json::Object ToJSON() const;
  static Config FromJSON(const json::Object& o);
};

// The settings used when config.json has no "media" section: disabled, model
// "gpt-image-1", size "1024x1024", 120 s, no video block.
Config DefaultConfig();

// A copy for display with both keys masked, and both base URLs with their
// user information shown as "****@" and credential query values as "****"
// (mask::URL); c is not changed.
Config MaskConfig(const Config& c);
// The shared key masker (mask::Key).
std::string MaskKey(std::string_view key);
// next, unless it is blank or a masked value sent back: then old.
std::string KeepSecret(std::string_view next, std::string_view old);
// Whether key contains "****".
bool IsMasked(std::string_view key);

}  // namespace talven::media
