// Runtime::Load and what a file's change or removal does to the names, and
// the listing of the files refused. A plug-in runs under a name only while
// exactly one file of the folder claims it: two files claiming one name both
// stay unloaded, each refusal naming the other, until one of them lets the
// name go (removed, renamed away, rebuilt under another name, or into
// something that does not build). So what runs under a name depends only on
// what the folder holds, never on the order its files were seen in: a
// restart finds the same.
#include <sodium.h>

#include <map>
#include <optional>
#include <set>

#include "internal/fsutil/fsutil.h"
#include "internal/plugin/runtime.h"
#include "pkg/base/hex.h"
#include "pkg/base/names.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::plugin {

namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex::Encode(digest, sizeof digest);
}

// The refusal of a file whose name other files claim too.
Error ClaimedToo(const std::string& path, const std::string& name,
                 const std::vector<std::string>& others) {
  return Errorf("plugin: {}: name {} is claimed by {} too", path, text::Quote(name),
                text::Join(others, ", "));
}

}  // namespace

Result<Plugin> Runtime::Load(const std::string& path) {
  std::vector<std::string> freed;
  auto p = LoadFile(path, &freed);
  LoadFreed(std::move(freed));
  return p;
}

Result<Runtime::Prepared> Runtime::Prepare(const std::string& path, std::string* claimed) {
  // Only a regular file: a pipe named like a module must not hold the start.
  auto bytes = fsutil::ReadRegularFile(path);
  if (!bytes) return Fail(bytes.error().Wrap(fmt::format("plugin: read {}", path)));
  Metadata meta = ExtractMetadata(*bytes);
  std::string base = FileBaseName(path);
  const bool unknown = meta.name == "unknown";
  std::string name = meta.name.empty() || unknown ? base : meta.name;
  // The name is listed, logged and called by as written: it must be safe to
  // show, whatever script its words are in. One that is not is only shown
  // quoted, in the refusal.
  if (auto st = names::Check(name, names::kWords); !st) {
    return Fail(Errorf("plugin: {}: invalid name {}: {}", path,
                       text::Quote(text::CutRunes(name, names::kWords.max_bytes)),
                       st.error().message()));
  }
  *claimed = name;
  std::string checksum = Sha256Hex(*bytes);
  std::shared_ptr<const wasm::Module> module;
  {
    MutexLock g(compile_mu_);
    wasm::CompileOptions opts{.max_memory_pages = cfg_.max_memory_pages,
                              .max_table_elements = kMaxTableElements};
    std::string error;
    module = wasm::Module::Compile(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                                   opts, &error);
    if (!module) return Fail(Errorf("plugin: compile {}: {}", path, error));
  }
  if (unknown) {
    Log()->Warn("plugin metadata name is 'unknown', registering by file base name", "file", path,
                "registered_as", base);
  }
  auto entry = std::make_shared<Entry>();
  entry->info = Plugin{name, meta.version, checksum, meta, Now()};
  entry->path = path;
  entry->module = std::move(module);
  return Prepared{path, std::move(name), std::move(entry)};
}

Result<Plugin> Runtime::LoadFile(const std::string& path, std::vector<std::string>* freed) {
  std::string claimed;
  auto p = Prepare(path, &claimed);
  if (!p) {
    const bool present = os::Exists(path);
    MutexLock lk(mu_);
    FailedLocked(path, present, Failure{std::move(claimed), p.error().message()}, freed);
    return Fail(p.error());
  }
  return Admit(std::move(*p), freed);
}

void Runtime::FailedLocked(const std::string& path, bool present, Failure f,
                           std::vector<std::string>* freed) {
  // What the file holds stays loaded; a name it could not run under is no
  // longer claimed by it.
  if (auto it = contested_.find(path); it != contested_.end()) {
    freed->push_back(it->second);
    contested_.erase(it);
  }
  // A file gone meanwhile is not listed: its removal comes next.
  if (present) {
    failed_[path] = std::move(f);
  } else {
    failed_.erase(path);
  }
}

std::vector<std::string> Runtime::ClaimantsLocked(const std::string& name,
                                                  const std::string& except) const {
  std::set<std::string> files;
  for (const auto* table : {&file_index_, &contested_}) {
    for (const auto& [file, claimed] : *table) {
      if (claimed == name && file != except) files.insert(file);
    }
  }
  return {files.begin(), files.end()};
}

Result<Plugin> Runtime::Admit(Prepared p, std::vector<std::string>* freed) {
  const std::string& name = p.name;
  std::vector<std::shared_ptr<Entry>> released;   // let go by this file
  std::vector<std::shared_ptr<Entry>> displaced;  // held by a file this one contests
  std::vector<std::string> others;
  std::shared_ptr<Entry> old;  // this file's earlier build under the name
  std::optional<Plugin> unchanged;
  {
    MutexLock lk(mu_);
    failed_.erase(p.path);
    others = ClaimantsLocked(name, p.path);
    LetGoLocked(p.path, name, !others.empty(), freed, &released);
    if (!others.empty()) {
      contested_[p.path] = name;
      for (const std::string& other : others) {
        if (std::shared_ptr<Entry> e = ReleaseHeldLocked(other)) displaced.push_back(std::move(e));
        contested_[other] = name;
      }
    } else {
      // The claim stands from here, through a replacement's wait too.
      file_index_[p.path] = name;
      if (auto it = plugins_.find(name); it == plugins_.end()) {
        plugins_[name] = p.entry;
      } else if (it->second->info.checksum == p.entry->info.checksum) {
        unchanged = it->second->info;
      } else {
        old = it->second;
        plugins_.erase(it);
      }
    }
  }
  for (const std::shared_ptr<Entry>& e : released) Unloaded(*e);
  for (const std::shared_ptr<Entry>& e : displaced) {
    e->CloseWhenIdle();
    Log()->Warn("plugin unloaded: another file claims its name", "name", name, "file",
                path::Base(e->path), "error", ClaimedToo(e->path, name, {p.path}));
  }
  if (!others.empty()) return Fail(ClaimedToo(p.path, name, others));
  if (unchanged) return *unchanged;
  if (old) return Replace(std::move(p), std::move(old));
  return Loaded(p);
}

void Runtime::LetGoLocked(const std::string& path, const std::string& name, bool contested,
                          std::vector<std::string>* freed,
                          std::vector<std::shared_ptr<Entry>>* released) {
  if (auto held = file_index_.find(path);
      held != file_index_.end() && (held->second != name || contested)) {
    if (held->second != name) freed->push_back(held->second);
    if (std::shared_ptr<Entry> e = ReleaseHeldLocked(path)) released->push_back(std::move(e));
  }
  if (auto it = contested_.find(path);
      it != contested_.end() && (it->second != name || !contested)) {
    if (it->second != name) freed->push_back(it->second);
    contested_.erase(it);
  }
}

// A new build of the file that holds the name: it takes the old one's place
// once the old one's calls have ended; meanwhile calls of the name find no
// plug-in.
Result<Plugin> Runtime::Replace(Prepared p, std::shared_ptr<Entry> old) {
  old->CloseWhenIdle();
  Log()->Info("plugin reloaded; old module closed", "name", p.name);
  {
    MutexLock lk(mu_);
    auto held = file_index_.find(p.path);
    if (held == file_index_.end() || held->second != p.name || plugins_.contains(p.name)) {
      std::vector<std::string> others = ClaimantsLocked(p.name, p.path);
      if (!others.empty()) return Fail(ClaimedToo(p.path, p.name, others));
      return Fail(Errorf("plugin: {}: name {} let go while the new build waited", p.path,
                         text::Quote(p.name)));
    }
    plugins_[p.name] = p.entry;
  }
  return Loaded(p);
}

Plugin Runtime::Loaded(const Prepared& p) const {
  const Plugin& info = p.entry->info;
  Log()->Info("plugin loaded", "name", p.name, "version", info.version, "checksum",
              info.checksum.substr(0, 12), "entrypoints", info.metadata.entrypoints.size(), "file",
              path::Base(p.path));
  return info;
}

std::shared_ptr<Runtime::Entry> Runtime::ReleaseHeldLocked(const std::string& path) {
  auto held = file_index_.find(path);
  if (held == file_index_.end()) return nullptr;
  std::shared_ptr<Entry> e;
  if (auto it = plugins_.find(held->second); it != plugins_.end()) e = it->second;
  file_index_.erase(held);
  if (e) RemoveLocked(e);
  return e;
}

void Runtime::Unloaded(Entry& e) const {
  e.CloseWhenIdle();
  Log()->Info("plugin unloaded", "name", e.info.name);
}

void Runtime::LoadFreed(std::vector<std::string> freed) {
  while (!freed.empty()) {
    const std::string name = std::move(freed.back());
    freed.pop_back();
    std::vector<std::string> files;
    bool held = false;
    {
      ReaderLock lk(mu_);
      files = ClaimantsLocked(name, "");
      held = files.size() == 1 && file_index_.contains(files[0]);
    }
    // A claimant fewer, and still several: their refusals as they stand now
    // replace those that named the one gone.
    if (files.size() > 1) {
      StillRefused(name, files);
      continue;
    }
    // None left, or held already.
    if (files.empty() || held) continue;
    const std::string sole = files[0];
    // Read again: it may have changed (or call itself otherwise) since it
    // was refused.
    if (auto p = LoadFile(sole, &freed); !p) {
      Log()->Error("auto-reload failed", "file", sole, "error", p.error());
    }
  }
}

void Runtime::StillRefused(const std::string& name, const std::vector<std::string>& files) const {
  for (const std::string& file : files) {
    std::vector<std::string> others;
    for (const std::string& other : files) {
      if (other != file) others.push_back(other);
    }
    Log()->Warn("plugin still refused: another file claims its name", "name", name, "file",
                path::Base(file), "error", ClaimedToo(file, name, others));
  }
}

Listing Runtime::ListWithRefused() const {
  Listing out;
  ReaderLock lk(mu_);
  out.loaded.reserve(plugins_.size());
  for (const auto& [name, e] : plugins_) out.loaded.push_back(e->info);
  std::map<std::string, RefusedFile> by_path;
  for (const auto& [path, name] : contested_) {
    std::vector<std::string> others = ClaimantsLocked(name, path);
    RefusedFile r{
        .file = path::Base(path), .name = name, .reason = ClaimedToo(path, name, others).message()};
    for (const std::string& other : others) r.claimed_by.push_back(path::Base(other));
    by_path.emplace(path, std::move(r));
  }
  for (const auto& [path, f] : failed_) {
    RefusedFile r{.file = path::Base(path), .name = f.name, .reason = f.reason};
    if (auto held = file_index_.find(path); held != file_index_.end()) {
      r.still_loaded = held->second;
    }
    by_path.emplace(path, std::move(r));
  }
  out.refused.reserve(by_path.size());
  for (auto& [path, r] : by_path) out.refused.push_back(std::move(r));
  return out;
}

void Runtime::FileGone(const std::string& path) {
  std::vector<std::string> freed;
  std::shared_ptr<Entry> e;
  {
    MutexLock lk(mu_);
    failed_.erase(path);
    if (auto it = contested_.find(path); it != contested_.end()) {
      freed.push_back(it->second);
      contested_.erase(it);
    }
    if (auto held = file_index_.find(path); held != file_index_.end()) {
      freed.push_back(held->second);
      e = ReleaseHeldLocked(path);
    }
  }
  if (e) Unloaded(*e);
  LoadFreed(std::move(freed));
}

}  // namespace talven::plugin
