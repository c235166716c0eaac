// Evolution endpoints: the engine's history, approval queue and top failure
// patterns; failure analysis; approval of a queued proposal (409 when its
// target changed since it was validated). Analysis and
// approval run on the request's task with its context, so a client that goes
// away ends them (a running build is killed; a check cut short leaves its
// proposal unjudged). Both may take longer than the server's write time-out:
// an analysis asks the model for several patches and checks each, an
// approval builds the tree for up to the build gate's bound. Their replies
// get a write window of their own counted from the work's end, and the
// connection stays open meanwhile.
#include "internal/evolution/engine.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "pkg/base/text.h"

namespace talven::gateway {

namespace {

constexpr int64_t kApproveBodyLimit = 8 << 10;
constexpr size_t kTopPatterns = 10;
constexpr std::string_view kNoEngine = "evolution engine not available";

void HandleEvolution(const EvolutionDeps& svc, ResponseWriter& w, Request&) {
  json::Object body;
  if (svc.evolution == nullptr) {
    body["records"] = json::Object::array();
    return WriteJson(w, 200, body);
  }
  json::Object failures = json::Object::array();
  for (const auto& p : svc.evolution->GetTopFailurePatterns(kTopPatterns)) {
    failures.push_back(p->ToJSON());
  }
  if (!failures.empty()) body["failure_patterns"] = std::move(failures);
  body["pending_approvals"] = json::Object::array();
  for (const auto& p : svc.evolution->GetPendingApprovals()) {
    body["pending_approvals"].push_back(p.ToJSON());
  }
  body["records"] = json::Object::array();
  for (const auto& r : svc.evolution->GetHistory()) body["records"].push_back(r.ToJSON());
  WriteJson(w, 200, body);
}

void HandleEvolutionAnalyze(const EvolutionDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.evolution == nullptr) return WriteError(w, 503, kNoEngine);
  auto result = svc.evolution->AnalyzeFailures(r.context());
  (void)w.SetWriteDeadline(SteadyClock::now() + svc.write_timeout);
  if (!result) {
    const std::string& msg = result.error().message();
    return WriteError(w, text::Contains(msg, "reflector not configured") ? 503 : 500, msg);
  }
  json::Object body;
  body["status"] = "ok";
  body["patterns"] = result->patterns.size();
  WriteJson(w, 200, body);
}

void HandleEvolutionApprove(const EvolutionDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.evolution == nullptr) return WriteError(w, 503, kNoEngine);
  auto req = ReadJSONBody(r, kApproveBodyLimit);
  if (!req || !req->is_object()) return WriteError(w, 400, "invalid request body");
  std::string id;
  if (const json::Map* v = json::FindCI(*req, "proposal_id"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return WriteError(w, 400, "invalid request body");
    id = v->get<std::string>();
  }
  if (text::TrimSpace(id).empty()) return WriteError(w, 400, "proposal_id is required");
  auto st = svc.evolution->Approve(r.context(), id);
  (void)w.SetWriteDeadline(SteadyClock::now() + svc.write_timeout);
  // A target changed since validation is a conflict with the file as it is.
  if (!st) {
    return WriteError(w, Is(st.error(), evolution::ErrTargetChanged) ? 409 : 400,
                      st.error().message());
  }
  json::Map body;
  body["status"] = "approved";
  body["proposal_id"] = id;
  WriteJson(w, 200, body);
}

}  // namespace

Routes EvolutionRoutes(const EvolutionDeps& svc) {
  static constexpr AreaRoute<EvolutionDeps> kRows[] = {
      {"GET", "/api/v1/evolution", HandleEvolution, kSession},
      {"POST", "/api/v1/evolution/approve", HandleEvolutionApprove, kSession, kKeepsServing,
       BodyUpTo(kApproveBodyLimit)},
      {"POST", "/api/v1/evolution/analyze", HandleEvolutionAnalyze, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
