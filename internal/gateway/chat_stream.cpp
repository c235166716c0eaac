// The chat stream: one user turn run as an agent run (or as one streamed
// completion of the model router) and relayed to the client as server-sent
// events, one frame per write, each flushed at once.
//
// Frames of one stream are written only from the request's own thread: the
// runtime calls the event sink there, and the router hands deltas back there.
#include <fmt/format.h>

#include "internal/agent/runtime.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/model/router.h"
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

json::Object PlanFrame(const agent::StreamEvent& ev) {
  json::Object steps = json::Object::array();
  for (const agent::StepPlanItem& s : ev.Steps) steps.push_back(s.ToJSON());
  json::Object f;
  f["content"] = ev.Content;
  f["steps"] = std::move(steps);
  f["type"] = "plan";
  return f;
}

json::Object ToolCallFrame(const agent::StreamEvent& ev) {
  json::Object f;
  // A call without arguments shows null, not an empty object.
  bool none = ev.Args.is_null() || (ev.Args.is_object() && ev.Args.empty());
  f["args"] = none ? json::Object() : json::ToObject(ev.Args);
  f["tool"] = ev.Tool;
  f["type"] = "tool_call";
  return f;
}

json::Object ToolResultFrame(const agent::StreamEvent& ev) {
  json::Object f;
  f["content"] = ev.Result;
  f["tool"] = ev.Tool;
  f["type"] = "tool_result";
  return f;
}

json::Object UsageFrame(const agent::StreamEvent& ev) {
  json::Object f;
  f["model"] = ev.Model;
  f["type"] = "usage";
  f["usage"] = ev.Usage ? ev.Usage->ToJSON() : json::Object();
  return f;
}

json::Object StoppedFrame(const agent::StreamEvent& ev) {
  json::Object f;
  f["error"] = ev.Error;
  f["reason"] = ev.Reason;
  f["run_id"] = ev.RunID;
  f["type"] = "stopped";
  return f;
}

// Writes the frames in order; the first failure ends the sequence.
Status WriteAll(httpserver::ResponseWriter& w, std::initializer_list<json::Object> frames) {
  for (const json::Object& f : frames) {
    if (auto st = writeSSEFrame(w, f); !st) return st;
  }
  return OK();
}

// The final frame of a failed turn; a stopped run adds its id and reason.
json::Object ErrorFrame(const Error& err) {
  json::Object f;
  f["content"] = "";
  f["error"] = err.message();
  if (auto stop = agent::AsStopError(err)) {
    f["reason"] = stop->Reason;
    f["run_id"] = stop->RunID;
    f["stopped"] = true;
  }
  f["type"] = "error";
  return f;
}

}  // namespace

Status writeSSEFrame(httpserver::ResponseWriter& w, const json::Object& payload) {
  (void)w.SetWriteDeadline(SteadyClock::now() + kFrameWriteTimeout);
  std::string frame = "data: ";
  frame += json::Marshal(payload);
  frame += "\n\n";
  if (auto st = w.Write(frame); !st) return st;
  return w.Flush();
}

Status writeAgentStreamEvent(httpserver::ResponseWriter& w, const agent::StreamEvent& ev) {
  const std::string& kind = ev.Kind;
  if (kind == agent::kEventRun) {
    json::Object f;
    f["run_id"] = ev.RunID;
    f["type"] = "run";
    return writeSSEFrame(w, f);
  }
  if (kind == agent::kEventPhase) {
    return writeSSEFrame(w, TypedText("reasoning", "【" + ev.Phase + "】" + ev.Content));
  }
  if (kind == agent::kEventReasoning || kind == agent::kEventContent) {
    if (ev.Content.empty()) return OK();
    return writeSSEFrame(w, TypedText(kind, ev.Content));
  }
  if (kind == agent::kEventPlan) {
    return WriteAll(w, {TypedText("reasoning", "【规划】" + ev.Content), PlanFrame(ev)});
  }
  if (kind == agent::kEventToolCall) return writeSSEFrame(w, ToolCallFrame(ev));
  if (kind == agent::kEventToolResult) return writeSSEFrame(w, ToolResultFrame(ev));
  if (kind == agent::kEventCompressed) {
    if (!ev.Compress) return OK();
    const agent::CompressStat& c = *ev.Compress;
    json::Object stats;
    stats["compress"] = c.ToJSON();
    stats["type"] = "compressed";
    return WriteAll(w,
                    {TypedText("reasoning",
                               fmt::format("【上下文】已折叠 {} 条早前消息为摘要（≈{} → {} token）",
                                           c.FoldedMessages, c.BeforeTokens, c.AfterTokens)),
                     stats});
  }
  if (kind == agent::kEventUsage) return writeSSEFrame(w, UsageFrame(ev));
  if (kind == agent::kEventStopped) return writeSSEFrame(w, StoppedFrame(ev));
  if (kind == agent::kEventError) {
    return writeSSEFrame(w, TypedText("reasoning", "\u26a0\ufe0f " + ev.Error));
  }
  return OK();  // "done" and kinds without a frame
}

Status writeModelDeltaFrames(httpserver::ResponseWriter& w, std::string_view reasoning,
                             std::string_view content, std::string_view finishReason) {
  if (!reasoning.empty()) {
    if (auto st = writeSSEFrame(w, TypedText("reasoning", reasoning)); !st) return st;
  }
  if (!content.empty()) {
    if (auto st = writeSSEFrame(w, TypedText("content", content)); !st) return st;
  }
  if (!finishReason.empty()) {
    json::Object f;
    f["finishReason"] = finishReason;
    f["type"] = "finish";
    if (auto st = writeSSEFrame(w, f); !st) return st;
  }
  return OK();
}

void HandleChatStream(Env& env, ResponseWriter& w, Request& r) {
  std::optional<chatStreamRequest> req = ParseChatStreamRequest(env, w, r);
  if (!req) return;
  std::string clock = serverClock(Now());
  if ((req->UseAgent && !*req->UseAgent) || env.cfg.AgentRT == nullptr) {
    return StreamChatDirect(env, w, r, clock, *req);
  }
  StreamChatViaAgent(env, w, r, *req);
}

void StreamChatViaAgent(Env& env, ResponseWriter& w, Request& r, const chatStreamRequest& req) {
  agentTurn turn = buildAgentTurn(req);
  const std::string runID = agent::NewRunID();
  w.Header().Set(kRunIDHeader, runID);
  w.WriteHeader(200);
  // The status and the run id reach the client before the run starts.
  (void)w.SetWriteDeadline(SteadyClock::now() + kFrameWriteTimeout);
  (void)w.Flush();

  // A child of the request's context: a client that leaves cancels the run.
  auto [ctx, cancel] =
      Context::WithCancel(agent::WithModel(agent::WithRunID(r.context(), runID), req.Model));
  std::optional<Error> writeErr;
  auto sink = [&](const agent::StreamEvent& ev) {
    if (writeErr) return;
    if (auto st = writeAgentStreamEvent(w, ev); !st) {
      writeErr = st.error();
      logger::Warn("chat stream: 写帧失败（客户端已断开），停止本轮运行", "error", st.error(),
                   "run_id", runID);
      cancel();
    }
  };
  agent::RunOutput out = env.cfg.AgentRT->RunStreamWithParts(ctx, turn.input, turn.parts, sink);
  if (writeErr) return cancel();

  if (!out.Outcome) {
    logger::Warn("agent run failed", "error", out.Outcome.error());
    if (auto st = writeSSEFrame(w, ErrorFrame(out.Outcome.error())); !st) {
      logger::Warn("chat stream: 错误帧写失败（客户端已断开）", "error", st.error(), "run_id",
                   runID);
    }
    return cancel();
  }
  json::Object finish;
  finish["finishReason"] = "stop";
  finish["type"] = "finish";
  if (auto st = writeSSEFrame(w, finish); !st) {
    logger::Warn("chat stream: finish 帧写失败（客户端已断开）", "error", st.error(), "run_id",
                 runID);
  } else if (auto done = writeSSEFrame(w, Typed("done")); !done) {
    logger::Warn("chat stream: done 帧写失败（客户端已断开）", "error", done.error(), "run_id",
                 runID);
  }
  cancel();
}

void StreamChatDirect(Env& env, ResponseWriter& w, Request& r, const std::string& clock,
                      const chatStreamRequest& req) {
  std::optional<Error> writeErr;
  Status st = env.cfg.ModelRouter->StreamTo(
      r.context(), buildDirectRequest(req, clock), [&](const model::StreamDelta& d) -> Status {
        if (writeErr) return Fail(*writeErr);
        const model::StreamChoice* c = d.FirstChoice();
        if (c == nullptr) return OK();  // a usage-only delta
        Status ws =
            writeModelDeltaFrames(w, c->delta.ReasoningText(), c->delta.content, c->finish_reason);
        if (!ws) writeErr = ws.error();
        return ws;
      });
  if (writeErr) {
    logger::Warn("chat stream: 写帧失败（客户端已断开），已中止上游流", "error", *writeErr, "model",
                 req.Model);
    return;
  }
  if (!st) {
    logger::Warn("chat stream failed", "error", st.error(), "model", req.Model);
    if (auto ws = writeSSEFrame(w, ErrorFrame(st.error())); !ws) {
      logger::Warn("chat stream: 错误帧写失败（客户端已断开）", "error", ws.error());
    }
    return;
  }
  if (auto ws = writeSSEFrame(w, Typed("done")); !ws) {
    logger::Warn("chat stream: done 帧写失败（客户端已断开）", "error", ws.error());
  }
}

}  // namespace talven::gateway
