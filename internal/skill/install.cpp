// Installation of uploads and skill packages, all or nothing, and removal.
#include <algorithm>

#include "internal/doctext/zip_reader.h"
#include "internal/fsutil/fsutil.h"
#include "internal/skill/markdown.h"
#include "internal/skill/registry.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::skill {

// A parsed upload: its definitions (by name) and the resource files to
// install per skill name (relative path -> bytes).
struct ParsedPackage {
  std::map<std::string, Definition> defs;
  std::map<std::string, std::map<std::string, std::string>> assets;
};

namespace {

using Files = std::map<std::string, std::string>;

// An upload fault: the message names the cause and wraps ErrInvalidPayload.
Error Invalid(std::string message) {
  // The sentinel is attached so that Is() finds it, but it is not added to the text. Callers
  // therefore end their own format with "({})" and pass ErrInvalidPayload.
  return Error::Wrapping(std::move(message), ErrInvalidPayload);
}

template <class... Args>
Error Invalidf(fmt::format_string<Args...> f, Args&&... args) {
  return Invalid(fmt::format(f, std::forward<Args>(args)...));
}

// "%s: %w: %w" with ErrInvalidPayload and the cause.
Error InvalidCause(std::string_view what, const Error& cause) {
  // Both errors stay findable by Is(). A member packed with an unsupported method reads "skill:
  // open zip member s.json: invalid skill payload: zip: unsupported compression method 12".
  return Error::Join(fmt::format("{}: {}: {}", what, ErrInvalidPayload.message(), cause.message()),
                     {ErrInvalidPayload, cause});
}

bool IsAssetContainer(std::string_view seg) {
  // Case is ignored, so "Scripts/Run.sh" is a resource too; it keeps its own spelling on disk.
  return text::EqualFold(seg, "references") || text::EqualFold(seg, "scripts") ||
         text::EqualFold(seg, "assets");
}

// The last segment of a folder key; "" for the top level.
std::string LastSegment(std::string_view key) {
  // "tools/pdf" gives "pdf". The top-level key gives "", which is no usable fallback name, so a
  // SKILL.md at the root of a package has to name itself.
  std::string clean(text::Trim(path::Clean(text::ReplaceAll(key, "\\", "/")), "/"));
  if (clean == ".") return "";
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The scan of one package, member by member.
class ZipScan {
 public:
  // Only a reference is kept: the reader must outlive the scan.
  explicit ZipScan(const doctext::ZipReader& zr) : zr_(zr) {}

  // Sorts one member into resource, SKILL.md, JSON definition or nothing. An error refuses the
  // whole package, and since the scan holds its results in memory there is nothing on disk to
  // undo.
  Status Ingest(int64_t index) {
    auto entry = zr_.Stat(index);
    if (!entry) return Fail(InvalidCause("skill: stat zip member", entry.error()));
    const std::string& name = entry->name;
    // Backslashes are turned first, so "w\scripts\x.sh" lands in folder "w" and the checks for
    // ".." see both kinds of separator.
    std::string clean = path::Clean(text::ReplaceAll(name, "\\", "/"));
    // Looks at the raw name, because Clean drops the trailing slash. Folder entries leave here, so
    // a folder called "skill.md/" is not taken for a definition.
    if (clean == "." || name.ends_with('/')) return OK();
    // In a cleaned relative path ".." can stand only at the front, so testing the start is enough:
    // "a/../../x" has become "../x".
    if (clean.starts_with('/') || clean == ".." || clean.starts_with("../")) {
      return Fail(
          Invalidf("skill: unsafe zip member {} ({})", text::Quote(name), ErrInvalidPayload));
    }
    // Compares cleaned paths, so "b/SKILL.md" and "b//SKILL.md" collide. Case still counts here.
    if (!seen_.insert(clean).second) {
      return Fail(
          Invalidf("skill: duplicate zip member {} ({})", text::Quote(name), ErrInvalidPayload));
    }
    std::vector<std::string> segs = text::Split(clean, "/");
    // The last segment is left out, so a plain file named "scripts" is no container. The outermost
    // container wins: "a/scripts/assets/x" gets key "a" and relative path "scripts/assets/x".
    for (size_t k = 0; k + 1 < segs.size(); ++k) {
      if (!IsAssetContainer(segs[k])) continue;
      return IngestAsset(index, name, Join(segs, 0, k), Join(segs, k, segs.size()));
    }
    if (text::EqualFold(segs.back(), "skill.md")) {
      std::string key = Join(segs, 0, segs.size() - 1);
      // "c/SKILL.md" and "c/Skill.MD" pass the duplicate check above but share the key "c", and
      // one folder can give only one skill.
      if (skill_md_.count(key)) {
        return Fail(Invalidf("skill: multiple SKILL.md under {} ({})", text::Quote(key),
                             ErrInvalidPayload));
      }
      // Only the position is noted. The text is read in Finish, and not at all when a JSON member
      // has given a definition.
      skill_md_[key] = {index, clean};
      return OK();
    }
    if (!text::ToLowerASCII(clean).ends_with(".json")) return OK();
    return IngestJson(index, *entry, clean, segs.back());
  }

  // Everything after the members: bad JSON, the Markdown fallback, version
  // and resources.
  Result<ParsedPackage> Finish() {
    // Without a SKILL.md one bad JSON member fails the package, even when other JSON members
    // parsed. The first failure is the one reported.
    if (!bad_json_.empty() && skill_md_.empty()) {
      const auto& [p, err] = bad_json_.front();
      return Fail(err.Wrap(fmt::format("skill: {}", p)));
    }
    // One good JSON definition is enough to leave the SKILL.md members unread.
    if (defs_.empty()) {
      if (auto st = IngestMarkdown(); !st) return Fail(st.error());
    }
    if (defs_.empty()) {
      return Fail(Wrapf(ErrNoSkillInPayload,
                        "skill: package contains no *.json or SKILL.md skill definition ({})",
                        ErrNoSkillInPayload));
    }
    // ApplyVersion and AttachAssets change definitions inside defs_, so both must run before defs_
    // is moved into the package.
    ApplyVersion();
    ParsedPackage pkg;
    AttachAssets(&pkg);
    pkg.defs = std::move(defs_);
    return pkg;
  }

 private:
  // Joins the half-open range [from, to); an empty range gives "", the key of the top level.
  static std::string Join(const std::vector<std::string>& segs, size_t from, size_t to) {
    return text::Join(std::vector<std::string>(segs.begin() + from, segs.begin() + to), "/");
  }

  Result<std::string> Read(int64_t index, const std::string& name) {
    auto m = zr_.Open(index);
    if (!m) return Fail(InvalidCause(fmt::format("skill: open zip member {}", name), m.error()));
    // Asks for one byte more than allowed, so a member of exactly the limit passes and a longer
    // one shows itself, whatever size its entry declares.
    auto data = m->ReadUpTo(kMaxSkillMemberSize + 1);
    if (!data)
      return Fail(InvalidCause(fmt::format("skill: read zip member {}", name), data.error()));
    if (static_cast<int64_t>(data->size()) > kMaxSkillMemberSize) {
      return Fail(Invalidf("skill: zip member {} exceeds {} ({})", name, kMaxSkillMemberSize,
                           ErrInvalidPayload));
    }
    return data;
  }

  Status IngestAsset(int64_t index, const std::string& name, std::string key, std::string rel) {
    auto data = Read(index, name);
    if (!data) return Fail(data.error());
    // Counts unpacked bytes over the whole package, including resources that AttachAssets later
    // drops. With members of 2 MiB, 32 reach the limit of 67108864 exactly and the 33rd is
    // refused.
    asset_bytes_ += data->size();
    if (asset_bytes_ > static_cast<uint64_t>(kMaxSkillAssetBytes)) {
      return Fail(Invalidf("skill: zip assets exceed {} bytes ({})", kMaxSkillAssetBytes,
                           ErrInvalidPayload));
    }
    pending_[key][rel] = std::move(*data);
    return OK();
  }

  Status IngestJson(int64_t index, const doctext::ZipReader::Entry& entry, const std::string& clean,
                    const std::string& last) {
    // Refuses on the declared size before anything is unpacked; Read still counts the real bytes.
    if (entry.size > static_cast<uint64_t>(kMaxSkillMemberSize)) {
      return Fail(Invalidf("skill: zip member {} too large ({})", entry.name, ErrInvalidPayload));
    }
    auto data = Read(index, entry.name);
    if (!data) return Fail(data.error());
    // Taken from whatever folder it lies in, and not parsed as a definition.
    if (text::EqualFold(last, "_meta.json")) {
      NoteMeta(*data);
      return OK();
    }
    auto def = ParseDefinition(*data, clean);
    if (!def) {
      // Kept instead of returned, because a SKILL.md later in the package may stand in. Finish
      // decides.
      bad_json_.emplace_back(clean, def.error());
      return OK();
    }
    // Different paths may hold the same name, and emplace would silently keep the first.
    if (defs_.count(def->name())) {
      return Fail(Invalidf("skill: zip defines skill {} more than once ({})",
                           text::Quote(def->name()), ErrInvalidPayload));
    }
    std::string def_name = def->name();
    defs_.emplace(std::move(def_name), std::move(*def));
    return OK();
  }

  // The first usable "_meta.json" gives the version of the Markdown skills.
  void NoteMeta(std::string_view data) {
    // Members come in package order. One with a missing, blank, non-string or overlong version
    // sets nothing, so a later "_meta.json" can still supply it.
    if (!version_.empty()) return;
    auto doc = json::Parse(data);
    if (!doc || !doc->is_object()) return;
    const json::Map* v = json::FindCI(*doc, "version");
    if (!v || !v->is_string()) return;
    std::string version(text::TrimSpace(v->get<std::string>()));
    if (!version.empty() && version.size() <= 64) version_ = std::move(version);
  }

  Status IngestMarkdown() {
    for (const auto& [key, member] : skill_md_) {
      const auto& [index, clean] = member;
      auto entry = zr_.Stat(index);
      if (!entry) return Fail(InvalidCause("skill: stat zip member", entry.error()));
      if (entry->size > static_cast<uint64_t>(kMaxSkillMemberSize)) {
        return Fail(
            Invalidf("skill: zip member {} too large ({})", entry->name, ErrInvalidPayload));
      }
      auto data = Read(index, entry->name);
      if (!data) return Fail(data.error());
      auto def = ParseSkillMarkdown(*data, LastSegment(key));
      if (!def) return Fail(def.error().Wrap(fmt::format("skill: {}", clean)));
      // Two folders can end in one name: without a name in their headers, "My Skill" and
      // "my-skill" both become "my-skill".
      if (defs_.count(def->name())) {
        return Fail(Invalidf("skill: zip defines skill {} more than once ({})",
                             text::Quote(def->name()), ErrInvalidPayload));
      }
      // The link from folder to skill that ApplyVersion and AttachAssets follow. It stays empty
      // when JSON definitions were used, so neither of them then changes anything.
      md_by_key_[key] = def->name();
      std::string def_name = def->name();
      defs_.emplace(std::move(def_name), std::move(*def));
    }
    return OK();
  }

  void ApplyVersion() {
    if (version_.empty()) return;
    for (const auto& [key, name] : md_by_key_) {
      Definition& def = defs_.at(name);
      // The package's version overrides the one in the skill's own header. The raw text is encoded
      // again because it is what the install writes to disk.
      if (def.meta.version == version_) continue;
      def.meta.version = version_;
      def.raw = EncodeDefinition(def);
    }
  }

  // Resources go with the Markdown skill of their folder; all others are dropped.
  void AttachAssets(ParsedPackage* pkg) {
    for (auto& [key, files] : pending_) {
      // The folder must match exactly: "p/sub/scripts/x.sh" has the key "p/sub" and does not go
      // with "p/SKILL.md".
      auto it = md_by_key_.find(key);
      if (it == md_by_key_.end()) continue;
      Definition& def = defs_.at(it->second);
      // The list is rebuilt from the files actually present in the package.
      def.references.clear();
      for (const auto& [rel, bytes] : files) def.references.push_back(rel);  // std::map: sorted
      def.raw = EncodeDefinition(def);
      // Moves the files out of pending_, so it has to come after the loop that reads their paths.
      pkg->assets[it->second] = std::move(files);
    }
  }

  const doctext::ZipReader& zr_;
  std::map<std::string, Definition> defs_;
  std::set<std::string> seen_;
  std::map<std::string, std::pair<int64_t, std::string>> skill_md_;  // folder key -> member
  std::map<std::string, Files> pending_;                             // folder key -> resources
  std::map<std::string, std::string> md_by_key_;                     // folder key -> skill
  uint64_t asset_bytes_ = 0;
  // Path and error of each JSON member that did not parse, in package order.
  std::vector<std::pair<std::string, Error>> bad_json_;
  std::string version_;
};

Result<ParsedPackage> ParseZip(std::string_view payload) {
  auto zr = doctext::ZipReader::OpenBytes(payload);
  if (!zr) return Fail(Invalidf("skill: open zip: {} ({})", zr.error(), ErrInvalidPayload));
  // Folder entries count too. Checked before any member is opened.
  if (zr->size() > kMaxSkillMembers) {
    return Fail(Invalidf("skill: zip has {} members, limit {} ({})", zr->size(), kMaxSkillMembers,
                         ErrInvalidPayload));
  }
  ZipScan scan(*zr);
  for (int64_t i = 0; i < zr->size(); ++i) {
    if (auto st = scan.Ingest(i); !st) return Fail(st.error());
  }
  return scan.Finish();
}

Result<ParsedPackage> ParsePayload(std::string_view payload) {
  // The mark of a zip's first member header. An archive without members opens with another one and
  // is handled as text below.
  if (payload.size() > 3 && payload.starts_with(std::string_view("PK\x03\x04", 4))) {
    return ParseZip(payload);
  }
  ParsedPackage pkg;
  // Neither "---" nor "#" can open a JSON text, so this test takes no JSON definition away from
  // the parser below.
  if (LooksLikeMarkdownSkill(payload)) {
    // "upload" names a skill whose header gives no usable name. A second such upload is refused
    // while the first is installed.
    auto def = ParseSkillMarkdown(payload, "upload");
    if (!def) return Fail(def.error().Wrap("skill: parse uploaded markdown"));
    pkg.defs.emplace(def->name(), std::move(*def));
    return pkg;
  }
  auto def = ParseDefinition(payload, "upload.json");
  if (!def) return Fail(def.error().Wrap("skill: parse uploaded file"));
  pkg.defs.emplace(def->name(), std::move(*def));
  return pkg;
}

}  // namespace

Result<std::vector<std::string>> Registry::Install(std::string_view payload) {
  if (payload.empty()) return Fail(Invalidf("skill: empty payload ({})", ErrInvalidPayload));
  if (static_cast<int64_t>(payload.size()) > kMaxSkillPayloadSize) {
    return Fail(Invalidf("skill: payload {} bytes exceeds {} ({})", payload.size(),
                         kMaxSkillPayloadSize, ErrInvalidPayload));
  }
  auto pkg = ParsePayload(payload);  // without the lock: a large upload blocks no reader
  if (!pkg) return Fail(pkg.error());
  std::vector<std::string> names;
  for (const auto& [name, def] : pkg->defs) names.push_back(name);  // std::map: sorted
  // Held from the check for existing names to the saved state, so of two racing uploads of one
  // name only one finds it free.
  MutexLock lock(mu_);
  if (auto st = InstallDefsLocked(*pkg); !st) return Fail(st.error());
  return names;
}

// Checks the names first, then writes resources, definitions and state in that order. The caller
// holds mu_.
Status Registry::InstallDefsLocked(ParsedPackage& pkg) {
  for (const auto& [name, def] : pkg.defs) {
    // JSON names arrive as written, without the slugging that Markdown names get, so "my skill"
    // stops here. This must come before the name is used in a path.
    if (!IsValidSkillName(name)) {
      return Fail(Invalidf("skill: invalid name {} ({})", text::Quote(name), ErrInvalidPayload));
    }
    if (entries_.count(name))
      return Fail(Wrapf(ErrSkillExists, "skill: {} ({})", name, ErrSkillExists));
  }
  // From here on errors go through fail. The checks above return directly, because RollbackLocked
  // deletes the entry and resource folder of each name in the package, which would hit a skill
  // that was already installed.
  std::vector<std::string> written;
  auto fail = [&](Error err) REQUIRES(mu_) -> Status {
    RollbackLocked(pkg, written);
    return Fail(std::move(err));
  };
  for (const auto& [name, files] : pkg.assets) {
    std::string root = AssetDir(name);
    for (const auto& [rel, bytes] : files) {
      std::string target = path::Clean(path::Join(root, rel));
      // The added "/" keeps a sibling out: "assets/ab" starts with "assets/a" but not with
      // "assets/a/".
      if (!target.starts_with(root + "/")) {
        return fail(Invalidf("skill: asset {} escapes asset root ({})", text::Quote(rel),
                             ErrInvalidPayload));
      }
      if (auto st = os::MkdirAll(path::Dir(target), fsutil::kPrivateDirMode); !st) {
        return fail(st.error().Wrap(fmt::format("skill: mkdir for {}", target)));
      }
      if (auto st = os::WriteFile(target, bytes, fsutil::kPrivateFileMode); !st) {
        written.push_back(target);  // a partly written file goes too
        return fail(st.error().Wrap(fmt::format("skill: write asset {}", target)));
      }
      written.push_back(target);
    }
  }
  // Definitions follow the resources, so a definition does not appear on disk before the files it
  // refers to.
  for (auto& [name, def] : pkg.defs) {
    std::string file = path::Join(skills_dir_, name + ".json");
    // Atomic: a crash never leaves a half-written definition under the skill's name.
    if (auto st = fsutil::WriteFileAtomic(file, def.raw, fsutil::kPrivateFileMode); !st) {
      return fail(st.error().Wrap(fmt::format("skill: write {}", file)));
    }
    written.push_back(file);
    // Set before AddEntry and the cached copy, so that both get the path.
    def.file_path = file;
    AddEntry(def, "");
    cache_[name] = std::make_shared<const Definition>(def);
    // A mark left by an earlier skill of this name must not disable the new one.
    disabled_.erase(name);
  }
  // Memory already holds the new skills at this point, so a failed save has to undo entries and
  // cache as well as files.
  if (auto st = PersistLocked(); !st) {
    return fail(st.error().Wrap("skill: persist state after install"));
  }
  return OK();
}

// Definition files lie outside the resource folders, hence the list of written paths; removing
// each resource folder also takes the subfolders made in it. Errors are ignored so that the caller
// reports the one that caused the rollback. The shared "assets" folder may stay behind, empty.
void Registry::RollbackLocked(const ParsedPackage& pkg, const std::vector<std::string>& written) {
  for (const auto& f : written) (void)os::Remove(f);
  for (const auto& [name, def] : pkg.defs) {
    (void)os::RemoveAll(AssetDir(name));  // names were checked against the name rule
    entries_.erase(name);
    cache_.erase(name);
  }
}

// Deletes files first and forgets the skill last. When a deletion fails the entry is still there,
// so the call can be repeated; files already gone do not stop it.
Status Registry::Remove(std::string_view name) {
  MutexLock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end())
    return Fail(Wrapf(ErrNotFound, "skill not found: {} ({})", name, ErrNotFound));
  const Entry entry = it->second;
  // A hand-placed definition may carry any name: paths come from it only
  // when it passes the name rule, so "../../x" reaches nothing outside.
  if (std::string assets = SafeAssetDir(name); !assets.empty()) {
    if (auto st = os::RemoveAll(assets); !st) {
      return Fail(st.error().Wrap(fmt::format("skill: remove assets of {}", name)));
    }
  }
  // For a skill with a folder of its own, only the resource containers and the definition file are
  // deleted. A README next to them stays, and with it the folder.
  if (!entry.dir.empty()) {
    for (const char* container : {"references", "scripts", "assets"}) {
      if (auto st = os::RemoveAll(path::Join(entry.dir, container)); !st) {
        return Fail(st.error().Wrap(fmt::format("skill: remove dir skill assets {}", entry.dir)));
      }
    }
    if (auto st = os::Remove(entry.file_path); !st && !Is(st.error(), ErrNotExist)) {
      return Fail(st.error().Wrap(fmt::format("skill: remove file {}", entry.file_path)));
    }
    (void)os::Remove(entry.dir);  // only when now empty
  }
  if (auto st = RemoveDefinitionFilesLocked(name, entry); !st) return st;
  (void)os::Remove(path::Join(skills_dir_, "assets"));  // only when now empty
  std::string key(name);
  entries_.erase(key);
  cache_.erase(key);
  disabled_.erase(key);
  if (auto st = PersistLocked(); !st) {
    return Fail(st.error().Wrap("skill: persist state after remove"));
  }
  return OK();
}

// Looks for further files that define the same name. The registry shows only one of them, and one
// left behind could bring the skill back at the next start.
Status Registry::RemoveDefinitionFilesLocked(std::string_view name, const Entry& e) {
  // A set, since the entry's path and the path made from the name are often the same. A path that
  // Remove has already deleted passes as ErrNotExist below.
  std::set<std::string> candidates{e.file_path};
  if (IsValidSkillName(name))
    candidates.insert(path::Join(skills_dir_, std::string(name) + ".json"));
  // If the folder cannot be listed, the paths known so far are still removed.
  if (auto list = os::ReadDir(skills_dir_)) {
    for (const auto& d : *list) {
      if (d.is_dir || !d.name.ends_with(".json")) continue;
      std::string p = path::Join(skills_dir_, d.name);
      auto data = fsutil::ReadRegularFile(p);
      // Files that cannot be read or parsed are left alone, as nothing ties them to this name.
      if (!data) continue;
      auto def = ParseDefinition(*data, p);
      if (def && def->name() == name) candidates.insert(p);
    }
  }
  for (const auto& c : candidates) {
    if (auto st = os::Remove(c); !st && !Is(st.error(), ErrNotExist)) {
      return Fail(st.error().Wrap(fmt::format("skill: remove file {}", c)));
    }
  }
  return OK();
}

}  // namespace talven::skill
