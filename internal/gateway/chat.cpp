// The plain chat route (one agent turn answered once), the stop route,
// which stops one run by id, or every active run, through the runtime's run
// table, and the admission both chat routes pass: a place among the turns.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/run/run_identity.h"
#include "internal/agent/runtime.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/errors.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

// Starts from an explicit object so that a request without an id is written as {} and not as null.
json::Object ChatStopRequest::ToJSON() const {
  json::Object o = json::Object::object();
  if (!run_id.empty()) o["run_id"] = run_id;
  return o;
}

// A null body passes the shape check and gives an empty request, which the stop route takes as
// "stop every run". A mistyped run_id surfaces through the reader's status, so a half-read request
// is not returned.
Result<ChatStopRequest> ChatStopRequest::FromJSON(const json::Map& j) {
  ChatStopRequest out;
  if (!j.is_object() && !j.is_null()) return Fail(json::MistypedValue(j, "a stop request"));
  json::RecordReader rd(j);
  rd.String("run_id", &out.run_id);
  if (auto st = rd.status(); !st) return Fail(st.error());
  return out;
}

// "stopped" and "count" are written even when nothing was stopped, so the reply is then
// {"stopped":false,"count":0}.
json::Object ChatStopResponse::ToJSON() const {
  json::Object o;
  o["stopped"] = stopped;
  if (!run_id.empty()) o["run_id"] = run_id;
  if (!stopped_ids.empty()) o["stopped_ids"] = stopped_ids;
  o["count"] = count;
  return o;
}

std::optional<Admission::Place> TakeTurnPlace(const ChatDeps& svc) {
  return Admission::TryTakeFrom(svc.turns);
}

std::string BusyTurnText(const Admission& turns) {
  return fmt::format("同时进行的对话已满（上限 {} 个），请稍后重试", turns.place_count());
}

// Only a server with turn places refuses a turn as busy.
void RefuseBusyTurn(const ChatDeps& svc, ResponseWriter& w) {
  // svc.turns is dereferenced unchecked: call this only after TakeTurnPlace gave nothing, which
  // needs turn places to exist.
  logger::Warn("chat refused: too many chat turns at once", "limit", svc.turns->place_count());
  // Set before WriteError, which sends the response. The value is in seconds.
  w.Header().Set("Retry-After", "10");
  WriteError(w, 503, BusyTurnText(*svc.turns));
}

bool RefuseUnreadChatBody(ResponseWriter& w, const Result<json::Map>& body) {
  if (body) return false;
  if (Is(body.error(), httpserver::ErrBodyTooLarge)) {
    WriteBodyTooLarge(w, kChatBodyLimit);
    return true;
  }
  if (Is(body.error(), httpserver::ErrTimeout)) {
    WriteError(w, 408, kSlowRequestText);
    return true;
  }
  // Other failures, bad JSON for instance, are left to the caller, which answers them with its own
  // 400.
  return false;
}

namespace {

// The place is taken before the body is read, so a full server refuses without reading up to 4
// MiB. It is held by a local variable and therefore given back on every return, after the run has
// ended.
void HandleChat(const ChatDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.agent_rt == nullptr) return WriteError(w, 503, "agent not initialized");
  std::optional<Admission::Place> place = TakeTurnPlace(svc);
  if (!place) return RefuseBusyTurn(svc, w);
  auto body = ReadJSONBody(r, kChatBodyLimit);
  if (RefuseUnreadChatBody(w, body)) return;
  // The body is {"message"}; other members are not read.
  std::string message;
  // A null body gets through here and ends at "message is required", while an array or unreadable
  // JSON is an "invalid request body".
  if (body && body->is_object()) {
    const json::Map* m = json::FindCI(*body, "message");
    if (m != nullptr && !m->is_null() && !m->is_string())
      return WriteError(w, 400, "invalid request body");
    if (m != nullptr && m->is_string()) message = m->get<std::string>();
  } else if (!body || !body->is_null()) {
    return WriteError(w, 400, "invalid request body");
  }
  if (message.empty()) return WriteError(w, 400, "message is required");

  const std::string run_id = agent::NewRunID();
  // Set before the run, so that the 200, 409 and 500 answers below all carry the id.
  w.Header().Set(kRunIDHeader, run_id);
  agent::RunOutput out =
      svc.agent_rt->Run(agent::WithRunID(r.context(), run_id), {.input = message});
  if (!out.outcome) {
    // A stopped run is told apart from a failed one: it answers 409 with the reason and whatever
    // answer the run had produced, where other errors give a plain 500.
    if (auto stop = agent::AsStopError(out.outcome.error())) {
      json::Map b;
      b["error"] = out.outcome.error().message();
      b["status"] = 409;
      b["timestamp"] = UnixSeconds(Now());
      b["run_id"] = stop->run_id;
      b["reason"] = stop->reason;
      b["response"] = out.answer;
      return WriteJson(w, 409, b);
    }
    return WriteError(w, 500, out.outcome.error().message());
  }
  // A run can end without an error and still say nothing; white space alone counts as nothing.
  if (text::TrimSpace(out.answer).empty()) {
    return WriteError(
        w, 500, "agent produced no output (all steps failed or model returned empty content)");
  }
  json::Map b;
  b["response"] = out.answer;
  b["timestamp"] = UnixSeconds(Now());
  WriteJson(w, 200, b);
}

// Takes no turn place, so runs can be stopped even while every place is in use. Three bodies mean
// "every run": an empty one, one without run_id, and one whose run_id is blank.
void HandleChatStop(const ChatDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.agent_rt == nullptr) return WriteError(w, 503, "agent not initialized");
  r.SetBodyLimit(kStopBodyLimit);
  auto raw = r.ReadBody();
  if (!raw && Is(raw.error(), httpserver::ErrBodyTooLarge))
    return WriteBodyTooLarge(w, kStopBodyLimit);
  if (!raw) return WriteError(w, 400, "invalid request body");
  ChatStopRequest req;
  // An empty body (white space alone included) stops every run.
  if (!text::TrimSpace(*raw).empty()) {
    auto j = DecodeFirstJSON(*raw);
    auto decoded = j ? ChatStopRequest::FromJSON(*j) : Result<ChatStopRequest>(Fail(j.error()));
    if (!decoded) return WriteError(w, 400, "invalid request body");
    req = std::move(*decoded);
  }

  ChatStopResponse resp;
  std::string id(text::TrimSpace(req.run_id));
  if (id.empty()) {
    // Finding nothing to stop is no error here: the answer is 200 with stopped false and count 0.
    resp.stopped_ids = svc.agent_rt->StopAllRuns();
    resp.count = static_cast<int64_t>(resp.stopped_ids.size());
    resp.stopped = resp.count > 0;
    return WriteJson(w, 200, resp.ToJSON());
  }
  // A named run is different: if it is not active the caller gets 404, so a mistyped id is not
  // reported as stopped.
  if (!svc.agent_rt->StopRun(id)) {
    return WriteError(w, 404, "no active run with this id (unknown or already finished)");
  }
  resp.stopped = true;
  resp.run_id = id;
  resp.stopped_ids = {id};
  resp.count = 1;
  WriteJson(w, 200, resp.ToJSON());
}

}  // namespace

Routes ChatRoutes(const ChatDeps& svc) {
  static constexpr AreaRoute<ChatDeps> kRows[] = {
      {"POST", "/api/v1/chat", HandleChat, kSession, kDrains, BodyUpToOwnTimeout(kChatBodyLimit)},
      {"POST", "/api/v1/chat/stream", HandleChatStream, kSession, kDrains,
       BodyUpToOwnTimeout(kChatBodyLimit)},
      {"POST", "/api/v1/chat/stop", HandleChatStop, kSession, kKeepsServing,
       BodyUpTo(kStopBodyLimit)},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
