// The terminal client's back-end interface and the values that cross it: one
// chat turn's sink, usage and stop; the /memory requests and results; the MCP
// servers and catalog as the terminal renders them. Two back ends implement it: the remote
// one over a daemon's HTTP API (cli_remote) and the in-process one over a
// runtime bundle (cli_local).
//
// A back end is used by the loop's thread only, except the stop function that
// Chat registers on the turn's ChatRun, which the Ctrl+C thread calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::cmd {

// The token usage of one turn; Model is never serialised.
struct CliUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t calls = 0;
  std::string model;
};

// One chat turn's stop handle. The back end registers the stop function once
// it knows the run's id; a stop asked for before that is remembered and
// carried out the moment the function arrives. Safe from any thread; the
// function is never called under the lock.
class ChatRun {
 public:
  void Set(std::function<bool()> stop);
  // True when the stop was sent and accepted, or is remembered for later.
  bool Stop();

 private:
  Mutex mu_;
  std::function<bool()> stop_ GUARDED_BY(mu_);
  bool pending_ GUARDED_BY(mu_) = false;
};

struct ChatSink {
  std::function<void(std::string_view)> on_delta;
  std::function<void(const CliUsage&)> on_usage;
  ChatRun* run = nullptr;
};

// A turn stopped before its end: Detail is the stop notice.
struct StoppedError {
  std::string detail;
  std::string reason;
};

// What one chat turn gave: the answer text so far and how it ended.
struct ChatOutcome {
  std::string answer;
  std::optional<StoppedError> stopped;
  std::optional<Error> err;
};

inline constexpr int64_t kDefaultMemoryLimit = 20;

struct MemoryRequest {
  std::string
      op;  // episodes, episode_rm, episode_clear, docs, doc, doc_set, doc_rm, prefs, prefs_set
  std::string name;
  std::string query;
  int64_t limit = 0;
  std::vector<std::string> ids;
  std::string content;
};

struct CliEpisode {
  std::string id;
  std::string task_desc;
  std::string status;
  std::vector<std::string> tags;
  std::string timestamp;  // RFC 3339
  int64_t duration_ms = 0;
  int64_t recall_count = 0;
  int64_t unique_queries = 0;
  bool promoted = false;
  bool archived = false;
};

struct CliRetrievalStats {
  int64_t entries = 0;
  int64_t indexed = 0;
  bool index_ok = false;
  int64_t recall_tracked = 0;
  int64_t promoted = 0;
  int64_t archived = 0;
};

struct CliDocInfo {
  std::string name;
  int64_t size = 0;
  std::string modified_at;  // RFC 3339
};

struct MemoryResult {
  std::vector<CliEpisode> episodes;
  std::optional<CliRetrievalStats> stats;
  std::vector<CliDocInfo> docs;
  std::string doc_name;
  std::string doc_body;
  std::string prefs;
  std::string notice;
};

struct CatalogEntryView {
  std::string name;
  std::string description;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string work_dir;
};

struct CatalogView {
  std::string source;  // "builtin", "remote" or "cache"
  std::optional<Time> fetched_at;
  std::optional<int> fetched_offset;  // the zone the fetch time was written in
  std::string problem;
  std::vector<CatalogEntryView> entries;
  std::vector<std::pair<std::string, std::string>> rejected;  // name, reason
};

// Tools a server lists that the agent was not given: name, reason.
using RefusedTools = std::vector<std::pair<std::string, std::string>>;

// One registered MCP server as /mcp shows it.
struct ServerView {
  std::string name;
  std::string state;  // "running", "starting", "stopped" or "error"
  bool running = false;
  bool blacklisted = false;
  int64_t crash_count = 0;
  std::string target;  // the command, or the endpoint with its credentials masked
  std::vector<std::string> args;
  std::string last_error;
  // While running: why the last listing of its tools failed (the agent may
  // lack them); empty when it did not.
  std::string list_error;
  RefusedTools refused;
  int64_t left_out = 0;  // tools of its listing past the bridge's caps
};

struct ServersView {
  std::vector<ServerView> servers;
  std::vector<std::pair<std::string, std::string>> rejected;  // registry entries: name, reason
};

class CliBackend {
 public:
  virtual ~CliBackend() = default;
  virtual ChatOutcome Chat(const Context& ctx, std::string_view message, ChatSink& sink) = 0;
  virtual void Close() = 0;
  virtual std::string CurrentModel() const = 0;
  virtual std::string Label() const = 0;
  virtual Result<std::string> MCP(const Context& ctx) = 0;
  virtual Result<std::string> MCPAdd(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::string> MCPCatalog(const Context& ctx) = 0;
  virtual Result<MemoryResult> Memory(const Context& ctx, const MemoryRequest& req) = 0;
  virtual Result<std::string> Models(const Context& ctx) = 0;
  virtual Status SetModel(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::string> Skills(const Context& ctx) = 0;
  // The system status text (the command /status).
  virtual Result<std::string> SystemStatus(const Context& ctx) = 0;
  virtual Result<std::string> Tools(const Context& ctx) = 0;
};

// The result of deleting episodes: a notice, or the error naming the missing.
Result<MemoryResult> EpisodeDeleteResult(const std::vector<std::string>& deleted,
                                         const std::vector<std::string>& missing);
// The notice of a cleared archive.
std::string EpisodeClearNotice(int64_t n);

// The /mcp server list in words, servers by name, each with its faults and
// the tools it may not offer; names, commands, arguments and the errors and
// reasons servers gave in their visible form (Shown, ShownMessage); no final
// newline.
std::string RenderServers(ServersView view);

// Catalog helpers shared by both back ends; outside text in its visible form
// as in RenderServers.
std::string RenderCatalog(const CatalogView& view);
Result<CatalogEntryView> FindCatalogEntry(const CatalogView& view, std::string_view name);
std::string EntryEnvWarning(const CatalogEntryView& entry);
// refused: the installed server's tools that the bridge pass refused;
// left_out: how many more of them it left out past its caps.
std::string InstallReport(const CatalogEntryView& entry, const std::optional<Error>& start_err,
                          int bridged, const std::optional<Error>& bridge_err,
                          const RefusedTools& refused, int64_t left_out = 0);

}  // namespace talven::cmd
