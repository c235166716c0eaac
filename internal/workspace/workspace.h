// The workspace file store: the user's file area under the data directory.
// Every caller-supplied relative path is confined to the root by fixed lexical
// rules, and symbolic links inside the root are resolved and re-checked so no
// read, write or delete reaches outside it. Uploads are streamed to a
// temporary file while hashed; content that already exists anywhere in the
// workspace is not stored twice, and a taken name is never overwritten (the
// final move refuses to replace). Duplicates are looked up in a content index
// kept beside the root (IndexPath), so an upload does not read the whole
// tree; the index is checked against the files, never trusted on its own.
// The look-up is best effort: an upload waits for it a tenth of a second at
// most, and a copy among files it had no time to read is stored anew. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/times.h"

namespace talven::workspace {

extern const Error ErrInvalidPath;  // "invalid workspace path"
extern const Error ErrNotFound;     // "workspace path not found"
extern const Error ErrTooLarge;     // "workspace file too large"

inline constexpr int64_t kMaxUploadSize = 64LL << 20;
inline constexpr size_t kMaxTreeEntries = 2000;
inline constexpr size_t kMaxElementChars = 120;
inline constexpr int kMaxNumberedVariants = 200;
// What the file system takes: bytes of one path element, and of a whole
// absolute path. Longer paths are refused before anything is created.
inline constexpr size_t kMaxElementBytes = 255;
inline constexpr size_t kMaxAbsPathBytes = 4095;
// Temporary files of uploads live in the root under this prefix: the store's
// own (".tmp-upload-" and 16 hex digits) and the gateway's spools of file
// parts (".tmp-upload-spool-" and 16 hex digits).
inline constexpr std::string_view kUploadTempPrefix = ".tmp-upload-";
inline constexpr std::string_view kUploadSpoolPrefix = ".tmp-upload-spool-";

struct Entry {
  std::string path;
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
  Time modified_at;
  json::Object ToJSON() const;
};

struct SaveResult {
  std::string rel;
  bool reused = false;
  std::string sum;
};

class ContentIndex;

// The content index of the workspace at root: "<root>-index.db" beside it.
std::string IndexPath(const std::string& root);

struct OpenedFile {
  os::File file;
  os::FileInfo info;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> New(const std::string& root);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::string& Root() const { return root_; }
  // Stores src under dir with the name SanitizeName makes of filename, or
  // finds the file that holds its content already. A dir that is not UTF-8
  // is refused (ErrInvalidPath).
  Result<SaveResult> SaveDedup(const std::string& dir, const std::string& filename,
                               io::Reader& src);
  // Content hash of the file at rel; empty on any failure.
  std::string HashOf(const std::string& rel) const;
  Result<std::vector<Entry>> Tree() const;
  Status Delete(const std::string& rel);
  Status Mkdir(const std::string& rel);
  Result<OpenedFile> Open(const std::string& rel) const;

  // Brings the content index in line with the tree (one walk, reading no
  // file that has not changed) so the first upload does not pay for it.
  Status SyncIndex();
  // Tells the content index that SyncIndex is coming (see ContentIndex::BeginSync).
  void BeginIndexSync();

  // The path rules: the absolute path of rel, or an error wrapping ErrInvalidPath.
  Result<std::string> SafePath(const std::string& rel) const;

 private:
  friend class IndexPeer;  // content_index_test_peer.h
  explicit Store(std::string root);
  // Fails with ErrInvalidPath when a symbolic link leads abs outside the root.
  Status Confined(const std::string& abs, bool follow_last) const;
  bool Exists(const std::string& rel) const;
  std::string UniqueRel(const std::string& dir, const std::string& base, int variant) const;
  bool FindByHash(const std::string& sum, int64_t size, std::string* rel) const;
  // The same by walking the tree, for when the index cannot be used, for
  // as long as a check of the index may take.
  bool ScanForHash(const std::string& sum, int64_t size, std::string* rel) const;

  std::string root_;
  std::string real_root_;
  std::unique_ptr<ContentIndex> index_;
};

// Removes the temporary files that uploads cut short by a crash left in the
// workspace root (regular files named as above; nothing else is touched).
// Only the holder of the data directory's lock may call it: a running upload's
// file looks the same. Returns how many were removed.
int RemoveStaleUploads(const std::string& root);

// Cleans an uploaded file name (last element only, each byte that is not
// UTF-8 made U+FFFD, none of names::kFileNameForbidden nor of what no name
// may show as written (names::Unshowable), at most 120 characters; "unnamed"
// when nothing is left).
std::string SanitizeName(const std::string& name);

}  // namespace talven::workspace
