#include "internal/config/manager.h"

#include <mutex>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"

namespace talven::config {

Result<std::unique_ptr<Manager>> Manager::New(const std::string& data_dir, ManagerOptions opts) {
  std::unique_ptr<Manager> m(new Manager(path::Join(data_dir, "config.json"), std::move(opts)));
  {
    MutexLock lock(m->mu_);
    m->Load();
  }
  return m;
}

Manager::Manager(std::string path, ManagerOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = [] { return Now(); };
}

logger::Logger& Manager::Log() const { return opts_.log ? *opts_.log : *logger::Get(); }

void Manager::Load() {
  auto data = fsutil::ReadRegularFile(path_);
  if (!data) {
    Log().Warn("failed to load config, using defaults", "error", data.error());
    // Only a file that is there but cannot be read needs protecting.
    if (os::Lstat(path_).has_value()) unreadable_ = data.error();
    cfg_ = DefaultConfig();
    return;
  }
  auto cfg = Parse(*data);
  if (!cfg) {
    Log().Warn("failed to load config, using defaults", "error", cfg.error());
    MoveAside(cfg.error());
    cfg_ = DefaultConfig();
    return;
  }
  cfg_ = std::move(*cfg);
}

// Keeps the undecodable file under a name no save touches. When even that
// fails, saves are refused so the file is never replaced.
void Manager::MoveAside(const Error& why) {
  std::string base = path_ + ".broken-" + std::to_string(UnixSeconds(opts_.clock()));
  std::string dst = base;
  for (int n = 2; os::Exists(dst); ++n) dst = base + "-" + std::to_string(n);
  if (auto st = os::Rename(path_, dst); !st) {
    Log().Error(
        "config file does not decode and could not be moved aside; settings will not be saved",
        "path", path_, "error", st.error());
    unreadable_ = st.error();
    return;
  }
  Log().Warn("config file does not decode; moved aside", "path", path_, "moved_to", dst, "error",
             why);
}

Config Manager::Get() const {
  ReaderLock lock(mu_);
  return cfg_;
}

Status Manager::Update(const std::function<void(Config&)>& fn) {
  return UpdateChecked([&](Config& c) -> Status {
    fn(c);
    return OK();
  });
}

// Changes are serialised by save_mu_, so the copy taken here is the document
// the change is installed over. Readers wait only for the install, never for
// the file write and its fsync.
Status Manager::UpdateChecked(const std::function<Status(Config&)>& fn) {
  MutexLock save(save_mu_);
  Config next = Get();
  if (auto st = fn(next); !st) return st;
  {
    MutexLock lock(mu_);
    cfg_ = next;
  }
  return Save(next);
}

Status Manager::Save(const Config& c) const {
  if (unreadable_) {
    return Fail(Wrapf(*unreadable_,
                      "config: {} could not be read at start and is kept as it is: {}", path_,
                      unreadable_->message()));
  }
  if (auto st = os::MkdirAll(path::Dir(path_), 0755); !st) {
    return Fail(st.error().Wrap("create config dir"));
  }
  return fsutil::WriteFileAtomic(path_, Marshal(c), 0600);
}

}  // namespace talven::config
