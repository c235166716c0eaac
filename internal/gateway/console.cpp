// The console route ("GET /"): files of the embedded console by path, the
// index page for every other path (the console's client-side routes), and 404
// for API paths that have no GET route.
#include <sodium.h>

#include <map>
#include <string>

#include "internal/gateway/server.h"
#include "internal/gateway/static_files.h"
#include "pkg/base/rand.h"
#include "pkg/base/text.h"

namespace talven::gateway {

namespace {

struct StaticFile {
  std::string_view data;
  std::string content_type;
  std::string etag;  // strong validator from the content
};

std::string ContentType(std::string_view name, std::string_view data) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    auto it = kTypes.find(text::ToLowerASCII(name.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return httpserver::DetectContentType(data.substr(0, 512));
}

std::string ETag(std::string_view data) {
  unsigned char sum[16];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  return "\"" + rand::HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum)) + "\"";
}

const std::map<std::string, StaticFile, std::less<>>& Tree() {
  static const auto* tree = [] {
    auto* t = new std::map<std::string, StaticFile, std::less<>>();
    for (const embedded::File& f : embedded::Files()) {
      (*t)[std::string(f.name)] = StaticFile{f.data, ContentType(f.name, f.data), ETag(f.data)};
    }
    return t;
  }();
  return *tree;
}

bool ETagMatches(std::string_view header, std::string_view etag) {
  if (text::TrimSpace(header) == "*") return true;
  for (const std::string& part : text::Split(header, ",")) {
    std::string_view v = text::TrimSpace(part);
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v == etag) return true;
  }
  return false;
}

void Serve(ResponseWriter& w, const Request& r, const StaticFile& f) {
  httpserver::Headers& h = w.Header();
  h.Set("ETag", f.etag);
  if (ETagMatches(r.Header("If-None-Match"), f.etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", f.content_type);
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(f.data);
}

}  // namespace

bool ConsoleHasIndex() { return Tree().contains("index.html"); }

void Server::handleConsole(ResponseWriter& w, Request& r) {
  std::string p = r.DecodedPath();
  if (p == "/") p = "/index.html";
  const auto& tree = Tree();
  auto it = tree.find(std::string_view(p).substr(1));
  if (it == tree.end()) {
    if (p.starts_with("/api/") || p.starts_with("/metrics")) return httpserver::NotFound(w, r);
    w.Header().Set("Cache-Control", "no-cache");
    return Serve(w, r, tree.at("index.html"));
  }
  w.Header().Set("Cache-Control",
                 p.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  Serve(w, r, it->second);
}

}  // namespace talven::gateway
