// The run-time record of one configured MCP server and the three transport
// operations the manager calls for every server: start, stop and one
// JSON-RPC request, each handed to the local (stdio) or the remote (http)
// transport by the entry's transport kind. Internal to package mcp.
//
// Locking: `mu` serialises a server's start, stop and request writes and
// guards `child`, `domain` and `http`; the generation, flags, counters and request
// id are atomics read without it (the child's tasks must see the generation
// while a start holds `mu` for its handshake); `pending`, the last fault (with
// the refused tools and the last listing's error) and the stderr budget have
// mutexes of their own, never held while `mu` is taken.
//
// A channel that failed (a request timed out, a reply was too long or
// malformed, a remote exchange broke) is `broken`: the next request first
// replaces it (a fresh child, or a new client and session) and the status
// shows "error" with the fault until an exchange succeeds again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/mcp/config.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/sandbox/sandbox.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"
#include "pkg/base/times.h"
#include "pkg/process/process.h"

namespace talven::mcp {

class Manager;
class HTTPRPC;

// One request waiting for its reply; filled at most once.
struct Waiter {
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<JSONRPCResponse> reply GUARDED_BY(mu);
  bool local GUARDED_BY(mu) = false;  // the reply was made here (FailPending), not by the server

  // False when a reply was already given.
  bool Give(JSONRPCResponse r, bool made_here = false);
};

// One child process of a local server and what its three tasks share.
struct Child {
  std::unique_ptr<process::Process> proc;
  uint64_t gen = 0;
  Context ctx;  // cancelled by a stop: the tree is killed at once
  // Closed (write end) once the child has ended, so readers stop waiting on
  // pipes that an escaped descendant may hold open.
  os::File stop_r, stop_w;
  // The exit signal a stop waits for.
  Mutex exit_mu;
  std::condition_variable_any exit_cv;
  bool exited GUARDED_BY(exit_mu) = false;

  void MarkExited();
  bool WaitExited(Duration d);
};

// How much of a child's standard error has been logged in the current window.
struct StderrWindow {
  Time start = kZeroTime;
  int lines = 0;
  size_t bytes = 0;
  int64_t suppressed = 0;  // lines dropped in this window
};

struct Server : std::enable_shared_from_this<Server> {
  explicit Server(ServerConfig cfg) : config(std::move(cfg)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerConfig config;  // the entry with the command in force

  Mutex mu;
  std::shared_ptr<Child> child GUARDED_BY(mu);  // the current child (local servers)
  // Its containment domain, when it has one.
  std::shared_ptr<sandbox::Handle> domain GUARDED_BY(mu);
  std::atomic<uint64_t> gen{0};                  // launches so far; written under mu
  CancelFunc cancel GUARDED_BY(mu);              // ends the current child's context
  std::shared_ptr<HTTPRPC> http GUARDED_BY(mu);  // the client of a running remote server

  std::atomic<bool> running{false};
  std::atomic<bool> starting{false};  // a local child's handshake is under way
  std::atomic<bool> broken{false};
  std::atomic<int32_t> crash_count{0};
  std::atomic<int64_t> last_crash_nano{0};
  std::atomic<int64_t> req_id{0};  // never reset: ids continue across restarts

  Mutex pending_mu;
  std::unordered_map<int64_t, std::shared_ptr<Waiter>> pending GUARDED_BY(pending_mu);

  mutable Mutex fault_mu;
  // The last fault; empty once the server works again.
  std::string last_error GUARDED_BY(fault_mu);
  // The tools the last bridge pass left out (Manager::SetRefusedTools).
  std::vector<RefusedTool> refused_tools GUARDED_BY(fault_mu);
  size_t left_out_tools GUARDED_BY(fault_mu) = 0;
  // Why the last listing of its tools failed; empty once one succeeds, and
  // at a start or stop.
  std::string list_error GUARDED_BY(fault_mu);

  Mutex stderr_mu;
  StderrWindow stderr_window GUARDED_BY(stderr_mu);

  uint64_t CurrentGen();
  // Running and not still shaking hands: what the status reports.
  bool Up() const { return running && !starting; }
  // Answers every waiting request with a -32000 error carrying cause.
  void FailPending(const std::string& cause);
  // The same for the request with this id alone; false when none waits.
  bool FailOne(int64_t id, const std::string& cause);
  std::shared_ptr<Waiter> AddPending(int64_t id);
  void RemovePending(int64_t id);
  // Hands a reply to the request with its id; false when none waits.
  bool Deliver(JSONRPCResponse r);
  Error ChannelDownError() const;

  void SetFault(std::string_view cause);
  void ClearFault();
  std::string LastError() const;
  // Notes how the last listing went: its error, or none.
  void NoteListing(const Error* failure);
};

// The remote transport (remote.cpp).
Status StartRemote(Manager& m, const Context& ctx, Server& s);
void StopRemote(Server& s);
Result<std::string> RequestRemote(Manager& m, const Context& ctx, Server& s,
                                  const std::string& method, json::Object params);

// The transports, chosen by the entry's transport kind.
Status StartTransport(Manager& m, const Context& ctx, const std::shared_ptr<Server>& s);
void StopTransport(Manager& m, Server& s);
Result<std::string> RequestTransport(Manager& m, const Context& ctx, Server& s,
                                     const std::string& method, json::Object params);

}  // namespace talven::mcp
