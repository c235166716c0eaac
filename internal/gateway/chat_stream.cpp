// The chat stream: one user turn run as an agent run (or as one streamed
// completion of the model router) and relayed to the client as server-sent
// events, one frame per write, each flushed at once.
//
// Frames of one stream are written only from the request's own thread: the
// runtime calls the event sink there, and the router hands deltas back there.
#include <fmt/format.h>

#include <variant>

#include "internal/agent/run/run_identity.h"
#include "internal/agent/runtime.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/model/router.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

json::Object TypedText(std::string_view type, std::string_view content) {
  json::Object f;
  f["content"] = content;
  f["type"] = type;
  return f;
}

json::Object Typed(std::string_view type) {
  json::Object f;
  f["type"] = type;
  return f;
}

json::Object PlanFrame(const agent::PlanEvent& ev) {
  json::Object steps = json::Object::array();
  for (const agent::StepPlanItem& s : ev.steps) steps.push_back(s.ToJSON());
  json::Object f;
  f["content"] = ev.content;
  f["steps"] = std::move(steps);
  f["type"] = agent::PlanEvent::kName;
  return f;
}

json::Object ToolCallFrame(const agent::ToolCallEvent& ev) {
  json::Object f;
  // A call without arguments shows null, not an empty object.
  bool none = ev.args.is_null() || (ev.args.is_object() && ev.args.empty());
  f["args"] = none ? json::Object() : json::ToObject(ev.args);
  f["tool"] = ev.tool;
  f["type"] = agent::ToolCallEvent::kName;
  return f;
}

json::Object ToolResultFrame(const agent::ToolResultEvent& ev) {
  json::Object f;
  f["content"] = ev.result;
  f["tool"] = ev.tool;
  f["type"] = agent::ToolResultEvent::kName;
  return f;
}

json::Object UsageFrame(const agent::UsageEvent& ev) {
  json::Object f;
  f["model"] = ev.model;
  f["type"] = agent::UsageEvent::kName;
  f["usage"] = ev.usage ? ev.usage->ToJSON() : json::Object();
  return f;
}

json::Object StoppedFrame(const agent::StoppedEvent& ev) {
  json::Object f;
  f["error"] = ev.error;
  f["reason"] = ev.reason;
  f["run_id"] = ev.run_id;
  f["type"] = agent::StoppedEvent::kName;
  return f;
}

// Writes the frames in order; the first failure ends the sequence.
Status WriteAll(httpserver::ResponseWriter& w, std::initializer_list<json::Object> frames) {
  for (const json::Object& f : frames) {
    if (auto st = WriteSseFrame(w, f); !st) return st;
  }
  return OK();
}

// The final frame of a failed turn; a stopped run adds its id and reason.
json::Object ErrorFrame(const Error& err) {
  json::Object f;
  f["content"] = "";
  f["error"] = err.message();
  if (auto stop = agent::AsStopError(err)) {
    f["reason"] = stop->reason;
    f["run_id"] = stop->run_id;
    f["stopped"] = true;
  }
  f["type"] = "error";
  return f;
}

}  // namespace

Status WriteSseFrame(httpserver::ResponseWriter& w, const json::Object& payload) {
  (void)w.SetWriteDeadline(SteadyClock::now() + kFrameWriteTimeout);
  std::string frame = "data: ";
  frame += json::Marshal(payload);
  frame += "\n\n";
  if (auto st = w.Write(frame); !st) return st;
  return w.Flush();
}

namespace {

// The frames of one agent event; each kind maps to its own.
class AgentEventFrames {
 public:
  explicit AgentEventFrames(httpserver::ResponseWriter& w) : w_(w) {}

  Status operator()(const agent::RunEvent& ev) const {
    json::Object f;
    f["run_id"] = ev.run_id;
    f["type"] = agent::RunEvent::kName;
    return WriteSseFrame(w_, f);
  }
  Status operator()(const agent::PhaseEvent& ev) const {
    return WriteSseFrame(
        w_, TypedText(agent::ReasoningEvent::kName, "【" + ev.phase + "】" + ev.content));
  }
  Status operator()(const agent::ReasoningEvent& ev) const { return Text(ev.kName, ev.content); }
  Status operator()(const agent::ContentEvent& ev) const { return Text(ev.kName, ev.content); }
  Status operator()(const agent::PlanEvent& ev) const {
    return WriteAll(
        w_, {TypedText(agent::ReasoningEvent::kName, "【规划】" + ev.content), PlanFrame(ev)});
  }
  Status operator()(const agent::ToolCallEvent& ev) const {
    return WriteSseFrame(w_, ToolCallFrame(ev));
  }
  Status operator()(const agent::ToolResultEvent& ev) const {
    return WriteSseFrame(w_, ToolResultFrame(ev));
  }
  Status operator()(const agent::CompressedEvent& ev) const {
    if (!ev.compress) return OK();
    const agent::CompressStat& c = *ev.compress;
    json::Object stats;
    stats["compress"] = c.ToJSON();
    stats["type"] = agent::CompressedEvent::kName;
    return WriteAll(w_,
                    {TypedText(agent::ReasoningEvent::kName,
                               fmt::format("【上下文】已折叠 {} 条早前消息为摘要（≈{} → {} token）",
                                           c.folded_messages, c.before_tokens, c.after_tokens)),
                     stats});
  }
  Status operator()(const agent::UsageEvent& ev) const { return WriteSseFrame(w_, UsageFrame(ev)); }
  Status operator()(const agent::StoppedEvent& ev) const {
    return WriteSseFrame(w_, StoppedFrame(ev));
  }
  Status operator()(const agent::ErrorEvent& ev) const {
    return WriteSseFrame(w_, TypedText(agent::ReasoningEvent::kName, "\u26a0\ufe0f " + ev.error));
  }
  // The answer already went out as content frames.
  Status operator()(const agent::DoneEvent&) const { return OK(); }

 private:
  // Empty text gets no frame.
  Status Text(std::string_view type, const std::string& content) const {
    if (content.empty()) return OK();
    return WriteSseFrame(w_, TypedText(type, content));
  }

  httpserver::ResponseWriter& w_;
};

}  // namespace

Status WriteAgentStreamEvent(httpserver::ResponseWriter& w, const agent::StreamEvent& ev) {
  return std::visit(AgentEventFrames(w), ev);
}

Status WriteModelDeltaFrames(httpserver::ResponseWriter& w, std::string_view reasoning,
                             std::string_view content, std::string_view finish_reason) {
  if (!reasoning.empty()) {
    if (auto st = WriteSseFrame(w, TypedText("reasoning", reasoning)); !st) return st;
  }
  if (!content.empty()) {
    if (auto st = WriteSseFrame(w, TypedText("content", content)); !st) return st;
  }
  if (!finish_reason.empty()) {
    json::Object f;
    f["finishReason"] = finish_reason;
    f["type"] = "finish";
    if (auto st = WriteSseFrame(w, f); !st) return st;
  }
  return OK();
}

void HandleChatStream(const ChatDeps& svc, ResponseWriter& w, Request& r) {
  std::optional<Admission::Place> place = TakeTurnPlace(svc);
  if (!place) return RefuseBusyTurn(svc, w);
  std::optional<ChatStreamRequest> req = ParseChatStreamRequest(svc, w, r);
  if (!req) return;
  std::string clock = ServerClock(Now());
  if ((req->use_agent && !*req->use_agent) || svc.agent_rt == nullptr) {
    return StreamChatDirect(svc, w, r, clock, *req);
  }
  StreamChatViaAgent(svc, w, r, *req);
}

void StreamChatViaAgent(const ChatDeps& svc, ResponseWriter& w, Request& r,
                        const ChatStreamRequest& req) {
  AgentTurn turn = BuildAgentTurn(req);
  const std::string run_id = agent::NewRunID();
  // A child of the request's context: a client that leaves cancels the run.
  auto [ctx, cancel] =
      Context::WithCancel(agent::WithModel(agent::WithRunID(r.context(), run_id), req.model));
  // The status and the run id reach the client before the run starts. They
  // go out once the run is in the run table, so a stop that names the id
  // finds it even when it comes before the run's first frame; a turn refused
  // before it is registered sends them ahead of its error frame.
  bool head_sent = false;
  auto send_head = [&] {
    if (head_sent) return;
    head_sent = true;
    w.Header().Set(kRunIDHeader, run_id);
    w.WriteHeader(200);
    (void)w.SetWriteDeadline(SteadyClock::now() + kFrameWriteTimeout);
    (void)w.Flush();
  };

  std::optional<Error> write_err;
  auto sink = [&](const agent::StreamEvent& ev) {
    if (write_err) return;
    if (auto st = WriteAgentStreamEvent(w, ev); !st) {
      write_err = st.error();
      logger::Warn("chat stream: 写帧失败（客户端已断开），停止本轮运行", "error", st.error(),
                   "run_id", run_id);
      cancel();
    }
  };
  agent::RunOutput out =
      svc.agent_rt->Run(ctx, {.input = turn.input,
                              .parts = &turn.parts,
                              .summary = turn.summary,
                              .sink = sink,
                              .on_registered = [&](const std::string&) { send_head(); }});
  send_head();
  if (write_err) return cancel();

  if (!out.outcome) {
    logger::Warn("agent run failed", "error", out.outcome.error());
    if (auto st = WriteSseFrame(w, ErrorFrame(out.outcome.error())); !st) {
      logger::Warn("chat stream: 错误帧写失败（客户端已断开）", "error", st.error(), "run_id",
                   run_id);
    }
    return cancel();
  }
  json::Object finish;
  finish["finishReason"] = "stop";
  finish["type"] = "finish";
  if (auto st = WriteSseFrame(w, finish); !st) {
    logger::Warn("chat stream: finish 帧写失败（客户端已断开）", "error", st.error(), "run_id",
                 run_id);
  } else if (auto done = WriteSseFrame(w, Typed("done")); !done) {
    logger::Warn("chat stream: done 帧写失败（客户端已断开）", "error", done.error(), "run_id",
                 run_id);
  }
  cancel();
}

void StreamChatDirect(const ChatDeps& svc, ResponseWriter& w, Request& r, const std::string& clock,
                      const ChatStreamRequest& req) {
  std::optional<Error> write_err;
  Status st = svc.model_router->StreamTo(
      r.context(), BuildDirectRequest(req, clock), [&](const model::StreamDelta& d) -> Status {
        if (write_err) return Fail(*write_err);
        const model::StreamChoice* c = d.FirstChoice();
        if (c == nullptr) return OK();  // a usage-only delta
        Status ws =
            WriteModelDeltaFrames(w, c->delta.ReasoningText(), c->delta.content, c->finish_reason);
        if (!ws) write_err = ws.error();
        return ws;
      });
  if (write_err) {
    logger::Warn("chat stream: 写帧失败（客户端已断开），已中止上游流", "error", *write_err,
                 "model", req.model);
    return;
  }
  // The router cut the answer at a line past its limit: what came before
  // stands, followed by its notice of the cut and a finish of reason
  // "length" (deltas written above), and the turn ends as a cut answer does.
  if (!st && Is(st.error(), model::ErrStreamLineTooLong)) st = OK();
  if (!st) {
    logger::Warn("chat stream failed", "error", st.error(), "model", req.model);
    if (auto ws = WriteSseFrame(w, ErrorFrame(st.error())); !ws) {
      logger::Warn("chat stream: 错误帧写失败（客户端已断开）", "error", ws.error());
    }
    return;
  }
  if (auto ws = WriteSseFrame(w, Typed("done")); !ws) {
    logger::Warn("chat stream: done 帧写失败（客户端已断开）", "error", ws.error());
  }
}

}  // namespace talven::gateway
