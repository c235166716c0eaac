// The console route ("GET /"): files of the embedded console by path, the
// index page for every other path (the console's client-side routes); and 404
// for API paths that have no GET route.
#include <sodium.h>

#include <map>
#include <memory>
#include <span>
#include <string>

#include "internal/gateway/requests.h"
#include "internal/gateway/routes.h"
#include "pkg/base/hex.h"
#include "pkg/base/mutex.h"
#include "pkg/base/rand.h"
#include "pkg/httpserver/fileserver.h"

namespace talven::embedded {
extern const talven::httpserver::EmbeddedFile kConsoleFiles[];
extern const size_t kConsoleFilesCount;
}  // namespace talven::embedded

namespace talven::gateway {

namespace {

struct Console {
  std::shared_ptr<const httpserver::FileSystem> fs;
  httpserver::Handler files;
  // A strong validator per file, from its content, so "no-cache" pages are
  // revalidated with 304 instead of downloaded again. Worked out when a file
  // is first served: hashing the whole bundle at start would bring every page
  // of it into memory in a daemon that may never serve the console.
  mutable Mutex mu;
  mutable std::map<std::string, std::string, std::less<>> etags GUARDED_BY(mu);
};

std::string ETag(std::string_view data) {
  unsigned char sum[16];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  return "\"" + hex::Encode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum)) + "\"";
}

const Console& TheConsole() {
  static const Console* c = [] {
    std::span<const httpserver::EmbeddedFile> files(embedded::kConsoleFiles,
                                                    embedded::kConsoleFilesCount);
    auto* out = new Console;
    out->fs = std::make_shared<httpserver::EmbeddedFS>(files);
    out->files = httpserver::FileServer(out->fs);
    return out;
  }();
  return *c;
}

// Console documents may load and reach only this daemon. naive-ui injects
// style elements, hence 'unsafe-inline' for styles; blob: frames and images
// are previews the pages build in the browser.
constexpr const char* kConsolePolicy =
    "script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; frame-src blob:; connect-src 'self'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'self'";

void SetETag(ResponseWriter& w, const Console& c, std::string_view name) {
  {
    MutexLock g(c.mu);
    auto it = c.etags.find(name);
    if (it != c.etags.end()) {
      w.Header().Set("ETag", it->second);
      return;
    }
  }
  // Only the embedded files open as files, so the map stays as small as
  // their list.
  auto f = c.fs->Open(name);
  if (!f || f->is_dir) return;
  std::string tag = ETag(f->data);  // outside the lock: the largest files take a while
  MutexLock g(c.mu);
  w.Header().Set("ETag", c.etags.try_emplace(std::string(name), std::move(tag)).first->second);
}

}  // namespace

bool ConsoleHasIndex() {
  auto f = TheConsole().fs->Open("index.html");
  return f.has_value() && !f->is_dir;
}

namespace {

void HandleConsole(ResponseWriter& w, Request& r) {
  const Console& c = TheConsole();
  std::string p = r.DecodedPath();
  if (p == "/") p = "/index.html";
  std::string name = p.substr(1);
  if (!c.fs->Open(name)) {
    if (p.starts_with("/metrics")) return httpserver::NotFound(w, r);
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("Content-Security-Policy", kConsolePolicy);
    SetETag(w, c, "index.html");
    r.set_path("/");
    return c.files(w, r);
  }
  w.Header().Set("Cache-Control",
                 p.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  w.Header().Set("Content-Security-Policy", kConsolePolicy);
  SetETag(w, c, name);
  c.files(w, r);
}

void NoAPIRoute(ResponseWriter& w, Request& r) { httpserver::NotFound(w, r); }

}  // namespace

Routes ConsoleRoutes() {
  // Every path no other route claims; open, so the login page can load.
  // The files are embedded in the executable: answered on the I/O thread,
  // and never charged to the user's rate limit as the API calls are.
  // A GET under "/api/" that no API route claims is an API call all the
  // same, charged as one, and never the console's page.
  return {{"GET", "/api/", NoAPIRoute, kOpen, kKeepsServing, kWholeBody, kOnLoop},
          {"GET", "/", HandleConsole, kOpen, kKeepsServing, kWholeBody, kOnLoop, kUncharged}};
}

}  // namespace talven::gateway
