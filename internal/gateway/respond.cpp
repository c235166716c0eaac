#include "internal/gateway/respond.h"

#include <string>

#include "internal/channel/errors.h"
#include "internal/mcp/config.h"
#include "internal/memory/docs/doc_store.h"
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

// An error that is (or wraps) one of the sentinels gets the status.
struct Match {
  const Error* sentinels[4];
  int status;
};

// What a failure of one kind answers: the errors it tells apart, tried in
// order (the first match wins), the status of any other error, and the body.
struct FailureRule {
  Failure kind;
  Form form;
  int otherwise;
  Match matches[6];
};

using enum Failure;

// The failure table. A stored document over the size limit is the store's
// trouble when read, the client's when written; a channel's other errors are
// its peer's (502); an MCP server that cannot be added is the request's.
const FailureRule kFailureTable[] = {
    {kChannel,
     Form::kNewer,
     502,
     {{{&channel::ErrNotFound}, 404},
      {{&channel::ErrDisabled, &channel::ErrInboundDisabled, &channel::ErrBadSignature,
        &channel::ErrStaleTimestamp},
       403},
      {{&channel::ErrReplay}, 409},
      {{&channel::ErrQueueFull}, 429},
      {{&channel::ErrBadSender, &channel::ErrBadBody, &channel::ErrTextTooLong}, 400},
      {{&channel::ErrUnavailable}, 503}}},
    {kWorkspaceStore,
     Form::kOlder,
     500,
     {{{&workspace::ErrNotFound}, 404}, {{&workspace::ErrInvalidPath}, 400}}},
    {kProviderDelete, Form::kNewer, 500, {{{&model::ErrFileNotFound}, 404}}},
    {kSkillLookup, Form::kNewer, 500, {{{&skill::ErrNotFound}, 404}}},
    {kWorkspaceSave,
     Form::kOlder,
     500,
     {{{&workspace::ErrInvalidPath, &workspace::ErrTooLarge}, 400}}},
    {kDocWrite,
     Form::kOlder,
     500,
     {{{&memory::ErrDocNotFound}, 404},
      {{&memory::ErrInvalidDocName, &memory::ErrDocTooLarge}, 400}}},
    {kProviderUpload,
     Form::kNewer,
     500,
     {{{&model::ErrEmptyFile, &model::ErrFileTooLarge, &model::ErrUnsupportedImage}, 400}}},
    {kMCPAdd, Form::kNewer, 400, {{{&mcp::ErrExists}, 409}}},
    {kMCPRemove, Form::kNewer, 500, {{{&mcp::ErrNotFound}, 404}}},
    {kSkillInstall,
     Form::kNewer,
     500,
     {{{&skill::ErrSkillExists}, 409},
      {{&skill::ErrNoSkillInPayload, &skill::ErrInvalidPayload}, 400}}},
    {kSecretSet, Form::kNewer, 500, {{{&secrets::ErrInvalid}, 400}}},
    {kSecretDelete, Form::kNewer, 500, {{{&secrets::ErrNotFound}, 404}}},
    {kDocRead,
     Form::kOlder,
     500,
     {{{&memory::ErrDocNotFound}, 404}, {{&memory::ErrInvalidDocName}, 400}}},
};

const FailureRule& RuleFor(Failure kind) {
  for (const FailureRule& rule : kFailureTable) {
    if (rule.kind == kind) return rule;
  }
  // Every kind has its rule; reaching here is a fault of the table.
  static const FailureRule kNone{kind, Form::kOlder, 500, {}};
  return kNone;
}

// The code of the newer body that goes with a status.
std::string_view CodeFor(int status) {
  switch (status) {
    case 400:
      return kCodeBadRequest;
    case 403:
      return kCodeForbidden;
    case 404:
      return kCodeNotFound;
    case 409:
      return kCodeConflict;
    case 429:
      return kCodeRateLimited;
    case 503:
      return kCodeUnavailable;
    default:
      return kCodeInternalError;
  }
}

int StatusFor(const FailureRule& rule, const Error& err) {
  for (const Match& m : rule.matches) {
    for (const Error* sentinel : m.sentinels) {
      if (sentinel != nullptr && Is(err, *sentinel)) return m.status;
    }
  }
  return rule.otherwise;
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
  int status = StatusFor(RuleFor(kind), err);
  return {status, CodeFor(status)};
}

void WriteFailure(httpserver::ResponseWriter& w, Failure kind, const Error& err) {
  const FailureRule& rule = RuleFor(kind);
  int status = StatusFor(rule, err);
  if (rule.form == Form::kNewer) return WriteProblem(w, CodeFor(status), err.message(), status);
  WriteError(w, status, err.message());
}

}  // namespace talven::gateway
