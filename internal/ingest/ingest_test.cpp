// The upload-ingest pieces: document names, short reasons, the text and
// source of each kind of file, and the backfill over a workspace.
#include "internal/ingest/ingest.h"

#include <gtest/gtest.h>

#include "internal/doctext/testing/zip_writer.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::ingest {
namespace {

using doctext::testing::MakeZip;

// A one-page PDF whose text layer reads text.
std::string Pdf(const std::string& text) {
  // The text goes into a PDF literal string unescaped, so callers must pass text without
  // backslashes or unbalanced parentheses.
  std::string content = "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
  // Length must be the byte count of the content stream, hence content is built first. There is no
  // xref table, so extraction has to find the objects without one.
  std::string body =
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>\nendobj\n"
      "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n" +
      fmt::format("5 0 obj\n<< /Length {} >>\nstream\n{}\nendstream\nendobj\n", content.size(),
                  content);
  return "%PDF-1.4\n" + body + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

// Forbidden characters become spaces while unshown ones vanish, so "***" trims to nothing and
// takes the fallback name, as does ".env", whose stem is empty. Trimming comes before the cut: 47
// x, a space and "yz" make 50 characters, and the cut to 48 leaves the space at the end. The limit
// counts characters, not bytes, so "报告" uses two of the 48.
TEST(IngestTest, DocumentSegments) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"report.final.pdf", "report.final"},
      {"notes", "notes"},
      {"a:b*c?d\"e<f>g|h\\i.txt", "a b c d e f g h i"},
      {"  padded  .md", "padded"},
      {"tab\there\x01.txt", "tabhere"},
      {"ab\u202ecd.txt", "abcd"},
      {"c1\u009bx\u2028y\u2066.pdf", "c1xy"},
      {"raw\xff"
       "byte.txt",
       "raw\uFFFDbyte"},
      {".env", "未命名文件"},
      {"***.txt", "未命名文件"},
      {"...", "未命名文件"},
      {std::string(47, 'x') + " yz.txt", std::string(47, 'x') + " "},
      {std::string(60, 'x') + ".txt", std::string(48, 'x')},
      {"报告" + std::string(50, 'x') + ".txt", "报告" + std::string(46, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(IngestDocSegment(c.base), c.want) << c.base;
}

// The bare folder name matches only as a whole; anything longer needs the slash after it, which is
// why "上传文件x" fails. The prefix must also open the name, so a nested folder of that name does not
// count.
TEST(IngestTest, IngestDocumentNames) {
  for (std::string_view name : {"上传文件/report", " 上传文件\\report ", "上传文件"}) {
    EXPECT_TRUE(IsIngestDoc(name)) << name;
  }
  for (std::string_view name : {"上传文件x", "notes/上传文件/a", ""}) {
    EXPECT_FALSE(IsIngestDoc(name)) << name;
  }
}

// The earliest mark wins, but a mark at position 0 cuts nothing, since that would leave an empty
// reason. The last case has 26 characters after trimming and keeps 24.
TEST(IngestTest, BriefReasons) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"pdf 解析失败: bad xref", "pdf 解析失败"},
      {"加密的 PDF（不支持）", "加密的 PDF"},
      {"zip (corrupt)", "zip"},
      {":leading colon stays", ":leading colon stays"},
      {"  一二三四五六七八九十一二三四五六七八九十一二三四五六  ",
       "一二三四五六七八九十一二三四五六七八九十一二三四"},
  };
  for (const Case& c : cases) EXPECT_EQ(BriefErr(Error::New(c.text)), c.want) << c.text;
}

using Pair = std::pair<std::string, std::string>;

class UploadTextTest : public ::testing::Test {
 protected:
  // The name serves both as the file written and as rel, because the extension of rel decides
  // between document extraction and plain reading.
  std::pair<std::string, std::string> Text(const std::string& name, const std::string& data) {
    return UploadDocText(tmp_.Write(name, data), name);
  }
  testutil::TempDir tmp_;
};

TEST_F(UploadTextTest, TextFilesAreCutAtACharacterBoundary) {
  EXPECT_EQ(Text("a.txt", "plain\n"), Pair("plain\n", "原文（文本文件）"));
  // 100 KB of three-byte characters: 65536 falls inside one.
  std::string long_text;
  while (long_text.size() < 100000) long_text += "汉";
  // The loop stops at 100002 bytes. 65536 is 21845 three-byte characters plus one byte, so the cut
  // steps back to 65535 before the notice is added.
  auto [text, source] = Text("long.txt", long_text);
  EXPECT_EQ(source, "原文（文本文件）");
  EXPECT_EQ(text, long_text.substr(0, 65535) + "\n\n…（已截断：超过入档正文上限）");
  // The explicit length of 16 keeps the NUL bytes, which would otherwise end the string early;
  // they are what marks the file as binary.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  EXPECT_EQ(Text("pic.png", png).second, "未提取（二进制）");
  // Only the first 512 bytes are searched for a NUL, so one at offset 600 leaves the file classed
  // as text.
  EXPECT_EQ(Text("late-nul.bin", std::string(600, 'a') + '\0').second, "原文（文本文件）");
  EXPECT_EQ(UploadDocText(tmp_.Join("gone.txt"), "gone.txt"),
            Pair("（未提取：读取失败）", "未提取（读取失败）"));
}

TEST_F(UploadTextTest, DocumentsAreExtractedOrSayWhyNot) {
  auto [pdf_text, pdf_source] = Text("report.pdf", Pdf("Quarterly figures"));
  EXPECT_EQ(pdf_source, "自动提取（PDF 正文层）");
  EXPECT_NE(pdf_text.find("Quarterly figures"), std::string::npos) << pdf_text;
  std::string docx = MakeZip({{"[Content_Types].xml", "<Types/>"},
                              {"word/document.xml",
                               "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>Memo</w:t>"
                               "</w:r></w:p></w:body></w:document>"}});
  // The upper-case extension shows that the document check ignores case; the source cell prints it
  // in capitals however it was written.
  EXPECT_EQ(Text("memo.DOCX", docx).second, "自动提取（DOCX 正文层）");
  std::string xlsx = MakeZip({{"[Content_Types].xml", "<Types/>"},
                              {"xl/worksheets/sheet1.xml",
                               "<worksheet><sheetData><row><c><v>7</v></c></row></sheetData>"
                               "</worksheet>"}});
  EXPECT_EQ(Text("t.xlsx", xlsx).second, "自动提取（XLSX 正文层）");
  EXPECT_EQ(Text("bundle.zip", MakeZip({{"a.txt", "a"}})).second, "自动提取（ZIP 正文层）");
  auto [bad_text, bad_source] = Text("broken.pdf", "%PDF-1.4 nothing here");
  EXPECT_TRUE(bad_text.starts_with("（未提取：")) << bad_text;
  EXPECT_TRUE(bad_source.starts_with("未提取（")) << bad_source;
  EXPECT_LE(text::RuneCount(bad_source), 24u + 4u);
}

TEST(IngestTest, RenderedDocumentsCarryThePathCell) {
  testutil::TempDir tmp;
  // With the length given, the file holds one NUL byte instead of being empty, so its text is
  // refused as binary.
  std::string abs = tmp.Write("x.bin", std::string("\0", 1));
  // The file is read from abs, while rel alone supplies the title, aliases and path cell; its
  // backslash must come back as "/" below.
  std::string doc = RenderUploadDoc(abs, "sub\\x.bin", "", LocalDate(2024, 3, 5, 9, 7));
  EXPECT_NE(doc.find("| 入档时间 | 2024-03-05 09:07 |\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("| SHA-256 | `` |\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("aliases: x.bin, x\n"), std::string::npos) << doc;
  EXPECT_EQ(IngestDocPath(doc), "sub/x.bin");
  EXPECT_EQ(IngestDocPath("no table here"), "");
  // A file that cannot be read still gets a document: size -1 stands for a failed stat, and the
  // body says that reading failed.
  EXPECT_EQ(RenderUploadDoc(tmp.Join("none"), "none", "", Now()).find("| 大小 | -1 字节 |") !=
                std::string::npos,
            true);
}

TEST(IngestTest, BackfillFilesWhatIsMissingOnceAndNothingOutside) {
  testutil::ScopedLogCapture logs;
  testutil::TempDir tmp;
  auto ws = workspace::Store::New(tmp.Join("data/workspace"));
  auto docs = memory::NewDocStore(tmp.Join("data"));
  ASSERT_TRUE(ws && docs);
  tmp.Write("data/workspace/a.txt", "a");
  tmp.Write("data/workspace/deep/b.md", "b");
  tmp.Write("data/workspace/.hidden", "h");
  tmp.Write("data/workspace/set-aside.txt", "s");
  tmp.Write(
      "data/workspace/raw\xff"
      "byte.txt",
      "r");
  tmp.Write("outside/secret.txt", "secret");
  ASSERT_TRUE(os::Symlink(tmp.Join("outside/secret.txt"), tmp.Join("data/workspace/link.txt")));
  // The name must be set aside before the first run, or that run would file the document.
  ASSERT_TRUE((*docs)->IgnoreIngest("上传文件/set-aside"));

  BackfillCounts first = BackfillUploadedDocs(Context::Background(), **ws, **docs);
  // The three are a, b and the raw-byte name; set-aside is the one skipped. The link is refused
  // when opened, so it is logged and counted in neither field, and .hidden adds to neither.
  EXPECT_EQ(first.ingested, 3);
  EXPECT_EQ(first.skipped, 1);
  EXPECT_TRUE((*docs)->Get("上传文件/a").has_value());
  EXPECT_EQ(IngestDocPath(*(*docs)->Get("上传文件/b")), "deep/b.md");
  // Filed under the name it is shown by.
  EXPECT_TRUE((*docs)->Get("上传文件/raw\uFFFDbyte").has_value());
  EXPECT_FALSE((*docs)->Get("上传文件/link").has_value());
  EXPECT_FALSE((*docs)->Get("上传文件/set-aside").has_value());
  EXPECT_EQ(logs.log->Count("[INGEST] 上传入档失败"), 1);

  BackfillCounts second = BackfillUploadedDocs(Context::Background(), **ws, **docs);
  EXPECT_EQ(second.ingested, 0);
  // The three documents filed above and the name set aside are now skipped. The link has no
  // document, so it is tried again and again counts nowhere.
  EXPECT_EQ(second.skipped, 4);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  tmp.Write("data/workspace/c.txt", "c");
  // The context is checked before each entry, so c.txt stays unfiled although it has no document.
  EXPECT_EQ(BackfillUploadedDocs(ctx, **ws, **docs).ingested, 0);
}

// Files named with what no name may show were filed, before names left it
// out, under names that kept all but the control characters below U+0020.
// Such a document, or its name set aside, still stands for its file, and
// goes with it.
TEST(IngestTest, DocumentsUnderTheNamesFilingsGaveBeforeStillCount) {
  testutil::ScopedLogCapture logs;
  testutil::TempDir tmp;
  auto ws = workspace::Store::New(tmp.Join("data/workspace"));
  auto docs = memory::NewDocStore(tmp.Join("data"));
  ASSERT_TRUE(ws && docs);
  const std::string kept = "sub/ab\u200fcd\x7f.txt";
  const std::string set_aside = "sub/set\u202a aside.txt";
  tmp.Write("data/workspace/" + kept, "a");
  tmp.Write("data/workspace/" + set_aside, "s");
  const std::string earlier = "上传文件/ab\u200fcd\x7f";
  ASSERT_TRUE(os::MkdirAll(tmp.Join("data/memory/docs/上传文件"), 0700));
  // Written straight to disk because filing through the store would use today's name. The rendered
  // path cell matters too: dropping compares it with the removed path.
  ASSERT_TRUE(os::WriteFile(tmp.Join("data/memory/docs/" + earlier + ".md"),
                            RenderUploadDoc(tmp.Join("data/workspace/" + kept), kept, "", Now()),
                            0600));
  ASSERT_TRUE((*docs)->IgnoreIngest("上传文件/set\u202a aside"));

  BackfillCounts n = BackfillUploadedDocs(Context::Background(), **ws, **docs);
  EXPECT_EQ(n.ingested, 0);
  // For each file today's name is looked up first and found neither filed nor ignored; the earlier
  // name then matches, one by its document and the other by the ignore list.
  EXPECT_EQ(n.skipped, 2);
  auto listed = (*docs)->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, earlier);

  // Names come from the workspace listing, so callers must collect them before the files are
  // removed. Each file gives today's name, then its earlier one.
  EXPECT_EQ(IngestedDocNamesUnder(**ws, "sub"),
            (std::vector<std::string>{"上传文件/abcd", earlier, "上传文件/set aside",
                                      "上传文件/set\u202a aside"}));
  ASSERT_TRUE(os::Remove(tmp.Join("data/workspace/" + kept)));
  // No document exists under the first name, so it is passed over and only the earlier one counts
  // as dropped.
  EXPECT_EQ(DropIngestedDocs(**docs, {"上传文件/abcd", earlier}, kept), 1);
  EXPECT_TRUE((*docs)->List()->empty());
}

}  // namespace
}  // namespace talven::ingest
