// The WebAssembly plug-in runtime: modules from one folder, compiled once per
// content and kept under a name; a call puts the policy first, then runs one
// entry point in a fresh instance under a memory limit and a time-out and
// returns the bytes it produced; the folder is followed so that a changed
// file is reloaded and a removed one unloaded.
//
// The plug-in ABI: the module exports "alloc" (length → pointer) and entry
// points (pointer, length → pointer to a 4-byte little-endian length and the
// output); it may export "_start" (run when each instance is made), import
// "env"."log" (pointer, length) and WASI preview 1, and carry a custom section
// "metadata" with its Metadata JSON.
//
// Owned by the composition root. Safe from any thread: one read-write lock
// guards the tables and is held only to change or read them; compilation is
// serialised by a mutex of its own; calls run on their callers' threads, in
// parallel, each in its own instance. A module is released only after the
// calls that use it have ended. The folder watch is one thread, joined by
// Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/plugin/metadata.h"
#include "internal/policy/engine.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"
#include "pkg/wasm/wasm.h"

namespace talven::plugin {

class FolderWatcher;  // watch.h: the plug-in folder's changes
struct FolderEvent;

// Largest output an entry point may return (exactly this much is accepted).
inline constexpr uint32_t kMaxOutputBytes = 1 << 20;
// Pause between a file event and the load it causes.
inline constexpr Duration kReloadDelay = std::chrono::milliseconds(100);
// Most elements a plug-in's table may reach.
inline constexpr uint32_t kMaxTableElements = 1 << 20;

struct Config {
  std::string plugin_dir;         // required
  uint32_t max_memory_pages = 0;  // 0: the engine's own limit (4 GiB)
  Duration execution_timeout{0};  // per call, instantiation included; 0: none
  std::optional<std::vector<std::string>> allowed_host_functions;  // absent: every built-in
};

// The daemon's settings: 256 pages (16 MiB), 30 s, only "log".
Config DefaultConfig(std::string dir);

// The file name without its last extension: what names a plug-in whose
// metadata does not.
std::string FileBaseName(const std::string& path);

// One loaded plug-in as listed.
struct Plugin {
  std::string name;
  std::string version;
  std::string checksum;  // SHA-256 of the file, 64 lower-case hex digits
  plugin::Metadata metadata;
  Time loaded_at;
};

// A file of the folder that runs no plug-in of its own, and why.
struct RefusedFile {
  std::string file;  // its base name
  // The name it claims; empty when it could not be read or is not safe to
  // show (the reason then quotes it).
  std::string name;
  std::string reason;  // the refusal, as the log gives it
  // The other files claiming the name (base names, in path order), when that
  // is why.
  std::vector<std::string> claimed_by;
  // The name an earlier build of the file still runs under, when its new
  // content failed to load; empty otherwise.
  std::string still_loaded;
};

// The plug-ins that run and the files refused, read at one moment.
struct Listing {
  std::vector<Plugin> loaded;        // in no fixed order
  std::vector<RefusedFile> refused;  // in path order
};

extern const Error ErrNoAlloc;         // "plugin: no alloc function exported"
extern const Error ErrMemoryWrite;     // "plugin: memory write out of bounds"
extern const Error ErrOutputLength;    // "plugin: cannot read output length"
extern const Error ErrOutputTooLarge;  // "plugin: output too large"
extern const Error ErrOutputData;      // "plugin: cannot read output data"

class Runtime {
 public:
  // Creates the folder (0750) and its watcher. log: null means the process
  // logger. pol may be null: every call is then refused.
  static Result<std::unique_ptr<Runtime>> New(Config cfg, std::shared_ptr<logger::Logger> log,
                                              policy::Checker* pol);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Loads (or reloads) one module file. Its name (the metadata's, else the
  // file's base name) must keep names::kWords: "plugin: <path>: invalid
  // name "<name>": <why>". A name runs only while one file claims it: a
  // file claiming a name other files claim is refused, "plugin: <path>: name
  // "<name>" is claimed by <the other paths> too", and a plug-in another of
  // them held is unloaded with a warning naming this file; the name loads
  // again once one file alone claims it (the others removed, renamed away,
  // or rebuilt under another name; while several still claim it, each
  // refusal is logged anew). A new build of a file that held another name
  // lets that one go. A file that fails to load keeps what it held and lets
  // go of a name it shared with other files.
  Result<Plugin> Load(const std::string& path);
  // Unloads a plug-in once its calls have ended; an unknown name is ignored.
  void Unload(const std::string& name);
  // Runs one entry point with input and returns its output.
  Result<std::string> Call(const Context& ctx, std::string_view name, std::string_view entrypoint,
                           std::string_view input);
  // The loaded plug-ins, in no fixed order.
  std::vector<Plugin> List() const;
  // The loaded plug-ins with the files of the folder refused: those sharing a
  // name (with the reason as it stands now) and those whose last read or build
  // failed (a file that failed to load keeps what it held, said by
  // still_loaded).
  Listing ListWithRefused() const;
  // Loads every ".wasm" of the folder now, then follows the folder on a
  // thread of its own until ctx ends or Close. Never fails.
  Status WatchAndReload(const Context& ctx);
  // Stops the watch (joined), unloads everything once idle and logs
  // "plugin runtime closed". Safe twice.
  Status Close();

 private:
  // One loaded plug-in with its module and the calls now using it.
  struct Entry {
    Plugin info;
    std::string path;  // the file it was loaded from, as Load was given it
    std::shared_ptr<const wasm::Module> module;
    Mutex mu;
    std::condition_variable_any idle;
    int in_flight GUARDED_BY(mu) = 0;

    void Enter() {
      MutexLock g(mu);
      ++in_flight;
    }
    void Leave() {
      MutexLock g(mu);
      if (--in_flight == 0) idle.notify_all();
    }
    // Waits for the calls in flight, then releases the module.
    void CloseWhenIdle() {
      MutexLock lk(mu);
      idle.wait(mu, [&]() REQUIRES(mu) { return in_flight == 0; });
      module.reset();
    }
  };

  Runtime(Config cfg, std::shared_ptr<logger::Logger> log, bool log_given, policy::Checker* pol,
          std::unique_ptr<FolderWatcher> watcher);

  std::shared_ptr<logger::Logger> Log() const;
  bool LogAllowed() const;
  void RegisterHostModule();
  // A file whose last read or build failed.
  struct Failure {
    std::string name;  // the name it claimed, when that was read and safe to show
    std::string reason;
  };
  // A module file read and compiled, not yet in the tables.
  struct Prepared {
    std::string path;
    std::string name;
    std::shared_ptr<Entry> entry;
  };

  // Takes e out of the tables (under the write lock).
  void RemoveLocked(const std::shared_ptr<Entry>& e) REQUIRES(mu_);
  // Removes what the file at path holds, if anything, and returns it.
  std::shared_ptr<Entry> ReleaseHeldLocked(const std::string& path) REQUIRES(mu_);
  // Closes an entry taken out of the tables.
  void Unloaded(Entry& e) const;
  Result<std::string> Invoke(const Context& ctx, const Entry& e, std::string_view entrypoint,
                             std::string_view input);
  // Reads, names and compiles a module file; the tables are not touched.
  // claimed: the name it claims, as soon as that is read and safe to show.
  Result<Prepared> Prepare(const std::string& path, std::string* claimed);
  // A file that failed to read or build: the failure kept for the listing
  // while the file is there, and a name it shared with other files let go
  // (added to freed).
  void FailedLocked(const std::string& path, bool present, Failure f,
                    std::vector<std::string>* freed) REQUIRES(mu_);
  // Logs the refusal of each file still claiming name with the others.
  void StillRefused(const std::string& name, const std::vector<std::string>& files) const;
  // Load, adding to freed the names the file let go of.
  Result<Plugin> LoadFile(const std::string& path, std::vector<std::string>* freed);
  // Puts a prepared file in the tables under the rule for names.
  Result<Plugin> Admit(Prepared p, std::vector<std::string>* freed);
  // What the file let go of: a name it no longer claims (added to freed),
  // and its plug-in when its name is contested now (added to released).
  void LetGoLocked(const std::string& path, const std::string& name, bool contested,
                   std::vector<std::string>* freed, std::vector<std::shared_ptr<Entry>>* released)
      REQUIRES(mu_);
  Result<Plugin> Replace(Prepared p, std::shared_ptr<Entry> old);
  // Logs "plugin loaded" and gives the plug-in.
  Plugin Loaded(const Prepared& p) const;
  // The files claiming name (held or contested), but `except`, in path order.
  std::vector<std::string> ClaimantsLocked(const std::string& name, const std::string& except) const
      REQUIRES_SHARED(mu_);
  // Loads the file now alone in claiming each freed name (a file that then
  // lets go of a name of its own passes that one on); where several still
  // claim it, logs their refusals anew.
  void LoadFreed(std::vector<std::string> freed);
  // The file is gone: what it held is unloaded, and what it claimed freed.
  void FileGone(const std::string& path);
  // Loads every module of the folder, all read before any is admitted, so
  // two files claiming one name are refused together rather than one loaded
  // first. The failures, by file name.
  std::vector<std::pair<std::string, Error>> LoadFolder(int* loaded);
  void LoadExistingPlugins();
  void HandleFileEvent(const Context& ctx, const FolderEvent& ev);
  void Rescan();
  void WatchLoop(Context ctx);

  const Config cfg_;
  const std::shared_ptr<logger::Logger> log_;
  const bool log_given_;
  policy::Checker* const pol_;
  std::unique_ptr<FolderWatcher> watcher_;

  Mutex compile_mu_;  // one module compiles at a time; guards no field
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> plugins_ GUARDED_BY(mu_);
  // File (as Load was given it) → the plug-in name it holds.
  std::map<std::string, std::string> file_index_ GUARDED_BY(mu_);
  // File → the name it claims with other files, so none of them holds it;
  // one entry per file in the folder at most.
  std::map<std::string, std::string> contested_ GUARDED_BY(mu_);
  // File → why its last read or build failed; dropped when it loads, is
  // refused for its name, or goes.
  std::map<std::string, Failure> failed_ GUARDED_BY(mu_);

  Mutex watch_mu_;
  // Started under watch_mu_ while not closed; Close joins it once closed_
  // is set, outside the lock (nothing starts it after that).
  std::thread watch_thread_;
  CancelFunc watch_cancel_ GUARDED_BY(watch_mu_);
  bool closed_ GUARDED_BY(watch_mu_) = false;
};

}  // namespace talven::plugin
