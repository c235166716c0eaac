// The plain chat route (one agent turn answered once) and the stop route,
// which stops one run by id, or every active run, through the runtime's run
// table.
#include <fmt/format.h>

#include "internal/agent/runtime.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/chat/stop.h"
#include "internal/gateway/internal.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/server.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/errors.h"

namespace talven::gateway {

namespace {

void BodyTooLarge(ResponseWriter& w, int64_t limit) {
  std::string size =
      limit >= (1 << 20) ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} KiB", limit >> 10);
  writeError(w, 400, fmt::format("request body too large (limit {})", size));
}

}  // namespace

void Server::handleChat(ResponseWriter& w, Request& r) {
  if (agentRT_ == nullptr) return writeError(w, 503, "agent not initialized");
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
  agent::RunOutput out = agentRT_->Run(agent::WithRunID(r.context(), runID), message);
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

void Server::handleChatStop(ResponseWriter& w, Request& r) {
  if (agentRT_ == nullptr) return writeError(w, 503, "agent not initialized");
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
    resp.StoppedIDs = agentRT_->StopAllRuns();
    resp.Count = static_cast<int64_t>(resp.StoppedIDs.size());
    resp.Stopped = resp.Count > 0;
    return writeJSON(w, 200, resp.ToJSON());
  }
  if (!agentRT_->StopRun(id)) {
    return writeError(w, 404, "no active run with this id (unknown or already finished)");
  }
  resp.Stopped = true;
  resp.RunID = id;
  resp.StoppedIDs = {id};
  resp.Count = 1;
  writeJSON(w, 200, resp.ToJSON());
}

}  // namespace talven::gateway
