// The MCP server manager: the one object through which the rest of the system
// uses MCP servers. It keeps the registry ("mcp_registry.json" of the data
// directory), starts local servers as contained child processes and connects
// to remote ones over streamable HTTP, speaks JSON-RPC to them, counts
// crashes and blacklists a local server that crashes too often, reports
// status, resolves "secret:" references, carries out tool listings and tool
// calls (each tool call put to the policy engine first) and serves the
// catalog of installable servers.
//
// Built once by the runtime bundle, which owns it; its destructor stops every
// server still running (with its process tree) and joins every task it
// started. Safe from any thread: one
// read-write lock guards the server table and its companions and is held
// only for lookups (and for the whole of StartAll, StopAll and the status
// reads, and by Add and Remove across their file update); the catalog has a
// lock of its own, taken before the table's, held across a whole fetch; each
// server
// serialises its own start, stop and request writes. No lock of the manager
// is held while a server is called, a policy decision is asked for or a
// secret is looked up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcp/catalog.h"
#include "internal/mcp/config.h"
#include "internal/policy/types.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/logger/logger.h"

namespace talven::policy {
class Engine;
}
namespace talven::httpclient {
class Client;
}

namespace talven::mcp {

inline constexpr int32_t kCrashBlacklistThreshold = 3;
inline constexpr Duration kBlacklistWindow = std::chrono::seconds(300);
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr Duration kStopGrace = std::chrono::seconds(3);
// A stdout line of a local server, with its line feed, must fit in this.
inline constexpr size_t kMaxStdoutLine = 10 * 1024 * 1024;
// The tools of one listing that are read; those past it are counted, not
// kept. Real servers list tens of tools; this is there for the one that
// lists a hundred thousand.
inline constexpr size_t kMaxListedTools = 256;
// Longer stderr lines are logged cut.
inline constexpr size_t kMaxStderrLine = 64 * 1024;
// A server's stderr budget: lines and bytes logged per window; the rest is
// counted and reported in one record when the window ends.
inline constexpr Duration kStderrWindow = std::chrono::seconds(1);
inline constexpr int kStderrLinesPerWindow = 20;
inline constexpr size_t kStderrBytesPerWindow = 128 * 1024;

// What the manager needs of the policy engine (the policy Engine through
// EnginePolicy).
class ExecPolicy {
 public:
  virtual ~ExecPolicy() = default;
  virtual policy::Decision Check(const Context& ctx, const policy::Action& action) = 0;
  // The child's whole environment from ours and the server's variables.
  virtual std::vector<std::string> FilterEnv(const std::vector<std::string>& inherited,
                                             const std::map<std::string, std::string>& extra) = 0;
  // Admits a program with exactly these arguments; the resolved path.
  virtual Result<std::string> RegisterExec(std::string_view command,
                                           std::vector<std::string> args) = 0;
};
// The engine as an ExecPolicy (null for null); the engine must outlive it.
std::unique_ptr<ExecPolicy> EnginePolicy(policy::Engine* engine);

// A stored secret by name; nothing when there is none.
using SecretResolver = std::function<std::optional<std::string>(const std::string& name)>;

// One row of ListServers; never carries environment values or headers.
struct ServerStatus {
  std::string name;
  std::string command;                // in force (the resolved path of a local server)
  std::vector<std::string> args;      // empty when none
  std::vector<std::string> env_keys;  // sorted names
  Transport transport;
  std::string url;
  bool running = false;
  // "running", "starting" (a local server's handshake), "stopped", or
  // "error" while the last start, call or exit failed (last_error says how)
  // and no later one succeeded.
  std::string state;
  std::string last_error;
  bool blacklisted = false;
  int32_t crash_count = 0;
  std::optional<Time> last_crash_at;
  // While running: the tools the last bridge pass did not give the agent,
  // each with its reason, and how many more it left out past its caps.
  std::vector<RefusedTool> refused_tools;
  size_t left_out = 0;
  // While running: why the last listing of its tools failed (a reply too
  // long to read, say), when it did; the state stays "running", as the
  // server still answers calls.
  std::string list_error;
};

// A registry entry refused at the last load.
struct RejectedEntry {
  std::string name;
  std::string command;
  std::string reason;
};

// One tool as a server lists it.
struct ToolInfo {
  std::string name;
  std::string description;
  json::Map input_schema;  // null when the server gave none
  // "execution"."taskSupport": "forbidden", "optional" or "required" (the
  // tool answers only task-augmented calls); empty when not given.
  std::string task_support;
};

// A server's listing as read: its first kMaxListedTools tools, in its order,
// and how many it listed past them.
struct ToolList {
  std::vector<ToolInfo> tools;
  size_t left_out = 0;
  std::string first_left_out;  // the name of the first of them, when it has one
};

struct ManagerOptions {
  Duration request_timeout = kRequestTimeout;             // longest wait for a reply
  Duration stop_grace = kStopGrace;                       // wait for the exit before the tree kill
  Duration handshake_timeout = std::chrono::seconds(20);  // a remote server's handshake
  // The longest StartAll waits for the starts it runs side by side; a start
  // still under way then goes on and reports to the ready hook. Zero or less:
  // the shorter of request_timeout and handshake_timeout (20 s by default),
  // so a daemon with silent servers is ready well within one time-out.
  Duration start_wait{0};
  NowFunc now;  // the wall clock; Now() when empty
};

struct Server;

class Manager {
 public:
  // `pol` may be null: every guarded step then refuses ("fail-closed").
  Manager(std::shared_ptr<logger::Logger> log, std::unique_ptr<ExecPolicy> pol,
          ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Registry.
  // Reads the registry of data_dir and registers every valid entry as a
  // stopped server; refused entries are logged and listed by Rejected. A
  // missing file is an empty registry.
  Status LoadRegistry(const std::string& data_dir);
  // Validates, admits a local command through the policy engine, appends the
  // entry to the file and registers it stopped. Starts nothing.
  Status Add(const Context& ctx, const ServerConfig& cfg);
  // Stops the server when it runs, rewrites the file without it, forgets it.
  Status Remove(const std::string& name);

  // ---- Lifecycle.
  // Keeps ctx as the parent of every server's life and starts every server,
  // side by side, waiting at most start_wait in all; failures are logged.
  void StartAll(const Context& ctx);
  // Called (on a task of the manager's) with the name of each server whose
  // start StartAll stopped waiting for and which came up afterwards, so its
  // tools can be bridged. A server that came up before the hook was set is
  // simply running when the caller next looks. The hook must not block;
  // once SetReadyHook returns, the old hook is never called again.
  void SetReadyHook(std::function<void(const std::string& name)> hook);
  // ctx bounds the policy check and the handshake only.
  Status StartServer(const Context& ctx, const std::string& name);
  Status StopServer(const std::string& name);
  void StopAll();

  // ---- Status.
  int HealthCount() const;
  std::vector<ServerStatus> ListServers() const;
  // Notes which tools of a server the bridge refused, and how many more it
  // left out past its caps, for ListServers to report while the server runs;
  // replaces the earlier note. An unknown server is ignored.
  void SetRefusedTools(const std::string& server, std::vector<RefusedTool> refused,
                       size_t left_out = 0);
  std::vector<RejectedEntry> Rejected() const;
  void SetSecretResolver(SecretResolver resolver);

  // ---- Catalog.
  // The catalog's address (empty: the built-in list) and how long a fetched
  // list is kept (0 or less: 10 minutes); forgets the list kept so far.
  void SetCatalogSource(std::string url, Duration lifetime);
  // The built-in list, the list kept in memory, or a fresh fetch (bounded by
  // ctx and 10 s) with the disk cache and the built-in list as fallbacks.
  // Never fails; one fetch at a time.
  CatalogResult CatalogSnapshot(const Context& ctx);

  // ---- Tools.
  // The server's tools: the first kMaxListedTools of its listing decoded,
  // the rest only counted (the reply itself is bounded by the transport).
  // A failure of a running server is kept for ListServers until a listing
  // succeeds or the server is started or stopped.
  Result<ToolList> ListTools(const Context& ctx, const std::string& server);
  // The raw JSON "result" of the server's reply.
  Result<std::string> CallTool(const Context& ctx, const std::string& server,
                               const std::string& tool, const json::Map& args);

  // ---- Used by the transports (package-internal).
  Context BaseContext() const;
  logger::Logger& Log() const { return *log_; }
  ExecPolicy* Policy() const { return pol_.get(); }
  const ManagerOptions& Options() const { return opts_; }
  Time Now() const { return opts_.now(); }
  // The map with its "secret:" references resolved, or the start's error.
  Result<std::map<std::string, std::string>> ResolveSecrets(
      const std::string& server, const std::map<std::string, std::string>& m) const;
  // Runs fn on a task of the manager's, joined at the latest by ~Manager.
  // ErrThreadStart when the system refuses the task its thread.
  Status Go(std::function<void()> fn);

 private:
  struct Tasks;

  std::shared_ptr<Server> Lookup(const std::string& name) const;
  bool IsBlacklisted(const Server& s) const;
  Status CheckBlacklist(Server& s) const;
  static Result<std::vector<ServerConfig>> LoadConfigs(const std::string& dir);
  static Status SaveConfigs(const std::string& dir, const std::vector<ServerConfig>& list);
  void LoadEntries(const std::vector<ServerConfig>& list);
  std::string DataDirPath() const;
  CatalogResult FetchCatalog(const Context& ctx, const std::string& url);
  CatalogResult CatalogFallback(const std::string& cause);
  std::optional<std::pair<Time, std::vector<CatalogEntry>>> ReadCatalogCache();
  void WriteCatalogCache(const Context& ctx, const std::vector<CatalogEntry>& entries);

  std::shared_ptr<logger::Logger> log_;
  std::unique_ptr<ExecPolicy> pol_;
  ManagerOptions opts_;

  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Server>> servers_ GUARDED_BY(mu_);
  std::string data_dir_ GUARDED_BY(mu_);
  std::vector<RejectedEntry> rejected_ GUARDED_BY(mu_);

  // Apart from mu_: starts run under StartAll's read lock and read it.
  mutable Mutex secret_mu_;
  SecretResolver secret_resolver_ GUARDED_BY(secret_mu_);

  Mutex catalog_mu_ ACQUIRED_BEFORE(mu_);  // the four catalog fields
  std::string catalog_url_ GUARDED_BY(catalog_mu_);
  Duration catalog_ttl_ GUARDED_BY(catalog_mu_) = kDefaultCatalogTTL;
  std::optional<CatalogResult> catalog_mem_ GUARDED_BY(catalog_mu_);
  Time catalog_expires_ GUARDED_BY(catalog_mu_) = kZeroTime;
  std::unique_ptr<httpclient::Client> catalog_client_;

  mutable Mutex base_mu_;
  std::optional<Context> base_ctx_ GUARDED_BY(base_mu_);
  // Held while the hook runs, so a hook replaced (or cleared) is never
  // called afterwards.
  Mutex hook_mu_;
  std::function<void(const std::string&)> ready_hook_ GUARDED_BY(hook_mu_);

  std::unique_ptr<Tasks> tasks_;
};

// A manager over the policy engine (may be null).
std::unique_ptr<Manager> NewManager(std::shared_ptr<logger::Logger> log, policy::Engine* engine,
                                    ManagerOptions opts = {});

}  // namespace talven::mcp
