// Routes whose handlers come with later parts of the gateway. Each answers
// 503 "not available" in the older error body until its real handler
// replaces the definition here; the route, its session check and its drain
// guard are already in force (routes.cpp).
#include "internal/gateway/internal.h"
#include "internal/gateway/server.h"

namespace talven::gateway {

void Server::handleGetLLMConfig(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleUpdateLLMConfig(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleTestLLMConnection(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleGetSystemConfig(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleUpdateSystemConfig(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleTestMediaConnection(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleUploadFile(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleListFiles(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleDeleteFile(ResponseWriter& w, Request&) { notAvailable(w); }
void Server::handleWebSocket(ResponseWriter& w, Request&) { notAvailable(w); }

}  // namespace talven::gateway
