/*
 * Cuts an inherited environment down to an allow list, then lays explicit extras over what is
 * left.
 */
#include "internal/policy/env.h"

#include <set>

#include "pkg/base/text.h"

namespace talven::policy {

const std::vector<std::string>& DefaultEnvAllow() {
  static const std::vector<std::string> kNames = {
      "PATH",        "HOME",    "LANG",         "LC_ALL",       "TERM",  "SYSTEMROOT",
      "SYSTEMDRIVE", "COMSPEC", "PATHEXT",      "WINDIR",       "TEMP",  "TMP",
      "USERPROFILE", "APPDATA", "LOCALAPPDATA", "PROGRAMFILES", "GOROOT"};
  return kNames;
}

std::vector<std::string> FilterEnvList(const std::vector<std::string>& inherited,
                                       const std::vector<std::string>& allow,
                                       const std::map<std::string, std::string>* extra) {
  std::set<std::string> allowed;
  // Names are folded to upper case on both sides, so "Path=x" passes an allow entry "PATH" but is
  // copied with its own spelling.
  for (const std::string& n : allow) allowed.insert(text::ToUpperASCII(n));
  std::vector<std::string> out;
  for (const std::string& e : inherited) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (allowed.count(text::ToUpperASCII(std::string_view(e).substr(0, eq)))) out.push_back(e);
  }
  if (extra == nullptr) return out;
  // Extras come in key order and the search also covers extras already appended, so when both
  // "PATH" and "Path" are given, "Path" comes last and replaces the other.
  for (const auto& [name, value] : *extra) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (text::EqualFold(std::string_view(*it).substr(0, it->find('=')), name)) {
        // The erase invalidates the iterator, so the loop has to be left at once.
        out.erase(it);
        break;
      }
    }
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<std::string> MinimalEnv(const std::vector<std::string>& inherited) {
  return FilterEnvList(inherited, DefaultEnvAllow(), nullptr);
}

}  // namespace talven::policy
