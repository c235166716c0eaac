// The runtime bundle: the agent runtime together with every service it needs
// (memory, model router, skill registry, kernel path table, audit store,
// policy engine, MCP servers and secret store, memory extractor, usage
// ledger), the MCP tool bridge and the semantic refresh loop, built in one
// fixed order by BootRuntime.
//
// Owned by the daemon (and later by the in-process terminal client). Members
// are declared so that each outlives everything that holds it. Close ends the
// bridge worker (cancelled and joined), stops every MCP server with its
// process tree, stops the semantic loop (joined, with any refresh it
// started), then closes memory and the audit store. After Close the services
// answer with errors, never touch released resources. Not synchronised:
// built and closed on one thread; the services guard themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/talven/daemon/loops.h"
#include "internal/agent/runtime.h"
#include "internal/audit/store.h"
#include "internal/config/manager.h"
#include "internal/kernel/event_bus.h"
#include "internal/kernel/kernel.h"
#include "internal/mcp/manager.h"
#include "internal/mcpbridge/bridge.h"
#include "internal/memory/extractor.h"
#include "internal/memory/recall.h"
#include "internal/memory/system.h"
#include "internal/model/router.h"
#include "internal/policy/engine.h"
#include "internal/secrets/secrets.h"
#include "internal/skill/registry.h"
#include "internal/stats/stats.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace talven::cmd {

struct RuntimeBundle {
  RuntimeBundle() = default;
  RuntimeBundle(const RuntimeBundle&) = delete;
  RuntimeBundle& operator=(const RuntimeBundle&) = delete;
  ~RuntimeBundle() { Close(); }

  // Ends the bridge worker, stops the MCP servers and the semantic loop,
  // closes memory, then the audit store (which writes out what it has
  // queued). Safe twice.
  void Close();

  std::unique_ptr<kernel::Kernel> kernel;
  std::unique_ptr<audit::Store> audit;  // may be null
  std::unique_ptr<policy::Engine> policy;
  std::unique_ptr<model::Router> model_router;
  std::unique_ptr<memory::System> memory;
  std::unique_ptr<skill::Registry> skills;
  std::unique_ptr<secrets::Store> secrets;  // may be null
  std::unique_ptr<mcp::Manager> mcp;
  std::unique_ptr<mcpbridge::MCPProvider> mcp_provider;  // the manager as the bridge sees it
  std::unique_ptr<stats::Ledger> usage_stats;            // may be null
  std::unique_ptr<memory::Recall> recall;
  std::unique_ptr<memory::EpisodicAdapter> episodic_view;
  std::unique_ptr<agent::Runtime> agent;
  std::unique_ptr<memory::Extractor> extractor;
  std::unique_ptr<mcpbridge::ToolRegistrar> tool_registrar;  // the agent as the bridge sees it
  // Every bridge pass runs on this one worker, so passes never overlap.
  std::unique_ptr<mcpbridge::Worker> bridge_worker;
  // Runs one MCP tool bridge pass (after the one running, if any): the
  // tools registered and the first listing failure.
  std::function<mcpbridge::Outcome(const Context&)> bridge_mcp_tools;
  std::unique_ptr<loop::LoopTask> semantic_loop;  // null without a vector index
};

struct BootOptions {
  std::string secret_key_dir;        // the secret store's key folder; empty: the user's default
  loop::LoopTiming semantic_timing;  // the semantic loop's timing (tests shorten it)
};

// Builds the bundle. Only the memory system ("init memory: %w"), the skill
// registry ("init skill registry: %w") and an unusable data directory path
// end it; every other service degrades with one log record.
Result<std::unique_ptr<RuntimeBundle>> BootRuntime(const Context& ctx, config::Manager& cfg_mgr,
                                                   const std::string& data_dir,
                                                   const std::string& skills_dir,
                                                   kernel::EventBus* bus, BootOptions opts = {});

}  // namespace talven::cmd
