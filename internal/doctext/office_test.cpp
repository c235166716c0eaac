/*
 * Exercises IsDocument and Extract from the outside: the extraction tests build file bytes in
 * memory, write them to a temporary directory and pass the resulting path to Extract, so the
 * choice by extension, the reader and the final cut are checked together. Texts and messages are
 * compared exactly or by prefix, which makes the readers' wording part of what is tested. A limit
 * of 0 is raised to the floor of 8192 bytes, so tests that pass it still get their short texts
 * whole.
 */
#include <gtest/gtest.h>

#include "internal/doctext/doctext.h"
#include "internal/doctext/testing/zip_writer.h"
#include "internal/testutil/tempdir.h"

namespace talven::doctext {
namespace {

using testing::MakeZip;
using testing::ZipFile;

// The body goes in as raw XML, so callers must escape their own text and close their own tags.
std::string Docx(const std::string& body) {
  return MakeZip({{"[Content_Types].xml", "<Types/>"},
                  {"word/document.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                   "<w:document xmlns:w=\"urn:w\"><w:body>" +
                       body + "</w:body></w:document>"}});
}

std::string Para(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }
std::string WRun(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }

class DocTextTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& bytes) {
    return dir_.Write(name, bytes);
  }
  // gtest makes a new fixture object for each test, so each test gets a directory of its own.
  testutil::TempDir dir_;
};

TEST(IsDocumentTest, ByExtension) {
  for (const char* yes : {"报告.PDF", "a/b.Docx", "x.xlsx", "c:\\x\\y.zip"}) {
    EXPECT_TRUE(IsDocument(yes)) << yes;
  }
  // The names fail for different reasons: the dot sits in a directory (with either separator),
  // only the last extension ".gz" counts, there is no dot, or the extension is not on the list.
  for (const char* no : {"a.pdf/readme", "archive.tar.gz", "noext", "a.doc", "dir.zip\\x"}) {
    EXPECT_FALSE(IsDocument(no)) << no;
  }
}

TEST_F(DocTextTest, UnsupportedExtensionNamesItAsWritten) {
  // The content does not matter, because the extension is refused before a reader is called. The
  // upper case must survive into the message.
  auto r = Extract(Put("notes.TXT", "x"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不支持的文档格式 .TXT（可读文本请用文本格式上传）");
  // Without a dot the extension is empty, so nothing stands between the blank and the bracket in
  // the message.
  r = Extract(Put("noext", "x"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不支持的文档格式 （可读文本请用文本格式上传）");
}

TEST_F(DocTextTest, DocxParagraphsBreaksTabsAndBlankRuns) {
  // The body mixes every source of a line feed: a break, paragraph ends, three empty paragraphs
  // and a table row end. The last run adds an entity and a CDATA section, which must both arrive
  // as plain text.
  std::string body = Para(WRun("one") + "<w:r><w:br/><w:tab/></w:r>" + WRun("two")) + Para("") +
                     Para("") + Para("") + "<w:tbl><w:tr><w:tc>" + Para(WRun("cell")) +
                     "</w:tc></w:tr></w:tbl>" + Para(WRun("a &amp; <![CDATA[b]]>"));
  auto r = Extract(Put("a.docx", Docx(body)), 65536);
  ASSERT_TRUE(r) << r.error().message();
  // Four line feeds follow "two" (its own paragraph and three empty ones) and are reduced to two.
  // The two after "cell" come from the paragraph end and the row end, and the one after "b" is
  // trimmed.
  EXPECT_EQ(*r, "【docx 正文】\none\n\ttwo\n\ncell\n\na & b");
}

TEST_F(DocTextTest, DocxFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_prefix;
  };
  // The member keeps its name and only its compression method is changed, so the lookup succeeds
  // and the failure comes from opening it.
  std::string bad_method = Docx(Para(WRun("x")));
  testing::PatchMethod(&bad_method, "word/document.xml", 12);
  std::vector<Case> cases = {
      {"pictures only", Docx(Para("<w:r><w:drawing/></w:r>")),
       "docx 未提取到文本（可能是纯图片文档）"},
      {"doc renamed", "\xd0\xcf\x11\xe0 old word file",
       "docx 打开失败（可能不是有效的 .docx，或为 .doc 改名）: zip: "},
      {"no body part", MakeZip({{"word/other.xml", "<x/>"}}),
       "docx 内未找到 word/document.xml（文件可能损坏）"},
      {"broken xml", MakeZip({{"word/document.xml", "<w:document><w:p></w:document>"}}),
       "解析 docx 正文失败: "},
      {"unsupported method", bad_method,
       "读取 docx 正文失败: zip: unsupported compression method 12"},
  };
  for (const auto& c : cases) {
    auto r = Extract(Put("f.docx", c.bytes), 0);
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared where a lower layer supplies the rest of the message, as the XML
    // parser does for the broken part.
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix))
        << c.name << ": " << r.error().message();
  }
}

TEST_F(DocTextTest, DocxIsCutAtTheLimitWhileReading) {
  std::string text;
  // Each character takes three bytes in UTF-8, so the text is well past the 8192 bytes that the
  // limit of 100 is raised to.
  for (int i = 0; i < 3334; ++i) text += "中";  // 10,002 bytes
  // Markup that breaks after the text: reading stops before it is reached.
  std::string xml = "<w:document><w:body>" + Para(WRun(text)) + "<w:p><unclosed>";
  auto r = Extract(Put("big.docx", MakeZip({{"word/document.xml", xml}})), 100);
  ASSERT_TRUE(r) << r.error().message();
  std::string head = "【docx 正文】\n";
  ASSERT_TRUE(r->ends_with(kTruncationNote));
  // 8192 is not a multiple of 3, so the cut falls back to the last whole character: 2730 × 3 =
  // 8190 bytes.
  EXPECT_EQ(r->size() - head.size() - kTruncationNote.size(), 8190u);
}

std::string Xlsx(std::vector<ZipFile> parts) {
  parts.insert(parts.begin(), {"[Content_Types].xml", "<Types/>"});
  return MakeZip(parts);
}

TEST_F(DocTextTest, XlsxCellsSharedStringsAndSheets) {
  // Entry 1 is split over two runs that must be joined to "one"; entry 3 has blanks at both ends
  // that must be kept.
  std::string shared =
      "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r></si><si><t>two</t></si>"
      "<si><t xml:space=\"preserve\"> three </t></si></sst>";
  // Index 9 lies outside the four shared strings, so the cell shows the number itself. The formula
  // "A1" is left out because only "v" and "t" content is collected, and the empty cell still
  // yields its tab to keep the columns in place.
  std::string sheet1 =
      "<worksheet><sheetData>"
      "<row><c t=\"s\"><v>3</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>9</v></c></row>"
      "<row><c t=\"inlineStr\"><is><t>inline</t></is></c><c><v> 42 </v><f>A1</f></c></row>"
      "<row><c><v>A</v></c><c/><c><v>C</v></c></row>"
      "</sheetData></worksheet>";
  std::string sheet10 =
      "<worksheet><sheetData><row><c><v>ten</v></c></row></sheetData></worksheet>";
  // The part ends inside a cell. A cell is written only at its end tag, so "broken" never appears,
  // while the finished row before it stays.
  std::string sheet2 = "<worksheet><sheetData><row><c><v>two</v></c></row><row><c><v>broken";
  auto r = Extract(Put("b.xlsx", Xlsx({{"xl/sharedStrings.xml", shared},
                                       {"xl/worksheets/sheet2.xml", sheet2},
                                       {"xl/worksheets/sheet1.xml", sheet1},
                                       {"xl/worksheets/sheet10.xml", sheet10},
                                       {"xl/worksheets/_rels/sheet1.xml.rels", "<r/>"}})),
                   0);
  ASSERT_TRUE(r) << r.error().message();
  // Blanks around 42 are trimmed but those of " three " are not, because the shared string
  // replaces the cell text after trimming. Sheets follow byte order, not number or archive order:
  // "." sorts before "0", and "sheet10" before "sheet2". The ".rels" part does not match the sheet
  // prefix.
  EXPECT_EQ(*r,
            "【xlsx 单元格文本】\n"
            "--- xl/worksheets/sheet1.xml ---\n"
            " three \tone\t9\n"
            "inline\t42\n"
            "A\t\tC\n"
            "\n--- xl/worksheets/sheet10.xml ---\n"
            "ten\n"
            "\n--- xl/worksheets/sheet2.xml ---\n"
            "two");
}

TEST_F(DocTextTest, XlsxFailures) {
  // An empty sheet still shows its name; only sheets that cannot be opened leave nothing.
  auto empty_sheet = Xlsx({{"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"}});
  auto r = Extract(Put("e.xlsx", empty_sheet), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "【xlsx 单元格文本】\n--- xl/worksheets/sheet1.xml ---");
  // The heading is added only after the member opens, so a sheet with an unsupported method leaves
  // the output empty and the call fails.
  auto unreadable = Xlsx({{"xl/worksheets/sheet1.xml", "<worksheet/>"}});
  testing::PatchMethod(&unreadable, "xl/worksheets/sheet1.xml", 14);
  r = Extract(Put("u.xlsx", unreadable), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xlsx 未提取到单元格文本（可能是空表）");
  r = Extract(Put("n.xlsx", Xlsx({{"xl/workbook.xml", "<w/>"}})), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xlsx 内未找到工作表（文件可能损坏）");
  r = Extract(Put("x.xlsx", "not a zip"), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("xlsx 打开失败（可能不是有效的 .xlsx）: zip: "));
}

TEST_F(DocTextTest, ZipListingIsSortedAndCapped) {
  std::vector<ZipFile> files = {{"dir/", ""}};
  // With "dir/" this makes 301 entries, one more than the listing shows. Four-digit numbers make
  // byte order agree with numeric order.
  for (int i = 0; i < 300; ++i) files.push_back({"f" + std::to_string(1000 + i) + ".txt", "abc"});
  auto r = Extract(Put("a.zip", MakeZip(files)), 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(
      r->starts_with("【zip 条目清单】共 301 个条目（不自动解包；需要某个成员的内容请告知文件名）\n"
                     "dir/\t0 B\nf1000.txt\t3 B\nf1001.txt\t3 B\n"));
  // "dir/" takes one of the 300 places, leaving 299 for f1000 to f1298. The header still counts
  // all 301.
  EXPECT_TRUE(r->ends_with("f1298.txt\t3 B\n…（仅列前 300 个）\n")) << r->substr(r->size() - 80);
  EXPECT_EQ(r->find("f1299.txt"), std::string::npos);

  // Unlike an empty DOCX or XLSX, an archive without entries is a success with a count of 0.
  std::string end_record = "PK\x05\x06" + std::string(18, '\0');  // an archive of no entries
  r = Extract(Put("empty.zip", end_record), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "【zip 条目清单】共 0 个条目（不自动解包；需要某个成员的内容请告知文件名）\n");

  r = Extract(Put("bad.zip", "PK\x03\x04 broken"), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("zip 打开失败（文件可能损坏或为多卷压缩）: zip: "));
}

}  // namespace
}  // namespace talven::doctext
