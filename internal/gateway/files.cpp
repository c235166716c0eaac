// Provider file endpoints: images the user attaches to a chat turn are stored
// in the model provider's own file store, listed and deleted there. The
// upload form is read as a stream; the router reads at most one byte past
// its size limit, so an over-size file is refused without holding it all.
#include <charconv>
#include <string>

#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/model/router.h"
#include "pkg/httpserver/errors.h"
#include "pkg/httpserver/multipart.h"

namespace talven::gateway {

namespace {

// Room for the form around a file of the largest size.
constexpr int64_t kFileFormAllowance = 1 << 20;
constexpr int64_t kUploadBodyLimit = model::kMaxUploadFileBytes + kFileFormAllowance;
constexpr int kDefaultFileListLimit = 20;
constexpr int kMaxFileListLimit = 1000;

bool RequireRouter(ResponseWriter& w, model::Router* router) {
  if (router != nullptr) return true;
  WriteProblem(w, kCodeInternalError, "model router not available", 503);
  return false;
}

json::Object FileJSON(const model::FileInfo& f) {
  json::Object o;
  o["id"] = f.id;
  o["object"] = f.object;
  o["bytes"] = f.bytes;
  o["created_at"] = f.created_at;
  o["filename"] = f.filename;
  o["purpose"] = f.purpose;
  if (f.expires_at != 0) o["expires_at"] = f.expires_at;
  return o;
}

// A body past the cap (the largest file and room for the form) is refused as
// the over-size file it holds.
void FormFailed(ResponseWriter& w, const Error& err) {
  if (Is(err, httpserver::ErrBodyTooLarge)) {
    return WriteProblem(w, kCodeBadRequest, model::ErrFileTooLarge.message(), 400);
  }
  if (Is(err, httpserver::ErrTimeout)) {
    return WriteProblem(w, kCodeRequestTimeout, std::string(kSlowUploadText), 408);
  }
  WriteProblem(w, kCodeBadRequest, "解析上传表单失败: " + err.message(), 400);
}

void HandleUploadFile(model::Router* router, ResponseWriter& w, Request& r) {
  if (!RequireRouter(w, router)) return;
  r.SetBodyLimit(kUploadBodyLimit);
  auto mr = httpserver::NewMultipartReader(r);
  if (!mr) return FormFailed(w, mr.error());
  httpserver::Part* file = nullptr;
  for (;;) {
    auto part = (*mr)->NextPart();
    if (!part) return FormFailed(w, part.error());
    if (*part == nullptr) break;
    if ((*part)->FormName() == "file" && !(*part)->FileName().empty()) {
      file = *part;
      break;
    }
  }
  if (file == nullptr) {
    return WriteProblem(w, kCodeBadRequest, "缺少表单字段 file", 400);
  }
  std::string provider(r.Query().Get("provider"));
  // Taken before the rest of the form is read, which ends the part.
  std::string filename = file->FileName();
  // Nothing goes to the provider before the request is whole.
  WholeFormPart content(*file, **mr, r);
  auto info = router->UploadFile(r.context(), provider, filename, content);
  if (!info) {
    if (std::optional<Error> e = content.RequestError()) return FormFailed(w, *e);
    return WriteFailure(w, Failure::kProviderUpload, info.error());
  }
  json::Object body;
  body["file"] = FileJSON(*info);
  WriteJson(w, 200, body);
}

void HandleListFiles(model::Router* router, ResponseWriter& w, Request& r) {
  if (!RequireRouter(w, router)) return;
  int limit = kDefaultFileListLimit;
  if (std::string_view raw = r.Query().Get("limit"); !raw.empty()) {
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), limit);
    if (ec != std::errc() || end != raw.data() + raw.size() || limit < 1 ||
        limit > kMaxFileListLimit) {
      return WriteProblem(w, kCodeBadRequest, "limit 必须是 1~1000 之间的整数", 400);
    }
  }
  auto list = router->ListFiles(r.context(), r.Query().Get("provider"), limit);
  if (!list) return WriteProblem(w, kCodeInternalError, list.error().message(), 500);
  json::Object files = json::Object::array();
  for (const model::FileInfo& f : list->data) files.push_back(FileJSON(f));
  json::Object body;
  body["files"] = std::move(files);
  body["total"] = list->data.size();
  WriteJson(w, 200, body);
}

void HandleDeleteFile(model::Router* router, ResponseWriter& w, Request& r) {
  if (!RequireRouter(w, router)) return;
  std::string id(r.PathValue("id"));
  if (id.empty()) return WriteProblem(w, kCodeBadRequest, "missing file id", 400);
  if (auto st = router->DeleteFile(r.context(), r.Query().Get("provider"), id); !st) {
    return WriteFailure(w, Failure::kProviderDelete, st.error());
  }
  json::Object body;
  body["removed"] = id;
  body["deleted"] = true;
  WriteJson(w, 200, body);
}

}  // namespace

Routes FileRoutes(model::Router* router) {
  static constexpr AreaRoute<model::Router*> kRows[] = {
      {"POST", "/api/v1/files", HandleUploadFile, kSession, kKeepsServing,
       StreamedUpTo(kUploadBodyLimit)},
      {"GET", "/api/v1/files", HandleListFiles, kSession},
      {"DELETE", "/api/v1/files/{id}", HandleDeleteFile, kSession},
  };
  return Bind(router, kRows);
}

}  // namespace talven::gateway
