/*
 * Reads the policy settings from JSON into a Config. A tree of small decoders shares DecodeObject,
 * which sends each member to the lambda for its name, and the lambdas write into the Config being
 * built; the first mistake ends the whole decode with an error, while unknown names are skipped.
 * LoadWithSource adds a default for a missing file, a version check, default callers and a mark of
 * where the settings came from; ParseConfig returns what the text alone says.
 */
#include "internal/policy/config.h"

#include <functional>

#include "internal/fsutil/fsutil.h"
#include "internal/policy/types.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::policy {

namespace {

using json::Map;

// Null leaves *out as it was, whereas DecodeStrings, DecodeStringsMap and DecodeTransforms clear
// theirs.
Status DecodeString(const Map& v, std::string_view field, std::string* out) {
  if (v.is_null()) return OK();
  if (!v.is_string()) return Fail(json::MistypedField(v, field, "string"));
  *out = v.get<std::string>();
  return OK();
}

Status DecodeStrings(const Map& v, std::string_view field, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return OK();
  }
  if (!v.is_array()) return Fail(json::MistypedField(v, field, "[]string"));
  std::vector<std::string> list;
  // A null element passes DecodeString and leaves s empty, so ["a", null] gives "a" and "". The
  // list replaces *out only once every element has decoded.
  for (const Map& e : v) {
    std::string s;
    if (auto st = DecodeString(e, field, &s); !st) return st;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return OK();
}

// Sets *present only for an object, an empty one included; null clears *out and leaves the flag
// alone, which lets LoadWithSource tell {} from null. A null under a key keeps that key with an
// empty list.
Status DecodeStringsMap(const Map& v, std::string_view field,
                        std::map<std::string, std::vector<std::string>>* out, bool* present) {
  if (v.is_null()) {
    out->clear();
    return OK();
  }
  if (!v.is_object()) return Fail(json::MistypedField(v, field, "map"));
  std::map<std::string, std::vector<std::string>> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (auto st = DecodeStrings(it.value(), field, &m[it.key()]); !st) return st;
  }
  *out = std::move(m);
  if (present != nullptr) *present = true;
  return OK();
}

struct Field {
  std::string_view name;
  std::function<Status(const Map&)> decode;
};

// Each member of the object goes to the field whose name matches without
// regard to case; a later member overrides an earlier one.
Status DecodeObject(const Map& v, std::string_view where, const std::vector<Field>& fields) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(json::MistypedField(v, where, "object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* match = nullptr;
    // An exact name ends the search; a match that differs only in case is the fallback, and the
    // first such field is kept.
    for (const Field& f : fields) {
      if (it.key() == f.name) {
        match = &f;
        break;
      }
      if (match == nullptr && text::EqualFold(it.key(), f.name)) match = &f;
    }
    if (match == nullptr) continue;
    if (auto st = match->decode(it.value()); !st) return st;
  }
  return OK();
}

Status DecodeList(const Map& v, std::string_view where, ListConfig* out) {
  return DecodeObject(
      v, where,
      {{"allow", [&](const Map& x) { return DecodeStrings(x, "allow", &out->allow); }},
       {"deny", [&](const Map& x) { return DecodeStrings(x, "deny", &out->deny); }}});
}

// An empty object still sets *out, to default values if it held none, while null leaves it alone.
// Starting from the value already there lets a second member spelled "Sandbox" change memory_mb
// and keep the mode set by the first.
Status DecodeSandbox(const Map& v, std::optional<SandboxConfig>* out) {
  if (v.is_null()) return OK();
  SandboxConfig s = out->value_or(SandboxConfig{});
  auto st = DecodeObject(
      v, "sandbox",
      {{"mode", [&](const Map& x) { return DecodeString(x, "mode", &s.mode); }},
       {"memory_mb", [&](const Map& x) { return json::ReadInt(x, "memory_mb", &s.memory_mb); }},
       {"max_processes",
        [&](const Map& x) { return json::ReadInt(x, "max_processes", &s.max_processes); }},
       {"cpu_seconds",
        [&](const Map& x) { return json::ReadInt(x, "cpu_seconds", &s.cpu_seconds); }}});
  if (!st) return st;
  *out = s;
  return OK();
}

Status DecodeExec(const Map& v, ExecConfig* out) {
  return DecodeObject(
      v, "exec",
      {{"allow", [&](const Map& x) { return DecodeStringsMap(x, "allow", &out->allow, nullptr); }},
       {"env_allow", [&](const Map& x) { return DecodeStrings(x, "env_allow", &out->env_allow); }},
       {"sandbox", [&](const Map& x) { return DecodeSandbox(x, &out->sandbox); }}});
}

Status DecodeTransforms(const Map& v, std::vector<TransformRule>* out) {
  if (v.is_null()) {
    out->clear();
    return OK();
  }
  if (!v.is_array()) return Fail(json::MistypedField(v, "transform", "[]TransformRule"));
  std::vector<TransformRule> rules;
  // A null element becomes a rule with its default values, since DecodeObject accepts null.
  // Patterns are stored as text and not checked here.
  for (const Map& e : v) {
    TransformRule r;
    auto st = DecodeObject(
        e, "transform",
        {{"kind", [&](const Map& x) { return DecodeString(x, "kind", &r.kind); }},
         {"target", [&](const Map& x) { return DecodeString(x, "target", &r.target); }},
         {"pattern", [&](const Map& x) { return DecodeString(x, "pattern", &r.pattern); }},
         {"replacement",
          [&](const Map& x) { return DecodeString(x, "replacement", &r.replacement); }}});
    if (!st) return Fail(st.error());
    rules.push_back(std::move(r));
  }
  *out = std::move(rules);
  return OK();
}

Result<Config> Decode(const Map& root, bool* callers_present) {
  // Starts from a plain Config, not from DefaultConfig, so a field the JSON leaves out keeps its
  // member default.
  Config c;
  auto st = DecodeObject(
      root, "config",
      {{"version", [&](const Map& x) { return json::ReadInt(x, "version", &c.version); }},
       {"exec", [&](const Map& x) { return DecodeExec(x, &c.exec); }},
       {"tools", [&](const Map& x) { return DecodeList(x, "tools", &c.tools); }},
       {"skills", [&](const Map& x) { return DecodeList(x, "skills", &c.skills); }},
       {"plugins", [&](const Map& x) { return DecodeList(x, "plugins", &c.plugins); }},
       {"net", [&](const Map& x) { return DecodeList(x, "net", &c.net); }},
       {"files",
        [&](const Map& x) {
          return DecodeObject(x, "files",
                              {{"protected",
                                [&](const Map& y) {
                                  return DecodeStrings(y, "protected", &c.files.protected_paths);
                                }},
                               {"read_protected", [&](const Map& y) {
                                  return DecodeStrings(y, "read_protected",
                                                       &c.files.read_protected);
                                }}});
        }},
       {"callers",
        [&](const Map& x) {
          *callers_present = false;
          // The flag is reset first so that the last of two such members decides: an object
          // followed by a null "Callers" counts as absent.
          return DecodeStringsMap(x, "callers", &c.callers, callers_present);
        }},
       {"transform", [&](const Map& x) { return DecodeTransforms(x, &c.transform); }}});
  if (!st) return Fail(st.error());
  return c;
}

std::map<std::string, std::vector<std::string>> DefaultCallers() {
  return {{std::string(kCallerStrategy), {std::string(kToolCall), std::string(kPluginCall)}}};
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.version = 1;
  c.exec.sandbox = SandboxConfig{std::string(kModeRequired), 4096, 64, 600};
  c.callers = DefaultCallers();
  return c;
}

Result<Config> ParseConfig(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) return Fail(root.error());
  bool callers_present = false;
  return Decode(*root, &callers_present);
}

// The degraded mark goes into *source before the read error is handled and stays there on each
// failure; kSourceFile replaces it only after the last check. A missing file is no error and
// yields DefaultConfig.
Result<Config> LoadWithSource(const std::string& path, std::string* source) {
  auto data = fsutil::ReadRegularFile(path);
  if (!data && Is(data.error(), ErrNotExist)) {
    *source = kSourceFileMissing;
    return DefaultConfig();
  }
  *source = kSourceDegradedDefault;
  if (!data) {
    return Fail(data.error().Wrap(fmt::format("policy: read config {}", path)));
  }
  auto root = json::Parse(*data);
  bool callers_present = false;
  Result<Config> cfg = root ? Decode(*root, &callers_present) : Result<Config>(Fail(root.error()));
  if (!cfg) {
    return Fail(cfg.error().Wrap(fmt::format("policy: parse config {}", path)));
  }
  if (cfg->version <= 0) {
    return Fail(Errorf("policy: config {}: invalid version {}", path, cfg->version));
  }
  // Absent or null callers get the defaults, but "callers": {} stays an empty map, and a map
  // naming one caller gets no others added.
  if (!callers_present) cfg->callers = DefaultCallers();
  *source = kSourceFile;
  return cfg;
}

}  // namespace talven::policy
