// The document store: the memory's Markdown documents, one "<name>.md" file
// each under "memory/docs", addressed by slash-separated names that may hold
// sub-folders ("项目/部署说明"). The store alone validates and cleans names
// (nothing can climb out of the folder), and keeps beside the documents the
// ingest-ignore list ".ingest-ignored.json" of upload names not to ingest again.
//
// The disk is the only state. Owned by the memory system; safe from any
// thread: one mutex serialises List, Get, Put, Delete and the ingest-ignore
// operations over their whole bodies, file input and output included.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"

namespace talven::memory {

struct WikiView;

extern const Error ErrInvalidDocName;  // "invalid memory doc name"
extern const Error ErrDocNotFound;     // "memory doc not found"
extern const Error ErrDocTooLarge;     // "memory doc too large"
extern const Error ErrDocExists;       // "memory doc already exists"

inline constexpr int64_t kMaxDocSize = 262144;  // largest document written or returned
inline constexpr int kAutoDocNameRunes = 24;    // content characters kept in an automatic name

struct DocInfo {
  std::string name;  // relative path with "/" and without ".md"
  int64_t size = 0;
  Time modified_at;

  // {"name","size","modified_at"}
  json::Object ToJSON() const;
};

// What recall, the vector index and the wiki view read of the documents.
class DocReader {
 public:
  virtual ~DocReader() = default;
  virtual Result<std::string> Get(std::string_view name) = 0;
  virtual Result<std::vector<DocInfo>> List() = 0;
};

class DocStore : public DocReader {
 public:
  DocStore(const DocStore&) = delete;
  DocStore& operator=(const DocStore&) = delete;

  // The file a name means, after validation; touches nothing.
  Result<std::string> Path(std::string_view name) const;
  // As Path, for a document about to be written (DocWritePath).
  Result<std::string> WritePath(std::string_view name) const;
  // A name that is free now: base, else "base 2" .. "base 20", else
  // "base <unix seconds>".
  std::string UniqueName(std::string_view base);
  // Every document, depth first, entries in byte order; folders whose name
  // starts with "." are skipped. A missing folder gives an empty list.
  Result<std::vector<DocInfo>> List() override;
  // The whole content; ErrDocNotFound, ErrDocTooLarge over 256 KiB.
  Result<std::string> Get(std::string_view name) override;
  // Creates or replaces a document atomically (owner only), under a name
  // WritePath takes.
  Status Put(std::string_view name, std::string_view content);
  // Creates a document that does not exist yet, atomically (owner only),
  // under a name WritePath takes. When anything already has that name, fails
  // wrapping ErrDocExists and replaces nothing, not even against a writer
  // racing with this call from outside the store (the final step is
  // create-exclusive in the file system).
  Status Create(std::string_view name, std::string_view content);
  Status Delete(std::string_view name);

  std::set<std::string> IgnoredIngests();
  Status IgnoreIngest(std::string_view name);
  Status ClearIngestIgnore(std::string_view name);

  // Every readable document parsed as a wiki page, with links resolved and
  // pages of attachment_type taken for attachments (wiki.cpp). Only a
  // failing listing is an error.
  Result<::talven::memory::WikiView> WikiView(std::string_view attachment_type);

  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<DocStore>> NewDocStore(const std::string& data_dir);
  explicit DocStore(std::string dir) : dir_(std::move(dir)) {}

  Result<std::string> GetLocked(std::string_view name) REQUIRES(mu_);
  void WalkLocked(const std::string& abs, const std::string& rel, std::vector<DocInfo>* out)
      REQUIRES(mu_);
  std::set<std::string> ReadIngestIgnoreLocked() REQUIRES(mu_);
  Status MutateIngestIgnore(std::string_view name, bool add);

  const std::string dir_;
  Mutex mu_;
};

// Creates "memory/docs" under the data directory (owner only).
// Failure: "memory: create docs dir: %w".
Result<std::unique_ptr<DocStore>> NewDocStore(const std::string& data_dir);

// How a document name made from people's text treats what no name may show
// as written (names::Unshowable: control characters, line breaks, marks that
// reorder text).
enum class Unshown : uint8_t {
  kDropped,  // left out
  kBlanked,  // each run of it, with the blanks around it, becomes one blank
};

// words fit to stand in a document name: each of names::kFileNameForbidden
// becomes a blank, what no name may show goes as unshown says, and each byte
// that is not UTF-8 becomes U+FFFD; nothing is trimmed or cut. Every document name made from
// people's text (automatic names, uploaded files' names) goes through here.
std::string DocNameText(std::string_view words, Unshown unshown);

// A name proposed from a document's first line: prefix + " " + the line
// without heading and list marks, through DocNameText (blanked), trimmed,
// cut to 24 characters and trimmed again; the prefix alone when nothing is
// left.
std::string AutoDocName(std::string_view prefix, std::string_view content);

// The file path of a document name under docs_dir, or ErrInvalidDocName.
// Every name the store took stays addressable here, to open and to delete.
Result<std::string> DocPath(const std::string& docs_dir, std::string_view name);
// As DocPath, for a document about to be written: a segment given anew (no
// document or folder of that name is there yet) holding what no name may
// show (names::Unshowable, as automatic names leave out) is refused too, with
// the reason names::Check gives ("memory: "a\u202eb" 第 1 段非法 invalid
// memory doc name（holds a mark that reorders text）"). The names documents
// already have keep saving.
Result<std::string> DocWritePath(const std::string& docs_dir, std::string_view name);

}  // namespace talven::memory
