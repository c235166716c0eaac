/*
 * Parses the configuration's media section, if present, and passes it through Requirement.
 */
#include "internal/media/view.h"

namespace talven::media {

std::pair<Config, Status> MediaConfig(const config::Config& cfg) {
  if (!cfg.media) return {DefaultConfig(), OK()};
  return Config::FromJSON(*cfg.media).Requirement();
}

}  // namespace talven::media
