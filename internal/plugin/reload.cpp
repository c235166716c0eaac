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
  // Only what the file holds goes with it: a file refused for its name
  // leaves the plug-in that holds that name alone.
  FileGone(ev.path);
}

// After lost events: unload plug-ins whose file is gone (handing their names
// to the files waiting for them), then load what is in the folder in name
// order, as the first scan does (unchanged files stay as they are).
void Runtime::Rescan() {
  std::vector<std::string> gone;
  {
    ReaderLock lk(mu_);
    for (const auto* files : {&file_index_, &waiting_}) {
      for (const auto& [file, name] : *files) {
        if (!os::Exists(file)) gone.push_back(file);
      }
    }
  }
  for (const std::string& file : gone) FileGone(file);
  auto entries = os::ReadDir(cfg_.plugin_dir);
  if (!entries) {
    Log()->Error("plugin watcher error", "error", entries.error());
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const os::DirEntry& a, const os::DirEntry& b) { return a.name < b.name; });
  for (const os::DirEntry& de : *entries) {
    if (de.is_dir || !IsModuleFile(de.name)) continue;
    std::string file = path::Join(cfg_.plugin_dir, de.name);
    if (auto p = Load(file); !p)
      Log()->Error("auto-reload failed", "file", file, "error", p.error());
  }
}

}  // namespace talven::plugin
