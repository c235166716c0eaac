// The JSON-RPC 2.0 messages both MCP transports speak: the request (and the
// notification, a request without id), the reply with its raw result, and the
// error member. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::mcp {

// The handshake both transports open with.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kClientName = "riveruvo-ze";
inline constexpr std::string_view kClientVersion = "1.0";

struct JSONRPCError {
  int64_t code = 0;
  std::string message;
};

struct JSONRPCRequest {
  int64_t id = 0;  // 0: a notification (no "id" member)
  std::string method;
  std::optional<json::Object> params;  // omitted when absent
};

struct JSONRPCResponse {
  int64_t id = 0;      // 0 when the member is absent or null
  std::string result;  // the raw JSON text of "result", as the peer wrote it; empty when absent
  std::optional<JSONRPCError> error;
};

// {"jsonrpc":"2.0","id":..,"method":..,"params":..} on one line.
std::string EncodeRequest(const JSONRPCRequest& req);

// The message as a reply: a JSON object with no "method" member and with a
// "result" or an "error" member. Anything else (a request or notification of
// the peer's own, text that is not JSON, an id that is not a whole number)
// gives nothing: a peer's own message never completes a pending call.
std::optional<JSONRPCResponse> DecodeReply(std::string_view text);

// The id of a reply known only by its edges, the first and last bytes of a
// line too long to read: "id" as the first member (or the second, after
// "jsonrpc") at the head, or as the last member at the tail. None when
// neither edge shows it.
std::optional<int64_t> ReplyIDAtEdges(std::string_view head, std::string_view tail);

// The same message read as the peer's answer whatever its shape, for a
// transport that expects exactly one answer: an object whose members are
// optional. Fails with the decoder's text when it is not a JSON object.
Result<JSONRPCResponse> DecodeResponse(std::string_view text);

// {"protocolVersion","capabilities":{},"clientInfo":{"name","version"}}.
json::Object InitializeParams(std::string_view client_name, std::string_view client_version);

// "MCP error <code>: <message>".
Error ReplyError(const JSONRPCError& e);

}  // namespace talven::mcp
