// The workspace routes over a real HTTP connection: uploads (form orders,
// failures, the memory document that follows each file), raw reads, folders
// and deletion.
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "internal/gateway/memory_test_util.h"
#include "internal/ingest/ingest.h"

namespace talven::gateway {
namespace {

using testing::MemoryFixture;

// SHA-256 of the five bytes "hello", as the filed document prints it. It fits only tests that
// upload exactly that content.
constexpr char kHelloSum[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// The tests act through HTTP calls and then check the result from behind them: the workspace
// folder on disk and the document store of mem_sys_. An upload or deletion has to leave those two
// in step, which an HTTP answer alone would not show. The helpers report problems with EXPECT, so
// a failed one still returns a value and the test goes on.
class WorkspaceApiTest : public MemoryFixture {
 protected:
  // The document's content with its filing time replaced by "T" (checked
  // for its form first).
  std::string DocWithoutTime(const std::string& name) {
    auto resp = Call("GET", DocPath(name));
    EXPECT_EQ(resp.status, 200) << resp.body;
    // An answer without "content" gives an empty string, which then fails the search below instead
    // of throwing.
    std::string content = Body(resp).value("content", "");
    std::smatch m;
    // The time has minute precision and changes from run to run, so its form is all that can be
    // checked. Swapping in "T" lets a caller compare the rest of the document as one exact string.
    static const std::regex kTime(R"(\| 入档时间 \| (\d{4}-\d\d-\d\d \d\d:\d\d) \|)");
    EXPECT_TRUE(std::regex_search(content, m, kTime)) << content;
    return std::regex_replace(content, kTime, "| 入档时间 | T |");
  }

  // Reads the folder on disk rather than the tree route. The tree leaves dot names and upload
  // spools out, so a leftover would go unnoticed there but shows up here.
  std::vector<std::string> WorkspaceNames(const std::string& dir = "") {
    std::vector<std::string> names;
    auto entries = os::ReadDir(WorkspaceFile(dir));
    EXPECT_TRUE(entries.has_value());
    if (entries) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  // The workspace path that a stored document says it describes, or "" when there is no such
  // document. Comparing it with a path therefore also proves that the document exists.
  std::string DescribedPath(const std::string& name) {
    auto doc = mem_sys_->docs->Get(name);
    return doc ? ingest::IngestDocPath(*doc) : "";
  }
};

TEST_F(WorkspaceApiTest, UploadIsFiledAndTheDocumentFollowsTheFile) {
  StartSignedIn();
  auto up = Upload("notes.txt", "hello");
  ASSERT_EQ(up.status, 200) << up.body;
  // Compared as raw text, so the key order and the closing newline count too. A file in the
  // workspace root has "." as its folder.
  EXPECT_EQ(up.body, "{\"path\":\"notes.txt\",\"name\":\"notes.txt\",\"dir\":\".\"}\n");
  EXPECT_EQ(DocWithoutTime("上传文件/notes"),
            std::string("---\ntitle: notes.txt\ntype: 上传文件\naliases: notes.txt, notes\n---\n\n"
                        "# 上传文件：notes.txt\n\n| 项 | 值 |\n|---|---|\n"
                        "| 工作区路径 | `notes.txt` |\n| 大小 | 5 字节 |\n| SHA-256 | `") +
                kHelloSum +
                "` |\n| 入档时间 | T |\n| 正文来源 | 原文（文本文件） |\n\n## 正文\n\nhello\n");
  EXPECT_EQ(log_->Count("[GATEWAY] 上传已入档记忆文档"), 1);

  // The same content under another name is the file already held.
  auto again = Upload("copy.txt", "hello", "sub");
  EXPECT_EQ(Body(again).value("path", ""), "notes.txt");
  EXPECT_EQ(log_->Count("[GATEWAY] 上传内容已存在，复用既有文件"), 1);
  EXPECT_EQ(WorkspaceNames(), std::vector<std::string>{"notes.txt"});

  // The handler collects the document names under the path before it deletes the file, then drops
  // those documents. The cleanup line is logged only when at least one was dropped, so a count of
  // 1 confirms the second step.
  EXPECT_EQ(Call("DELETE", "/api/v1/workspace?path=notes.txt").status, 204);
  EXPECT_EQ(Call("GET", DocPath("上传文件/notes")).status, 404);
  EXPECT_EQ(log_->Count("[GATEWAY] 已同步清理入档文档"), 1);

  // A document the user deletes is set aside: the backfill leaves it out,
  // a new upload of the file brings it back.
  ASSERT_EQ(Upload("notes.txt", "hello").status, 200);
  // The "\" and the ".md" ending lead to the same document as "上传文件/notes", and the ignore list
  // below holds it under that plain name.
  EXPECT_EQ(Call("DELETE", DocPath("上传文件\\notes.md")).status, 204);
  EXPECT_EQ(mem_sys_->docs->IgnoredIngests(), std::set<std::string>{"上传文件/notes"});
  ingest::BackfillCounts n =
      ingest::BackfillUploadedDocs(Context::Background(), *ws_store_, *mem_sys_->docs);
  EXPECT_EQ(n.ingested, 0);
  EXPECT_EQ(n.skipped, 1);
  EXPECT_EQ(Call("GET", DocPath("上传文件/notes")).status, 404);
  // The file is still on disk, so this upload is answered as reused content. The handler files the
  // document for reused files as well, and that clears the ignore mark; a shortcut for reused
  // files there would break this.
  ASSERT_EQ(Upload("notes.txt", "hello").status, 200);
  EXPECT_EQ(Call("GET", DocPath("上传文件/notes")).status, 200);
  EXPECT_TRUE(mem_sys_->docs->IgnoredIngests().empty());
}

// An uploaded file's name, and that of a file put in the workspace by hand,
// reach the file and its document without a mark that reorders text.
TEST_F(WorkspaceApiTest, FileNamesWithReorderMarksAreFiledWithout) {
  StartSignedIn();
  // U+202E makes the text after it display right to left, so this name would look like
  // "reporttxt.pdf" while really ending in ".txt".
  auto up = Upload("report\u202efdp.txt", "hello");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Body(up)["name"], "reportfdp.txt");
  EXPECT_EQ(DescribedPath("上传文件/reportfdp"), "reportfdp.txt");

  // Written straight to disk, so no upload cleaning touches the name. The document's name loses
  // U+2066 and the 0x7f byte and becomes "abcd", while the path it records keeps both, since that
  // is what the file is still called.
  ASSERT_TRUE(os::WriteFile(WorkspaceFile("ab\u2066cd\x7f.txt"), "by hand", 0600));
  ingest::BackfillCounts n =
      ingest::BackfillUploadedDocs(Context::Background(), *ws_store_, *mem_sys_->docs);
  EXPECT_EQ(n.ingested, 1);
  EXPECT_EQ(DescribedPath("上传文件/abcd"), "ab\u2066cd\x7f.txt");
}

// An uploaded file's name is stored as it is answered: each byte that is not
// UTF-8 becomes U+FFFD, so the answered path reads and deletes the file, and
// names that differ only there, or from one that holds U+FFFD itself, answer
// paths of their own. A folder that is not UTF-8 is refused.
TEST_F(WorkspaceApiTest, FileNamesThatAreNotUTF8AreStoredAsAnswered) {
  StartSignedIn();
  // The contents all differ, or the store would answer with a file it already holds. \xff and \xfe
  // both turn into U+FFFD, so the second name collides and gets " (1)". \xe4\xb8 is a three-byte
  // character cut short and yields two marks, one per byte, which the fourth name then collides
  // with. Some literals are split because a hex escape would otherwise swallow the "b" of "byte"
  // as another digit.
  struct Case {
    std::string filename, content, path;
  } cases[] = {
      {"raw\xff"
       "byte.txt",
       "one", "raw\uFFFDbyte.txt"},
      {"raw\xfe"
       "byte.txt",
       "two", "raw\uFFFDbyte (1).txt"},
      {"half\xe4\xb8.txt", "three", "half\uFFFD\uFFFD.txt"},
      {"half\uFFFD\uFFFD.txt", "four", "half\uFFFD\uFFFD (1).txt"},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    auto up = Upload(c.filename, c.content);
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(Body(up)["path"], c.path) << up.body;
    paths.push_back(c.path);
  }
  // Both lists are sorted because the order of a folder listing need not be the order of the
  // uploads.
  std::vector<std::string> stored = WorkspaceNames();
  std::sort(stored.begin(), stored.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(stored, paths);
  for (const Case& c : cases) {
    auto raw = Call("GET", "/api/v1/workspace/raw?path=" + Query(c.path));
    EXPECT_EQ(raw.status, 200) << c.path;
    EXPECT_EQ(raw.body, c.content) << c.path;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Call("DELETE", "/api/v1/workspace?path=" + Query(c.path)).status, 204) << c.path;
  }
  EXPECT_TRUE(WorkspaceNames().empty());

  // File names are repaired but folder names are not: the request fails, and the message shows the
  // bad byte as the text \xff.
  auto folder = Upload("a.txt", "in a folder",
                       "d\xff"
                       "d");
  EXPECT_EQ(folder.status, 400);
  EXPECT_EQ(Body(folder)["error"],
            "workspace: \"d\\xffd\" 含无效的 UTF-8 字节: invalid workspace path");
  EXPECT_TRUE(WorkspaceNames().empty());
}

TEST_F(WorkspaceApiTest, UploadPagesAreNoOrphansInTheWiki) {
  StartSignedIn();
  ASSERT_EQ(Upload("notes.txt", "hello").status, 200);
  // Put directly into the store, with no upload behind it and no page linking to it. It is the
  // control: the wiki must report this page as an orphan and still count the upload's page among
  // the two.
  ASSERT_TRUE(mem_sys_->docs->Put("plain", "# plain\n"));
  auto resp = Call("GET", "/api/v1/memory/wiki");
  ASSERT_EQ(resp.status, 200) << resp.body;
  json::Map wiki = Body(resp);
  std::vector<std::string> orphans;
  for (const json::Map& f : wiki["findings"]) {
    if (f["kind"] == "orphan") orphans.push_back(f["page"].get<std::string>());
  }
  EXPECT_EQ(orphans, std::vector<std::string>{"plain"});
  EXPECT_EQ(wiki["stats"]["pages"], 2);
  EXPECT_EQ(wiki["stats"]["orphans"], 1);
}

TEST_F(WorkspaceApiTest, FilesSharingAStemShareTheLastDocument) {
  StartSignedIn();
  // A document is named after the file's stem, so x/report.txt and y/report.md both map to
  // "上传文件/report" and the later upload takes it over.
  ASSERT_EQ(Upload("report.txt", "one", "x").status, 200);
  ASSERT_EQ(Upload("report.md", "two", "y").status, 200);
  EXPECT_EQ(DescribedPath("上传文件/report"), "y/report.md");
  // Deleting x leaves the document of the file in y.
  EXPECT_EQ(Call("DELETE", "/api/v1/workspace?path=x").status, 204);
  EXPECT_EQ(DescribedPath("上传文件/report"), "y/report.md");
  // A path written with "\" still takes its document along.
  EXPECT_EQ(Call("DELETE", "/api/v1/workspace?path=" + Query("y\\report.md")).status, 204);
  EXPECT_FALSE(mem_sys_->docs->Get("上传文件/report").has_value());

  // A shared document dropped with its file returns for the other one.
  ASSERT_EQ(Upload("r.txt", "1", "a").status, 200);
  ASSERT_EQ(Upload("r.txt", "2", "b").status, 200);
  EXPECT_EQ(Call("DELETE", "/api/v1/workspace?path=b").status, 204);
  EXPECT_FALSE(mem_sys_->docs->Get("上传文件/r").has_value());
  ingest::BackfillCounts n =
      ingest::BackfillUploadedDocs(Context::Background(), *ws_store_, *mem_sys_->docs);
  EXPECT_EQ(n.ingested, 1);
  EXPECT_EQ(DescribedPath("上传文件/r"), "a/r.txt");
}

TEST_F(WorkspaceApiTest, UploadFormsInEitherOrderAndTheirFailures) {
  StartSignedIn();
  auto first = Upload("a.txt", "A", "  docs  ");
  EXPECT_EQ(Body(first).value("path", ""), "docs/a.txt");
  // With the file first, its folder is not yet known, so the content is spooled while the form is
  // read on. "other" is skipped, the first "path" sets the folder, and the second is ignored
  // because one is already set.
  httpclient::MultipartWriter late;
  late.AddFile("file", "b.txt", "B");
  late.AddField("other", "x");
  late.AddField("path", "late");
  late.AddField("path", "ignored");
  auto second = PostForm(late);
  EXPECT_EQ(second.body, "{\"path\":\"late/b.txt\",\"name\":\"b.txt\",\"dir\":\"late\"}\n");

  // A "file" field without a file name is not an upload, so that form counts as having none. The
  // 9000-byte folder exceeds the 8192-byte field limit. "***.txt" passes as sent but is cleaned to
  // ".txt", which is why the dot check looks at the cleaned name.
  struct Case {
    std::string name;
    std::function<httpclient::Response()> send;
    std::string want;  // the error text, or its start when it ends in "…"
  } cases[] = {
      {"not a form", [&] { return Call("POST", "/api/v1/workspace/upload", "{\"file\":\"x\"}"); },
       "解析上传表单失败: request Content-Type isn't multipart/form-data"},
      {"no file part",
       [&] {
         httpclient::MultipartWriter f;
         f.AddField("path", "x");
         f.AddField("file", "not a file");
         return PostForm(f);
       },
       "缺少表单字段 file"},
      {"cut-off form",
       [&] {
         httpclient::MultipartWriter f;
         f.AddFile("file", "cut.txt", "data");
         std::string body = f.Finish();
         // Cuts into the end of the form, after the file's data. Although "data" arrived whole,
         // the file must not be kept, and the answer must blame the form rather than the store.
         body.resize(body.size() - 10);
         return Do("POST", "/api/v1/workspace/upload", body,
                   {{"Authorization", "Bearer " + token_}, {"Content-Type", f.ContentType()}});
       },
       "解析上传表单失败: multipart: unexpected end of body"},
      {"climbing folder", [&] { return Upload("c.txt", "C", "../up"); },
       "workspace: \"../up/c.txt\" 不允许上级路径: invalid workspace path"},
      {"long folder field", [&] { return Upload("d.txt", "D", std::string(9000, 'p')); },
       "解析上传表单失败: multipart: field \"path\" too large (limit 8192 bytes)"},
      // Names the listing would hide, before and after cleaning.
      {"dot name", [&] { return Upload(".env", "E=1", "docs"); },
       "workspace: \".env\" 以“.”开头，会成为隐藏文件而不在工作区中显示，请改名后再上传"},
      {"dot after cleaning", [&] { return Upload("***.txt", "T"); },
       "workspace: \".txt\" 以“.”开头，会成为隐藏文件而不在工作区中显示，请改名后再上传"},
  };
  for (const Case& c : cases) {
    auto resp = c.send();
    EXPECT_EQ(resp.status, 400) << c.name;
    EXPECT_EQ(Body(resp).value("error", ""), c.want) << c.name;
  }
  // Refused requests wrote nothing and left no spool behind.
  EXPECT_EQ(WorkspaceNames(), (std::vector<std::string>{"docs", "late"}));
}

// A folder path deeper than the file system takes (3,000 segments) is
// refused by the path rules before any folder is made.
TEST_F(WorkspaceApiTest, OverLongPathsAreRefusedBeforeAnythingIsCreated) {
  StartSignedIn();
  std::string deep;
  // Gives 6000 bytes: over the 4095-byte path limit, yet under the 8192 bytes allowed for the
  // upload's path field and for the folder request's body. So it is the path rule that answers in
  // both requests, not a size limit on the input.
  for (int i = 0; i < 3000; ++i) deep += "a/";
  auto up = Upload("deep.txt", "D", deep);
  EXPECT_EQ(up.status, 400) << up.body;
  std::string err = Body(up).value("error", "");
  EXPECT_TRUE(err.starts_with("workspace: \"a/a/a/")) << err;
  EXPECT_TRUE(err.ends_with(" 路径超长（最多 4095 字节）: invalid workspace path")) << err;
  auto mk = Call("POST", "/api/v1/workspace/dir", json::Marshal(json::Object{{"path", deep}}));
  EXPECT_EQ(mk.status, 400) << mk.body;
  EXPECT_TRUE(WorkspaceNames().empty());
}

// The file part first: it is spooled, and the spool stops one byte past the
// limit so the store refuses it as it refuses a streamed one.
TEST_F(WorkspaceApiTest, OverSizeUploadsAreRefusedAndLeaveNothing) {
  StartSignedIn();
  httpclient::MultipartWriter f;
  // One byte over the file limit still fits the request's body limit, which leaves 1 MiB for the
  // form around the file. The loop stops at the over-size file before reading "path", so the error
  // names "big.bin" and not "big/big.bin".
  f.AddFile("file", "big.bin", std::string(workspace::kMaxUploadSize + 1, 'z'));
  f.AddField("path", "big");
  auto resp = PostForm(f);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(Body(resp).value("error", ""),
            "workspace: \"big.bin\": workspace file too large（上限 64 MiB）");
  EXPECT_TRUE(WorkspaceNames().empty());
}

TEST_F(WorkspaceApiTest, RawFilesNeverRunAsPages) {
  StartSignedIn();
  // The length is given because the data holds zero bytes, at which a plain C string would end: 8
  // bytes of signature, 4 of length and 4 of "IHDR" make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // "page" and "feed" have no extension, so their type has to come from the content. The type is
  // compared without its "; charset" part when choosing attachment, and SVG is caught by its
  // "+xml" ending.
  struct Case {
    std::string name, data;
    bool attachment;
    std::string type;
  } cases[] = {
      {"a.html", "<html>hi</html>", true, "text/html; charset=utf-8"},
      {"a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true, "image/svg+xml"},
      {"page", "<html><body>x", true, "text/html; charset=utf-8"},
      {"feed", "<?xml version=\"1.0\"?><rss/>", true, "text/xml; charset=utf-8"},
      {"pic.png", png, false, "image/png"},
      {"note.txt", "0123456789", false, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Upload(c.name, c.data).status, 200) << c.name;
    auto resp = Call("GET", "/api/v1/workspace/raw?path=" + c.name);
    EXPECT_EQ(resp.status, 200) << c.name;
    EXPECT_EQ(resp.body, c.data) << c.name;
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.type) << c.name;
    std::string disposition = resp.headers.Get("Content-Disposition");
    EXPECT_EQ(disposition.starts_with("attachment"), c.attachment) << disposition;
    if (!c.attachment) {
      EXPECT_EQ(disposition, "inline");
    }
    EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_TRUE(resp.headers.Get("Content-Security-Policy").starts_with("sandbox")) << c.name;
    EXPECT_FALSE(resp.headers.Get("Last-Modified").empty()) << c.name;
  }
  // Both ends of a byte range are included, so 2-4 of "0123456789" is the three bytes "234".
  auto part = Do("GET", "/api/v1/workspace/raw?path=note.txt", "",
                 {{"Authorization", "Bearer " + token_}, {"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");

  // Must exist before the loop below, or "folder" would be answered 404 as missing instead of 400
  // as not a file. There "..%2Fx" decodes to "../x", and "%20" is trimmed to an empty path.
  ASSERT_EQ(Call("POST", "/api/v1/workspace/dir", R"({"path":"folder"})").status, 200);
  for (auto [query, status] :
       {std::pair{"folder", 400}, {"missing.txt", 404}, {"..%2Fx", 400}, {"%20", 400}}) {
    auto resp = Call("GET", std::string("/api/v1/workspace/raw?path=") + query);
    EXPECT_EQ(resp.status, status) << query;
    EXPECT_FALSE(Body(resp).value("error", "").empty()) << query;
  }
  EXPECT_EQ(Body(Call("GET", "/api/v1/workspace/raw")).value("error", ""), "path is required");
}

TEST_F(WorkspaceApiTest, FoldersTreeAndDeletion) {
  StartSignedIn();
  auto made = Call("POST", "/api/v1/workspace/dir", R"({"path":"  docs  "})");
  EXPECT_EQ(made.body, "{\"status\":\"created\",\"path\":\"docs\"}\n");
  // Creating a folder that already exists succeeds, so a client may repeat the request.
  EXPECT_EQ(Call("POST", "/api/v1/workspace/dir", R"({"path":"docs"})").status, 200);
  struct Case {
    std::string body, want;
    int status;
  } cases[] = {
      {"not json", "invalid request body", 400},
      {R"({"path":5})", "invalid request body", 400},
      {R"({"path":"  "})", "path is required", 400},
      {"{}", "path is required", 400},
      {R"({"path":"../out"})", "workspace: \"../out\" 不允许上级路径: invalid workspace path", 400},
  };
  for (const Case& c : cases) {
    auto resp = Call("POST", "/api/v1/workspace/dir", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(Body(resp).value("error", ""), c.want) << c.body;
  }
  // The tree is one flat list: the folder comes before its file, and the file carries its full
  // path.
  ASSERT_EQ(Upload("a.txt", "A", "docs").status, 200);
  json::Map tree = Body(Call("GET", "/api/v1/workspace/tree"));
  ASSERT_EQ(tree["entries"].size(), 2u);
  EXPECT_EQ(tree["entries"][0]["path"], "docs");
  EXPECT_EQ(tree["entries"][0]["is_dir"], true);
  EXPECT_EQ(tree["entries"][1]["path"], "docs/a.txt");
  EXPECT_EQ(tree["entries"][1]["size"], 1);

  // A missing path is refused before the store is asked to delete anything. Deleting "docs"
  // afterwards takes the file inside along, which the empty tree confirms.
  EXPECT_EQ(Body(Call("DELETE", "/api/v1/workspace")).value("error", ""), "path is required");
  EXPECT_EQ(Call("DELETE", "/api/v1/workspace?path=nothing").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/workspace?path=docs").status, 204);
  EXPECT_TRUE(Body(Call("GET", "/api/v1/workspace/tree"))["entries"].empty());
}

}  // namespace
}  // namespace talven::gateway
