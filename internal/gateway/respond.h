// The gateway's replies: the JSON writer, its two error bodies, and the one
// table that turns a service's error into a status, a code and a body.
//
// The older error body is {"error","status","timestamp"}; the newer one is
// {"code","message","status","timestamp","details"?}. Which one an area
// answers with is part of its routes' contract, so each failure kind below
// names its body. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/httpserver/response.h"

namespace talven::gateway {

// Codes of the newer error body and the statuses that go with them.
inline constexpr std::string_view kCodeBadRequest = "bad_request";          // 400
inline constexpr std::string_view kCodeForbidden = "forbidden";             // 403
inline constexpr std::string_view kCodeNotFound = "not_found";              // 404
inline constexpr std::string_view kCodeRequestTimeout = "request_timeout";  // 408
inline constexpr std::string_view kCodeConflict = "conflict";               // 409
inline constexpr std::string_view kCodeRateLimited = "rate_limited";        // 429
inline constexpr std::string_view kCodeInternalError = "internal_error";    // 500, 502, 503
inline constexpr std::string_view kCodeUnavailable = "unavailable";         // 503

// The newer error body.
struct ErrorResponse {
  std::string code;
  std::string message;
  int status = 0;
  int64_t timestamp = 0;                // Unix seconds
  std::optional<json::Object> details;  // omitted when empty

  json::Object ToJSON() const;
};

// The small success body {"status","message"?}.
struct OKResponse {
  std::string status;
  std::string message;  // omitted when empty

  json::Object ToJSON() const;
};

// Fills code, message, status and the current time; no details.
ErrorResponse NewError(std::string_view code, std::string message, int status);

// The present time in Unix seconds.
int64_t CurrentTime();

// "Content-Type: application/json", the status, then the value and one line
// break. Records keep their field order, maps come out with sorted keys.
void WriteJson(httpserver::ResponseWriter& w, int status, const json::Object& value);
void WriteJson(httpserver::ResponseWriter& w, int status, const json::Map& value);
// The newer error body, with its own status.
void WriteJson(httpserver::ResponseWriter& w, const ErrorResponse& e);
// The older error body: {"error": message, "status": status, "timestamp": Unix seconds}.
void WriteError(httpserver::ResponseWriter& w, int status, std::string_view message);
// The newer error body: {"code", "message", "status", "timestamp"}.
void WriteProblem(httpserver::ResponseWriter& w, std::string_view code, std::string message,
                  int status);

// The older body refusing a request body past limit: "request body too large
// (limit N MiB)", or KiB below one MiB.
void WriteBodyTooLarge(httpserver::ResponseWriter& w, int64_t limit);

// The words of a request body the server stopped waiting for, its bytes
// having come slower than its minimum pace (a read of it fails with
// httpserver::ErrTimeout); status 408. The routes that take uploads say
// the first, a chat message the second, each in its own error body.
inline constexpr std::string_view kSlowUploadText =
    "上传速度过慢，已超时断开：数据到达低于服务器要求的最低速度，请检查网络后重试";
inline constexpr std::string_view kSlowRequestText =
    "请求发送过慢，已超时断开：数据到达低于服务器要求的最低速度，请检查网络后重试";

// What a service call failed at: the rows of the failure table that apply,
// the answer when none does, and the body the answer takes.
enum class Failure : uint8_t {
  kWorkspaceStore,  // reading, creating or deleting a workspace path (older body)
  kWorkspaceSave,   // saving an upload into the workspace (older body)
  kDocRead,         // reading or deleting a memory document (older body)
  kDocWrite,        // writing a memory document (older body)
  kProviderUpload,  // a provider file upload (newer body)
  kProviderDelete,  // a provider file deletion (newer body)
  kSkillLookup,     // reading or removing an installed skill (newer body)
  kSkillInstall,    // installing a skill package (newer body)
  kMCPAdd,          // adding an MCP server (newer body)
  kMCPRemove,       // removing an MCP server (newer body)
  kSecretSet,       // storing a secret (newer body)
  kSecretDelete,    // deleting a secret (newer body)
  kChannel,         // a channel operation (newer body)
};

// The status and code of err after a failure of the kind.
struct FailureReply {
  int status;
  std::string_view code;
};
FailureReply ReplyFor(Failure kind, const Error& err);

// Answers err, failed at kind, with the status of the table and the kind's
// body, the message being err's.
void WriteFailure(httpserver::ResponseWriter& w, Failure kind, const Error& err);

}  // namespace talven::gateway
