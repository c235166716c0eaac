// User preferences ("semantic/preferences.json"): blocked tools, default
// parameters, custom instructions and privacy settings, read and replaced
// whole by the gateway's preference routes and the terminal client.
//
// Owned by the memory system. Safe from any thread: one read-write lock; an
// update holds it for writing across its save, so a reader during a save
// waits for the disk write. A failed save changes nothing, in memory or on
// disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::memory {

struct PrivacySettings {
  bool allow_trajectory_upload = false;
  bool allow_cloud_sync = false;
  int64_t max_data_retention_days = 0;
};

struct UserPreferences {
  std::optional<std::vector<std::string>> blocked_tools;             // nullopt: JSON null
  std::optional<std::map<std::string, std::string>> default_params;  // nullopt: JSON null
  std::optional<std::vector<std::string>> custom_instructions;       // nullopt: JSON null
  memory::PrivacySettings privacy_settings;
  Time last_edited;

  // Every key, in the file's order.
  json::Object ToJSON() const;
  // Decodes the file's JSON; missing keys read as empty, wrong types fail.
  static Result<UserPreferences> FromJSON(std::string_view text);
};

// No blocked tools, empty default parameters ({}), no custom instructions,
// both privacy flags off, 90 retention days, edited now.
UserPreferences DefaultPreferences();

class SemanticMemory {
 public:
  SemanticMemory(const SemanticMemory&) = delete;
  SemanticMemory& operator=(const SemanticMemory&) = delete;

  UserPreferences GetPreferences() const;
  // Replaces all preferences at once (last_edited set to now) and saves them.
  Status UpdatePreferences(UserPreferences prefs);

  // For tests: replaces the clock.
  void SetClock(NowFunc clock) { clock_ = std::move(clock); }

 private:
  friend Result<std::unique_ptr<SemanticMemory>> NewSemanticMemory(
      const std::string& data_dir, std::shared_ptr<logger::Logger> log);
  SemanticMemory(std::string dir, std::shared_ptr<logger::Logger> log)
      : data_dir_(std::move(dir)), log_(std::move(log)) {}
  Time now() const { return clock_ ? clock_() : talven::Now(); }
  Status SaveLocked(const UserPreferences& p) const REQUIRES(mu_);

  const std::string data_dir_;  // the folder "semantic"
  const std::shared_ptr<logger::Logger> log_;
  NowFunc clock_;
  mutable SharedMutex mu_;
  UserPreferences prefs_ GUARDED_BY(mu_);
};

// Opens "semantic/preferences.json", writing the defaults when it is missing.
// A file that cannot be read or parsed is left as it is and fails the open.
Result<std::unique_ptr<SemanticMemory>> NewSemanticMemory(const std::string& data_dir,
                                                          std::shared_ptr<logger::Logger> log);

}  // namespace talven::memory
