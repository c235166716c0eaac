// Runtime::WatchAndReload: the initial scan of the folder and the thread that
// follows its changes.
#include <algorithm>
#include <map>
#include <utility>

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

std::vector<std::pair<std::string, Error>> Runtime::LoadFolder(int* loaded) {
  std::vector<std::pair<std::string, Error>> failed;
  auto entries = os::ReadDir(cfg_.plugin_dir);
  if (!entries) {
    failed.emplace_back("", entries.error());
    return failed;
  }
  std::sort(entries->begin(), entries->end(),
            [](const os::DirEntry& a, const os::DirEntry& b) { return a.name < b.name; });
  std::vector<Prepared> ready;
  std::vector<std::string> freed;
  for (const os::DirEntry& de : *entries) {
    if (de.is_dir || !IsModuleFile(de.name)) continue;
    const std::string file = path::Join(cfg_.plugin_dir, de.name);
    std::string claimed;
    auto p = Prepare(file, &claimed);
    if (p) {
      ready.push_back(std::move(*p));
      continue;
    }
    // As when the file's change is loaded alone: a name it shared with
    // others goes to them.
    const bool present = os::Exists(file);
    {
      MutexLock lk(mu_);
      FailedLocked(file, present, Failure{std::move(claimed), p.error().message()}, &freed);
    }
    failed.emplace_back(de.name, p.error());
  }
  {
    MutexLock lk(mu_);
    std::map<std::string, int> claims;
    for (const Prepared& p : ready) ++claims[p.name];
    for (const Prepared& p : ready) {
      if (claims[p.name] < 2) continue;
      auto [it, fresh] = contested_.try_emplace(p.path, p.name);
      if (!fresh && it->second != p.name) freed.push_back(std::exchange(it->second, p.name));
    }
  }
  for (Prepared& p : ready) {
    std::string file = path::Base(p.path);
    if (auto r = Admit(std::move(p), &freed); r) {
      ++*loaded;
    } else {
      failed.emplace_back(std::move(file), r.error());
    }
  }
  LoadFreed(std::move(freed));
  return failed;
}

void Runtime::LoadExistingPlugins() {
  int loaded = 0;
  for (const auto& [file, error] : LoadFolder(&loaded)) {
    if (file.empty()) {
      Log()->Warn("initial plugin scan failed", "dir", cfg_.plugin_dir, "error", error);
    } else {
      Log()->Warn("initial plugin load failed", "file", file, "error", error);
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
  // What the file held or claimed goes with it: a name it contested loads
  // for the file now alone in claiming it.
  FileGone(ev.path);
}

// After lost events: unload plug-ins whose file is gone (handing on the
// names they claimed), then load what is in the folder as the first scan does
// (unchanged files stay as they are).
void Runtime::Rescan() {
  std::vector<std::string> gone;
  {
    ReaderLock lk(mu_);
    for (const auto* files : {&file_index_, &contested_}) {
      for (const auto& [file, name] : *files) {
        if (!os::Exists(file)) gone.push_back(file);
      }
    }
    for (const auto& [file, failure] : failed_) {
      if (!os::Exists(file)) gone.push_back(file);
    }
  }
  for (const std::string& file : gone) FileGone(file);
  int loaded = 0;
  for (const auto& [file, error] : LoadFolder(&loaded)) {
    if (file.empty()) {
      Log()->Error("plugin watcher error", "error", error);
    } else {
      Log()->Error("auto-reload failed", "file", path::Join(cfg_.plugin_dir, file), "error", error);
    }
  }
}

}  // namespace talven::plugin
