// The environment filter for child processes. Pure functions; safe from any
// thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace talven::policy {

// The 17 names kept when "exec"."env_allow" is empty.
const std::vector<std::string>& DefaultEnvAllow();

// The entries of `inherited` ("NAME=value") whose name is in `allow` (letter
// case ignored), each kept as it was and in its order; then each extra
// replaces the first kept entry of the same name (case ignored) and is
// appended as "name=value", allowed or not. Entries without "=" or with an
// empty name are dropped.
std::vector<std::string> FilterEnvList(const std::vector<std::string>& inherited,
                                       const std::vector<std::string>& allow,
                                       const std::map<std::string, std::string>* extra);

// The filter with DefaultEnvAllow() and no extras, for callers without an
// engine.
std::vector<std::string> MinimalEnv(const std::vector<std::string>& inherited);

}  // namespace talven::policy
