/*
 * Runs form bodies through the server's multipart reader and compares the parts or the error that
 * come out. ReadAllParts is the shared driver: it pulls parts until the reader reports the end or
 * fails, and the round-trip and broken-form tests use it. The other reader tests call NextPart by
 * hand, because they leave a part unread, ask again after the end, or start from a Request and its
 * Content-Type. A last table covers ParseMediaType on its own.
 */
#include "pkg/httpserver/multipart.h"

#include <gtest/gtest.h>

#include "pkg/httpclient/multipart.h"
#include "pkg/httpserver/errors.h"

namespace talven::httpserver {
namespace {

// Hands the body out in pieces of 1 to 7 bytes, so every buffer edge is met.
class TrickleReader : public io::Reader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Piece sizes run from 1 up to 7 and start again at 1, capped by the caller's buffer and by
    // what is left. Once data_ is used up k is 0, which is how the end of input is reported.
    size_t k = std::min({n, data_.size() - pos_, size_t{1} + (step_++ % 7)});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_ = 0;
};

struct ReadPart {
  std::string name, filename, content, type;
};

// Every part of body, read whole; the error text when reading failed.
Result<std::vector<ReadPart>> ReadAllParts(io::Reader& body, std::string_view boundary,
                                           MultipartLimits limits = {}) {
  MultipartReader mr(body, boundary, limits);
  std::vector<ReadPart> out;
  for (;;) {
    auto p = mr.NextPart();
    if (!p) return Fail(p.error());
    // A failed Result is an error, while a good Result holding a null part means the closing
    // boundary was reached.
    if (!*p) return out;
    // The content has to be read before the next NextPart, which skips whatever is left of the
    // current part.
    auto content = io::ReadAll(**p);
    if (!content) return Fail(content.error());
    out.push_back({(*p)->FormName(), (*p)->FileName(), *content,
                   std::string((*p)->header().Get("Content-Type"))});
  }
}

TEST(MultipartTest, ReadsWhatTheWriterWroteInAnyPieces) {
  std::string binary;
  // 31 is odd, so the low byte runs through all 256 values, CR, LF and '-' among them. The first
  // byte is 0.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 31));
  httpclient::MultipartWriter w("XyZ");
  w.AddField("path", "docs/报告");
  // Content that starts like the delimiter but is not one.
  w.AddFile("file", "a \"q\".bin", "x\r\n--XyZa\r\n--XyZ-y\r\n--XyZ" + binary + "\r\n",
            "image/png");
  w.AddField("empty", "");
  std::string body = w.Finish();
  for (bool trickle : {false, true}) {
    std::unique_ptr<io::Reader> r;
    if (trickle) {
      r = std::make_unique<TrickleReader>(body);
    } else {
      r = std::make_unique<io::StringReader>(body);
    }
    auto parts = ReadAllParts(*r, "XyZ");
    ASSERT_TRUE(parts.has_value()) << parts.error().message();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "path");
    EXPECT_EQ((*parts)[0].filename, "");
    EXPECT_EQ((*parts)[0].content, "docs/报告");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename, "a \"q\".bin");
    EXPECT_EQ((*parts)[1].type, "image/png");
    // Each false start has the full delimiter, CR LF --XyZ, but goes on with 'a', with a single
    // dash and 'y', or with the 0 byte that opens binary, so it stays content. The trailing CR LF
    // is content too: the real delimiter brings its own.
    EXPECT_EQ((*parts)[1].content, "x\r\n--XyZa\r\n--XyZ-y\r\n--XyZ" + binary + "\r\n");
    EXPECT_EQ((*parts)[2].content, "");
  }
}

TEST(MultipartTest, PreambleEpilogueUnreadPartsAndPadding) {
  std::string body =
      "preamble\r\n--b  \r\nContent-Disposition: form-data; name=skip\r\n\r\nunread"
      "\r\n--b\r\ncontent-disposition: form-data;\r\n name=\"w\"; filename=\"C:\\dir\\a.txt\"\r\n"
      "\r\nkept\r\n--b--\r\nepilogue";
  io::StringReader r(body);
  MultipartReader mr(r, "b");
  auto first = mr.NextPart();
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ((*first)->FormName(), "skip");
  auto second = mr.NextPart();  // skips "unread"
  ASSERT_TRUE(second.has_value() && *second) << (second ? "" : second.error().message());
  EXPECT_EQ((*second)->FormName(), "w");  // from a folded header line
  EXPECT_EQ((*second)->FileName(), "C:\\dir\\a.txt");
  EXPECT_EQ(*ReadPartValue(**second, 100), "kept");
  auto end = mr.NextPart();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, nullptr);
  // Asking again after the end gives null again, not an error.
  EXPECT_EQ(*mr.NextPart(), nullptr);
}

TEST(MultipartTest, BrokenFormsFailWithTheMultipartError) {
  std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    std::string name, body, want;
    MultipartLimits limits;
  } cases[] = {
      {"no boundary at all", "just text", "multipart: unexpected end of body"},
      {"cut in the content", head + "abc", "multipart: unexpected end of body"},
      {"cut after a delimiter", head + "abc\r\n--b", "multipart: unexpected end of body"},
      {"cut in a header", "--b\r\nContent-Disposition: form", "multipart: unexpected end of body"},
      {"junk after the boundary", "--b\r\n\r\nx\r\n--b \tjunk\r\n",
       "multipart: malformed boundary line"},
      {"header without a colon", "--b\r\nnot a header\r\n\r\n\r\n--b--",
       "multipart: malformed part header"},
      {"header too large",
       "--b\r\nX-Long: " + std::string(200, 'a') + "\r\n\r\n\r\n--b--",
       "multipart: part header too large",
       {.max_header_bytes = 100}},
      {"too many parts",
       head + "\r\n--b\r\n\r\n\r\n--b\r\n\r\n\r\n--b--",
       "multipart: too many parts",
       {.max_parts = 2}},
  };
  // The last case holds three parts against max_parts 2, so two are read and the third NextPart
  // fails. Padding and then junk after a boundary is an error, whereas a letter right after it, as
  // in the round-trip test, makes the line plain content.
  for (const Case& c : cases) {
    io::StringReader r(c.body);
    auto parts = ReadAllParts(r, "b", c.limits);
    ASSERT_FALSE(parts.has_value()) << c.name;
    EXPECT_EQ(parts.error().message(), c.want) << c.name;
    EXPECT_TRUE(Is(parts.error(), ErrMultipart)) << c.name;
  }
}

TEST(MultipartTest, ErrorsAreStickyAndBodyErrorsPassThrough) {
  // The body is 7 + 100 = 107 bytes against a limit of 50. Creating the reader still succeeds; the
  // limit shows up at the first NextPart, though the part's header lies within the first 50 bytes.
  Request req("POST", "/upload", "--b\r\n\r\n" + std::string(100, 'x'));
  req.headers().Set("Content-Type", "multipart/form-data; boundary=b");
  req.SetBodyLimit(50);
  auto mr = NewMultipartReader(req);
  ASSERT_TRUE(mr.has_value());
  auto part = (*mr)->NextPart();
  ASSERT_FALSE(part.has_value());
  EXPECT_TRUE(Is(part.error(), ErrBodyTooLarge));
  ASSERT_TRUE((*mr)->error().has_value());
  EXPECT_TRUE(Is(*(*mr)->error(), ErrBodyTooLarge));
  EXPECT_FALSE((*mr)->NextPart().has_value());
}

TEST(MultipartTest, RequestContentTypeAndValueCap) {
  // In turn: no type, another type, no boundary, an empty boundary, and a quoted boundary that
  // never closes.
  for (const char* type :
       {"", "application/json", "multipart/form-data", "multipart/form-data; boundary=\"\"",
        "multipart/form-data; boundary=\"unterminated"}) {
    Request req("POST", "/upload", "x");
    req.headers().Set("Content-Type", type);
    auto mr = NewMultipartReader(req);
    ASSERT_FALSE(mr.has_value()) << type;
    EXPECT_TRUE(Is(mr.error(), ErrMultipart)) << type;
  }
  httpclient::MultipartWriter w;
  w.AddField("path", std::string(10, 'p'));
  Request req("POST", "/upload", w.Finish());
  req.headers().Set("Content-Type", "Multipart/Form-Data; boundary=\"" + w.boundary() + "\"");
  auto mr = NewMultipartReader(req);
  ASSERT_TRUE(mr.has_value()) << mr.error().message();
  auto part = (*mr)->NextPart();
  ASSERT_TRUE(part.has_value() && *part);
  // Ten bytes against a cap of nine: one over is enough, and the error names the field.
  auto v = ReadPartValue(**part, 9);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "multipart: field \"path\" too large (limit 9 bytes)");
}

TEST(MediaTypeTest, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"a b.txt\"",
       true,
       "form-data",
       {{"name", "file"}, {"filename", "a b.txt"}}},
      {"Multipart/Form-Data;BOUNDARY=abc;", true, "multipart/form-data", {{"boundary", "abc"}}},
      {"text/plain; charset=utf-8; charset=latin1", true, "text/plain", {{"charset", "utf-8"}}},
      {"form-data; filename=\"a\\\"b\\\\c\\d\"", true, "form-data", {{"filename", "a\"b\\c\\d"}}},
      {"", false, "", {}},
      {"form-data; name", false, "", {}},
      {"form-data; name=", false, "", {}},
      {"form-data name=x", false, "", {}},
      {"form-data; name=\"a\r\nb\"", false, "", {}},
  };
  // Of two charset parameters the first is kept, and parameter names are lowercased. Inside quotes
  // an escaped quote or backslash loses its escape, while \d stays as written. A bare name, an
  // empty unquoted value and a line break in quotes are refused.
  for (const Case& c : cases) {
    auto mt = ParseMediaType(c.in);
    ASSERT_EQ(mt.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace talven::httpserver
