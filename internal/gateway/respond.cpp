#include "internal/gateway/respond.h"

#include <string>

#include "internal/channel/errors.h"
#include "internal/mcp/config.h"
#include "internal/memory/doc_store.h"
#include "internal/model/errors.h"
#include "internal/secrets/secrets.h"
#include "internal/skill/definition.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/times.h"

namespace talven::gateway {

namespace {

template <class J>
void Send(httpserver::ResponseWriter& w, int status, const J& value) {
  std::string body = json::Marshal(value);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);  // a client that went away is no error of ours
}

enum class Form : uint8_t { kOlder, kNewer };

// One row: for a failure of the kind, an error that is (or wraps) the
// sentinel gets the status and code. A row without a sentinel is the kind's
// answer to any other error and names its body. The rows of a kind are
// tried in order; the first match wins.
struct FailureRow {
  Failure kind;
  const Error* sentinel;
  int status;
  std::string_view code;
  Form form = Form::kOlder;
};

using enum Failure;

const FailureRow kFailureTable[] = {
    {kWorkspaceStore, &workspace::ErrNotFound, 404, kCodeNotFound},
    {kWorkspaceStore, &workspace::ErrInvalidPath, 400, kCodeBadRequest},
    {kWorkspaceStore, nullptr, 500, kCodeInternalError, Form::kOlder},

    {kWorkspaceSave, &workspace::ErrInvalidPath, 400, kCodeBadRequest},
    {kWorkspaceSave, &workspace::ErrTooLarge, 400, kCodeBadRequest},
    {kWorkspaceSave, nullptr, 500, kCodeInternalError, Form::kOlder},

    // A stored document over the size limit is the store's trouble when
    // read, the client's when written.
    {kDocRead, &memory::ErrDocNotFound, 404, kCodeNotFound},
    {kDocRead, &memory::ErrInvalidDocName, 400, kCodeBadRequest},
    {kDocRead, nullptr, 500, kCodeInternalError, Form::kOlder},
    {kDocWrite, &memory::ErrDocNotFound, 404, kCodeNotFound},
    {kDocWrite, &memory::ErrInvalidDocName, 400, kCodeBadRequest},
    {kDocWrite, &memory::ErrDocTooLarge, 400, kCodeBadRequest},
    {kDocWrite, nullptr, 500, kCodeInternalError, Form::kOlder},

    {kProviderUpload, &model::ErrEmptyFile, 400, kCodeBadRequest},
    {kProviderUpload, &model::ErrFileTooLarge, 400, kCodeBadRequest},
    {kProviderUpload, &model::ErrUnsupportedImage, 400, kCodeBadRequest},
    {kProviderUpload, nullptr, 500, kCodeInternalError, Form::kNewer},
    {kProviderDelete, &model::ErrFileNotFound, 404, kCodeNotFound},
    {kProviderDelete, nullptr, 500, kCodeInternalError, Form::kNewer},

    {kSkillLookup, &skill::ErrNotFound, 404, kCodeNotFound},
    {kSkillLookup, nullptr, 500, kCodeInternalError, Form::kNewer},
    {kSkillInstall, &skill::ErrSkillExists, 409, kCodeConflict},
    {kSkillInstall, &skill::ErrNoSkillInPayload, 400, kCodeBadRequest},
    {kSkillInstall, &skill::ErrInvalidPayload, 400, kCodeBadRequest},
    {kSkillInstall, nullptr, 500, kCodeInternalError, Form::kNewer},

    // Not all or nothing: a failed add leaves those before it registered.
    {kMCPAdd, &mcp::ErrExists, 409, kCodeConflict},
    {kMCPAdd, nullptr, 400, kCodeBadRequest, Form::kNewer},
    {kMCPRemove, &mcp::ErrNotFound, 404, kCodeNotFound},
    {kMCPRemove, nullptr, 500, kCodeInternalError, Form::kNewer},

    {kSecretSet, &secrets::ErrInvalid, 400, kCodeBadRequest},
    {kSecretSet, nullptr, 500, kCodeInternalError, Form::kNewer},
    {kSecretDelete, &secrets::ErrNotFound, 404, kCodeNotFound},
    {kSecretDelete, nullptr, 500, kCodeInternalError, Form::kNewer},

    {kChannel, &channel::ErrNotFound, 404, kCodeNotFound},
    {kChannel, &channel::ErrDisabled, 403, kCodeForbidden},
    {kChannel, &channel::ErrInboundDisabled, 403, kCodeForbidden},
    {kChannel, &channel::ErrBadSignature, 403, kCodeForbidden},
    {kChannel, &channel::ErrStaleTimestamp, 403, kCodeForbidden},
    {kChannel, &channel::ErrReplay, 409, kCodeConflict},
    {kChannel, &channel::ErrQueueFull, 429, kCodeRateLimited},
    {kChannel, &channel::ErrBadSender, 400, kCodeBadRequest},
    {kChannel, &channel::ErrTextTooLong, 400, kCodeBadRequest},
    {kChannel, &channel::ErrUnavailable, 503, kCodeUnavailable},
    // The channel's peer failed, not the server.
    {kChannel, nullptr, 502, kCodeInternalError, Form::kNewer},
};

// The row answering err: the first of the kind it matches, else the kind's
// catch-all row.
const FailureRow& RowFor(Failure kind, const Error* err) {
  for (const FailureRow& row : kFailureTable) {
    if (row.kind != kind) continue;
    if (row.sentinel == nullptr || (err != nullptr && Is(*err, *row.sentinel))) return row;
  }
  // Every kind ends with a catch-all row; reaching here is a table fault.
  static const FailureRow kNone{kWorkspaceStore, nullptr, 500, kCodeInternalError, Form::kOlder};
  return kNone;
}

}  // namespace

json::Object ErrorResponse::ToJSON() const {
  json::Object o;
  o["code"] = code;
  o["message"] = message;
  o["status"] = status;
  o["timestamp"] = timestamp;
  if (details && !details->is_null() && !details->empty()) o["details"] = *details;
  return o;
}

json::Object OKResponse::ToJSON() const {
  json::Object o;
  o["status"] = status;
  if (!message.empty()) o["message"] = message;
  return o;
}

ErrorResponse NewError(std::string_view code, std::string message, int status) {
  return ErrorResponse{std::string(code), std::move(message), status, CurrentTime(), std::nullopt};
}

int64_t CurrentTime() { return UnixSeconds(Now()); }

void WriteJson(httpserver::ResponseWriter& w, int status, const json::Object& value) {
  Send(w, status, value);
}

void WriteJson(httpserver::ResponseWriter& w, int status, const json::Map& value) {
  Send(w, status, value);
}

void WriteJson(httpserver::ResponseWriter& w, const ErrorResponse& e) {
  Send(w, e.status, e.ToJSON());
}

void WriteError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  json::Map body;
  body["error"] = message;
  body["status"] = status;
  body["timestamp"] = UnixSeconds(Now());
  Send(w, status, body);
}

void WriteProblem(httpserver::ResponseWriter& w, std::string_view code, std::string message,
                  int status) {
  WriteJson(w, NewError(code, std::move(message), status));
}

void WriteBodyTooLarge(httpserver::ResponseWriter& w, int64_t limit) {
  std::string size =
      limit >= (1 << 20) ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} KiB", limit >> 10);
  WriteError(w, 400, fmt::format("request body too large (limit {})", size));
}

FailureReply ReplyFor(Failure kind, const Error& err) {
  const FailureRow& row = RowFor(kind, &err);
  return {row.status, row.code};
}

void WriteFailure(httpserver::ResponseWriter& w, Failure kind, const Error& err) {
  const FailureRow& row = RowFor(kind, &err);
  Form form = RowFor(kind, nullptr).form;
  if (form == Form::kNewer) return WriteProblem(w, row.code, err.message(), row.status);
  WriteError(w, row.status, err.message());
}

}  // namespace talven::gateway
