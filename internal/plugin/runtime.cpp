// Runtime: construction, unloading, listing and closing (loading is in
// load.cpp).
#include "internal/plugin/runtime.h"

#include "internal/plugin/watch.h"
#include "pkg/base/os.h"

namespace talven::plugin {

namespace {

const std::vector<std::string> kBuiltinHostFunctions = {"log"};

bool IsBuiltin(const std::string& name) {
  for (const std::string& b : kBuiltinHostFunctions) {
    if (b == name) return true;
  }
  return false;
}

}  // namespace

const Error ErrNoAlloc = Error::Sentinel("plugin: no alloc function exported");
const Error ErrMemoryWrite = Error::Sentinel("plugin: memory write out of bounds");
const Error ErrOutputLength = Error::Sentinel("plugin: cannot read output length");
const Error ErrOutputTooLarge = Error::Sentinel("plugin: output too large");
const Error ErrOutputData = Error::Sentinel("plugin: cannot read output data");

// Only the last dot counts: "a.b.wasm" gives "a.b", "echo" stays whole, and ".wasm" gives an empty
// string.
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
    // The watcher's error text tells which step failed, so this prefix must stay in step with the
    // messages FolderWatcher::New produces.
    bool watch = e.message().starts_with("watch ");
    return Fail(e.Wrap(watch ? "plugin: watch dir" : "plugin: create watcher"));
  }
  // Read before log is moved from below, after which the pointer would be null in either case.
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

// Destroying a std::thread that is still joinable terminates the process, so the watch has to be
// joined even when the owner never called Close; after an explicit Close this does nothing.
Runtime::~Runtime() { (void)Close(); }

std::shared_ptr<logger::Logger> Runtime::Log() const { return log_ ? log_ : logger::Get(); }

bool Runtime::LogAllowed() const {
  // An absent list allows the built-ins, while a list that is present but empty allows nothing.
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

// e must not be a reference to the pointer stored in plugins_: the erase destroys that one, and
// e->path is read afterwards. Unload passes its own copy. The file's index entry goes only if it
// still names this plug-in, since the file may hold another name by then.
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
  // Waits for calls in flight, so it runs after mu_ is released; otherwise one long call would
  // block everyone who needs the tables.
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
    // WatchAndReload tests this flag under the same mutex, so no watch thread can start once it is
    // set, and the join below needs no lock.
    closed_ = true;
    if (watch_cancel_) watch_cancel_();
  }
  watcher_->Close();
  // Joined before the tables are emptied, or a reload under way could put a plug-in back after the
  // swap.
  if (watch_thread_.joinable()) watch_thread_.join();
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    MutexLock lk(mu_);
    // Swapped out so that the waits below happen without mu_.
    all.swap(plugins_);
    file_index_.clear();
    contested_.clear();
    failed_.clear();
  }
  for (auto& [name, e] : all) e->CloseWhenIdle();
  // Counts only the plug-ins still loaded at this point, not those unloaded earlier.
  if (log_given_) Log()->Info("plugin runtime closed", "unloaded", all.size());
  return OK();
}

}  // namespace talven::plugin
