// The MCP tool bridge: every tool of every running, non-blacklisted MCP
// server becomes an agent tool named "mcp__<server>__<tool>", with a one-line
// argument hint, whose calls go through the MCP manager (and so through its
// policy check). One pass registers what the servers list now and removes the
// bridged tools that are gone; what it keeps between passes is the names each
// server claimed (Claims). The tools it leaves out (an unsafe name, a name
// another server's tool claims too, a tool that answers only task-augmented
// calls) are reported to the provider per server, with the reason, so the
// user can see them. What servers add to the planner's prompt is bounded:
// past the caps below, tools are left out with one log line per pass, and
// counted per server for the provider.
//
// Passes that run at the same time would prune each other's registrations
// (a pass that listed a server as stopped removes the tools a later start
// bridged), so the runtime bundle runs them all through one Worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/types.h"
#include "internal/mcp/manager.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"

namespace talven::agent {
class Runtime;
}

namespace talven::mcpbridge {

// What the bridge needs of the MCP manager (ProviderOf gives the manager's).
class MCPProvider {
 public:
  virtual ~MCPProvider() = default;
  virtual Result<std::string> CallTool(const Context& ctx, const std::string& server,
                                       const std::string& tool, const json::Map& args) = 0;
  virtual std::vector<mcp::ServerStatus> ListServers() = 0;
  // At most mcp::kMaxListedTools tools, with a count of the rest.
  virtual Result<mcp::ToolList> ListTools(const Context& ctx, const std::string& server) = 0;
  // The tools of a server listed in this pass that were refused (empty:
  // none) and how many more were left out past the caps; replaces what an
  // earlier pass said of it.
  virtual void SetRefusedTools(const std::string& server, std::vector<mcp::RefusedTool> refused,
                               size_t left_out) = 0;
};

// What the bridge needs of the agent runtime (RegistrarOf gives the runtime's).
class ToolRegistrar {
 public:
  virtual ~ToolRegistrar() = default;
  // Replaces a tool of the same name.
  virtual void RegisterToolWithHint(std::string name, std::string hint, agent::ToolFunc fn) = 0;
  virtual std::vector<std::string> ToolNames() = 0;
  virtual void UnregisterTool(std::string_view name) = 0;
};

// Adapters; the manager and the runtime must outlive them and every tool the
// bridge registers.
std::unique_ptr<MCPProvider> ProviderOf(mcp::Manager* mgr);
std::unique_ptr<ToolRegistrar> RegistrarOf(agent::Runtime* rt);

// The outcome of one pass: tools registered, and the first listing failure.
using Outcome = std::pair<int, Status>;

// Each tool is one line of the planner's prompt. Real servers list tens of
// tools; these caps are there for the one that lists a hundred thousand.
// The tools of one listing looked at (the rest are left out, counted as the
// listing is read and never kept):
inline constexpr size_t kMaxToolsPerServer = mcp::kMaxListedTools;
// The tools bridged from all servers together, those kept from a server whose
// listing failed included (the rest, in server order, are left out):
inline constexpr size_t kMaxBridgedTools = 1024;
// A tool's argument hint, in characters (a longer one is cut there, marked
// with "…"):
inline constexpr size_t kMaxHintChars = 512;

// The bridged names each registered server claimed at its last listing, kept
// from pass to pass: "a" with tool "b__c" and "a__b" with tool "c" both claim
// "mcp__a__b__c", which then goes to neither, also while one of them is
// stopped, blacklisted or failing to list, so calls never reach a server the
// planner did not mean. A server no longer registered claims nothing. Safe
// from any thread; the runtime bundle keeps one for its worker's passes.
class Claims {
 public:
  // Takes what the servers listed in this pass claim now, forgets the servers
  // not registered, and gives each claimed name with the servers that claim
  // it (in name order).
  std::map<std::string, std::vector<std::string>, std::less<>> Record(
      std::map<std::string, std::set<std::string>> listed,
      const std::vector<std::string>& registered);

 private:
  Mutex mu_;
  std::map<std::string, std::set<std::string>> by_server_ GUARDED_BY(mu_);
};

// One pass (either dependency null: 0 and "mcpbridge: nil dependency ...").
// Servers are taken in the provider's order (by name). claims: what servers
// claimed in earlier passes (null: only this pass's listings are known). Left
// out, each time a pass meets it: a tool whose name breaks
// mcp::ValidateToolName (a warning), a tool a server lists twice (a
// warning), a tool whose bridged name another server claims (a warning
// naming that server, for each of the two), a tool whose
// execution.taskSupport is "required" (an info line); past 20 such lines for
// one server, one line counts the rest. Tools past the caps are left out
// with one warning for the pass naming them. A tool bridged earlier stays
// while its server fails to list, unless another server now claims its name.
// The steps: list, rule out, make room, register, prune.
Outcome Bridge(const Context& ctx, ToolRegistrar* registrar, MCPProvider* provider,
               Claims* claims = nullptr);

// "mcp__" + server + "__" + tool, nothing escaped.
std::string ToolName(std::string_view server, std::string_view tool);
// "<description cut to 80 characters> | name: type, ..." (either part alone
// when the other is empty), always one line: control characters and runs of
// white space become single blanks; at most kMaxHintChars characters.
std::string SchemaHint(const mcp::ToolInfo& tool);
// The result's content items joined by "\n": a text item by its text, an
// embedded text resource by "[resource: <uri>]" and its text on the next
// lines, any other (image, audio, binary resource) by a summary such as
// "[image: image/png, 12,345 bytes]"; the raw JSON when there is no content.
std::string UnwrapResult(std::string_view raw);
// Whether the result says the tool failed ("isError": true); the bridged
// tool then fails with the result's text.
bool ResultIsError(std::string_view raw);

// Runs passes one at a time on a thread of its own. A pass asked for while
// one runs is run once after it, for every caller that asked meanwhile.
// Owned by the runtime bundle; Close (or the destructor) cancels the pass
// under way and joins the thread. Run is safe from any thread.
class Worker {
 public:
  using Pass = std::function<Outcome(const Context&)>;
  explicit Worker(Pass pass);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks for a pass that starts after this call and waits for its outcome.
  // The pass runs until the latest deadline of the callers it serves; a
  // caller whose ctx ends first gets the context's error. After Close:
  // "mcpbridge: worker closed".
  Outcome Run(const Context& ctx);
  // Asks for a pass like Run, bounded by timeout from now, without waiting:
  // done (may be empty) gets the outcome on the worker's thread, or "worker
  // closed" when Close comes first. Nothing outlives Close.
  void Post(Duration timeout, std::function<void(Outcome)> done);
  void Close();

  // For tests: true once n callers wait for a pass that has not started.
  bool WaitQueued(size_t n, Duration timeout);

 private:
  // Under mu_ while callers can reach it through next_ or hold it waiting.
  struct Batch {
    std::optional<Outcome> outcome;
    std::vector<std::optional<SteadyTime>> deadlines;
    std::vector<std::function<void(Outcome)>> posted;  // called with the outcome
  };
  void Loop();
  // Sets the outcome and calls the posted callbacks, outside mu_.
  void Finish(const std::shared_ptr<Batch>& b, Outcome o);

  Pass pass_;
  Mutex mu_;
  std::condition_variable_any cv_;
  // The batch callers join; starts after the current one.
  std::shared_ptr<Batch> next_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  CancelFunc cancel_;
  Context ctx_;
  std::thread thread_;
};

}  // namespace talven::mcpbridge
