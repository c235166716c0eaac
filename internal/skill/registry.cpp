// The registry: scan of the skills folder, enable state and reads.
#include "internal/skill/registry.h"

#include <algorithm>

#include "internal/fsutil/fsutil.h"
#include "internal/skill/markdown.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::skill {

namespace {

// The order matters once the limit is reached: references are collected first, so files under
// assets are the first to be left out.
constexpr const char* kAssetContainers[] = {"references", "scripts", "assets"};

// Files under dir/container, depth first in lexical order, as paths relative
// to dir with "/"; stops once `out` holds kMaxDirAssetRefs paths.
void WalkContainer(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  // A container that is absent or cannot be read simply adds nothing, since all three are
  // optional.
  auto entries = os::ReadDir(path::Join(dir, rel));
  if (!entries) return;
  for (const auto& e : *entries) {
    if (out->size() >= kMaxDirAssetRefs) return;
    // The separator is always "/", which the "scripts/" test in InfoLocked relies on.
    std::string child = rel + "/" + e.name;
    if (e.is_dir) {
      WalkContainer(dir, child, out);
    } else {
      out->push_back(child);
    }
  }
}

std::vector<std::string> DirReferences(const std::string& dir) {
  std::vector<std::string> out;
  for (const char* container : kAssetContainers) {
    if (out.size() >= kMaxDirAssetRefs) break;
    WalkContainer(dir, container, &out);
  }
  // Sorting comes after the limit has been applied, so it orders the files that were kept and has
  // no say in which ones they are.
  std::sort(out.begin(), out.end());
  return out;
}

// The disabled names of a state file body.
Result<std::vector<std::string>> ParseState(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> names;
  // A null document and a missing or null list all mean that nothing is disabled. PersistLocked
  // writes that same null for an empty set.
  if (doc->is_null()) return names;
  if (!doc->is_object()) return Fail(json::MistypedValue(*doc, "a skill state file"));
  const json::Map* list = json::FindCI(*doc, "disabled");
  if (!list || list->is_null()) return names;
  if (!list->is_array()) return Fail(json::MistypedField(*list, "disabled", "[]string"));
  for (const auto& n : *list) {
    // Null items are passed over, but an item of another wrong type fails the whole file.
    if (n.is_null()) continue;
    if (!n.is_string()) return Fail(json::MistypedField(n, "disabled", "string"));
    names.push_back(n.get<std::string>());
  }
  return names;
}

}  // namespace

// Fails only when the folder cannot be created or listed. A bad skill file does not stop the
// registry from opening; it ends up in Problems().
Result<std::unique_ptr<Registry>> NewRegistry(const std::string& skills_dir) {
  if (auto st = os::MkdirAll(skills_dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("create skills dir"));
  }
  std::unique_ptr<Registry> r(new Registry(skills_dir));
  {
    MutexLock lock(r->mu_);
    if (auto st = r->Scan(); !st) return Fail(st.error().Wrap("scan skills"));
  }
  return r;
}

Result<std::unique_ptr<Registry>> NewRegistryWithState(const std::string& skills_dir,
                                                       const std::string& state_path) {
  auto r = NewRegistry(skills_dir);
  if (!r) return r;
  if (auto st = (*r)->SetStateFile(state_path); !st) {
    return Fail(st.error().Wrap("skill: init state"));
  }
  return r;
}

// Runs with mu_ held. Plain .json files and subfolders share one set of names, and the entry met
// first keeps a name; later ones are recorded as problems and skipped.
Status Registry::Scan() {
  auto entries = os::ReadDir(skills_dir_);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::string p = path::Join(skills_dir_, e.name);
    if (e.is_dir) {
      ScanSkillDir(p, e.name);
      continue;
    }
    // Other files are ignored without a problem row, and the ending must be in lower case.
    if (!e.name.ends_with(".json")) continue;
    auto data = fsutil::ReadRegularFile(p);
    if (!data) {
      problems_.push_back({p, data.error()});
      continue;
    }
    auto def = ParseDefinition(*data, p);
    if (!def) {
      problems_.push_back({p, def.error()});
      continue;
    }
    if (auto it = entries_.find(def->name()); it != entries_.end()) {
      problems_.push_back({p, Errorf("duplicate skill name {}: 已被 {} 声明，本文件被忽略",
                                     text::Quote(def->name()), it->second.file_path)});
      continue;
    }
    AddEntry(*def, "");  // parsed again on first use
  }
  return OK();
}

void Registry::ScanSkillDir(const std::string& dir, const std::string& name) {
  if (name == "assets") return;  // the resources of installed packages
  auto entries = os::ReadDir(dir);
  if (!entries) {
    problems_.push_back({dir, entries.error().Wrap(fmt::format("skill: read dir {}", dir))});
    return;
  }
  std::string file;
  for (const auto& e : *entries) {
    // "skill.md" is accepted as well, and the first match is used.
    if (!e.is_dir && text::EqualFold(e.name, "SKILL.md")) {
      file = path::Join(dir, e.name);
      break;
    }
  }
  // A folder without the file is not treated as a skill, and no problem is recorded.
  if (file.empty()) return;
  auto data = fsutil::ReadRegularFile(file);
  if (!data) {
    problems_.push_back({file, data.error()});
    return;
  }
  // The folder name is only the fallback, so a name in the header can differ from it. That is why
  // duplicates are looked up by the parsed name.
  auto def = ParseSkillMarkdown(*data, name);
  if (!def) {
    problems_.push_back({file, def.error()});
    return;
  }
  // The parser sees only text, so the location and files are filled in here. This has to come
  // before AddEntry, which copies the path and references into the entry.
  def->file_path = file;
  def->resource_root = dir;
  def->references = DirReferences(dir);
  if (auto it = entries_.find(def->name()); it != entries_.end()) {
    problems_.push_back({file, Errorf("duplicate skill name {}: 已被 {} 声明，本目录被忽略",
                                      text::Quote(def->name()), it->second.file_path)});
    return;
  }
  AddEntry(*def, dir);
  // The key is taken before the definition is moved into the cache: a
  // markdown skill has no JSON file to parse again on first use.
  std::string key = def->name();
  cache_[std::move(key)] = std::make_shared<const Definition>(std::move(*def));
}

// Assignment would replace an entry of the same name, so both callers check for a duplicate first.
void Registry::AddEntry(const Definition& def, std::string dir) {
  entries_[def.name()] = Entry{def.meta, def.file_path, std::move(dir), def.references, def.source};
}

// A missing file is normal and leaves the set as it was. Names read are added to disabled_ even
// when no such skill is present, and later writes keep them.
Status Registry::SetStateFile(const std::string& path) {
  MutexLock lock(mu_);
  state_path_ = path;
  auto body = fsutil::ReadRegularFile(path);
  if (!body) {
    if (Is(body.error(), ErrNotExist)) return OK();
    return Fail(body.error().Wrap(fmt::format("skill: read state {}", path)));
  }
  auto names = ParseState(*body);
  if (!names) return Fail(names.error().Wrap(fmt::format("skill: parse state {}", path)));
  disabled_.insert(names->begin(), names->end());
  return OK();
}

// Without a state path, changes last only as long as the registry. The caller holds mu_.
Status Registry::PersistLocked() {
  if (state_path_.empty()) return OK();
  json::Object doc = json::Object::object();
  if (disabled_.empty()) {
    doc["disabled"] = nullptr;
  } else {
    doc["disabled"] = json::Object::array();
    for (const auto& n : disabled_) doc["disabled"].push_back(n);  // std::set: byte order
  }
  return fsutil::WriteFileAtomic(state_path_, json::MarshalIndent(doc), fsutil::kPrivateFileMode);
}

// Disabled skills are included, unlike in PromptList.
std::vector<Metadata> Registry::List() const {
  MutexLock lock(mu_);
  std::vector<Metadata> out;
  for (const auto& [name, e] : entries_) out.push_back(e.meta);
  return out;
}

// The caller holds mu_. The slash in the prefix keeps a path such as "scripts-old/x" out of the
// count, and a single script is enough to set instruction_only.
skill::Info Registry::InfoLocked(const Entry& e) const {
  skill::Info info{e.meta, !disabled_.count(e.meta.name), e.file_path, e.references, e.source};
  info.script_count = static_cast<int>(
      std::count_if(e.references.begin(), e.references.end(),
                    [](const std::string& r) { return r.starts_with("scripts/"); }));
  info.instruction_only = info.script_count > 0;
  return info;
}

std::vector<skill::Info> Registry::ListInfo() const {
  MutexLock lock(mu_);
  std::vector<skill::Info> out;
  for (const auto& [name, e] : entries_) out.push_back(InfoLocked(e));  // std::map: by name
  return out;
}

// A disabled skill is still returned, marked as not enabled; only an unknown name gives nullopt.
std::optional<skill::Info> Registry::Info(std::string_view name) const {
  MutexLock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return InfoLocked(it->second);
}

// The disabled test comes before the lookup, so a name that is disabled but has no entry gives
// ErrDisabled, not ErrNotFound.
Result<std::shared_ptr<const Definition>> Registry::Load(std::string_view name) {
  MutexLock lock(mu_);
  if (disabled_.count(name)) {
    return Fail(Wrapf(ErrDisabled, "skill disabled: {} ({})", name, ErrDisabled));
  }
  return LoadDefLocked(name);
}

// Skips the disabled test, so the definition of a switched-off skill can still be read.
Result<std::shared_ptr<const Definition>> Registry::ReadDefinition(std::string_view name) {
  MutexLock lock(mu_);
  return LoadDefLocked(name);
}

// The first successful read of a JSON skill is cached, so later edits to its file are not seen
// through this registry. Failures are not cached, and the next call tries the file again.
Result<std::shared_ptr<const Definition>> Registry::LoadDefLocked(std::string_view name) {
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  auto it = entries_.find(name);
  if (it == entries_.end())
    return Fail(Wrapf(ErrNotFound, "skill not found: {} ({})", name, ErrNotFound));
  auto data = fsutil::ReadRegularFile(it->second.file_path);
  if (!data) return Fail(data.error().Wrap(fmt::format("load skill {}", name)));
  auto def = ParseDefinition(*data, it->second.file_path);
  if (!def) return Fail(def.error().Wrap(fmt::format("load skill {}", name)));
  // Shared and const, so a caller can go on using the definition after mu_ is released.
  auto shared = std::make_shared<const Definition>(std::move(*def));
  cache_[std::string(name)] = shared;
  return shared;
}

std::vector<ScanProblem> Registry::Problems() const {
  MutexLock lock(mu_);
  return problems_;
}

Status Registry::SetEnabled(std::string_view name, bool enabled) {
  MutexLock lock(mu_);
  if (!entries_.count(name))
    return Fail(Wrapf(ErrNotFound, "skill not found: {} ({})", name, ErrNotFound));
  // Remembered so that a failed write can be undone exactly, including when the call changed
  // nothing.
  bool was_disabled = disabled_.count(name) > 0;
  if (enabled) {
    // Erasing from a std::set by key takes the key type, hence the temporary string.
    disabled_.erase(std::string(name));
  } else {
    disabled_.emplace(name);
  }
  // The set is changed first because PersistLocked writes from it. If the write fails, the old
  // state is put back, so memory does not show a change that the caller was told had failed.
  if (auto st = PersistLocked(); !st) {
    if (was_disabled) {
      disabled_.emplace(name);
    } else {
      disabled_.erase(std::string(name));
    }
    return Fail(st.error().Wrap("skill: persist state"));
  }
  return OK();
}

std::string Registry::AssetDir(std::string_view name) const {
  return path::Join(skills_dir_, "assets", name);
}

// Names that break the rule, such as "a/b" or "..", give "" instead of a path, so callers must
// test for the empty string before using the result.
std::string Registry::SafeAssetDir(std::string_view name) const {
  return IsValidSkillName(name) ? AssetDir(name) : "";
}

}  // namespace talven::skill
