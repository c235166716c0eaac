/*
 * Checks the file systems and handlers in process: requests are built by hand, passed straight to
 * a Handler and read back from a ResponseRecorder, with no socket involved. Embedded files come
 * from a small compiled-in tree, disk files from temporary folders. The range and condition cases
 * run against both memory and descriptor content, which must answer alike.
 */
#include "pkg/httpserver/fileserver.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/httpserver/recorder.h"

namespace talven::embedded {
// Declared without a bound, so its length cannot be taken here; the separate count supplies it.
extern const talven::httpserver::EmbeddedFile kTestConsole[];
extern const size_t kTestConsoleCount;
}  // namespace talven::embedded

namespace talven::httpserver {
namespace {

// No modification time is given, so it stays zero and these files are served without
// Last-Modified.
std::shared_ptr<const FileSystem> Console() {
  return std::make_shared<EmbeddedFS>(
      std::span(embedded::kTestConsole, embedded::kTestConsoleCount));
}

// With an empty header name the request goes out without an extra header, which lets the case
// tables express a plain GET.
ResponseRecorder Get(const Handler& h, const std::string& target, const std::string& header = "",
                     const std::string& value = "") {
  Request r("GET", target);
  if (!header.empty()) r.headers().Set(header, value);
  ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(EmbeddedFS, OpensFilesAndImpliedFolders) {
  auto fs = Console();
  auto index = fs->Open("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->data, "<!doctype html>\n<title>console</title>\n");
  EXPECT_TRUE(fs->Open("assets")->is_dir);
  EXPECT_TRUE(fs->Open(".")->is_dir);
  // One name is absent; the others are refused by ValidName for "..", a leading slash and a
  // trailing slash. All must look the same to the caller: ErrNotExist.
  for (const char* bad : {"missing.js", "assets/../index.html", "/index.html", "assets/"}) {
    auto f = fs->Open(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_TRUE(Is(f.error(), ErrNotExist)) << bad;
  }
  auto sub = SubFS(fs, "assets");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->Open("app.js")->data, "console.log(\"app\");\n");
  EXPECT_FALSE(SubFS(fs, "missing"));
}

TEST(FileServer, ServesFilesFoldersAndRedirects) {
  Handler h = FileServer(Console());
  struct Case {
    std::string target;
    int status;
    std::string type_or_location;
  };
  // The third field is the content type for a 200 and the Location for a 301; for a 404 it is not
  // checked. "/assets/" is a folder without an index.html and must give 404, not a listing.
  // "/%2e%2e/secret" decodes to "/../secret".
  for (const Case& c : {
           Case{"/", 200, "text/html; charset=utf-8"},
           Case{"/assets/app.js", 200, "text/javascript; charset=utf-8"},
           Case{"/assets", 301, "/assets/"},
           Case{"/assets?x=1", 301, "/assets/?x=1"},
           Case{"/index.html", 301, "/"},
           Case{"/assets/app.js/", 301, "/assets/app.js"},
           Case{"/assets/", 404, ""},
           Case{"/missing", 404, ""},
           Case{"/%2e%2e/secret", 404, ""},
       }) {
    ResponseRecorder w = Get(h, c.target);
    EXPECT_EQ(w.code(), c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(w.headers().Get("Content-Type"), c.type_or_location) << c.target;
    } else if (c.status == 301) {
      EXPECT_EQ(w.headers().Get("Location"), c.type_or_location) << c.target;
    }
  }
}

TEST(ServeContent, HonoursRangesAndConditions) {
  // This is 22:13:20 on 14 Nov 2023, UTC. The If-Modified-Since cases stand on either side of the
  // boundary: the same second gives 304, one second earlier gives 200.
  const Time modified = FromUnix(1700000000);
  testutil::TempDir tmp;
  auto file = os::File::Open(tmp.Write("data.txt", "0123456789"), O_RDONLY);
  ASSERT_TRUE(file.has_value());
  // FileContent does not own the descriptor, so file must stay open for as long as the handler
  // runs. The size is the length of "0123456789".
  FileContent on_disk(file->fd(), 10);
  for (bool from_file : {false, true}) {
    Handler h = [&](ResponseWriter& w, Request& r) {
      // Set before ServeContent, which compares If-None-Match with the ETag already in the
      // response headers.
      w.Header().Set("ETag", "\"v1\"");
      if (from_file) {
        ServeContent(w, r, "data.txt", modified, on_disk);
      } else {
        ServeContent(w, r, "data.txt", modified, "0123456789");
      }
    };
    struct Case {
      std::string header, value;
      int status;
      std::string body;
    };
    // Bounds are inclusive, so "bytes=2-4" of ten bytes yields "234". "bytes=20-" starts past the
    // end and gives 416, while two ranges at once are ignored and give the full 200.
    // 9223372036854775808 is one more than a signed 64-bit number holds.
    for (const Case& c : {
             Case{"", "", 200, "0123456789"},
             Case{"Range", "bytes=2-4", 206, "234"},
             Case{"Range", "bytes=-3", 206, "789"},
             Case{"Range", "bytes=7-", 206, "789"},
             Case{"Range", "bytes=0-1,4-5", 200, "0123456789"},
             Case{"Range", "bytes=20-", 416, "invalid range: failed to overlap\n"},
             // Positions beyond a 64-bit number are as unsatisfiable as any.
             Case{"Range", "bytes=18446744073709551616-", 416,
                  "invalid range: failed to overlap\n"},
             Case{"Range", "bytes=99999999999999999999999-", 416,
                  "invalid range: failed to overlap\n"},
             Case{"Range", "bytes=9223372036854775808-", 416, "invalid range: failed to overlap\n"},
             Case{"Range", "bytes=0-18446744073709551617", 416,
                  "invalid range: failed to overlap\n"},
             Case{"Range", "bytes=-18446744073709551617", 416,
                  "invalid range: failed to overlap\n"},
             Case{"If-None-Match", "W/\"v1\"", 304, ""},
             Case{"If-None-Match", "\"v2\"", 200, "0123456789"},
             // A list's items may have blanks, tabs too, around them.
             Case{"If-None-Match", "\"v0\" ,\t\"v1\"\t", 304, ""},
             Case{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304, ""},
             Case{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200, "0123456789"},
         }) {
      ResponseRecorder w = Get(h, "/data.txt", c.header, c.value);
      EXPECT_EQ(w.code(), c.status) << c.header << ": " << c.value;
      EXPECT_EQ(w.body(), c.body) << c.header << ": " << c.value;
    }
    ResponseRecorder w = Get(h, "/data.txt", "Range", "bytes=2-4");
    EXPECT_EQ(w.headers().Get("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(w.headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  }
}

TEST(ServeContent, FilesGoOutInPiecesWithTheirSniffedType) {
  testutil::TempDir tmp;
  // 12 bytes of markup and 204800 of filler make 204812, more than three 64 KiB pieces, so the
  // copy loop needs a fourth one of 8204 bytes.
  std::string big = "<html><body>" + std::string(200 << 10, 'x');
  auto file = os::File::Open(tmp.Write("page", big), O_RDONLY);
  ASSERT_TRUE(file.has_value());
  FileContent content(file->fd(), static_cast<int64_t>(big.size()));
  // "page" has no extension, so the type comes from the bytes. "page.png" is an image by its name,
  // though the bytes are HTML: the extension wins.
  EXPECT_EQ(ContentTypeFor("page", content), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("page.png", content), "image/png");
  Handler h = [&](ResponseWriter& w, Request& r) {
    ServeContent(w, r, "page", kZeroTime, content);
  };
  ResponseRecorder w = Get(h, "/page");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), big);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  // Ten bytes, both ends included, starting beyond the first 64 KiB: the read has to begin at the
  // range's offset.
  w = Get(h, "/page", "Range", "bytes=100000-100009");
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(w.body(), big.substr(100000, 10));
}

TEST(DirFS, ServesFilesButNotLinksOutOfTheFolder) {
  testutil::TempDir dir;
  dir.Write("site/a.txt", "hello");
  std::string secret = dir.Write("outside/secret.txt", "secret");
  // The link's own name is valid and lies inside the folder; only resolving it shows that the
  // target is outside. The refusal must read as a missing file.
  ASSERT_TRUE(os::Symlink(secret, dir.Join("site/link.txt")));
  DirFS fs(dir.Join("site"));
  EXPECT_EQ(fs.Open("a.txt")->data, "hello");
  EXPECT_TRUE(fs.Open(".")->is_dir);
  auto leak = fs.Open("link.txt");
  ASSERT_FALSE(leak);
  EXPECT_TRUE(Is(leak.error(), ErrNotExist));
}

}  // namespace
}  // namespace talven::httpserver
