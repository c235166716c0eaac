// The chat front of the gateway, internal to the package: the chat stream
// request, the assembly of the user's turn (typed text, provider files,
// images, workspace attachments) and of the direct path's conversation, the
// server's clock line, and the server-sent-event frames of a stream.
//
// Pure functions apart from the frame writers, which write to the response
// of the one handler call that owns it (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/types.h"
#include "internal/model/types.h"
#include "pkg/base/admission.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"
#include "pkg/httpserver/request.h"
#include "pkg/httpserver/response.h"

namespace talven::gateway {

// The chat routes read at most this much body: room for a long history.
inline constexpr int64_t kChatBodyLimit = 4 << 20;
// The stop route's body is one run id.
inline constexpr int64_t kStopBodyLimit = 8 << 10;
// Each frame must reach the client within this time of its write.
inline constexpr Duration kFrameWriteTimeout = seconds(120);

inline constexpr std::string_view kRunIDHeader = "X-Talven-Run-Id";

struct ChatHistoryEntry {
  std::string role;
  std::string content;
};

// The body of POST /api/v1/chat/stream.
struct ChatStreamRequest {
  std::string message;
  std::string model;
  std::optional<double> temperature;
  std::optional<int64_t> max_tokens;
  std::vector<std::string> files;
  std::vector<std::string> images;
  std::vector<std::string> workspace_files;
  std::vector<ChatHistoryEntry> history;
  std::optional<bool> use_agent;
};

// The body of POST /api/v1/chat/stop: the run to stop, or none to stop
// every run.
struct ChatStopRequest {
  std::string run_id;  // "run_id", omitted when empty

  json::Object ToJSON() const;
  // Reads a decoded body as a record: keys without regard to letter case,
  // unknown keys ignored, null as absent; a value of another type fails.
  static Result<ChatStopRequest> FromJSON(const json::Map& j);
};

// The stop route's reply: what was stopped.
struct ChatStopResponse {
  bool stopped = false;
  std::string run_id;                    // omitted when empty
  std::vector<std::string> stopped_ids;  // omitted when empty
  int64_t count = 0;

  // {"stopped","run_id"?,"stopped_ids"?,"count"}
  json::Object ToJSON() const;
};

// Reads a decoded body as a record: keys without regard to letter case,
// unknown keys ignored, null as absent; a member of the wrong type fails.
Result<ChatStreamRequest> DecodeChatStreamRequest(const json::Map& body);

// The user's turn: the text, then a text part and one part per file id and
// image URL when there are attachments (empty ids and URLs skipped).
model::Message BuildUserMessage(std::string_view text, const std::vector<std::string>& file_ids,
                                const std::vector<std::string>& image_urls);
// msg with the block naming the workspace attachments appended: as one more
// text part when msg has parts, else to its content. Unchanged without paths.
model::Message InjectWorkspaceFileRefs(const std::vector<std::string>& paths, model::Message msg);
// The assembled user turn of a request (the direct path's last message).
model::Message AssembleUserTurn(const ChatStreamRequest& req);
// What an agent run is given: the typed text with the attachment block
// appended, the turn's parts, and the turn as memory names it. The runtime
// rebuilds the user message from the text and the parts that are not text, so
// the block travels in the text even when the turn has attachment parts.
struct AgentTurn {
  std::string input;
  std::vector<model::ContentPart> parts;
  std::string summary;
};
AgentTurn BuildAgentTurn(const ChatStreamRequest& req);
// The turn with workspace attachments as the episode names it: the typed text
// (cut short), then "附件：" and the files' names; empty without workspace
// attachments (the run then names the turn by its text).
std::string TurnSummary(const ChatStreamRequest& req);
// "2026年3月3日 星期二 09:05:07" in the server's local time.
std::string ServerClock(Time now);
// The direct path's request: identity and clock, the kept history entries,
// the user turn; model, temperature and max tokens as the request gives them.
model::ChatRequest BuildDirectRequest(const ChatStreamRequest& req, std::string_view clock);

// The text of the image refusal for a model that cannot read images.
std::string ImageRefusalText(std::string_view resolved_model);

// Writes one frame "data: <json>\n\n" in one write and flushes it, after
// moving the write deadline kFrameWriteTimeout ahead. Callers put a frame's
// members in the order of their names; nested records keep their own order.
Status WriteSseFrame(httpserver::ResponseWriter& w, const json::Object& payload);
// The frames of one run event (none, one or two); the first failed write
// ends the mapping and is returned.
Status WriteAgentStreamEvent(httpserver::ResponseWriter& w, const agent::StreamEvent& ev);
// The frames of one streamed model delta: reasoning, content, finish, each
// only when not empty.
Status WriteModelDeltaFrames(httpserver::ResponseWriter& w, std::string_view reasoning,
                             std::string_view content, std::string_view finish_reason);

struct ChatDeps;

// One of the turn places (ChatDeps::turns) for a chat turn, to hold while
// it runs; none when every place is taken. (Without turn places it is an
// empty place: no limit.)
std::optional<Admission::Place> TakeTurnPlace(const ChatDeps& svc);
// What a chat turn refused for want of a place is told, whichever way it
// came (plain, streamed, over the WebSocket): the console shows it as it is.
std::string BusyTurnText(const Admission& turns);
// Answers a chat turn refused for want of a place: 503 with Retry-After and
// BusyTurnText, logged.
void RefuseBusyTurn(const ChatDeps& svc, httpserver::ResponseWriter& w);
// Answers a chat message's body that was not read whole, whichever chat
// route it came to: past kChatBodyLimit, or cut for coming slower than the
// server's minimum pace (408, kSlowRequestText). False, with nothing
// written, for a body read whole or one that failed otherwise.
bool RefuseUnreadChatBody(httpserver::ResponseWriter& w, const Result<json::Map>& body);

// POST /api/v1/chat/stream (chat_stream.cpp): through the agent, or straight
// to the model when the request asks for it.
void HandleChatStream(const ChatDeps& svc, httpserver::ResponseWriter& w, httpserver::Request& r);
// Decodes and checks the stream request, sets the stream headers and runs
// the image pre-check; none when it has answered already.
std::optional<ChatStreamRequest> ParseChatStreamRequest(const ChatDeps& svc,
                                                        httpserver::ResponseWriter& w,
                                                        httpserver::Request& r);
void StreamChatViaAgent(const ChatDeps& svc, httpserver::ResponseWriter& w, httpserver::Request& r,
                        const ChatStreamRequest& req);
void StreamChatDirect(const ChatDeps& svc, httpserver::ResponseWriter& w, httpserver::Request& r,
                      const std::string& clock, const ChatStreamRequest& req);

}  // namespace talven::gateway
