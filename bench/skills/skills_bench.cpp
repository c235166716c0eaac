// Skills and document text: the planner's skill list over 500 skills,
// installing a 10 MiB package, text extraction from a 50-page PDF and a 10 MB
// workbook, and hostile PDFs that must end in bounded time and memory.
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <random>

#include "bench/memory_probe.h"
#include "internal/doctext/doctext.h"
#include "internal/doctext/testing/zip_writer.h"
#include "internal/skill/registry.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven {
namespace {

using doctext::testing::MakeZip;

// Appends whole words until the text holds at least the asked number of bytes, so it can run over
// by up to a word and its separator. About one separator in nine is a newline. The caller's seeded
// generator makes the text the same in every run.
std::string Words(std::mt19937& rng, size_t bytes) {
  static const char* k_words[] = {"report", "quarter", "revenue", "报告", "数据", "analysis",
                                  "the",    "of",      "figure",  "表格", "合同", "clause"};
  std::string out;
  while (out.size() < bytes) {
    out += k_words[rng() % 12];
    out += rng() % 9 ? ' ' : '\n';
  }
  return out;
}

void BM_PromptList500Skills(benchmark::State& state) {
  testutil::TempDir dir;
  std::mt19937 rng(1);
  for (int i = 0; i < 500; ++i) {
    dir.Write(fmt::format("skills/s{:03}.json", i),
              fmt::format("{{\"name\":\"skill-{:03}\",\"version\":\"1.{}\",\"description\":\"{}\","
                          "\"tags\":[\"t{}\",\"文档\"],\"content\":\"x\"}}",
                          i, i % 7, Words(rng, 40 + i % 150), i % 13));
  }
  // Built once, after the skill files are written and outside the loop, so its cost stays out of
  // the PromptList time.
  auto reg = std::move(*skill::NewRegistry(dir.Join("skills")));
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg->PromptList("帮我写一份 PDF 季度报告 report analysis", 1500));
  }
}
BENCHMARK(BM_PromptList500Skills);

void BM_Install10MiBPackage(benchmark::State& state) {
  testutil::TempDir dir;
  auto reg = std::move(*skill::NewRegistry(dir.Join("skills")));
  std::mt19937 rng(2);
  std::vector<doctext::testing::ZipFile> files = {
      {"pkg/SKILL.md",
       "---\nname: big-pack\ndescription: A large package\n---\n# Big\n" + Words(rng, 20000)}};
  for (int i = 0; i < 8; ++i) {  // text compresses about 3:1
    files.push_back({fmt::format("pkg/references/doc{:02}.md", i), Words(rng, 384 * 1024)});
  }
  for (int i = 0; i < 10; ++i) {  // images do not compress
    std::string img(1 << 20, '\0');
    for (auto& c : img) c = static_cast<char>(rng());
    files.push_back({fmt::format("pkg/assets/img{:02}.png", i), std::move(img)});
  }
  // 8 x 384 KiB of Markdown (3 MiB) shrinks to about 1 MiB and the ten random 1 MiB images stay as
  // they are, so the payload is near 11 MiB.
  std::string payload = MakeZip(files);
  for (auto _ : state) {
    auto names = reg->Install(payload);
    if (!names) state.SkipWithError(names.error().message().c_str());
    // Removal is untimed and uses the name from the SKILL.md front matter above; without it, later
    // iterations would install over an existing package.
    state.PauseTiming();
    (void)reg->Remove("big-pack");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  state.counters["payload_MiB"] = static_cast<double>(payload.size()) / (1 << 20);
  // A lifetime peak: it includes building the payload and whatever ran earlier in this process, so
  // compare it between runs of a single benchmark.
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
}
BENCHMARK(BM_Install10MiBPackage)->Unit(benchmark::kMillisecond);

std::string Deflate(std::string_view s) {
  // n goes in as the worst-case capacity and compress2 overwrites it with the bytes written, which
  // is why the string is cut to n afterwards.
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            s.size(), 6);
  out.resize(n);
  return out;
}

std::string Obj(int num, const std::string& body) {
  return fmt::format("{} 0 obj\n{}\nendobj\n", num, body);
}
// /Length must count the bytes as stored, so it is taken after compression, not from data.
std::string StreamObj(int num, const std::string& data, bool flate) {
  std::string d = flate ? Deflate(data) : data;
  return Obj(num, fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", d.size(),
                              flate ? " /Filter /FlateDecode" : "", d));
}

// A PDF whose pages each show `lines` lines through a Type0 font with a
// ToUnicode map, as office suites write them.
std::string PdfDocument(int pages, int lines) {
  // A subset font's map: printable ASCII and a few hundred ideographs.
  std::string cmap =
      "begincmap\n1 beginbfrange\n<0020> <007E> <0020>\nendbfrange\n300 beginbfchar\n";
  // Entry i maps code 0x100 + i to 0x4E00 + 7i: the first is 0100 to 4E00, the last 022B to 562D.
  // The loop count has to match the 300 announced before beginbfchar. The pages use only ASCII
  // codes, so these entries add to the map's parsing cost, not to the text.
  for (int i = 0; i < 300; ++i)
    cmap += fmt::format("<{:04X}> <{:04X}>\n", 0x100 + i, 0x4E00 + i * 7);
  cmap += "endbfchar\nendcmap";
  std::string body = Obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page p is object 100 + p and its content 300 + p, so the numbers stay distinct only up to 200
  // pages.
  for (int p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 100 + p);
  body += Obj(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  body += Obj(5, "<< /Type /Font /Subtype /Type0 /BaseFont /Song /ToUnicode 6 0 R >>");
  body += StreamObj(6, cmap, true);
  std::mt19937 rng(3);
  for (int p = 0; p < pages; ++p) {
    body += Obj(100 + p, fmt::format("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 "
                                     "R >> >> /Contents {} 0 R >>",
                                     300 + p));
    // Starts at y = 760 and moves down 14 per line, so the last of 50 lines sits at 74, still on
    // the page.
    std::string content = "BT /F1 10 Tf 72 760 Td\n";
    for (int l = 0; l < lines; ++l) {
      std::string hex;
      for (char c : Words(rng, 70)) {
        // Drops newlines and the bytes of the Chinese words; each ASCII byte becomes a two-byte
        // code, 'r' giving 0072, which the map's first range turns back into itself.
        if (c != '\n' && static_cast<unsigned char>(c) < 0x80) hex += fmt::format("00{:02X}", c);
      }
      content += "<" + hex + "> Tj 0 -14 Td\n";
    }
    content += "ET";
    body += StreamObj(300 + p, content, true);
  }
  // There is no cross-reference table, so a reader has to find the objects by scanning for their
  // "N 0 obj" headers.
  return "%PDF-1.7\n" + body + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

void RunExtract(benchmark::State& state, const std::string& name, const std::string& bytes,
                int64_t limit) {
  testutil::TempDir dir;
  std::string path = dir.Write(name, bytes);
  size_t out_size = 0;
  for (auto _ : state) {
    auto r = doctext::Extract(path, limit);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    out_size = r->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["text_KiB"] = static_cast<double>(out_size) / 1024;
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
}

void BM_ExtractPDF50Pages(benchmark::State& state) {
  // Static, because the library calls this function several times per argument; the document is
  // built once and shared by both limits.
  static const std::string kDoc = PdfDocument(50, 50);
  RunExtract(state, "doc.pdf", kDoc, state.range(0));
}
BENCHMARK(BM_ExtractPDF50Pages)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

std::string Workbook(size_t target_bytes) {
  std::mt19937 rng(4);
  std::string shared = "<sst>";
  for (int i = 0; i < 2000; ++i) shared += "<si><t>" + Words(rng, 12) + "</t></si>";
  shared += "</sst>";
  std::vector<doctext::testing::ZipFile> files = {{"xl/sharedStrings.xml", shared}};
  for (int sheet = 1; sheet <= 4; ++sheet) {
    std::string xml = "<worksheet><sheetData>";
    // Each of the four sheets grows to 9/8 of the target before zipping: for 10 MiB that is 11.25
    // MiB, or 45 MiB of XML in all. The file_MiB counter shows the zipped size.
    for (int row = 1; xml.size() < target_bytes * 9 / 8; ++row) {
      xml += fmt::format("<row r=\"{}\">", row);
      // A t="s" cell holds an index into the shared strings, so the modulus must not exceed the
      // 2,000 entries written above.
      xml += fmt::format("<c r=\"A{}\" t=\"s\"><v>{}</v></c>", row, rng() % 2000);
      for (int col = 0; col < 6; ++col) {
        // The char conversion makes fmt print the column letter, B to G, instead of a number.
        xml += fmt::format("<c r=\"{}{}\"><v>{}.{}</v></c>", char('B' + col), row, rng() % 1000000,
                           rng() % 100);
      }
      xml += "</row>";
    }
    xml += "</sheetData></worksheet>";
    files.push_back({fmt::format("xl/worksheets/sheet{}.xml", sheet), std::move(xml)});
  }
  return MakeZip(files);
}

void BM_ExtractXLSX10MB(benchmark::State& state) {
  static const std::string kBook = Workbook(10 << 20);
  RunExtract(state, "book.xlsx", kBook, state.range(0));
}
BENCHMARK(BM_ExtractXLSX10MB)->Arg(1 << 20)->Arg(1ll << 30)->Unit(benchmark::kMillisecond);

// Hostile PDFs: each ends with a text or an error in bounded time and memory.
std::string HostilePdf(int kind) {
  std::string head = "%PDF-1.7\n" + Obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  switch (kind) {
    case 0: {  // a page tree whose nodes list themselves
      std::string kids;
      // Followed without a check for visited nodes, this tree has 50 nodes one level down, 2,500
      // at two and 125,000 at three, with the only real page listed last.
      for (int i = 0; i < 50; ++i) kids += "2 0 R ";
      return head + Obj(2, "<< /Type /Pages /Kids [" + kids + "3 0 R] >>") +
             Obj(3, "<< /Type /Page /Contents 4 0 R >>") + StreamObj(4, "(loop) Tj", false);
    }
    case 1: {  // character maps with huge code ranges, many fonts
      std::string out = head + Obj(2, "<< /Type /Pages /Kids [3 0 R] >>") +
                        Obj(3, "<< /Type /Page /Contents 4 0 R >>") +
                        StreamObj(4, "/F1 1 Tf <0041> Tj", false);
      // Each of the 200 maps claims 4,294,967,296 codes in a few bytes, so filling a table code by
      // code would never end in reasonable time.
      for (int f = 0; f < 200; ++f) {
        out += Obj(1000 + f,
                   fmt::format("<< /Type /Font /Subtype /Type0 /ToUnicode {} 0 R >>", 2000 + f));
        out += StreamObj(2000 + f, "beginbfrange <00000000> <FFFFFFFF> <0041> endbfrange", false);
      }
      return out;
    }
    case 2: {  // one compression bomb (64 MiB of blanks) under a thousand pages
      std::string kids;
      // Every entry is the same page, so inflating its content afresh for each would produce 62.5
      // GiB.
      for (int i = 0; i < 1000; ++i) kids += "3 0 R ";
      return head + Obj(2, "<< /Type /Pages /Kids [" + kids + "] >>") +
             Obj(3, "<< /Type /Page /Contents 4 0 R >>") +
             StreamObj(4, "(x) Tj " + std::string(64 << 20, ' '), true);
    }
    case 3: {  // deep nesting: strings, dictionaries and a 100,000-level page chain
      std::string out =
          head + Obj(2, "<< /Type /Pages /Kids [10 0 R 3 0 R] >>") +
          Obj(3, "<< /Type /Page /Contents 4 0 R >>") +
          StreamObj(4, "(ok) Tj " + std::string(8 << 20, '(') + std::string(8 << 20, '<'), true);
      // Node 10 + i points to 11 + i, and the last names an object that does not exist. A walker
      // that recurses per level would need 100,000 frames before it reaches page 3.
      for (int i = 0; i < 100000; ++i) {
        out += Obj(10 + i, fmt::format("<< /Type /Pages /Kids [{} 0 R] >>", 11 + i));
      }
      return out;
    }
    default: {  // scans that would be quadratic: "<" without ">", images without "EI"
      std::string flood;
      // No '>' follows any of these 4,194,304 openings, so a search from each one would run to the
      // end of a 19 MiB stream.
      for (int i = 0; i < 4 << 20; ++i) flood += "<a";
      for (int i = 0; i < 1 << 20; ++i) flood += "BI ID x EI ";
      return head + Obj(2, "<< /Type /Pages /Kids [3 0 R] >>") +
             Obj(3, "<< /Type /Page /Contents 4 0 R >>") + StreamObj(4, "(ok) Tj " + flood, true);
    }
  }
}

void BM_HostilePDF(benchmark::State& state) {
  // Indexed by the same argument as HostilePdf's switch; a new kind needs a case, a name here and
  // a wider DenseRange below.
  static const char* k_names[] = {"self-referencing tree", "huge code ranges", "compression bomb",
                                  "deep nesting", "quadratic scans"};
  std::string doc = HostilePdf(static_cast<int>(state.range(0)));
  state.SetLabel(k_names[state.range(0)]);
  testutil::TempDir dir;
  std::string path = dir.Write("hostile.pdf", doc);
  for (auto _ : state) {
    auto r = doctext::Extract(path, 1 << 20);
    benchmark::DoNotOptimize(r);
    // An error is an acceptable end here, so it is recorded as 0 and does not skip the benchmark.
    state.counters["ok"] = r.has_value();
  }
  state.counters["file_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
}
BENCHMARK(BM_HostilePDF)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
