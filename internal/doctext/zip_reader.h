// Read-only access to ZIP archives, shared by document text and skill
// packages. Only stored and deflated members are opened (every other
// compression method is refused), and reading counts the bytes that really
// come out, since the sizes that members declare are not to be trusted.
//
// A ZipReader and the members opened from it belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace talven::doctext {

class ZipMember;

class ZipReader {
 public:
  struct Entry {
    std::string name;     // as stored; names not marked UTF-8 are read as CP437
    uint64_t size = 0;    // declared uncompressed size
    uint16_t method = 0;  // compression method
    bool encrypted = false;
  };

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  static Result<ZipReader> OpenFile(const std::string& path);
  // The bytes must stay alive and unchanged while the reader is in use.
  static Result<ZipReader> OpenBytes(std::string_view data);

  // Number of entries, folder entries included.
  int64_t size() const;
  Result<Entry> Stat(int64_t index) const;
  // Opens a member for reading; fails for compression methods other than
  // stored and deflate, and for encrypted members.
  Result<ZipMember> Open(int64_t index) const;

 private:
  explicit ZipReader(zip_t* za) : za_(za) {}
  zip_t* za_ = nullptr;
};

class ZipMember {
 public:
  ZipMember(ZipMember&& other) noexcept;
  ZipMember& operator=(ZipMember&& other) noexcept;
  ZipMember(const ZipMember&) = delete;
  ZipMember& operator=(const ZipMember&) = delete;
  ~ZipMember();

  // Reads up to n bytes into buf; 0 means the end. A damaged member (bad
  // CRC-32, broken deflate data) fails here.
  Result<size_t> Read(char* buf, size_t n);
  // Reads until the end of the member or until `limit` bytes were read,
  // whichever comes first.
  Result<std::string> ReadUpTo(size_t limit);
  // Bytes handed out so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  friend class ZipReader;
  explicit ZipMember(zip_file_t* zf) : zf_(zf) {}
  zip_file_t* zf_ = nullptr;
  uint64_t bytes_read_ = 0;
};

}  // namespace talven::doctext
