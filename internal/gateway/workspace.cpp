// Workspace endpoints: the tree, uploads (filed into memory as they land),
// raw file reads, folder creation and deletion (with the documents of the
// files removed). The upload form is read as a stream: the file part goes
// straight into the store unless the target folder is only named after it.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "internal/gateway/memory_api.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/ingest/ingest.h"
#include "internal/memory/system.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/os.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/errors.h"
#include "pkg/httpserver/fileserver.h"
#include "pkg/httpserver/multipart.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

// Room for the form around a file of the store's largest size.
constexpr int64_t kUploadFormAllowance = 1 << 20;
constexpr int64_t kUploadBodyLimit = workspace::kMaxUploadSize + kUploadFormAllowance;
constexpr size_t kUploadPathFieldLimit = 8192;
constexpr int64_t kMkdirBodyLimit = 8192;

// Content types a browser could run as a page; they are only ever downloaded.
bool RunsAsPage(std::string_view content_type) {
  std::string type =
      text::ToLowerASCII(text::TrimSpace(content_type.substr(0, content_type.find(';'))));
  return type == "text/html" || type == "text/xml" || type == "application/xml" ||
         type.ends_with("+xml");
}

// "attachment" with the name as RFC 6266 spells a UTF-8 one.
std::string AttachmentDisposition(std::string_view name) {
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    if (std::isalnum(c) ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A file part kept on disk until the form has named its folder: a 0600 file
// in the workspace root (hidden from listings and from the store's
// duplicate search), removed on every way out.
class UploadSpool {
 public:
  static Result<std::unique_ptr<UploadSpool>> Create(const std::string& dir) {
    std::string name = path::Join(dir, std::string(workspace::kUploadSpoolPrefix) + rand::Hex(8));
    auto f = os::File::Open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!f) return Fail(f.error());
    return std::unique_ptr<UploadSpool>(new UploadSpool(std::move(*f)));
  }
  ~UploadSpool() { ::unlink(file_.name().c_str()); }

  // Copies at most limit + 1 bytes, enough for the store to refuse an
  // over-size file by itself; true when the content went past limit.
  Result<bool> Fill(io::Reader& src, int64_t limit) {
    char buf[64 << 10];
    int64_t total = 0;
    while (total <= limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - total));
      auto n = src.Read(buf, want);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto w = file_.Write(std::string_view(buf, *n)); !w) return Fail(w.error());
      total += static_cast<int64_t>(*n);
    }
    if (auto st = file_.Seek(0); !st) return Fail(st.error());
    return total > limit;
  }
  io::Reader& Reader() { return reader_; }

 private:
  class FdReader : public io::Reader {
   public:
    explicit FdReader(int fd) : fd_(fd) {}
    Result<size_t> Read(char* buf, size_t n) override {
      for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return Fail(ErrnoError("read", "upload spool", errno));
      }
    }

   private:
    int fd_;
  };

  explicit UploadSpool(os::File f) : file_(std::move(f)), reader_(file_.fd()) {}
  os::File file_;
  FdReader reader_;
};

// What reading the form gave: the saved file, or the answer to send.
struct UploadOutcome {
  std::optional<workspace::SaveResult> saved;
  int status = 0;
  std::string message;
};

UploadOutcome FormFailed(const Error& err) {
  if (Is(err, httpserver::ErrTimeout)) return {std::nullopt, 408, std::string(kSlowUploadText)};
  std::string why = err.message();
  if (Is(err, httpserver::ErrBodyTooLarge)) {
    why += fmt::format("（上传上限 {} MiB）", workspace::kMaxUploadSize >> 20);
  }
  return {std::nullopt, 400, "解析上传表单失败: " + why};
}

UploadOutcome StoreFailed(const Error& err) {
  return {std::nullopt, ReplyFor(Failure::kWorkspaceSave, err).status, err.message()};
}

// Reads the form: the first "path" field names the folder, the first "file"
// part with a file name is the upload. A file part that arrives before any
// "path" is spooled, since a "path" may still follow it. Either way the file
// is saved only once the whole body is read.
UploadOutcome SaveUploadForm(httpserver::Request& r, workspace::Store& ws) {
  auto mr = httpserver::NewMultipartReader(r);
  if (!mr) return FormFailed(mr.error());
  std::optional<std::string> dir;
  std::unique_ptr<UploadSpool> spool;
  std::string filename;
  // A save that failed because the request did is answered as the request's
  // fault (400, 408), not the store's.
  auto save = [&](io::Reader& content, auto request_error) -> UploadOutcome {
    auto saved = ws.SaveDedup(std::string(text::TrimSpace(dir.value_or(""))), filename, content);
    if (saved) return {std::move(*saved), 200, ""};
    if (std::optional<Error> e = request_error()) return FormFailed(*e);
    return StoreFailed(saved.error());
  };
  for (;;) {
    auto part = (*mr)->NextPart();
    if (!part) return FormFailed(part.error());
    if (*part == nullptr) break;
    httpserver::Part& p = **part;
    if (p.FileName().empty()) {
      if (p.FormName() != "path" || dir) continue;
      auto value = httpserver::ReadPartValue(p, kUploadPathFieldLimit);
      if (!value) return FormFailed(value.error());
      dir = std::move(*value);
      continue;
    }
    if (p.FormName() != "file" || spool || !filename.empty()) continue;
    filename = p.FileName();
    // The store keeps such a name, and its listing leaves every dot name out:
    // the upload would succeed and never be seen.
    if (std::string base = workspace::SanitizeName(filename); base.starts_with(".")) {
      return {
          std::nullopt, 400,
          fmt::format("workspace: {} 以“.”开头，会成为隐藏文件而不在工作区中显示，请改名后再上传",
                      text::Quote(base))};
    }
    // The folder is known: nothing after this part can change the answer,
    // but the file is kept only once the request is whole.
    if (dir) {
      WholeFormPart whole(p, **mr, r);
      return save(whole, [&] { return whole.RequestError(); });
    }
    auto created = UploadSpool::Create(ws.Root());
    if (!created) return {std::nullopt, 500, "upload spool: " + created.error().message()};
    spool = std::move(*created);
    auto over = spool->Fill(p, workspace::kMaxUploadSize);
    if (!over) {
      if ((*mr)->error()) return FormFailed(*(*mr)->error());
      return {std::nullopt, 500, "upload spool: " + over.error().message()};
    }
    // The store refuses it whatever folder it was meant for.
    if (*over) break;
  }
  if (!spool) return {std::nullopt, 400, "缺少表单字段 file"};
  if (auto st = FinishForm(**mr, r); !st) return FormFailed(st.error());
  return save(spool->Reader(), [&] { return (*mr)->error(); });
}

}  // namespace

namespace {

bool RequireWorkspace(const WorkspaceDeps& svc, ResponseWriter& w) {
  if (svc.workspace != nullptr) return true;
  WriteError(w, 503, "workspace not configured");
  return false;
}

void HandleWorkspaceTree(const WorkspaceDeps& svc, ResponseWriter& w, Request&) {
  if (!RequireWorkspace(svc, w)) return;
  auto entries = svc.workspace->Tree();
  if (!entries) return WriteError(w, 500, entries.error().message());
  json::Object list = json::Object::array();
  for (const workspace::Entry& e : *entries) list.push_back(e.ToJSON());
  json::Object body;
  body["entries"] = std::move(list);
  WriteJson(w, 200, body);
}

void HandleWorkspaceUpload(const WorkspaceDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireWorkspace(svc, w)) return;
  r.SetBodyLimit(kUploadBodyLimit);
  UploadOutcome out = SaveUploadForm(r, *svc.workspace);
  if (!out.saved) return WriteError(w, out.status, out.message);
  const workspace::SaveResult& saved = *out.saved;
  if (saved.reused) {
    logger::Info("[GATEWAY] 上传内容已存在，复用既有文件", "path", saved.rel, "sha256", saved.sum);
  }
  if (memory::DocStore* docs = DocStoreOf(svc.memory_sys)) {
    std::string name = ingest::IngestUploadedDoc(*svc.workspace, *docs, saved.rel, saved.sum);
    if (!name.empty()) logger::Info("[GATEWAY] 上传已入档记忆文档", "path", saved.rel, "doc", name);
  }
  json::Object body;
  body["path"] = saved.rel;
  body["name"] = path::Base(saved.rel);
  body["dir"] = path::Dir(saved.rel);
  WriteJson(w, 200, body);
}

void HandleWorkspaceRaw(const WorkspaceDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireWorkspace(svc, w)) return;
  std::string rel(text::TrimSpace(r.Query().Get("path")));
  if (rel.empty()) return WriteError(w, 400, "path is required");
  // Looked at before opening: a folder is never listed, and opening a pipe
  // would block the worker.
  if (auto abs = svc.workspace->SafePath(rel); abs) {
    if (auto info = os::Stat(*abs); info && !info->is_regular()) {
      return WriteError(w, 400, fmt::format("workspace: {} 不是文件，无法读取", text::Quote(rel)));
    }
  }
  auto opened = svc.workspace->Open(rel);
  if (!opened) return WriteFailure(w, Failure::kWorkspaceStore, opened.error());
  if (!opened->info.is_regular()) {
    return WriteError(w, 400, fmt::format("workspace: {} 不是文件，无法读取", text::Quote(rel)));
  }
  httpserver::FileContent content(opened->file.fd(), opened->info.size);
  const std::string& name = opened->info.name;
  std::string type = httpserver::ContentTypeFor(name, content);
  httpserver::Headers& h = w.Header();
  h.Set("Content-Type", type);
  h.Set("Content-Disposition", RunsAsPage(type) ? AttachmentDisposition(name) : "inline");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy",
        "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; "
        "style-src 'unsafe-inline'");
  httpserver::ServeContent(w, r, name, opened->info.mod_time, content);
}

void HandleWorkspaceMkdir(const WorkspaceDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireWorkspace(svc, w)) return;
  auto body = ReadJSONBody(r, kMkdirBodyLimit);
  if (!body || !body->is_object()) return WriteError(w, 400, "invalid request body");
  std::string rel;
  if (auto it = body->find("path"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return WriteError(w, 400, "invalid request body");
    rel = std::string(text::TrimSpace(it->get<std::string>()));
  }
  if (rel.empty()) return WriteError(w, 400, "path is required");
  if (auto st = svc.workspace->Mkdir(rel); !st)
    return WriteFailure(w, Failure::kWorkspaceStore, st.error());
  json::Object out;
  out["status"] = "created";
  out["path"] = rel;
  WriteJson(w, 200, out);
}

void HandleWorkspaceDelete(const WorkspaceDeps& svc, ResponseWriter& w, Request& r) {
  if (!RequireWorkspace(svc, w)) return;
  std::string rel(text::TrimSpace(r.Query().Get("path")));
  if (rel.empty()) return WriteError(w, 400, "path is required");
  memory::DocStore* docs = DocStoreOf(svc.memory_sys);
  std::vector<std::string> names;
  if (docs != nullptr) names = ingest::IngestedDocNamesUnder(*svc.workspace, rel);
  if (auto st = svc.workspace->Delete(rel); !st)
    return WriteFailure(w, Failure::kWorkspaceStore, st.error());
  if (docs != nullptr) {
    if (int n = ingest::DropIngestedDocs(*docs, names, rel); n > 0) {
      logger::Info("[GATEWAY] 已同步清理入档文档", "path", rel, "docs", n);
    }
  }
  w.WriteHeader(204);
}

}  // namespace

Routes WorkspaceRoutes(const WorkspaceDeps& svc) {
  static constexpr AreaRoute<WorkspaceDeps> kRows[] = {
      {"GET", "/api/v1/workspace/tree", HandleWorkspaceTree, kSession},
      {"POST", "/api/v1/workspace/upload", HandleWorkspaceUpload, kSession, kKeepsServing,
       StreamedUpTo(kUploadBodyLimit)},
      {"GET", "/api/v1/workspace/raw", HandleWorkspaceRaw, kSession},
      {"POST", "/api/v1/workspace/dir", HandleWorkspaceMkdir, kSession, kKeepsServing,
       BodyUpTo(kMkdirBodyLimit)},
      {"DELETE", "/api/v1/workspace", HandleWorkspaceDelete, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
