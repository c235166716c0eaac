// The terminal client's back-end interface and the values that cross it: one
// chat turn's sink, usage and stop; the /memory requests and results; the MCP
// catalog as the terminal renders it. Two back ends implement it: the remote
// one over a daemon's HTTP API (cli_remote) and the in-process one over a
// runtime bundle (cli_local).
//
// A back end is used by the loop's thread only, except the stop function that
// Chat registers on the turn's ChatRun, which the Ctrl+C thread calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::cmd {

// The token usage of one turn; Model is never serialised.
struct CliUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t Calls = 0;
  std::string Model;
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
  std::mutex mu_;
  std::function<bool()> stop_;
  bool pending_ = false;
};

struct ChatSink {
  std::function<void(std::string_view)> OnDelta;
  std::function<void(const CliUsage&)> OnUsage;
  ChatRun* Run = nullptr;
};

// A turn stopped before its end: Detail is the stop notice.
struct StoppedError {
  std::string Detail;
  std::string Reason;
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
      Op;  // episodes, episode_rm, episode_clear, docs, doc, doc_set, doc_rm, prefs, prefs_set
  std::string Name;
  std::string Query;
  int64_t Limit = 0;
  std::vector<std::string> IDs;
  std::string Content;
};

struct CliEpisode {
  std::string ID;
  std::string TaskDesc;
  std::string Status;
  std::vector<std::string> Tags;
  std::string Timestamp;  // RFC 3339
  int64_t DurationMs = 0;
  int64_t RecallCount = 0;
  int64_t UniqueQueries = 0;
  bool Promoted = false;
  bool Archived = false;
};

struct CliRetrievalStats {
  int64_t Entries = 0;
  int64_t Indexed = 0;
  bool IndexOK = false;
  int64_t RecallTracked = 0;
  int64_t Promoted = 0;
  int64_t Archived = 0;
};

struct CliDocInfo {
  std::string Name;
  int64_t Size = 0;
  std::string ModifiedAt;  // RFC 3339
};

struct MemoryResult {
  std::vector<CliEpisode> Episodes;
  std::optional<CliRetrievalStats> Stats;
  std::vector<CliDocInfo> Docs;
  std::string DocName;
  std::string DocBody;
  std::string Prefs;
  std::string Notice;
};

struct CatalogEntryView {
  std::string Name;
  std::string Description;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string WorkDir;
};

struct CatalogView {
  std::string Source;  // "builtin", "remote" or "cache"
  std::optional<Time> FetchedAt;
  std::optional<int> FetchedOffset;  // the zone the fetch time was written in
  std::string Problem;
  std::vector<CatalogEntryView> Entries;
  std::vector<std::pair<std::string, std::string>> Rejected;  // name, reason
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

// Catalog helpers shared by both back ends.
std::string RenderCatalog(const CatalogView& view);
Result<CatalogEntryView> FindCatalogEntry(const CatalogView& view, std::string_view name);
std::string EntryEnvWarning(const CatalogEntryView& entry);
std::string InstallReport(const CatalogEntryView& entry, const std::optional<Error>& startErr,
                          int bridged, const std::optional<Error>& bridgeErr);

}  // namespace talven::cmd
