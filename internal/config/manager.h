// Manager: the only reader and writer of config.json. It loads the file once,
// hands out copies of the document and writes the file back, atomically and
// with mode 0600, after each change.
//
// Only a missing file means the default document. A file that is there but
// cannot be read or does not decode fails the opening, and the file is left
// as it is: the defaults would silently drop what it holds (a device
// whitelist among it), and the first save would replace it. For the same
// reason a change whose document would not decode again is refused.
//
// Safe from any thread: changes run one at a time, each on a copy that is
// installed under a short exclusive lock and then written to the file; Get
// takes a shared lock and never waits for a file write.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/config/config.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/logger/logger.h"

namespace talven::config {

// In the causes of an Update refused because the document it would write
// does not decode (a value the start would refuse among them): the change's
// mistake, not the manager's.
extern const Error ErrWouldNotLoad;

struct ManagerOptions {
  std::shared_ptr<logger::Logger> log;  // default: the process-wide logger
};

class Manager {
 public:
  // Opens "config.json" in data_dir. A missing file gives the default
  // document (logged) and nothing is written. A file that is there but cannot
  // be read, or does not decode, is an error naming the file and, for a JSON
  // syntax error, its line and column ("<path>:<line>:<column>: <what>"); a
  // value of the wrong type is named by its key path.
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
  // as fn gave it and leaves the document and the file as they were. Both
  // forms refuse a change whose document would not decode again.
  template <class F>
  requires std::is_same_v<std::invoke_result_t<F&, Config&>, Status> Status Update(F&& fn) {
    return UpdateChecked(std::function<Status(Config&)>(std::forward<F>(fn)));
  }

  const std::string& path() const { return path_; }

 private:
  Manager(std::string path, ManagerOptions opts);
  Status UpdateChecked(const std::function<Status(Config&)>& fn);
  Status Load() REQUIRES(mu_);
  Status Save(std::string_view text) const;
  logger::Logger& Log() const;

  const std::string path_;
  ManagerOptions opts_;
  Mutex save_mu_;  // one change (and its file write) at a time
  mutable SharedMutex mu_;
  Config cfg_ GUARDED_BY(mu_);
};

}  // namespace talven::config
