// How the settings routes keep stored keys when a client sends back the
// masked (or an empty) key it was shown. A kept key only ever goes where it
// went before: an entry whose address moves to another origin (scheme, host,
// port) must send its key again, so a page that can post settings cannot
// send a stored key to a host of its choosing. Pure functions; not part of
// the package's interface.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/media/config.h"
#include "internal/model/provider.h"
#include "pkg/base/error.h"

namespace talven::gateway {

// True when both URLs name the same scheme, host and port (a missing port is
// the scheme's own); two texts that do not parse match only when equal.
bool SameURLOrigin(std::string_view a, std::string_view b);

// The provider list to store: each incoming entry whose key is empty or
// masked takes the key of the stored entry of its name (the later of two),
// an endpoint sent back in its masked display form takes the stored one, and
// a context window of 0 takes the stored one. Refused (nothing to store)
// when such an entry's endpoint left its stored origin, when a masked key
// names no stored entry, or when a masked endpoint is not the display form of
// the stored one.
Result<std::vector<model::ProviderConfig>> MergeProviderKeys(
    const std::vector<model::ProviderConfig>& stored, std::vector<model::ProviderConfig> incoming);

// The media section to store: next, with blank or masked keys replaced by the
// stored ones, base URLs sent back in their masked display form replaced by
// the stored ones, and a stored video block kept when next has none. Refused
// as "media" or "media.video" when a kept key would go to an origin it was
// not stored for, when a masked key has no stored block to come from, or when
// a masked base URL is not the display form of the stored one.
Result<media::Config> MergeMediaConfig(const std::optional<media::Config>& stored,
                                       media::Config next);

}  // namespace talven::gateway
