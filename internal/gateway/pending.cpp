// Routes whose handlers come with later parts of the gateway. Each answers
// 503 "not available" in the older error body until its real handler
// replaces the definition here; the route, its session check and its drain
// guard are already in force (routes.cpp).
#include "internal/gateway/internal.h"
#include "internal/gateway/server.h"

namespace talven::gateway {

void Server::handleListSkills(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleInstallSkill(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleGetSkillDetail(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleRemoveSkill(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleSetSkillEnabled(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleSkillMarket(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleSkillMarketInstall(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleListPlugins(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleListStrategies(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleLoadStrategy(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleExecuteStrategy(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleArbitratorStatus(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleListSecrets(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleSaveSecret(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleDeleteSecret(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleListMCPServers(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleAddMCPServer(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleStartMCPServer(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleStopMCPServer(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleRemoveMCPServer(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleBridgeMCPTools(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleNetworkIdentity(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleNetworkTrust(ResponseWriter& w, Request&) { notAvailable(w); }

}  // namespace talven::gateway
