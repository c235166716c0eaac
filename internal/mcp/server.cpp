/*
 * Matches replies to waiting requests and keeps a server's exit signal and fault texts. A request
 * registers a Waiter under its id before sending; Deliver, FailOne or FailPending then takes that
 * waiter out of pending and gives it the reply that wakes the caller. Waiters are answered after
 * pending_mu is released, so the two mutexes are never nested here.
 */
#include "internal/mcp/server.h"

#include <vector>

namespace talven::mcp {

bool Waiter::Give(JSONRPCResponse r, bool made_here) {
  {
    MutexLock g(mu);
    if (reply) return false;
    reply = std::move(r);
    local = made_here;
  }
  cv.notify_all();
  return true;
}

void Child::MarkExited() {
  {
    MutexLock g(exit_mu);
    exited = true;
  }
  exit_cv.notify_all();
}

// Returns true at once if the exit was already marked, and false when d runs out first.
bool Child::WaitExited(Duration d) {
  MutexLock lk(exit_mu);
  return exit_cv.wait_for(exit_mu, d, [&]() REQUIRES(exit_mu) { return exited; });
}

uint64_t Server::CurrentGen() { return gen.load(); }

std::shared_ptr<Waiter> Server::AddPending(int64_t id) {
  auto w = std::make_shared<Waiter>();
  MutexLock g(pending_mu);
  pending[id] = w;
  return w;
}

// Harmless when the entry was already taken by a reply, so callers can clean up on every path.
void Server::RemovePending(int64_t id) {
  MutexLock g(pending_mu);
  pending.erase(id);
}

bool Server::Deliver(JSONRPCResponse r) {
  std::shared_ptr<Waiter> w;
  {
    MutexLock g(pending_mu);
    auto it = pending.find(r.id);
    // Also the end of a reply that comes after its request gave up.
    if (it == pending.end()) return false;
    w = std::move(it->second);
    pending.erase(it);
  }
  return w->Give(std::move(r));
}

void Server::FailPending(const std::string& cause) {
  std::vector<std::shared_ptr<Waiter>> all;
  {
    MutexLock g(pending_mu);
    for (auto& [id, w] : pending) all.push_back(std::move(w));
    pending.clear();
  }
  for (auto& w : all) {
    // Marked as made here, so that RequestStdio does not take it for a sign of life and clear the
    // fault.
    w->Give(JSONRPCResponse{.error = JSONRPCError{.code = -32000, .message = cause}}, true);
  }
}

bool Server::FailOne(int64_t id, const std::string& cause) {
  std::shared_ptr<Waiter> w;
  {
    MutexLock g(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return false;
    w = std::move(it->second);
    pending.erase(it);
  }
  return w->Give(JSONRPCResponse{.id = id, .error = JSONRPCError{.code = -32000, .message = cause}},
                 true);
}

Error Server::ChannelDownError() const {
  if (config.IsRemote()) {
    return Errorf("mcp: {} 远端连接不可用（重启该 server 会重新握手）", config.name);
  }
  return Errorf("mcp: {} 输出通道已断开（需重启该 server）", config.name);
}

void Server::SetFault(std::string_view cause) {
  MutexLock g(fault_mu);
  last_error = std::string(cause);
}

void Server::ClearFault() {
  MutexLock g(fault_mu);
  last_error.clear();
}

std::string Server::LastError() const {
  MutexLock g(fault_mu);
  return last_error;
}

void Server::NoteListing(const Error* failure) {
  MutexLock g(fault_mu);
  list_error = failure != nullptr ? failure->message() : std::string();
}

}  // namespace talven::mcp
