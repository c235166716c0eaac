// Document text: the choice of reader by extension.
#include "internal/doctext/doctext.h"

#include "internal/doctext/office.h"
#include "internal/doctext/pdf.h"
#include "pkg/base/text.h"

namespace talven::doctext {

namespace {

// The extension as written: from the last "." after the last "/" or "\".
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t sep = name.find_last_of("/\\");
  // A dot before the last separator belongs to a directory, not to the file: in "a.pdf/readme" the
  // dot is at 1 and the separator at 5, so there is no extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  return name.substr(dot);
}

}  // namespace

bool IsDocument(std::string_view name) {
  std::string ext = text::ToLowerASCII(Extension(name));
  return ext == ".pdf" || ext == ".docx" || ext == ".xlsx" || ext == ".zip";
}

Result<std::string> Extract(const std::string& path, int64_t max_bytes) {
  // Both forms are needed: the lowered copy picks the reader, while the error quotes the extension
  // as written, such as ".TXT". The view points into path, which outlives it here.
  std::string_view ext = Extension(path);
  std::string lower = text::ToLowerASCII(ext);
  if (lower == ".pdf") return ExtractPDF(path, max_bytes);
  if (lower == ".docx") return ExtractDOCX(path, max_bytes);
  if (lower == ".xlsx") return ExtractXLSX(path, max_bytes);
  if (lower == ".zip") return ListZip(path, max_bytes);
  return Fail(Errorf("不支持的文档格式 {}（可读文本请用文本格式上传）", ext));
}

}  // namespace talven::doctext
