// Upload ingest: every file that enters the workspace by upload is also filed
// as a Markdown memory document "上传文件/<short name>" (a table of facts about
// the file and, for text files and documents, their text), so the agent's
// recall finds it by content. Files sharing a stem share one document: the
// one filed last. The backfill files, once after start, the workspace files
// that have no document yet and that the user did not set aside.
//
// Free functions over the workspace store and the document store: the
// gateway files uploads and drops the documents of deleted files, and the
// daemon runs the backfill beside the gateway and stops it before the stores
// close. Stateless: safe from any thread (the stores guard
// themselves); two filings of one file at once both write the same facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::workspace {
class Store;
}
namespace talven::memory {
class DocStore;
}

namespace talven::ingest {

// The folder of every upload-ingest document.
inline constexpr std::string_view kIngestDocPrefix = "上传文件/";
// The front-matter type of every upload-ingest document: the wiki view takes
// pages of this type for attachments, never orphans.
inline constexpr std::string_view kIngestPageType = "上传文件";
inline constexpr int64_t kIngestTextBudget = 65536;
inline constexpr size_t kIngestBinarySniff = 512;
inline constexpr size_t kIngestDocSegmentRunes = 48;
inline constexpr size_t kIngestBriefErrRunes = 24;

struct BackfillCounts {
  int64_t ingested = 0;
  int64_t skipped = 0;  // filed already, or set aside by the user
};

// Files every listed workspace file whose document is missing and not on the
// ingest-ignore list, under the name it had before names left out what no
// name may show as under its name now. Stops early when ctx ends.
BackfillCounts BackfillUploadedDocs(const Context& ctx, workspace::Store& ws,
                                    memory::DocStore& docs);

// Files the workspace file rel (content hash sum); the document's name, or
// "" when nothing was filed (the failure is logged).
std::string IngestUploadedDoc(workspace::Store& ws, memory::DocStore& docs, const std::string& rel,
                              const std::string& sum);

// The document names of the files at or under rel ("\" read as "/"), with
// the names earlier filings gave them where those differ.
std::vector<std::string> IngestedDocNamesUnder(workspace::Store& ws, const std::string& rel);
// After rel was removed: deletes those of names whose "工作区路径" cell
// names rel or a path under it (a document shared with a file elsewhere
// stays); how many were deleted.
int DropIngestedDocs(memory::DocStore& docs, const std::vector<std::string>& names,
                     const std::string& rel);

// True for "上传文件" and names under it ("\" read as "/").
bool IsIngestDoc(std::string_view name);

// The pieces, exposed for their tests.
// The document name segment of a file's base name: its stem through
// memory::DocNameText (what no name may show left out), trimmed, cut to 48
// characters; "未命名文件" when nothing is left.
std::string IngestDocSegment(std::string_view base);
std::string BriefErr(const Error& err);
// (text, source cell) of the file at abs. The filing itself reads the file it
// opened through the workspace's path rules instead.
std::pair<std::string, std::string> UploadDocText(const std::string& abs, const std::string& rel);
std::string RenderUploadDoc(const std::string& abs, const std::string& rel, const std::string& sum,
                            Time now);
// The "工作区路径" cell of an upload-ingest document; "" when it has none.
std::string IngestDocPath(std::string_view content);
// The name the document store files name under (its cleaning applied), so
// that names compare equal however they were written; name itself when the
// store refuses it.
std::string CanonicalDocName(memory::DocStore& docs, std::string_view name);
// rel with "/" separators, cleaned, without a trailing "/" ("" when empty).
std::string NormalizeWorkspaceRel(std::string_view rel);

}  // namespace talven::ingest
