/*
 * Tests the line splitter, the event parser, the multipart writer and the URL helpers. The
 * splitter tests feed input in pieces, so that lines cross from one Feed call to the next, and
 * their callbacks copy what they receive into vectors compared at the end.
 */
#include "pkg/httpclient/lines.h"

#include <gtest/gtest.h>

#include "pkg/httpclient/multipart.h"
#include "pkg/httpclient/url.h"

namespace talven::httpclient {
namespace {

TEST(LineSplitterTest, EnforcesTheLineLimitAcrossFeeds) {
  LineSplitter s(8);
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    // The view may point into the fed data or into a string local to Feed, so the line is copied
    // before the callback returns.
    got.emplace_back(l);
    return OK();
  };
  ASSERT_TRUE(s.Feed("12345678\r\n1234", keep));  // exactly 8 plus CR: fine
  // "1234" is still pending, and 4 + 5 = 9 bytes exceed the limit of 8, so the feed fails before
  // it sees a line end.
  auto st = s.Feed("56789", keep);                // 9 pending without a line end
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrLineTooLong));
  EXPECT_EQ(got, std::vector<std::string>{"12345678"});
}

TEST(LineSplitterTest, PassesOverLongLinesWhenAskedAndReadsOn) {
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    got.emplace_back(l);
    return OK();
  };
  std::vector<LineSplitter::LongLine> longs;
  LineSplitter s(8, [&](const LineSplitter::LongLine& l) {
    longs.push_back(l);
    return OK();
  });
  // 1 + 300 + 11 = 312 bytes, more than twice the edge of 128, so head and tail do not overlap.
  const std::string big = "{" + std::string(300, 'x') + "0123456789}";
  // The first five bytes of the long line are within the limit and stay pending. The next feed
  // takes the line past it, and those five must still turn up in the head.
  ASSERT_TRUE(s.Feed("ab\n" + big.substr(0, 5), keep));  // in pieces, ended by CR LF
  ASSERT_TRUE(s.Feed(big.substr(5, 200), keep));
  // The three copies end in different ways, by CR LF, by a bare LF and by Finish, yet all must
  // report the same size and edges.
  ASSERT_TRUE(s.Feed(big.substr(205) + "\r\ncd\n" + big + "\nef\n" + big, keep));
  ASSERT_TRUE(s.Finish(keep));  // a last one without a line end
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "ef"}));
  ASSERT_EQ(longs.size(), 3u);
  for (const LineSplitter::LongLine& l : longs) {
    EXPECT_EQ(l.size, big.size());
    EXPECT_EQ(l.head, big.substr(0, LineSplitter::kLongLineEdge));
    EXPECT_EQ(l.tail, big.substr(big.size() - LineSplitter::kLongLineEdge));
  }
}

// A line that grows past the limit gives its buffer back at once: a reader
// that goes on after it does not keep the limit's worth of memory.
TEST(LineSplitterTest, ALineOverTheLimitLetsItsBufferGo) {
  constexpr size_t kLimit = 1 << 20;
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    got.emplace_back(l);
    return OK();
  };
  size_t dropped = 0;
  LineSplitter s(kLimit, [&](const LineSplitter::LongLine& l) {
    dropped = l.size;
    return OK();
  });
  ASSERT_TRUE(s.Feed(std::string(kLimit, 'x'), keep));  // at the limit: held
  EXPECT_GE(s.held(), kLimit);
  ASSERT_TRUE(s.Feed("yz", keep));  // past it: passed over
  // An empty std::string may still have a small inline capacity, so the check is for a low bound
  // and not for zero.
  EXPECT_LT(s.held(), 64u);
  ASSERT_TRUE(s.Feed("\nab\n", keep));
  // The two bytes past the limit are counted too, though they were never added to the pending
  // buffer.
  EXPECT_EQ(dropped, kLimit + 2);
  EXPECT_EQ(got, std::vector<std::string>{"ab"});
}

TEST(SSEParserTest, AssemblesEvents) {
  SSEParser p;
  std::vector<SSEEvent> events;
  auto keep = [&](const SSEEvent& e) {
    events.push_back(e);
    return OK();
  };
  // The lone "data" has no colon and counts as an empty data line, so its event is dispatched. The
  // repeated blank line and the event named "empty" have no data and produce nothing, which leaves
  // two events.
  for (std::string_view line : {": keep-alive", "event: update", "id: 7", "data: a", "data:b", "",
                                "", "data", "", "event: empty", ""}) {
    ASSERT_TRUE(p.Line(line, keep));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "update");
  EXPECT_EQ(events[0].id, "7");
  EXPECT_EQ(events[0].data, "a\nb");
  EXPECT_EQ(events[1].event, "");
  EXPECT_EQ(events[1].data, "");
}

TEST(MultipartWriterTest, WritesFieldsAndFilesWithSafeNames) {
  MultipartWriter w("XYZ");
  w.AddField("purpose", "user_data");
  w.AddFile("file", "a\"b\r\nX-Evil: 1.png", "\x89PNG");
  EXPECT_EQ(w.ContentType(), "multipart/form-data; boundary=XYZ");
  // The quote gets a backslash and CR LF becomes %0D%0A, so the text after it stays inside the
  // filename parameter and does not start a header of its own.
  EXPECT_EQ(w.Finish(),
            "--XYZ\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n"
            "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"a\\\"b%0D%0AX-Evil: 1.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n\x89PNG\r\n--XYZ--\r\n");
  EXPECT_EQ(MultipartWriter().boundary().size(), 60u);
}

TEST(URLTest, EscapesAndResolves) {
  EXPECT_EQ(EscapePathSegment("file-1_a.b~"), "file-1_a.b~");
  // Dots are unreserved and stay as they are; the escaped slashes are what keeps the text in one
  // segment.
  EXPECT_EQ(EscapePathSegment("../a/b?c d#e%"), "..%2Fa%2Fb%3Fc%20d%23e%25");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");

  // A relative path replaces what follows the last slash of the base, while "//other/x" keeps only
  // the scheme, so the base's port 8443 is gone from the result.
  struct Case {
    const char *base, *ref, *want;
  } cases[] = {
      {"http://h/a/b?x=1", "c", "http://h/a/c"},
      {"http://h/a/b", "../d", "http://h/d"},
      {"http://h/a/b", "/e?q", "http://h/e?q"},
      {"https://h:8443/a", "//other/x", "https://other/x"},
      {"http://h/a", "https://z/y", "https://z/y"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(*got, c.want) << c.ref;
  }

  auto p = ParseURL("HTTPS://Example.COM/x?y=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, 443);
  EXPECT_EQ(p->path, "/x");
  EXPECT_EQ(p->query, "y=1");
  // The parser is told to accept schemes it does not support, so the refusal comes from ParseURL's
  // own check.
  EXPECT_FALSE(ParseURL("ftp://h/x"));
}

}  // namespace
}  // namespace talven::httpclient
