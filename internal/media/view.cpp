#include "internal/media/view.h"

namespace talven::media {

std::pair<Config, Status> MediaConfig(const config::Config& cfg) {
  if (!cfg.Media) return {DefaultConfig(), OK()};
  return Config::FromJSON(*cfg.Media).Requirement();
}

}  // namespace talven::media
