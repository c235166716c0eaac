// Runtime::WatchAndReload: the initial scan of the folder and the thread that
// follows its changes.
#include <algorithm>

#include "internal/plugin/runtime.h"
#include "internal/plugin/watch.h"
#include "pkg/base/os.h"
#include "pkg/base/thread.h"

namespace talven::plugin {

namespace {

bool IsModuleFile(const std::string& name) { return name.ends_with(".wasm"); }

}  // namespace

Status Runtime::WatchAndReload(const Context& ctx) {
  LoadExistingPlugins();
  MutexLock g(watch_mu_);
  if (closed_ || watch_thread_.joinable()) return OK();
  auto [watch_ctx, cancel] = Context::WithCancel(ctx);
  watch_cancel_ = cancel;
  auto t = StartThread("plugin reload", [this, c = watch_ctx] { WatchLoop(c); });
  if (!t) return Fail(t.error());
  watch_thread_ = std::move(*t);
  return OK();
}

void Runtime::LoadExistingPlugins() {
  auto entries = os::ReadDir(cfg_.plugin_dir);
  if (!entries) {
    Log()->Warn("initial plugin scan failed", "dir", cfg_.plugin_dir, "error", entries.error());
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const os::DirEntry& a, const os::DirEntry& b) { return a.name < b.name; });
  int loaded = 0;
  for (const os::DirEntry& de : *entries) {
    if (de.is_dir || !IsModuleFile(de.name)) continue;
    if (auto p = Load(path::Join(cfg_.plugin_dir, de.name)); p) {
      ++loaded;
    } else {
      Log()->Warn("initial plugin load failed", "file", de.name, "error", p.error());
    }
  }
  if (loaded > 0) {
    Log()->Info("[PLUGIN] initial scan loaded plugins", "count", loaded, "dir", cfg_.plugin_dir);
  }
}

void Runtime::WatchLoop(Context ctx) {
  for (;;) {
    std::optional<FolderEvent> ev = watcher_->Events().Pop(ctx);
    if (!ev) return;
    if (ev->kind == FolderEvent::kError) {
      Log()->Error("plugin watcher error", "error", ev->error);
      continue;
    }
    HandleFileEvent(ctx, *ev);
  }
}

void Runtime::HandleFileEvent(const Context& ctx, const FolderEvent& ev) {
  if (ev.kind == FolderEvent::kRescan) {
    Rescan();
    return;
  }
  if (!IsModuleFile(path::Base(ev.path))) return;
  if (ev.kind == FolderEvent::kWritten) {
    if (!ctx.Sleep(kReloadDelay)) return;
    if (auto p = Load(ev.path); !p) {
      Log()->Error("auto-reload failed", "file", ev.path, "error", p.error());
    }
    return;
  }
  std::string base = FileBaseName(ev.path);
  std::string name = base;
  {
    ReaderLock lk(mu_);
    if (auto it = file_index_.find(base); it != file_index_.end()) name = it->second;
  }
  Unload(name);
}

// After lost events: load what is in the folder (unchanged files stay as
// they are) and unload plug-ins whose file is gone.
void Runtime::Rescan() {
  std::vector<std::string> gone;
  {
    ReaderLock lk(mu_);
    for (const auto& [base, name] : file_index_) {
      if (!os::Exists(path::Join(cfg_.plugin_dir, base + ".wasm"))) gone.push_back(name);
    }
  }
  for (const std::string& name : gone) Unload(name);
  auto entries = os::ReadDir(cfg_.plugin_dir);
  if (!entries) {
    Log()->Error("plugin watcher error", "error", entries.error());
    return;
  }
  for (const os::DirEntry& de : *entries) {
    if (de.is_dir || !IsModuleFile(de.name)) continue;
    std::string file = path::Join(cfg_.plugin_dir, de.name);
    if (auto p = Load(file); !p)
      Log()->Error("auto-reload failed", "file", file, "error", p.error());
  }
}

}  // namespace talven::plugin
