// The plain chat route (one agent turn answered once) and the stop route,
// which stops one run by id, or every active run, through the runtime's run
// table.
#include <fmt/format.h>

#include "internal/agent/runtime.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/chat/stop.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/errors.h"

namespace talven::gateway {

namespace {

void BodyTooLarge(ResponseWriter& w, int64_t limit) {
  std::string size =
      limit >= (1 << 20) ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} KiB", limit >> 10);
  writeError(w, 400, fmt::format("request body too large (limit {})", size));
}

void HandleChat(Env& env, ResponseWriter& w, Request& r) {
  if (env.cfg.AgentRT == nullptr) return writeError(w, 503, "agent not initialized");
  auto body = ReadJSONBody(r, kChatBodyLimit);
  if (!body && Is(body.error(), httpserver::ErrBodyTooLarge))
    return BodyTooLarge(w, kChatBodyLimit);
  // The body is {"message"}; other members are not read.
  std::string message;
  if (body && body->is_object()) {
    const json::Map* m = json::FindCI(*body, "message");
    if (m != nullptr && !m->is_null() && !m->is_string())
      return writeError(w, 400, "invalid request body");
    if (m != nullptr && m->is_string()) message = m->get<std::string>();
  } else if (!body || !body->is_null()) {
    return writeError(w, 400, "invalid request body");
  }
  if (message.empty()) return writeError(w, 400, "message is required");

  const std::string runID = agent::NewRunID();
  w.Header().Set(kRunIDHeader, runID);
  agent::RunOutput out = env.cfg.AgentRT->Run(agent::WithRunID(r.context(), runID), message);
  if (!out.Outcome) {
    if (auto stop = agent::AsStopError(out.Outcome.error())) {
      json::Map b;
      b["error"] = out.Outcome.error().message();
      b["status"] = 409;
      b["timestamp"] = UnixSeconds(Now());
      b["run_id"] = stop->RunID;
      b["reason"] = stop->Reason;
      b["response"] = out.Answer;
      return writeJSON(w, 409, b);
    }
    return writeError(w, 500, out.Outcome.error().message());
  }
  if (text::TrimSpace(out.Answer).empty()) {
    return writeError(
        w, 500, "agent produced no output (all steps failed or model returned empty content)");
  }
  json::Map b;
  b["response"] = out.Answer;
  b["timestamp"] = UnixSeconds(Now());
  writeJSON(w, 200, b);
}

void HandleChatStop(Env& env, ResponseWriter& w, Request& r) {
  if (env.cfg.AgentRT == nullptr) return writeError(w, 503, "agent not initialized");
  r.SetBodyLimit(kStopBodyLimit);
  auto raw = r.ReadBody();
  if (!raw && Is(raw.error(), httpserver::ErrBodyTooLarge)) return BodyTooLarge(w, kStopBodyLimit);
  if (!raw) return writeError(w, 400, "invalid request body");
  chat::StopRequest req;
  // An empty body (white space alone included) stops every run.
  if (!text::TrimSpace(*raw).empty()) {
    auto j = DecodeFirstJSON(*raw);
    auto decoded = j ? chat::StopRequest::FromJSON(*j) : Result<chat::StopRequest>(Fail(j.error()));
    if (!decoded) return writeError(w, 400, "invalid request body");
    req = std::move(*decoded);
  }

  chat::StopResponse resp;
  std::string id(text::TrimSpace(req.RunID));
  if (id.empty()) {
    resp.StoppedIDs = env.cfg.AgentRT->StopAllRuns();
    resp.Count = static_cast<int64_t>(resp.StoppedIDs.size());
    resp.Stopped = resp.Count > 0;
    return writeJSON(w, 200, resp.ToJSON());
  }
  if (!env.cfg.AgentRT->StopRun(id)) {
    return writeError(w, 404, "no active run with this id (unknown or already finished)");
  }
  resp.Stopped = true;
  resp.RunID = id;
  resp.StoppedIDs = {id};
  resp.Count = 1;
  writeJSON(w, 200, resp.ToJSON());
}

}  // namespace

Routes ChatRoutes() {
  return {
      {"POST", "/api/v1/chat", HandleChat, kSession, kDrains},
      {"POST", "/api/v1/chat/stream", HandleChatStream, kSession, kDrains},
      {"POST", "/api/v1/chat/stop", HandleChatStop, kSession},
  };
}

}  // namespace talven::gateway
