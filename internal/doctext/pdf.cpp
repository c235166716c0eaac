// The PDF text reader's entry: checks, pages, rendering and the verdict.
#include "internal/doctext/pdf.h"

#include "internal/doctext/tidy.h"
#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::doctext {

namespace {

using pdf::Budget;
using pdf::FontTable;

constexpr std::string_view kSingleHeader = "【pdf 正文（自动提取）】";
constexpr std::string_view kSingleNote =
    "（提示：提取基于文本层，复杂排版可能与原文顺序有差异；关键条款请以原文为准。）";
constexpr std::string_view kPagesNote =
    "（提示：【第 N 页】是本系统自动插入的页锚点——原文若自带页码，两者会同时出现，别混淆；"
    "页内换行顺序仍可能与视觉排版有差异。）";
constexpr std::string_view kNoTextLayer =
    "PDF 文本层无法可靠提取（可能是扫描件、图片型 PDF，或字体缺少 ToUnicode 映射）——"
    "请把正文复制成文本 / 转为 txt 后重新上传，或截图后作为图片发送";

// The text of one page, shaped as it arrives (normalised, tidied, trimmed);
// only its first `keep` bytes are held, but all of it is counted.
class PageText : public pdf::TextOut {
 public:
  // The budget is shared by all pages of one call and must outlive this object.
  PageText(size_t keep, Budget* budget) : sink_(keep), budget_(budget) {}
  void Append(std::string_view piece) override {
    budget_->Spend(piece.size());
    // The buffer is reused to save allocations, so it must be emptied before each piece. The
    // normaliser is not reset, as a run of white space may continue from one piece into the next.
    buf_.clear();
    norm_.Feed(piece, &buf_);
    sink_.Add(buf_);
  }
  bool Stop() const override { return budget_->exhausted(); }
  void Finish() { sink_.Finish(); }

  bool empty() const { return sink_.empty(); }
  size_t size() const { return sink_.committed(); }
  const std::string& kept() const { return sink_.kept(); }
  uint64_t counted() const { return norm_.counted(); }
  uint64_t good() const { return norm_.good(); }

 private:
  TidySink sink_;
  pdf::Normalizer norm_;
  Budget* budget_;
  std::string buf_;
};

bool IsCharMap(std::string_view s) {
  return s.find("begincmap") != std::string_view::npos ||
         s.find("beginbfchar") != std::string_view::npos ||
         s.find("beginbfrange") != std::string_view::npos;
}

// Runs the text operators over every stream in range that is not a character
// map; returns how many ran.
size_t RunStreams(std::string_view range, const FontTable& fonts, PageText* page, Budget* budget) {
  // Counts streams handed to the operators, whether or not they gave text; GatherPages relies on 0
  // meaning that no content was found.
  size_t ran = 0;
  for (std::string_view stream : pdf::Streams(range)) {
    if (budget->exhausted()) break;
    auto inflated = pdf::Inflate(stream, budget);
    // Checked again because inflating spends work itself; output from a stream that used up the
    // budget is not interpreted.
    if (budget->exhausted()) break;
    // A stream that does not inflate is taken as uncompressed content and read as it stands.
    std::string_view data = inflated ? std::string_view(*inflated) : stream;
    if (IsCharMap(data)) continue;
    ++ran;
    budget->Spend(data.size());
    pdf::RunTextOperators(data, fonts, page);
  }
  return ran;
}

struct Gathered {
  std::vector<std::string> texts;  // kept page texts, in order
  uint64_t counted = 0, good = 0;
};

void Keep(PageText& page, Gathered* g, size_t* used) {
  // Finish must come before the text and its size are read. A page without text then adds nothing
  // to the list or to the counts.
  page.Finish();
  if (page.empty()) return;
  g->texts.push_back(page.kept());
  g->counted += page.counted();
  g->good += page.good();
  *used += page.size();
}

// Page texts through the page tree, or every stream of the file when the
// page structure was not found. Only limit + 1 bytes of text are held.
Gathered GatherPages(std::string_view file, size_t limit, Budget* budget) {
  // The map holds views into file, so the file's bytes must outlive it.
  pdf::ObjectMap objects(file);
  FontTable fonts = pdf::BuildFontTable(objects, budget);
  Gathered g;
  size_t used = 0, ran = 0;
  for (const auto& page : pdf::PageStreams(objects)) {
    if (budget->exhausted()) break;
    // The minimum keeps the unsigned subtraction from wrapping. With a limit of 8192, a page after
    // 5000 used bytes may keep 3193, and one after 9000 keeps 0 but is still read for its counts.
    PageText text(limit + 1 - std::min(limit + 1, used), budget);
    for (int64_t num : page) {
      if (const std::string_view* obj = objects.Find(num))
        ran += RunStreams(*obj, fonts, &text, budget);
    }
    Keep(text, &g, &used);
  }
  // Tests for streams run, not pages found, so a page tree whose content references lead nowhere
  // also ends here. The whole file then counts as one page. Once the budget is spent there is no
  // second attempt.
  if (ran == 0 && !budget->exhausted()) {
    PageText text(limit + 1, budget);
    RunStreams(file, fonts, &text, budget);
    Keep(text, &g, &used);
  }
  return g;
}

// Decimal digits of n: 9 gives 1, 10 gives 2, and 0 gives 1.
size_t Digits(size_t n) {
  size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

}  // namespace

Result<std::string> ExtractPDF(const std::string& path, int64_t max_bytes) {
  return pdf::ExtractWithBudget(path, max_bytes, Budget());
}

Result<std::string> pdf::ExtractWithBudget(const std::string& path, int64_t max_bytes,
                                           Budget budget) {
  auto info = os::Stat(path);
  if (!info) return Fail(info.error().Wrap("打开失败"));
  if (info->size > kPdfMaxScan) {
    return Fail(Errorf("PDF {} 字节超过扫描上限 {} 字节", info->size, kPdfMaxScan));
  }
  // The bound is passed again because the file may have grown since its size was taken.
  auto data = fsutil::ReadRegularFile(path, kPdfMaxScan);
  if (!data) return Fail(data.error().Wrap("读取失败"));
  std::string_view file = *data;
  if (!text::TrimLeftSpace(file).starts_with("%PDF")) {
    return Fail("不是有效的 PDF（缺少 %PDF 头）");
  }
  if (file.find("/Encrypt") != std::string_view::npos) {
    return Fail("PDF 已加密，无法提取正文（请提供未加密版本）");
  }

  size_t limit = EffectiveLimit(max_bytes);
  Gathered g = GatherPages(file, limit, &budget);
  size_t pages = g.texts.size();
  if (pages >= 2) {
    for (size_t i = 1; i <= pages; ++i) {  // the anchors count as text too
      // An anchor has four characters besides its number and blanks, which are not counted; page
      // 12 therefore adds 6. All of them are good, so both counts grow alike.
      g.counted += 4 + Digits(i);
      g.good += 4 + Digits(i);
    }
  }
  // Judged on the counts of all text read, including what was not kept, and before anything is
  // rendered.
  if (!pdf::Plausible(g.counted, g.good)) return Fail(std::string(kNoTextLayer));

  std::string rendered;
  if (pages == 1) {
    rendered = std::move(g.texts[0]);
  } else {
    // Stops once the text has passed the limit; the excess is left for ClampText to cut. The
    // header still gives the full number of gathered pages.
    for (size_t i = 0; i < pages && rendered.size() <= limit; ++i) {
      if (i > 0) rendered += "\n\n";
      rendered += fmt::format("【第 {} 页】\n", i + 1);
      rendered += g.texts[i];
    }
  }
  std::string header = pages >= 2 ? fmt::format("【pdf 正文（自动提取）· 共 {} 页】", pages)
                                  : std::string(kSingleHeader);
  std::string_view note = pages >= 2 ? kPagesNote : kSingleNote;
  // Only the page text is clamped. Header and note come on top, so the result can be longer than
  // max_bytes.
  return header + "\n" + ClampText(rendered, max_bytes) + "\n\n" + std::string(note);
}

}  // namespace talven::doctext
