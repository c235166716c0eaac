/*
 * Tests the PDF reader from the inside out: text operators, character maps and font tables first,
 * then whole documents. Inputs are literals or come from PdfBuilder, which writes numbered
 * objects, so the expected text can be worked out by hand. Extraction reads from disk, so the
 * fixture first writes each document to its temporary directory. The last cases feed it loops,
 * huge ranges and data that inflates enormously, to show that the work stays bounded.
 */
#include "internal/doctext/pdf.h"

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "internal/doctext/doctext.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::doctext {
namespace {

using pdf::Budget;

std::string Deflate(std::string_view s) {
  // compressBound gives the worst case, and compress2 replaces n with the true size. Without the
  // resize below, the unused zero bytes would end up in the stream.
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            s.size(), 6);
  out.resize(n);
  return out;
}

// A PDF written by hand: numbered objects, no cross-reference table (the
// reader does not use one).
class PdfBuilder {
 public:
  // Objects appear in the order of the calls, and the reader keeps the later of two with one
  // number, so a test can replace an object by adding it again.
  PdfBuilder& Obj(int num, const std::string& body) {
    body_ += fmt::format("{} 0 obj\n{}\nendobj\n", num, body);
    return *this;
  }
  // The reader ends a stream at the "endstream" keyword and not by /Length, so data must contain
  // neither that word nor "endobj".
  PdfBuilder& Stream(int num, const std::string& data, const std::string& dict = "") {
    return Obj(num,
               fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", data.size(), dict, data));
  }
  PdfBuilder& Flate(int num, const std::string& data) {
    return Stream(num, Deflate(data), " /Filter /FlateDecode");
  }
  // Catalog 1, page tree 2 with pages 10.. and contents 20.., font F1 = object 5.
  PdfBuilder& Pages(const std::vector<std::string>& contents, bool compress = false) {
    Obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Three pages give /Kids [10 0 R 11 0 R 12 0 R ]. Ten pages are the limit: the eleventh page
    // object would get number 20 and replace the first content stream.
    for (size_t i = 0; i < contents.size(); ++i) kids += fmt::format("{} 0 R ", 10 + i);
    Obj(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size()));
    Obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (size_t i = 0; i < contents.size(); ++i) {
      int n = static_cast<int>(i);
      Obj(10 + n, fmt::format("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> "
                              "/Contents {} 0 R >>",
                              20 + n));
      compress ? Flate(20 + n, contents[i]) : Stream(20 + n, contents[i]);
    }
    return *this;
  }
  std::string Bytes() const { return "%PDF-1.4\n" + body_ + "trailer\n<< /Root 1 0 R >>\n%%EOF\n"; }

 private:
  std::string body_;
};

// The whole output for a document with one page of text, compared byte for byte.
std::string Single(const std::string& text) {
  return "【pdf 正文（自动提取）】\n" + text +
         "\n\n（提示：提取基于文本层，复杂排版可能与原文顺序有差异；关键条款请以原文为准。）";
}

// n counts the pages that yielded text, not the page objects in the file.
std::string Paged(size_t n, const std::string& text) {
  return fmt::format("【pdf 正文（自动提取）· 共 {} 页】\n", n) + text +
         "\n\n（提示：【第 N 页】是本系统自动插入的页锚点——原文若自带页码，两者会同时出现，别混淆；"
         "页内换行顺序仍可能与视觉排版有差异。）";
}

class StringOut : public pdf::TextOut {
 public:
  void Append(std::string_view s) override { text += s; }
  std::string text;
};

// With the default empty font table, bytes from 32 up decode as Latin-1 and lower ones vanish.
std::string Operators(std::string_view content, const pdf::FontTable& fonts = {}) {
  StringOut out;
  pdf::RunTextOperators(content, fonts, &out);
  return out.text;
}

TEST(PdfOperatorsTest, Cases) {
  struct Case {
    const char* content;
    const char* want;
  };
  // In the image cases, /L 4 skips exactly "(no)", and the stray ")" after it is ignored. Without
  // a length the image ends at " EI", and with neither the rest of the stream is dropped. "BIx"
  // does not open an image.
  const Case cases[] = {
      {"BT /F1 12 Tf [(A) -120 (B)] TJ ET", "AB"},
      {"(a) Tj 0 -14 Td (b) Tj", "a\nb"},
      {"(a) Tj 14 0 Td (b) Tj 1 0 0 1 5 5 Tm (c) Tj", "abc"},
      {"(a) Tj T* (b) Tj", "a\nb"},
      {"(a) ' 1 2 (b) \"", "a\nb\n"},
      {"/Span <</MCID 0>> BDC (x) Tj EMC", "x"},
      {"(Caf\\351) Tj", "Café"},
      {"(a\\(b\\)\\\\\\t(n(e)st)) Tj", "a(b)\\(n(e)st)"},  // the tab is below 32
      {"(line\\\ncont) Tj", "linecont"},
      {"<48656C6C6F> Tj <4> Tj", "Hello@"},
      {"(\\001\\037x) Tj", "x"},
      {"BI /W 2 /H 1 /L 4 ID\n(no)) EI (yes) Tj", "yes"},
      {"BI /W 2 ID\nab(no) EI (yes) Tj", "yes"},
      {"BI /W 2 ID\nab(no)", ""},
      {"(a) BIx (b) Tj", "ab"},
      {"(unterminated", "unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(Operators(c.content), c.want) << c.content;
}

TEST(PdfCMapTest, CharsAndRanges) {
  struct Case {
    const char* text;
    pdf::CMap want;
  };
  // Code 3 stays unmapped where the array has just two elements, and a one-byte destination does
  // not count up. "notahex" costs its own pair alone, and the pair after "endbfchar" is ignored.
  const Case cases[] = {
      {"beginbfrange <0001> <0003> <0041> endbfrange", {{1, "A"}, {2, "B"}, {3, "C"}}},
      {"beginbfrange <0001> <0003> [<0041> <0042>] endbfrange", {{1, "A"}, {2, "B"}}},
      {"beginbfrange <10> <11> <41> endbfrange", {{0x10, "A"}, {0x11, "A"}}},
      {"beginbfchar <01> <D83DDE00> <02> <D800> <03> <41> <0004> <00660069> endbfchar",
       {{1, "😀"}, {2, "\uFFFD"}, {3, "A"}, {4, "fi"}}},
      {"beginbfchar <01> notahex <02> <0042> endbfchar <05> <0043>", {{2, "B"}}},
  };
  for (const auto& c : cases) {
    Budget b;
    EXPECT_EQ(pdf::ParseCMap(c.text, &b), c.want) << c.text;
  }
}

TEST(PdfCMapTest, HugeRangesAndMapsAreBounded) {
  Budget b;
  auto m = pdf::ParseCMap("beginbfrange <00000000> <FFFFFFFF> <0041> endbfrange", &b);
  EXPECT_EQ(m.size(), kPdfMaxRangeCodes);
  // Code 0 maps to 0041, so code 2 maps to 0043.
  EXPECT_EQ(m.at(2), "C");

  // With ten entries allowed, the first range stops after ten codes and the second is not reached.
  Budget small(kPdfWorkBudget, 10);
  m = pdf::ParseCMap("beginbfrange <0000> <FFFF> <0041> <0000> <FFFF> <0041> endbfrange", &small);
  EXPECT_EQ(m.size(), 10u);

  // This decodes to kPdfMaxCMapDest + 2 bytes, just over the limit. The entry after it must still
  // be read.
  std::string long_dest = "<" + std::string(2 * (kPdfMaxCMapDest + 2), 'A') + ">";
  m = pdf::ParseCMap("beginbfchar <01> " + long_dest + " <02> <0042> endbfchar", &b);
  EXPECT_EQ(m, (pdf::CMap{{2, "B"}}));
}

TEST(PdfFontsTest, CompositeSimpleAndMergedDecoding) {
  std::string file =
      "4 0 obj << /Type /Font /Subtype /Type0 /ToUnicode 6 0 R >> endobj\n"
      "5 0 obj << /Type /Font /Subtype /Type1 /ToUnicode 7 0 R >> endobj\n"
      "6 0 obj << >> stream\nbeginbfchar <0041> <4E2D> endbfchar\nendstream endobj\n"
      "7 0 obj << >> stream\nbeginbfchar <42> <03B2> endbfchar\nendstream endobj\n"
      "9 0 obj << /Resources << /Font << /C 4 0 R /S 5 0 R /N 99 0 R >> >> >> endobj\n";
  // The map holds views into file, so the string needs a name and must stay unchanged; a temporary
  // would leave them dangling.
  pdf::ObjectMap objects(file);
  Budget b;
  auto fonts = pdf::BuildFontTable(objects, &b);
  EXPECT_EQ(Operators("/C 1 Tf <004100> Tj", fonts), "中");  // odd last byte ignored
  EXPECT_EQ(Operators("/S 1 Tf (AB) Tj", fonts), "中β");     // A only in the merged table
  EXPECT_EQ(Operators("/N 1 Tf (AZ) Tj", fonts), "中Z");     // bound to a missing object
  // Font C has no code 0x42, and X is no font at all; both end in the merged table, which has "β"
  // from font S.
  EXPECT_EQ(Operators("/C 1 Tf <0042> Tj /X 1 Tf (B) Tj", fonts), "ββ");
}

class PdfExtractTest : public ::testing::Test {
 protected:
  // Each call overwrites the same doc.pdf, so a test may run several documents in turn.
  Result<std::string> Run(const std::string& bytes, int64_t limit = 65536,
                          Budget budget = Budget()) {
    return pdf::ExtractWithBudget(dir_.Write("doc.pdf", bytes), limit, budget);
  }
  testutil::TempDir dir_;
};

TEST_F(PdfExtractTest, SinglePageStoredAndCompressed) {
  for (bool compress : {false, true}) {
    auto r =
        Run(PdfBuilder().Pages({"BT /F1 12 Tf 72 700 Td (Hello  World) Tj ET"}, compress).Bytes());
    ASSERT_TRUE(r) << r.error().message();
    // "72 700 Td" writes a line break before the text, and the string holds two spaces; the result
    // shows neither the break nor the second space.
    EXPECT_EQ(*r, Single("Hello World"));
  }
}

TEST_F(PdfExtractTest, PagesGetAnchorsAndEmptyPagesAreDropped) {
  auto r = Run(
      PdfBuilder().Pages({"(first) Tj", "BT ET", "(third) Tj 0 -12 Td (line) Tj"}, true).Bytes());
  ASSERT_TRUE(r) << r.error().message();
  // Anchors number the pages that remain, so the third page of the file is shown as page 2.
  EXPECT_EQ(*r, Paged(2, "【第 1 页】\nfirst\n\n【第 2 页】\nthird\nline"));
}

TEST_F(PdfExtractTest, OneResourceNameBindsToTheFontOfTheLowestObject) {
  PdfBuilder b;
  b.Obj(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .Obj(2, "<< /Type /Pages /Kids [11 0 R 10 0 R] >>")
      .Obj(5, "<< /Type /Font /ToUnicode 7 0 R >>")
      .Obj(6, "<< /Type /Font /ToUnicode 8 0 R >>")
      .Stream(7, "beginbfchar <41> <0058> endbfchar")
      .Stream(8, "beginbfchar <41> <0059> endbfchar")
      .Obj(10, "<< /Type /Page /Resources << /Font << /F1 5 0 R >> >> /Contents 20 0 R >>")
      .Obj(11, "<< /Type /Page /Resources << /Font << /F1 6 0 R >> >> /Contents 21 0 R >>")
      .Stream(20, "/F1 1 Tf (A) Tj")
      .Stream(21, "/F1 1 Tf (AA) Tj");
  auto r = Run(b.Bytes());
  ASSERT_TRUE(r) << r.error().message();
  // /Kids puts object 11 first, so its "AA" is page 1. F1 is bound by object 10, the lower number,
  // to font 5, whose map turns A into X; page 11 uses that binding too, although it names font 6.
  EXPECT_EQ(*r, Paged(2, "【第 1 页】\nXX\n\n【第 2 页】\nX"));
}

TEST_F(PdfExtractTest, Refusals) {
  const std::string no_text =
      "PDF 文本层无法可靠提取（可能是扫描件、图片型 PDF，或字体缺少 ToUnicode 映射）——"
      "请把正文复制成文本 / 转为 txt 后重新上传，或截图后作为图片发送";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // In the last case the bytes 01 to 0B lie below 32 and have no mapping, so they are dropped.
  // \200 and \201 become the control characters U+0080 and U+0081, which fold into a space, so
  // nothing is left to count.
  const Case cases[] = {
      {"not a pdf", "hello", "不是有效的 PDF（缺少 %PDF 头）"},
      {"encrypted", PdfBuilder().Pages({"(x) Tj"}).Obj(9, "<< /Encrypt 3 0 R >>").Bytes(),
       "PDF 已加密，无法提取正文（请提供未加密版本）"},
      {"header only", "%PDF-1.7\n%%EOF\n", no_text},
      {"glyph codes only",
       PdfBuilder().Pages({"<0102030405060708090A0B> Tj (\\200\\201) Tj"}).Bytes(), no_text},
  };
  for (const auto& c : cases) {
    auto r = Run(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  auto r = Run("\n \r\n" + PdfBuilder().Pages({"(ok) Tj"}).Bytes());
  ASSERT_TRUE(r) << "blank lines before the header are allowed: " << r.error().message();
}

TEST_F(PdfExtractTest, SizeLimitIsCheckedBeforeReading) {
  // Padded with zero bytes up to the limit (a sparse file).
  std::string exact = dir_.Write("exact.pdf", PdfBuilder().Pages({"(big file) Tj"}).Bytes());
  // The limit is inclusive: a file of exactly kPdfMaxScan bytes is read, and one byte more is
  // refused.
  ASSERT_EQ(truncate(exact.c_str(), kPdfMaxScan), 0);
  auto r = ExtractPDF(exact, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Single("big file"));

  std::string path = dir_.Join("huge.pdf");
  ASSERT_TRUE(os::WriteFile(path, "%PDF", 0644));
  ASSERT_EQ(truncate(path.c_str(), kPdfMaxScan + 1), 0);  // sparse: nothing to read
  r = ExtractPDF(path, 0);
  ASSERT_FALSE(r);
  // The message spells out both sizes, so a change of kPdfMaxScan needs a change here.
  EXPECT_EQ(r.error().message(), "PDF 67108865 字节超过扫描上限 67108864 字节");
}

TEST_F(PdfExtractTest, DeepPageTreesStopAtTheDepthLimit) {
  auto doc = [](bool with_shallow_page) {
    PdfBuilder b;
    b.Obj(2, with_shallow_page ? "<< /Type /Pages /Kids [10 0 R 100 0 R] >>"
                               : "<< /Type /Pages /Kids [100 0 R] >>");
    b.Obj(10, "<< /Type /Page /Contents 20 0 R >>").Stream(20, "(shallow) Tj");
    // Object 99 + level lies at depth level below root 2 and points to the next one, so page 139
    // is at depth 40, beyond the limit.
    for (int level = 1; level < 40; ++level) {
      b.Obj(99 + level,
            fmt::format("<< /Type /Pages /Parent 2 0 R /Kids [{} 0 R] >>", 100 + level));
    }
    b.Obj(139, "<< /Type /Page /Parent 138 0 R /Contents 21 0 R >>").Stream(21, "(deep) Tj");
    return b.Bytes();
  };
  auto r = Run(doc(true));
  ASSERT_TRUE(r) << r.error().message();
  // One page found by the walk is enough to keep the search by object number from running, so the
  // deep page stays out.
  EXPECT_EQ(*r, Single("shallow"));
  // With no page in reach, every page object is taken in object-number order.
  r = Run(doc(false));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Paged(2, "【第 1 页】\nshallow\n\n【第 2 页】\ndeep"));
}

TEST_F(PdfExtractTest, PagesHiddenInObjectStreamsFallBackToEveryStream) {
  PdfBuilder b;
  // The page tree exists just inside compressed data, so the object map sees neither a page nor a
  // /Contents key, and the text has to come from the streams themselves.
  b.Flate(7, "2 0 3 40 << /Type /Pages /Kids [3 0 R] >> << /Type /Page /Contents 5 0 R >>");
  b.Stream(5, "BT (Hidden pages) Tj ET");
  b.Stream(6, "beginbfchar <41> <0042> endbfchar");  // a character map is never text
  auto r = Run(b.Bytes());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Single("Hidden pages"));
}

TEST_F(PdfExtractTest, LongTextIsCutButHeaderAndNoteStayWhole) {
  auto r = Run(PdfBuilder().Pages({"(" + std::string(20000, 'a') + ") Tj"}, true).Bytes(), 100);
  ASSERT_TRUE(r) << r.error().message();
  // The limit of 100 still leaves 8192 letters of text, and neither the header nor the notes count
  // towards them.
  EXPECT_EQ(*r, Single(std::string(8192, 'a') + std::string(kTruncationNote)));
}

// Hostile files end with a text or an error, never a hang or exhaustion. Each
// of these would take hours (or all memory) without its guard.
TEST_F(PdfExtractTest, HostileFilesAreBounded) {
  PdfBuilder loop;
  // The root lists itself three times; the set of visited nodes drops the repeats, so page 3
  // appears once.
  loop.Obj(2, "<< /Type /Pages /Kids [2 0 R 2 0 R 2 0 R 3 0 R] >>")
      .Obj(3, "<< /Type /Page /Contents 4 0 R >>")
      .Stream(4, "(looped) Tj");
  auto r = Run(loop.Bytes());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Single("looped"));

  PdfBuilder range;
  // Pages has already written an object 5; the one added below replaces it. That font is not
  // composite, so \000 and \001 are two one-byte codes, mapped to 0061 and 0062.
  range.Pages({"/F1 1 Tf (\\000\\001) Tj"})
      .Obj(5, "<< /Type /Font /ToUnicode 6 0 R >>")
      .Stream(6, "beginbfrange <00000000> <FFFFFFFF> <0061> endbfrange");
  r = Run(range.Bytes());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Single("ab"));

  std::string lt, ids;
  // Each "<" asks for a ">" that is not there. The Finder remembers that answer, so the stream is
  // searched to its end once and not 500,000 times.
  for (int i = 0; i < 500000; ++i) lt += "<a";
  for (int i = 0; i < 200000; ++i) ids += "BI ID x EI ";
  // Nesting is kept in a counter, so a million open parentheses need no call stack.
  std::string parens(1 << 20, '(');
  r = Run(
      PdfBuilder().Pages({"(ok) Tj " + lt, "(ok) Tj " + ids, "(ok) Tj " + parens}, true).Bytes());
  ASSERT_TRUE(r) << r.error().message();

  // A bomb of spaces referenced by every page: the work budget ends the call
  // with the text gathered so far.
  std::string bomb = "(" + std::string(4 << 20, ' ') + "x)";
  PdfBuilder many;
  many.Obj(
      2, "<< /Type /Pages /Kids [10 0 R " + [] {
        std::string k;
        // The page walk takes object 11 once, however often it is named here.
        for (int i = 0; i < 200; ++i) k += "11 0 R ";
        return k;
      }() + "] >>");
  many.Obj(10, "<< /Type /Page /Contents 20 0 R >>").Stream(20, "(first page) Tj");
  many.Obj(11, "<< /Type /Page /Contents 21 0 R >>").Flate(21, bomb);
  r = Run(many.Bytes(), 65536, Budget(16 << 20));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with("【pdf 正文（自动提取）· 共 ")) << r->substr(0, 100);
  // The 4 MiB of spaces fold into one, so hardly more than the header and the note remains.
  EXPECT_LT(r->size(), 4096u);
}

}  // namespace
}  // namespace talven::doctext
