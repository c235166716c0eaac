/*
 * Converts provider settings to and from JSON and derives from them the addresses and abilities
 * the router needs. Reading goes from the list to each entry to each member and stops at the first
 * wrong type, with the error wrapped under "models". Address building cuts off the query, then
 * uses the version check to decide whether "/v1" has to be added. The functions share no mutable
 * state and need no order of calls.
 */
#include "internal/model/provider.h"

#include "pkg/base/text.h"

namespace talven::model {

namespace {

// Returns i unchanged when no digit stands there, which is how callers notice a missing number.
size_t Digits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// The pattern ^v\d+(?:alpha\d*|beta\d*)?(?:\.\d+)?$ matched by hand: it is
// this small, and a hand match keeps the package free of a regex engine.
bool IsVersionSegment(std::string_view s) {
  if (s.empty() || s[0] != 'v') return false;
  size_t i = Digits(s, 1);
  if (i == 1) return false;
  // Digits after the tag are optional: "v1beta" and "v1beta2" both match.
  for (std::string_view tag : {std::string_view("alpha"), std::string_view("beta")}) {
    if (s.substr(i).starts_with(tag)) {
      i = Digits(s, i + tag.size());
      break;
    }
  }
  // A dot must be followed by a digit: "v1.2" matches, "v1." does not.
  if (i < s.size() && s[i] == '.') {
    size_t j = Digits(s, i + 1);
    if (j == i + 1) return false;
    i = j;
  }
  // Leftover characters refuse the segment, so "v1x" is no version.
  return i == s.size();
}

// The section's prefix stays on a member's type error: the config file's
// reader names the section only through it.
Error BadType(const json::Map& found, std::string_view key, std::string_view want) {
  return json::MistypedField(found, key, want).Wrap("models");
}

// An absent or null member leaves *out as it was, so the field keeps its initial value; any other
// non-string is an error.
Status ReadString(const json::Map& j, std::string_view key, std::string* out) {
  const json::Map* v = json::FindCI(j, key);
  if (v == nullptr || v->is_null()) return OK();
  if (!v->is_string()) return Fail(BadType(*v, key, "string"));
  *out = v->get<std::string>();
  return OK();
}

}  // namespace

std::vector<ProviderConfig> DefaultProviderConfigs() {
  ProviderConfig c;
  c.name = "deepseek";
  c.provider = "deepseek";
  c.endpoint = "https://" + std::string(kDeepSeekHost);
  c.model = "deepseek-flash";
  c.is_default = true;
  return {c};
}

json::Object ToJSON(const ProviderConfig& c) {
  json::Object o;
  o["name"] = c.name;
  o["provider"] = c.provider;
  o["endpoint"] = c.endpoint;
  o["api_key"] = c.api_key;
  o["model"] = c.model;
  o["default"] = c.is_default;
  // This member and the next are written only when set; on reading, their absence leaves the
  // initial values in place.
  if (!c.kind.empty()) o["kind"] = c.kind;
  if (c.context_window != 0) o["context_window"] = c.context_window;
  return o;
}

json::Object ToJSON(const std::vector<ProviderConfig>& list) {
  json::Object a = json::Object::array();
  for (const auto& c : list) a.push_back(ToJSON(c));
  return a;
}

Result<ProviderConfig> ProviderConfigFromJSON(const json::Map& j) {
  if (!j.is_object()) return Fail(json::MistypedValue(j, "a provider").Wrap("models"));
  ProviderConfig c;
  for (auto [key, field] : {std::pair{"name", &c.name}, std::pair{"provider", &c.provider},
                            std::pair{"endpoint", &c.endpoint}, std::pair{"api_key", &c.api_key},
                            std::pair{"model", &c.model}, std::pair{"kind", &c.kind}}) {
    if (auto st = ReadString(j, key, field); !st) return std::unexpected(st.error());
  }
  if (const json::Map* v = json::FindCI(j, "default"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Fail(BadType(*v, "default", "bool"));
    c.is_default = v->get<bool>();
  }
  if (const json::Map* v = json::FindCI(j, "context_window"); v != nullptr && !v->is_null()) {
    // GetInt looks up a member of an object, so the value is wrapped under a throwaway key. The
    // error is built separately to name the real one.
    auto n = json::GetInt(json::Map{{"v", *v}}, "v");
    if (!n) return Fail(BadType(*v, "context_window", "int"));
    c.context_window = *n;
  }
  return c;
}

// Null counts as an empty list, while one bad entry fails the whole list.
Result<std::vector<ProviderConfig>> ProviderConfigsFromJSON(const json::Map& j) {
  std::vector<ProviderConfig> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(json::MistypedValue(j, "a provider list").Wrap("models"));
  for (const auto& e : j) {
    auto c = ProviderConfigFromJSON(e);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Either sign is enough. The host is searched for anywhere in the lowercased endpoint, so
// kDeepSeekHost itself must be lower case.
bool IsDeepSeek(const ProviderConfig& c) {
  return text::EqualFold(c.provider, "deepseek") ||
         text::ToLowerASCII(c.endpoint).find(kDeepSeekHost) != std::string::npos;
}

// Other providers are taken to accept images; for DeepSeek the model name must contain "flash", as
// the default "deepseek-flash" does.
bool SupportsImageInput(const ProviderConfig& c) {
  if (!IsDeepSeek(c)) return true;
  return text::ToLowerASCII(c.model).find("flash") != std::string::npos;
}

// Looks at the last path segment before any query. A trailing slash makes that segment empty and
// the answer false, so BuildEndpoint strips slashes first.
bool HasAPIVersion(std::string_view base) {
  base = base.substr(0, base.find('?'));
  size_t slash = base.rfind('/');
  std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  return IsVersionSegment(last);
}

std::string BuildEndpoint(std::string_view base, std::string_view path) {
  // A query on the configured endpoint (a key some gateways take there) stays at the end of
  // the address; the path goes before it.
  std::string_view query;
  if (size_t q = base.find('?'); q != std::string_view::npos) {
    query = base.substr(q);
    base = base.substr(0, q);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  if (base.empty()) {
    out = std::string(path);
  } else if (base.ends_with(path)) {
    // The endpoint already names the full path, and appending would double it.
    out = std::string(base);
  } else if (HasAPIVersion(base)) {
    out = std::string(base) + std::string(path);
  } else {
    out = std::string(base) + "/v1" + std::string(path);
  }
  return out + std::string(query);
}

}  // namespace talven::model
