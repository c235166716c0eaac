// Manager: the only reader and writer of config.json. It loads the file once,
// hands out copies of the document and writes the file back, atomically and
// with mode 0600, after each change.
//
// A file that does not decode is moved aside as "config.json.broken-<unix
// seconds>" before the defaults are used, so the first save can never replace
// the user's providers and keys. A file that exists but cannot be read is left
// where it is, and saves are refused until the process is restarted with a
// readable file.
//
// Safe from any thread: changes run one at a time, each on a copy that is
// installed under a short exclusive lock and then written to the file; Get
// takes a shared lock and never waits for a file write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/config/config.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::config {

struct ManagerOptions {
  NowFunc clock;                        // names moved-aside files; default: system clock
  std::shared_ptr<logger::Logger> log;  // default: the process-wide logger
};

class Manager {
 public:
  // Opens "config.json" in data_dir. Never fails: a file that cannot be loaded
  // gives the default document (logged), and nothing is written.
  static Result<std::unique_ptr<Manager>> New(const std::string& data_dir,
                                              ManagerOptions opts = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the whole document.
  Config Get() const;
  // Runs fn on the document, installs it, then saves the file (changes run
  // one at a time, so the file follows their order). fn must install new
  // section records rather than edit the shared ones (see Config). The
  // change stays in memory when the save fails; the save's error is returned.
  Status Update(const std::function<void(Config&)>& fn);
  // The same for a change that may be refused: fn works on a copy, and only
  // when it returns OK is the copy installed and saved. A refusal is returned
  // as fn gave it and leaves the document and the file as they were.
  template <class F>
  requires std::is_same_v<std::invoke_result_t<F&, Config&>, Status> Status Update(F&& fn) {
    return UpdateChecked(std::function<Status(Config&)>(std::forward<F>(fn)));
  }

  const std::string& path() const { return path_; }

 private:
  Manager(std::string path, ManagerOptions opts);
  Status UpdateChecked(const std::function<Status(Config&)>& fn);
  void Load() REQUIRES(mu_);
  void MoveAside(const Error& why);
  Status Save(const Config& c) const;
  logger::Logger& Log() const;

  const std::string path_;
  ManagerOptions opts_;
  // Set when an existing file could not be read; saves would replace it.
  std::optional<Error> unreadable_;
  Mutex save_mu_;  // one change (and its file write) at a time
  mutable SharedMutex mu_;
  Config cfg_ GUARDED_BY(mu_);
};

}  // namespace talven::config
