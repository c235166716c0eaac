// The configuration document's view of the "media" section, for the daemon's
// start-up and the gateway's media routes. A pure function of a copy.
#pragma once

#include <utility>

#include "internal/config/config.h"
#include "internal/media/config.h"
#include "pkg/base/error.h"

namespace talven::media {

// DefaultConfig() and no error without a "media" section; otherwise the
// section through Config::Requirement, with its first problem. Media clients
// are built only from a result without error.
std::pair<Config, Status> MediaConfig(const config::Config& cfg);

}  // namespace talven::media
