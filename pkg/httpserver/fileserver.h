// Static files: a read-only FileSystem (files embedded in the executable, or
// a folder on disk), ServeContent (content type, Last-Modified, conditional
// requests, single byte ranges) and FileServer, a handler over a FileSystem.
//
// FileSystems are immutable after construction and safe from any thread.
#pragma once

#include <cstdint>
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
  // data lives as long as the process (compiled into the executable).
  bool static_data = false;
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

// Content read where it lies, piece by piece (an open file of any size).
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual int64_t Size() const = 0;
  // Reads up to n bytes at offset; fewer only at the end.
  virtual Result<size_t> ReadAt(char* dst, size_t n, int64_t offset) const = 0;
};

// An open file descriptor (not owned) of a fixed size, read with pread.
class FileContent : public ContentSource {
 public:
  FileContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(char* dst, size_t n, int64_t offset) const override;

 private:
  int fd_;
  int64_t size_;
};

// The content type ServeContent would send for name and content: from the
// name's extension, else sniffed from the first 512 bytes.
std::string ContentTypeFor(std::string_view name, const ContentSource& content);

// Answers r with content: Content-Type (unless set) from the extension of
// name or from the bytes, Last-Modified (unless mod_time is zero), 304 for a
// matching If-None-Match (against an ETag the caller set) or
// If-Modified-Since, and 206 / 416 for a single byte range.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time,
                  std::string_view content);
// The same for an opened file; the answer refers to a file compiled into the
// executable rather than copying it.
void ServeFile(ResponseWriter& w, Request& r, std::string_view name, const File& f);
// The same for content read piece by piece: memory stays flat whatever the size.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time,
                  const ContentSource& content);

// Serves the files of fs by the request's decoded path: a folder answers its
// "index.html" (a folder path without its trailing slash is redirected to
// it; folders are never listed), ".../index.html" is redirected to its
// folder, a missing file is 404.
Handler FileServer(std::shared_ptr<const FileSystem> fs);

}  // namespace talven::httpserver
