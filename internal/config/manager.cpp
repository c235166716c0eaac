#include "internal/config/manager.h"

#include <cstdio>
#include <mutex>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"

namespace talven::config {

const Error ErrWouldNotLoad = Error::Sentinel("the settings would not load again");

namespace {

// The decoder's syntax errors carry "at line L, column C"; those become
// "<path>:L:C: <what>", the form editors jump to. Other errors (a value of
// the wrong type, named by its key path) follow "<path>: ".
Error DecodeError(const std::string& path, const Error& err) {
  std::string_view msg = err.message();
  if (msg.starts_with("config: ")) msg.remove_prefix(8);
  std::string text(msg);
  int line = 0, column = 0, consumed = 0;
  if (std::sscanf(text.c_str(), "json: parse error at line %d, column %d: %n", &line, &column,
                  &consumed) == 2 &&
      consumed > 0) {
    return Wrapf(err, "{}:{}:{}: {}", path, line, column, msg.substr(consumed));
  }
  return Wrapf(err, "{}: {}", path, msg);
}

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(const std::string& data_dir, ManagerOptions opts) {
  std::unique_ptr<Manager> m(new Manager(path::Join(data_dir, "config.json"), std::move(opts)));
  MutexLock lock(m->mu_);
  if (auto st = m->Load(); !st) return Fail(st.error());
  return m;
}

Manager::Manager(std::string path, ManagerOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)) {}

logger::Logger& Manager::Log() const { return opts_.log ? *opts_.log : *logger::Get(); }

Status Manager::Load() {
  auto data = fsutil::ReadRegularFile(path_);
  if (!data) {
    // A dangling link or a file that vanished between the two looks is there
    // for the user: only a name with nothing behind it means "no settings".
    if (!Is(data.error(), ErrNotExist) || os::Lstat(path_).has_value()) {
      return Fail(data.error());
    }
    Log().Warn("failed to load config, using defaults", "error", data.error());
    cfg_ = DefaultConfig();
    return OK();
  }
  auto cfg = Parse(*data);
  if (!cfg) return Fail(DecodeError(path_, cfg.error()));
  cfg_ = std::move(*cfg);
  return OK();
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
  // A file that does not decode stops the next start: never write one.
  std::string text = Marshal(next);
  if (auto back = Parse(text); !back) {
    return Fail(Error::Join(fmt::format("change refused, the settings would not load again: {}",
                                        back.error().message()),
                            {ErrWouldNotLoad, back.error()}));
  }
  {
    MutexLock lock(mu_);
    cfg_ = std::move(next);
  }
  return Save(text);
}

Status Manager::Save(std::string_view text) const {
  if (auto st = fsutil::MakeDataDir(path::Dir(path_)); !st) {
    return Fail(st.error().Wrap("create config dir"));
  }
  return fsutil::WriteFileAtomic(path_, text, fsutil::kPrivateFileMode);
}

}  // namespace talven::config
