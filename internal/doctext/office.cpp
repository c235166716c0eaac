// DOCX body text, XLSX cell text and ZIP entry lists, streamed token by
// token and cut to the limit while they are read.
#include "internal/doctext/office.h"

#include <algorithm>
#include <charconv>
#include <queue>
#include <vector>

#include "internal/doctext/doctext.h"
#include "internal/doctext/tidy.h"
#include "internal/doctext/xml_stream.h"
#include "internal/doctext/zip_reader.h"
#include "pkg/base/text.h"

namespace talven::doctext {

namespace {

// Index of the first member named exactly `name`, or -1.
int64_t FindMember(const ZipReader& zr, std::string_view name) {
  for (int64_t i = 0; i < zr.size(); ++i) {
    auto e = zr.Stat(i);
    if (e && e->name == name) return i;
  }
  return -1;
}

// Text of a Word body: runs of "t", with line feeds for "br", paragraph and
// table-row ends and tabs for "tab". Stops once the text passes the limit.
class WordHandler : public XmlHandler {
 public:
  explicit WordHandler(TidySink* sink, size_t limit) : sink_(sink), limit_(limit) {}
  void Start(std::string_view name, const char**) override {
    if (name == "t") {
      in_text_ = true;
    } else if (name == "br") {
      sink_->Add("\n");
    } else if (name == "tab") {
      sink_->Add("\t");
    }
  }
  void End(std::string_view name) override {
    if (name == "t") {
      in_text_ = false;
    } else if (name == "p" || name == "tr") {
      sink_->Add("\n");
    }
  }
  void Text(std::string_view data) override {
    if (in_text_) sink_->Add(data);
  }
  bool Done() const override { return sink_->committed() > limit_; }

 private:
  TidySink* sink_;
  size_t limit_;
  bool in_text_ = false;
};

// A cell's text, trimmed, of which only the first `cap` bytes are kept. When
// something other than white space was dropped the kept part is not trimmed
// at its end, so it still shows that the text runs past the cap.
class CellText {
 public:
  explicit CellText(size_t cap) : cap_(cap) {}
  void Append(std::string_view s) {
    if (!started_) {
      s = text::TrimLeftSpace(s);
      if (s.empty()) return;
      started_ = true;
    }
    size_t room = cap_ - std::min(cap_, kept_.size());
    kept_.append(s.substr(0, room));
    if (s.size() > room && !text::TrimSpace(s.substr(room)).empty()) lost_ = true;
  }
  std::string Take() {
    std::string out = lost_ ? std::move(kept_) : std::string(text::TrimRightSpace(kept_));
    kept_.clear();
    started_ = lost_ = false;
    return out;
  }

 private:
  size_t cap_;
  std::string kept_;
  bool started_ = false;
  bool lost_ = false;
};

// The shared strings of a workbook: the "t" runs of each "si" joined.
class SharedStringsHandler : public XmlHandler {
 public:
  SharedStringsHandler(std::vector<std::string>* out, size_t cap) : out_(out), cap_(cap) {}
  void Start(std::string_view name, const char**) override {
    if (name == "t") in_text_ = true;
  }
  void End(std::string_view name) override {
    if (name == "t") {
      in_text_ = false;
    } else if (name == "si") {
      bytes_ += cur_.size();
      out_->push_back(std::move(cur_));
      cur_.clear();
    }
  }
  void Text(std::string_view data) override {
    if (in_text_ && cur_.size() < cap_) cur_.append(data.substr(0, cap_ - cur_.size()));
  }
  bool Done() const override {
    return out_->size() >= kMaxSharedStrings || bytes_ >= kMaxSharedStringBytes;
  }

 private:
  std::vector<std::string>* out_;
  size_t cap_;
  std::string cur_;
  size_t bytes_ = 0;
  bool in_text_ = false;
};

std::vector<std::string> ReadSharedStrings(const ZipReader& zr, size_t cap, uint64_t* budget) {
  std::vector<std::string> out;
  int64_t idx = FindMember(zr, "xl/sharedStrings.xml");
  if (idx < 0) return out;
  auto member = zr.Open(idx);
  if (!member) return out;
  SharedStringsHandler h(&out, cap);
  (void)StreamXml(*member, h, budget);  // a damaged part keeps the strings read so far
  return out;
}

// Whether s is a decimal integer (optional sign) naming an entry of the table.
bool SharedIndex(std::string_view s, size_t count, size_t* idx) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  if (v < 0 || static_cast<uint64_t>(v) >= count) return false;
  *idx = static_cast<size_t>(v);
  return true;
}

// Cell texts of one sheet, a tab after each cell and a line feed per row.
class SheetHandler : public XmlHandler {
 public:
  SheetHandler(TidySink* sink, size_t limit, const std::vector<std::string>* shared)
      : sink_(sink), limit_(limit), shared_(shared), cell_(limit + 1) {}
  void Start(std::string_view name, const char** attrs) override {
    if (name == "c") {
      type_ = XmlAttr(attrs, "t");
    } else if (name == "v") {
      in_value_ = true;
    } else if (name == "t") {
      in_text_ = true;
    }
  }
  void End(std::string_view name) override {
    if (name == "v") {
      in_value_ = false;
    } else if (name == "t") {
      in_text_ = false;
    } else if (name == "c") {
      std::string text = cell_.Take();
      size_t idx;
      if (type_ == "s" && SharedIndex(text, shared_->size(), &idx)) text = (*shared_)[idx];
      sink_->Add(text);
      sink_->Add("\t");
    } else if (name == "row") {
      sink_->Add("\n");
    }
  }
  void Text(std::string_view data) override {
    if (in_value_ || in_text_) cell_.Append(data);
  }
  bool Done() const override { return sink_->committed() > limit_; }

 private:
  TidySink* sink_;
  size_t limit_;
  const std::vector<std::string>* shared_;
  CellText cell_;
  std::string type_;
  bool in_value_ = false;
  bool in_text_ = false;
};

}  // namespace

Result<std::string> ExtractDOCX(const std::string& path, int64_t max_bytes) {
  auto zr = ZipReader::OpenFile(path);
  if (!zr) {
    return Fail(zr.error().Wrap("docx 打开失败（可能不是有效的 .docx，或为 .doc 改名）"));
  }
  int64_t idx = FindMember(*zr, "word/document.xml");
  if (idx < 0) return Fail("docx 内未找到 word/document.xml（文件可能损坏）");
  auto member = zr->Open(idx);
  if (!member) return Fail(member.error().Wrap("读取 docx 正文失败"));

  size_t limit = EffectiveLimit(max_bytes);
  TidySink sink(limit + 1);
  WordHandler handler(&sink, limit);
  uint64_t budget = kMaxXmlBytes;
  if (auto st = StreamXml(*member, handler, &budget); !st) {
    return Fail(st.error().Wrap("解析 docx 正文失败"));
  }
  sink.Finish();
  if (sink.empty()) return Fail("docx 未提取到文本（可能是纯图片文档）");
  return "【docx 正文】\n" + ClampText(sink.kept(), max_bytes);
}

Result<std::string> ExtractXLSX(const std::string& path, int64_t max_bytes) {
  auto zr = ZipReader::OpenFile(path);
  if (!zr) {
    return Fail(zr.error().Wrap("xlsx 打开失败（可能不是有效的 .xlsx）"));
  }
  size_t limit = EffectiveLimit(max_bytes);
  uint64_t budget = kMaxXmlBytes;
  std::vector<std::string> shared = ReadSharedStrings(*zr, limit + 1, &budget);

  std::vector<std::pair<std::string, int64_t>> sheets;
  for (int64_t i = 0; i < zr->size(); ++i) {
    auto e = zr->Stat(i);
    if (e && e->name.starts_with("xl/worksheets/sheet") && e->name.ends_with(".xml")) {
      sheets.emplace_back(e->name, i);
    }
  }
  if (sheets.empty()) return Fail("xlsx 内未找到工作表（文件可能损坏）");
  std::stable_sort(sheets.begin(), sheets.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  TidySink sink(limit + 1);
  for (const auto& [name, idx] : sheets) {
    if (sink.committed() > limit || budget == 0) break;
    auto member = zr->Open(idx);
    if (!member) continue;
    sink.Add("\n--- " + name + " ---\n");
    SheetHandler handler(&sink, limit, &shared);
    (void)StreamXml(*member, handler, &budget);  // a damaged sheet keeps what was written
  }
  sink.Finish();
  if (sink.empty()) return Fail("xlsx 未提取到单元格文本（可能是空表）");
  return "【xlsx 单元格文本】\n" + ClampText(sink.kept(), max_bytes);
}

Result<std::string> ListZip(const std::string& path, int64_t max_bytes) {
  auto zr = ZipReader::OpenFile(path);
  if (!zr) {
    return Fail(zr.error().Wrap("zip 打开失败（文件可能损坏或为多卷压缩）"));
  }
  // Only the first lines in byte order are shown: keep them in a max-heap of
  // bounded size instead of sorting every line of a large archive.
  std::priority_queue<std::string> first;
  int64_t count = zr->size();
  for (int64_t i = 0; i < count; ++i) {
    auto e = zr->Stat(i);
    if (!e) continue;
    std::string line = fmt::format("{}\t{} B", e->name, e->size);
    if (first.size() < static_cast<size_t>(kMaxZipEntries)) {
      first.push(std::move(line));
    } else if (line < first.top()) {
      first.pop();
      first.push(std::move(line));
    }
  }
  std::vector<std::string> lines;
  while (!first.empty()) {
    lines.push_back(first.top());
    first.pop();
  }
  std::reverse(lines.begin(), lines.end());

  std::string out = fmt::format(
      "【zip 条目清单】共 {} 个条目（不自动解包；需要某个成员的内容请告知文件名）\n", count);
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  if (count > kMaxZipEntries) out += fmt::format("…（仅列前 {} 个）\n", kMaxZipEntries);
  return ClampText(out, max_bytes);
}

}  // namespace talven::doctext
