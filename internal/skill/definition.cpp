// The error values of the package and the JSON form of definitions.
#include "internal/skill/definition.h"

#include "internal/skill/markdown.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::skill {

const Error ErrSkillExists = Error::Sentinel("skill already exists");
const Error ErrNoSkillInPayload = Error::Sentinel("no skill definitions in payload");
const Error ErrInvalidPayload = Error::Sentinel("invalid skill payload");
const Error ErrNotFound = Error::Sentinel("skill not found");
const Error ErrDisabled = Error::Sentinel("skill disabled");

namespace {

using J = json::Object;

// Calls fn(field, value) for each member, with the field name that the key
// matches: exactly, else without regard to ASCII letter case.
template <class Fn>
Status ForFields(const J& obj, std::initializer_list<std::string_view> fields, Fn fn) {
  // Members are taken in the object's order and the first failure ends the walk. Two spellings of
  // one field both reach fn, so with GetString {"name": "a", "NAME": "b"} ends as "b".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    std::string_view match;
    for (std::string_view f : fields) {
      if (f == key) {
        match = f;
        break;
      }
      // A match by letter case is only remembered; the search goes on, since an exact match
      // further down the list wins.
      if (match.empty() && text::EqualFold(f, key)) match = f;
    }
    if (match.empty()) continue;
    if (auto st = fn(match, it.value()); !st) return st;
  }
  return OK();
}

// null leaves *out as it was, unlike the optional readers below, which reset theirs.
Status GetString(const J& v, std::string_view field, std::string* out) {
  if (v.is_null()) return OK();
  if (!v.is_string()) return Fail(json::MistypedField(v, field, "string"));
  *out = v.get<std::string>();
  return OK();
}

// Keeps absent and empty apart: null resets the list, [] gives a present list with no entries, and
// EncodeDefinition writes them back as null and []. *out is replaced only once the whole array has
// been read.
Status GetStrings(const J& v, std::string_view field,
                  std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return OK();
  }
  if (!v.is_array()) return Fail(json::MistypedField(v, field, "[]string"));
  std::vector<std::string> list;
  for (const auto& e : v) {
    // The entry is made before it is read, so a null element stays as "" and later entries keep
    // their places.
    list.emplace_back();
    if (auto st = GetString(e, field, &list.back()); !st) return st;
  }
  *out = std::move(list);
  return OK();
}

// For fields where absent and empty mean the same: null ends as an empty list.
Status GetStringList(const J& v, std::string_view field, std::vector<std::string>* out) {
  std::optional<std::vector<std::string>> list;
  if (auto st = GetStrings(v, field, &list); !st) return st;
  *out = list.value_or(std::vector<std::string>{});
  return OK();
}

Status GetStringMap(const J& v, std::string_view field,
                    std::optional<std::map<std::string, std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return OK();
  }
  if (!v.is_object()) return Fail(json::MistypedField(v, field, "map[string]string"));
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // m[key] makes the entry first, so a null value keeps its key with "".
    if (auto st = GetString(it.value(), field, &m[it.key()]); !st) return st;
  }
  *out = std::move(m);
  return OK();
}

// A null element gives a tool with empty fields. An empty name passes here too, and AuditUsability
// skips such tools.
Status GetTool(const J& v, ToolDef* tool) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(json::MistypedField(v, "tools", "ToolDef"));
  return ForFields(v, {"name", "description", "parameters"}, [&](std::string_view f, const J& x) {
    if (f == "name") return GetString(x, "tools.name", &tool->name);
    if (f == "description") return GetString(x, "tools.description", &tool->description);
    // ForFields passes on just the three names listed, so what is left here is "parameters".
    if (x.is_null()) {
      tool->parameters.reset();
      return OK();
    }
    // The return type of this lambda is deduced, so the failure is turned into a Status to agree
    // with the other returns.
    if (!x.is_object())
      return Status(Fail(json::MistypedField(x, "tools.parameters", "map[string]any")));
    tool->parameters = json::ToMap(x);
    return OK();
  });
}

Status GetTools(const J& v, std::optional<std::vector<ToolDef>>* out) {
  if (v.is_null()) {
    out->reset();
    return OK();
  }
  if (!v.is_array()) return Fail(json::MistypedField(v, "tools", "[]ToolDef"));
  std::vector<ToolDef> tools;
  for (const auto& e : v) {
    tools.emplace_back();
    if (auto st = GetTool(e, &tools.back()); !st) return st;
  }
  *out = std::move(tools);
  return OK();
}

// {} gives a Requires that is present but empty, which is not the same as null: EncodeDefinition
// writes it as {} and leaves an absent one out.
Status GetRequires(const J& v, std::optional<Requires>* out) {
  if (v.is_null()) {
    out->reset();
    return OK();
  }
  if (!v.is_object()) return Fail(json::MistypedField(v, "requires", "Requires"));
  Requires r;
  auto st = ForFields(v, {"mcp", "secrets"}, [&](std::string_view f, const J& x) {
    return GetStringList(x, f == "mcp" ? "requires.mcp" : "requires.secrets",
                         f == "mcp" ? &r.mcp : &r.secrets);
  });
  if (!st) return st;
  *out = std::move(r);
  return OK();
}

// A null document succeeds and changes nothing; ParseDefinition then refuses it for its empty
// name. On a failure d may be partly filled, so the caller must drop it.
Status Decode(const J& v, Definition* d) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(json::MistypedValue(v, "a skill definition"));
  static const std::initializer_list<std::string_view> kFields = {
      "name",  "description", "version",    "author", "tags",    "content",
      "tools", "parameters",  "references", "source", "requires"};
  return ForFields(v, kFields, [&](std::string_view f, const J& x) -> Status {
    if (f == "name") return GetString(x, f, &d->meta.name);
    if (f == "description") return GetString(x, f, &d->meta.description);
    if (f == "version") return GetString(x, f, &d->meta.version);
    if (f == "author") return GetString(x, f, &d->meta.author);
    if (f == "tags") return GetStrings(x, f, &d->meta.tags);
    if (f == "content") return GetString(x, f, &d->content);
    if (f == "tools") return GetTools(x, &d->tools);
    if (f == "parameters") return GetStringMap(x, f, &d->parameters);
    if (f == "references") return GetStringList(x, f, &d->references);
    if (f == "source") return GetString(x, f, &d->source);
    // Whatever no line above took is read as "requires". A name added to kFields therefore needs
    // its own line before this one.
    return GetRequires(x, &d->requirements);
  });
}

// Starting from an array makes an empty list come out as [] and not null.
J StringArray(const std::vector<std::string>& list) {
  J a = J::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

// Keys appear in the order assigned here, so moving a line changes the output. Absent fields go
// three ways: plain strings are written as "", tags, tools and parameters as null, and author,
// references, source and requires are left out.
std::string EncodeDefinition(const Definition& def) {
  J o = J::object();
  o["name"] = def.meta.name;
  o["description"] = def.meta.description;
  o["version"] = def.meta.version;
  if (!def.meta.author.empty()) o["author"] = def.meta.author;
  o["tags"] = def.meta.tags ? StringArray(*def.meta.tags) : J();
  o["content"] = def.content;
  if (def.tools) {
    J tools = J::array();
    for (const auto& t : *def.tools) {
      J tool = J::object();
      tool["name"] = t.name;
      tool["description"] = t.description;
      tool["parameters"] = t.parameters ? json::ToObject(*t.parameters) : J();
      tools.push_back(std::move(tool));
    }
    o["tools"] = std::move(tools);
  } else {
    o["tools"] = J();
  }
  if (def.parameters) {
    J params = J::object();
    for (const auto& [k, v] : *def.parameters) params[k] = v;  // std::map: sorted keys
    o["parameters"] = std::move(params);
  } else {
    o["parameters"] = J();
  }
  if (!def.references.empty()) o["references"] = StringArray(def.references);
  if (!def.source.empty()) o["source"] = def.source;
  if (def.requirements) {
    J req = J::object();
    if (!def.requirements->mcp.empty()) req["mcp"] = StringArray(def.requirements->mcp);
    if (!def.requirements->secrets.empty()) req["secrets"] = StringArray(def.requirements->secrets);
    o["requires"] = std::move(req);
  }
  return json::MarshalIndent(o);
}

// Decodes into a local definition that is returned only when the parse and the name check both
// pass, so a caller sees no half-read one.
Result<Definition> ParseDefinition(std::string_view data, std::string_view source) {
  Definition def;
  auto parsed = json::ParseOrdered(data);
  Status st = parsed ? Decode(*parsed, &def) : Status(Fail(parsed.error()));
  if (!st) {
    // Both errors are joined so that a caller can test for ErrInvalidPayload and still reach the
    // cause.
    return Fail(Error::Join(
        fmt::format("parse {}: {}: {}", source, ErrInvalidPayload.message(), st.error().message()),
        {ErrInvalidPayload, st.error()}));
  }
  // Only emptiness is tested; a name unfit for a path still parses, which is why AssetPaths tests
  // it again.
  if (def.meta.name.empty()) {
    return Fail(
        Wrapf(ErrInvalidPayload, "skill name is empty in {} ({})", source, ErrInvalidPayload));
  }
  def.raw = std::string(data);
  def.file_path = std::string(source);
  return def;
}

// With no resource_root, the file /s/pdf.json of skill "pdf" gives the root /s/assets/pdf, and
// "scripts/run.sh" becomes /s/assets/pdf/scripts/run.sh. The order of the references is kept, and
// nothing here looks whether the files exist.
std::vector<std::string> Definition::AssetPaths() const {
  std::vector<std::string> out;
  if (references.empty() || (file_path.empty() && resource_root.empty())) return out;
  std::string root = resource_root;
  if (root.empty()) {
    // The root comes from the name only when the name could have been installed.
    if (!IsValidSkillName(meta.name)) return out;
    root = path::Join(path::Dir(file_path), "assets", meta.name);
  }
  // Done before the loop, so that root and the paths built from it are compared in the same form.
  if (auto abs = path::Abs(root)) root = *abs;
  for (const auto& ref : references) {
    // Cleaning has to come before the test: "../x" under /s/assets/pdf turns into /s/assets/x and
    // is seen to lie outside. "." turns into the root itself, which p != root leaves out.
    std::string p = path::Clean(path::Join(root, ref));
    if (p != root && path::IsWithin(root, p)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace talven::skill
