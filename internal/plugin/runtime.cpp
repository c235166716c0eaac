// Runtime: construction, loading, unloading, listing and closing.
#include "internal/plugin/runtime.h"

#include <sodium.h>

#include "internal/fsutil/fsutil.h"
#include "internal/plugin/watch.h"
#include "pkg/base/hex.h"
#include "pkg/base/names.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::plugin {

namespace {

const std::vector<std::string> kBuiltinHostFunctions = {"log"};

bool IsBuiltin(const std::string& name) {
  for (const std::string& b : kBuiltinHostFunctions) {
    if (b == name) return true;
  }
  return false;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex::Encode(digest, sizeof digest);
}

}  // namespace

const Error ErrNoAlloc = Error::Sentinel("plugin: no alloc function exported");
const Error ErrMemoryWrite = Error::Sentinel("plugin: memory write out of bounds");
const Error ErrOutputLength = Error::Sentinel("plugin: cannot read output length");
const Error ErrOutputTooLarge = Error::Sentinel("plugin: output too large");
const Error ErrOutputData = Error::Sentinel("plugin: cannot read output data");

std::string FileBaseName(const std::string& path) {
  std::string base = path::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

Config DefaultConfig(std::string dir) {
  return Config{.plugin_dir = std::move(dir),
                .max_memory_pages = 256,
                .execution_timeout = std::chrono::seconds(30),
                .allowed_host_functions = std::vector<std::string>{"log"}};
}

Result<std::unique_ptr<Runtime>> Runtime::New(Config cfg, std::shared_ptr<logger::Logger> log,
                                              policy::Checker* pol) {
  if (cfg.plugin_dir.empty()) return Fail("plugin: PluginDir is required");
  if (auto st = os::MkdirAll(cfg.plugin_dir, 0750); !st) {
    return Fail(st.error().Wrap("plugin: create dir"));
  }
  auto watcher = FolderWatcher::New(cfg.plugin_dir);
  if (!watcher) {
    const Error& e = watcher.error();
    bool watch = e.message().starts_with("watch ");
    return Fail(e.Wrap(watch ? "plugin: watch dir" : "plugin: create watcher"));
  }
  bool given = log != nullptr;
  std::unique_ptr<Runtime> rt(
      new Runtime(std::move(cfg), std::move(log), given, pol, std::move(*watcher)));
  rt->RegisterHostModule();
  return rt;
}

Runtime::Runtime(Config cfg, std::shared_ptr<logger::Logger> log, bool log_given,
                 policy::Checker* pol, std::unique_ptr<FolderWatcher> watcher)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      log_given_(log_given),
      pol_(pol),
      watcher_(std::move(watcher)) {}

Runtime::~Runtime() { (void)Close(); }

std::shared_ptr<logger::Logger> Runtime::Log() const { return log_ ? log_ : logger::Get(); }

bool Runtime::LogAllowed() const {
  if (!cfg_.allowed_host_functions) return IsBuiltin("log");
  for (const std::string& f : *cfg_.allowed_host_functions) {
    if (f == "log") return true;
  }
  return false;
}

// The host functions are bound per call (host.h); here only the allow-list
// is checked.
void Runtime::RegisterHostModule() {
  if (!cfg_.allowed_host_functions) return;
  for (const std::string& f : *cfg_.allowed_host_functions) {
    if (f.empty() || IsBuiltin(f)) continue;
    Log()->Warn("plugin: 宿主函数白名单条目在当前运行时没有实现，不会被导出", "function", f);
  }
}

Result<Plugin> Runtime::Load(const std::string& path) {
  std::string freed;
  auto p = LoadFile(path, &freed);
  LoadWaiting(std::move(freed));
  return p;
}

Result<Plugin> Runtime::LoadFile(const std::string& path, std::string* freed) {
  // A file that fails to load waits for no name.
  auto refused = [&](Error e) -> Result<Plugin> {
    MutexLock lk(mu_);
    waiting_.erase(path);
    return Fail(std::move(e));
  };
  // Only a regular file: a pipe named like a module must not hold the start.
  auto bytes = fsutil::ReadRegularFile(path);
  if (!bytes) return refused(bytes.error().Wrap(fmt::format("plugin: read {}", path)));
  Metadata meta = ExtractMetadata(*bytes);
  std::string base = FileBaseName(path);
  const bool unknown = meta.name == "unknown";
  std::string name = meta.name.empty() || unknown ? base : meta.name;
  // The name is listed, logged and called by as written: it must be safe to
  // show, whatever script its words are in.
  if (auto st = names::Check(name, names::kWords); !st) {
    return refused(Errorf("plugin: {}: invalid name {}: {}", path,
                          text::Quote(text::CutRunes(name, names::kWords.max_bytes)),
                          st.error().message()));
  }
  std::string checksum = Sha256Hex(*bytes);
  std::shared_ptr<const wasm::Module> module;
  {
    MutexLock g(compile_mu_);
    wasm::CompileOptions opts{.max_memory_pages = cfg_.max_memory_pages,
                              .max_table_elements = kMaxTableElements};
    std::string error;
    module = wasm::Module::Compile(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(),
                                   opts, &error);
    if (!module) return refused(Errorf("plugin: compile {}: {}", path, error));
  }
  if (unknown) {
    Log()->Warn("plugin metadata name is 'unknown', registering by file base name", "file", path,
                "registered_as", base);
  }
  auto entry = std::make_shared<Entry>();
  entry->info = Plugin{name, meta.version, checksum, meta, Now()};
  entry->path = path;
  entry->module = std::move(module);

  MutexLock lk(mu_);
  if (auto it = plugins_.find(name); it != plugins_.end()) {
    std::shared_ptr<Entry> old = it->second;
    // Only a new build of the same file replaces a plug-in; another file
    // claiming its name is someone else's module, and waits for the name.
    if (old->path != path) {
      waiting_[path] = name;
      // The file's earlier build, under a name of its own, is no longer on
      // disk: it lets go of that name as a new build under a free name does.
      std::shared_ptr<Entry> stale = ReleaseHeldLocked(path);
      lk.Unlock();
      if (stale) Unloaded(*stale, freed);
      return Fail(Errorf("plugin: {}: name {} is taken by {}", path, text::Quote(name), old->path));
    }
    if (old->info.checksum == checksum) {
      waiting_.erase(path);
      return old->info;
    }
    RemoveLocked(old);
    lk.Unlock();
    old->CloseWhenIdle();
    Log()->Info("plugin reloaded; old module closed", "name", name);
    lk.Lock();
    if (auto again = plugins_.find(name); again != plugins_.end()) return again->second->info;
  }
  waiting_.erase(path);
  // A new build under another name lets go of the name the file held.
  std::shared_ptr<Entry> renamed = ReleaseHeldLocked(path);
  plugins_[name] = entry;
  file_index_[path] = name;
  lk.Unlock();
  if (renamed) Unloaded(*renamed, freed);
  Log()->Info("plugin loaded", "name", name, "version", meta.version, "checksum",
              checksum.substr(0, 12), "entrypoints", meta.entrypoints.size(), "file",
              path::Base(path));
  return entry->info;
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

void Runtime::Unloaded(Entry& e, std::string* freed) const {
  e.CloseWhenIdle();
  Log()->Info("plugin unloaded", "name", e.info.name);
  *freed = e.info.name;
}

void Runtime::LoadWaiting(std::string freed) {
  std::vector<std::string> free_names;
  if (!freed.empty()) free_names.push_back(std::move(freed));
  while (!free_names.empty()) {
    const std::string name = std::move(free_names.back());
    free_names.pop_back();
    std::vector<std::string> files;  // in path order
    {
      ReaderLock lk(mu_);
      for (const auto& [file, wanted] : waiting_) {
        if (wanted == name) files.push_back(file);
      }
    }
    for (const std::string& file : files) {
      std::string next;
      auto p = LoadFile(file, &next);
      if (!next.empty()) free_names.push_back(std::move(next));
      if (p && p->name == name) break;
      // Changed or gone since it was refused (it may now call itself
      // otherwise): the next one may take the name.
      if (!p) Log()->Error("auto-reload failed", "file", file, "error", p.error());
    }
  }
}

void Runtime::FileGone(const std::string& path) {
  std::shared_ptr<Entry> e;
  {
    MutexLock lk(mu_);
    waiting_.erase(path);
    auto held = file_index_.find(path);
    if (held == file_index_.end()) return;
    auto it = plugins_.find(held->second);
    if (it == plugins_.end()) {
      file_index_.erase(held);
      return;
    }
    e = it->second;
    RemoveLocked(e);
  }
  e->CloseWhenIdle();
  Log()->Info("plugin unloaded", "name", e->info.name);
  LoadWaiting(e->info.name);
}

void Runtime::RemoveLocked(const std::shared_ptr<Entry>& e) {
  plugins_.erase(e->info.name);
  if (auto held = file_index_.find(e->path);
      held != file_index_.end() && held->second == e->info.name) {
    file_index_.erase(held);
  }
}

void Runtime::Unload(const std::string& name) {
  std::shared_ptr<Entry> e;
  {
    MutexLock lk(mu_);
    auto it = plugins_.find(name);
    if (it == plugins_.end()) return;
    e = it->second;
    RemoveLocked(e);
  }
  e->CloseWhenIdle();
  Log()->Info("plugin unloaded", "name", name);
}

std::vector<Plugin> Runtime::List() const {
  ReaderLock lk(mu_);
  std::vector<Plugin> out;
  out.reserve(plugins_.size());
  for (const auto& [name, e] : plugins_) out.push_back(e->info);
  return out;
}

Status Runtime::Close() {
  {
    MutexLock g(watch_mu_);
    if (closed_) return OK();
    closed_ = true;
    if (watch_cancel_) watch_cancel_();
  }
  watcher_->Close();
  if (watch_thread_.joinable()) watch_thread_.join();
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    MutexLock lk(mu_);
    all.swap(plugins_);
    file_index_.clear();
    waiting_.clear();
  }
  for (auto& [name, e] : all) e->CloseWhenIdle();
  if (log_given_) Log()->Info("plugin runtime closed", "unloaded", all.size());
  return OK();
}

}  // namespace talven::plugin
