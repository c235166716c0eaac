/*
 * Finds a plug-in's self-description in the bytes of a WebAssembly module and converts it to and
 * from JSON. ExtractMetadata has CustomSections split the module, then passes sections named
 * "metadata" to DecodeMetadata until one parses. The two lower steps report errors, but
 * ExtractMetadata turns any failure into a placeholder, so its caller always gets a value.
 */
#include "internal/plugin/metadata.h"

#include "pkg/base/text.h"

namespace talven::plugin {

json::Object ToJSON(const Metadata& m) {
  json::Object o;
  o["name"] = m.name;
  o["version"] = m.version;
  o["description"] = m.description;
  o["entrypoints"] = m.entrypoints;
  o["permissions"] = m.permissions;
  // An empty config is left out, while the other fields appear even when empty.
  if (!m.config.empty()) o["config"] = json::Map(m.config);
  return o;
}

namespace {

// An unsigned LEB128 of at most 32 bits at s[*i].
bool ReadU32(std::string_view s, size_t* i, uint32_t* out) {
  uint64_t v = 0;
  // Seven bits per byte, lowest first, in at most five bytes: E5 8E 26 gives 101 + (14 << 7) + (38
  // << 14) = 624485. Five bytes can carry 35 bits, hence the 64-bit sum and the range check.
  for (int shift = 0; shift < 35; shift += 7) {
    if (*i >= s.size()) return false;
    uint8_t b = static_cast<uint8_t>(s[(*i)++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      if (v > UINT32_MAX) return false;
      *out = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

// Null counts as absent. Items are appended, so keys differing only in case, such as "entrypoints"
// and "Entrypoints", add up, whereas StringField overwrites.
Status StringList(const json::Map& v, std::string_view key, std::vector<std::string>* out) {
  if (v.is_null()) return OK();
  if (!v.is_array()) return Fail(json::MistypedField(v, key, "[]string"));
  for (const json::Map& e : v) {
    if (!e.is_string()) return Fail(json::MistypedField(e, key, "string"));
    out->push_back(e.get<std::string>());
  }
  return OK();
}

Status StringField(const json::Map& v, std::string_view key, std::string* out) {
  if (v.is_null()) return OK();
  if (!v.is_string()) return Fail(json::MistypedField(v, key, "string"));
  *out = v.get<std::string>();
  return OK();
}

}  // namespace

Result<std::vector<CustomSection>> CustomSections(std::string_view module) {
  // The header is 4 magic bytes and 4 version bytes; the version is not examined. The explicit
  // length is needed because the magic starts with a NUL.
  if (module.size() < 8 || module.substr(0, 4) != std::string_view("\0asm", 4)) {
    return Fail("not a WebAssembly module");
  }
  std::vector<CustomSection> out;
  size_t i = 8;
  while (i < module.size()) {
    uint8_t id = static_cast<uint8_t>(module[i++]);
    uint32_t size = 0;
    if (!ReadU32(module, &i, &size) || size > module.size() - i) {
      return Fail("truncated section");
    }
    std::string_view body = module.substr(i, size);
    // Advancing before the id test lets other sections be skipped unread.
    i += size;
    if (id != 0) continue;
    size_t j = 0;
    uint32_t name_len = 0;
    if (!ReadU32(body, &j, &name_len) || name_len > body.size() - j) {
      return Fail("bad custom section name");
    }
    // The name is copied, but the data is a view into module, whose bytes must outlive the result.
    // A body of 03, "abc", "{}" gives name "abc" and data "{}".
    out.push_back({std::string(body.substr(j, name_len)), body.substr(j + name_len)});
  }
  return out;
}

Result<Metadata> DecodeMetadata(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(json::MistypedValue(*doc, "plugin metadata"));
  Metadata m;
  // Keys match without regard to ASCII case, and unknown ones are ignored. A null config matches
  // no branch and leaves the map empty.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& k = it.key();
    const json::Map& v = it.value();
    Status st;
    if (text::EqualFoldASCII(k, "name")) {
      st = StringField(v, "name", &m.name);
    } else if (text::EqualFoldASCII(k, "version")) {
      st = StringField(v, "version", &m.version);
    } else if (text::EqualFoldASCII(k, "description")) {
      st = StringField(v, "description", &m.description);
    } else if (text::EqualFoldASCII(k, "entrypoints")) {
      st = StringList(v, "entrypoints", &m.entrypoints);
    } else if (text::EqualFoldASCII(k, "permissions")) {
      st = StringList(v, "permissions", &m.permissions);
    } else if (text::EqualFoldASCII(k, "config") && !v.is_null()) {
      if (!v.is_object()) return Fail(json::MistypedField(v, "config", "map[string]string"));
      for (auto c = v.begin(); c != v.end(); ++c) {
        if (!c.value().is_string()) return Fail(json::MistypedField(c.value(), "config", "string"));
        m.config[c.key()] = c.value().get<std::string>();
      }
    }
    if (!st) return Fail(st.error());
  }
  return m;
}

Metadata ExtractMetadata(std::string_view module) {
  auto sections = CustomSections(module);
  // One malformed section fails the whole split, so even a good "metadata" section before it is
  // not used.
  if (sections) {
    for (const CustomSection& s : *sections) {
      if (s.name != "metadata") continue;
      if (auto m = DecodeMetadata(s.data)) return *m;
    }
  }
  // Runtime::Prepare recognises this name and registers the plug-in under its file's base name.
  return Metadata{.name = "unknown", .version = "0.0.0"};
}

}  // namespace talven::plugin
