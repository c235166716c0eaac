// Static files: a read-only FileSystem (files embedded in the executable, or
// a folder on disk), ServeContent (content type, Last-Modified, conditional
// requests, single byte ranges) and FileServer, a handler over a FileSystem.
//
// FileSystems are immutable after construction and safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/httpserver/mux.h"

namespace talven::httpserver {

// One opened file or folder. `data` stays valid while the File (for files
// read from disk) or its FileSystem (for embedded files) lives.
struct File {
  std::string name;  // base name
  bool is_dir = false;
  Time mod_time = kZeroTime;
  std::string_view data;
  std::shared_ptr<const std::string> owned;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens a slash-separated name relative to the root ("assets/app.js"; ""
  // or "." is the root). Names with ".." segments or a leading slash fail.
  // A missing entry fails with an error wrapping ErrNotExist.
  virtual Result<File> Open(std::string_view name) const = 0;
};

// A file compiled into the executable (see embed.cmake).
struct EmbeddedFile {
  const char* name;  // relative, slash-separated
  const unsigned char* begin;
  const unsigned char* end;
};

// Files compiled into the executable; folders are implied by the names.
class EmbeddedFS : public FileSystem {
 public:
  explicit EmbeddedFS(std::span<const EmbeddedFile> files, Time mod_time = kZeroTime);
  Result<File> Open(std::string_view name) const override;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  Time mod_time_;
};

// The files below a folder on disk. Symbolic links that lead out of the
// folder are refused.
class DirFS : public FileSystem {
 public:
  explicit DirFS(std::string root);
  Result<File> Open(std::string_view name) const override;

 private:
  std::string root_;
};

// The sub-tree `dir` of fs; fails when dir is not a folder of fs.
Result<std::shared_ptr<const FileSystem>> SubFS(std::shared_ptr<const FileSystem> fs,
                                                std::string_view dir);

// "text/css; charset=utf-8" for ".css" and so on; "" for unknown extensions.
std::string_view TypeByExtension(std::string_view ext);

// Answers r with content: Content-Type (unless set) from the extension of
// name or from the bytes, Last-Modified (unless mod_time is zero), 304 for a
// matching If-None-Match (against an ETag the caller set) or
// If-Modified-Since, and 206 / 416 for a single byte range.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time,
                  std::string_view content);

// Serves the files of fs by the request's decoded path: a folder answers its
// "index.html" (a folder path without its trailing slash is redirected to
// it; folders are never listed), ".../index.html" is redirected to its
// folder, a missing file is 404.
Handler FileServer(std::shared_ptr<const FileSystem> fs);

}  // namespace talven::httpserver
