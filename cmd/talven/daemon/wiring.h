// The small pieces through which the composition root binds one service to
// another: the adapters (the model router as the extractor's model and the
// vector index's embedder, the metrics as the audit store's observer), the
// policy engine with its deny and rewrite hooks, the audit store, the audit
// of the agent's web fetches, and the start-up readiness audit of skills.
//
// Adapters hold one non-owning handle and no state; they are safe from any
// thread as far as the handle is. The hooks run on the deciding thread and
// never wait.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/tools/fetch.h"
#include "internal/agent/types.h"
#include "internal/audit/store.h"
#include "internal/kernel/event_bus.h"
#include "internal/kernel/kernel.h"
#include "internal/memory/extractor.h"
#include "internal/memory/vectors/vector_index.h"
#include "internal/policy/engine.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace talven::model {
class Router;
}
namespace talven::agent {
class Runtime;
}
namespace talven::skill {
class Registry;
}
namespace talven::secrets {
class Store;
}
namespace talven::mcp {
class Manager;
}

namespace talven::cmd {

inline constexpr int64_t kExtractorMaxTokens = 4096;

// The router as the extractor's model: one user message, temperature 0.2, at
// most 4096 tokens; the first choice's content unless it is blank.
class ExtractorModelAdapter : public memory::ExtractorModel {
 public:
  explicit ExtractorModelAdapter(model::Router* router) : router_(router) {}
  Result<std::string> Complete(const Context& ctx, std::string_view prompt) override;

 private:
  model::Router* router_;
};

// The router as the vector index's embedder: arguments and results unchanged.
class SemanticEmbedder : public memory::Embedder {
 public:
  explicit SemanticEmbedder(model::Router* router) : router_(router) {}
  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, std::string_view provider,
                                                std::string_view model,
                                                const std::vector<std::string>& texts) override;

 private:
  model::Router* router_;
};

// The process-wide metrics as the audit store's observer.
class AuditMetricsObserver : public audit::Observer {
 public:
  void AuditWritten() override;
  void AuditDropped() override;
};

// The audit store on "<data_dir>/audit", or null (logged) when it cannot open.
std::unique_ptr<audit::Store> OpenAuditStore(const std::string& data_dir);

// Files of the data directory that hold keys or governance settings, in the
// order they are added to both protected lists; `secret_key_path` (the secret
// store's sealing key, may be empty) comes last.
std::vector<std::string> CredentialFiles(const std::string& secret_key_path);

// Builds the one policy engine from "<data_dir>/policy.json" (degraded
// defaults when it does not load), adds the kernel's protected source paths
// and the credential files to the protected lists, installs the deny and
// rewrite hooks and logs its counts. Fails only when the data directory has
// no absolute form (the credential files could not be protected).
Result<std::unique_ptr<policy::Engine>> NewPolicyEngine(const std::string& data_dir,
                                                        const kernel::Kernel& kernel,
                                                        kernel::EventBus* bus, audit::Store* audit,
                                                        const std::string& secret_key_path);

// The deny hook: the metrics count, one audit event (when a store exists) and
// a "policy.deny" broadcast (when a bus exists).
policy::DenyHook MakeDenyHook(kernel::EventBus* bus, audit::Store* audit);
// The rewrite hook: one count per rule, one debug record.
policy::TransformHook MakeTransformHook();

// The audit hook of the agent's web-fetch tool: one "tool_call" event by
// "agent" on the redacted URL, risk "medium", rule "fetch_url", the fetch's
// outcome text as reason. Null without a store.
using FetchAuditHook = std::function<void(std::string_view url, std::string_view reason)>;
FetchAuditHook MakeFetchAuditHook(audit::Store* audit);
// MakeFetchAuditHook as the agent's web-fetch hook, logged when there is one;
// none without a store.
agent::NetworkFetchAuditHook AgentFetchAudit(audit::Store* audit);

// The names of the MCP servers running now; empty without a manager.
std::set<std::string, std::less<>> MCPRunningSet(const mcp::Manager* mcp);

// The runtime's live requirements check: it reads the running MCP servers
// and the secret store on every call.
agent::RequiresAudit AgentRequiresAudit(const mcp::Manager* mcp, secrets::Store* secrets);

// Logs the readiness findings of the enabled skills against the runtime's
// tools, the running MCP servers and the secret store.
void AuditSkillReadiness(skill::Registry* skills, agent::Runtime* agent, const mcp::Manager* mcp,
                         secrets::Store* secrets);

}  // namespace talven::cmd
