/*
 * Exercises upload, listing and deletion of provider files against a scripted peer. The tests
 * compare the exact bytes and addresses sent, and use the peer's request count to show which
 * inputs are refused before anything goes out. Handlers answer by method and path, and the
 * recorded requests are examined in the order of the calls.
 */
#include <gtest/gtest.h>

#include "internal/model/router_fixture_test.h"

namespace talven::model {
namespace {

using FilesTest = RouterFixture;

// The eight signature bytes are what the router checks; "pixels" after them shows that the rest of
// the image is not decoded. In all 14 bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

TEST_F(FilesTest, UploadSendsARealMultipartForm) {
  auto router = Make({Provider("main", "/")});
  peer_.Push(PeerResponse::JSON(
      200, R"({"id":"file-9","object":"file","bytes":14,)"
           R"("created_at":1700000000,"filename":"cat.png","purpose":"user_data"})"));
  auto info = router->UploadFile(Context(), "", "cat.png", kPNG);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, "file-9");
  EXPECT_EQ(info->purpose, "user_data");

  auto req = peer_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/files");  // no "/v1" for files
  std::string type = req.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is taken from the header and used to build the expected body, so the test needs
  // no fixed value and proves that the two agree.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(req.body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n"
                "--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cat.png\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                kPNG + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(req.Header("User-Agent"), "Talven/0.4.0");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(FilesTest, UploadChecksContentBeforeSending) {
  auto router = Make({Provider()});
  // One byte over the limit and starting with a valid PNG signature, so size is the sole reason to
  // refuse it.
  std::string big(kMaxUploadFileBytes + 1, '\0');
  big.replace(0, kPNG.size(), kPNG);
  // The near misses each fail one condition: two bytes are too short for JPEG, "GIF88a" is neither
  // GIF version, and "RIFF....WEBX" has the full 12 bytes but the wrong form type.
  struct Case {
    std::string_view data;
    Error want;
  } cases[] = {
      {"", ErrEmptyFile},
      {"\xFF\xD8", ErrUnsupportedImage},
      {"GIF88a......", ErrUnsupportedImage},
      {"RIFF....WEBX", ErrUnsupportedImage},
      {big, ErrFileTooLarge},
  };
  for (const auto& c : cases) {
    auto r = router->UploadFile(Context(), "", "f", c.data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
  }
  // No request was made: all five inputs were refused locally.
  EXPECT_EQ(peer_.RequestCount(), 0u);

  peer_.SetHandler([](const PeerRequest&) { return PeerResponse::JSON(200, R"({"id":"x"})"); });
  // The WEBP sample needs its explicit length of 12; built from the bare literal, the string would
  // stop at the first zero byte and hold just "RIFF".
  for (std::string ok :
       {std::string("\xFF\xD8\xFF"), std::string("GIF89a"), std::string("RIFF\0\0\0\0WEBP", 12)}) {
    EXPECT_TRUE(router->UploadFile(Context(), "", "f", ok)) << ok;
  }
  big.pop_back();  // exactly 64 MiB
  auto largest = router->UploadFile(Context(), "", "f", big);
  ASSERT_TRUE(largest) << largest.error().message();
  // The form's fields and boundaries come on top of the file, so the body must be larger than the
  // file itself.
  EXPECT_GT(peer_.Requests().back().body.size(), big.size());

  // Takes the io::Reader overload, which gathers the data through ReadUpload first.
  io::StringReader small(kPNG);
  ASSERT_TRUE(router->UploadFile(Context(), "", "f", small));
  EXPECT_NE(peer_.Requests().back().body.find(kPNG), std::string::npos);

  // Fails on its first read. The error is kept as a member so that the test can check its
  // identity, not just its text, after wrapping.
  struct Broken : io::Reader {
    Error err = Error::New("disk gone");
    Result<size_t> Read(char*, size_t) override { return Fail(err); }
  } broken;
  auto failed = router->UploadFile(Context(), "", "f", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read upload: disk gone");
  EXPECT_TRUE(Is(failed.error(), broken.err));
}

TEST_F(FilesTest, ListAndDelete) {
  auto router = Make({Provider()});
  peer_.SetHandler([](const PeerRequest& r) {
    if (r.method == "GET") {
      return PeerResponse::JSON(
          200, R"({"object":"list","data":[{"id":"f1","bytes":3}],"has_more":true})");
    }
    if (r.path == "/files/gone") return PeerResponse::Text(404, "no such file");
    if (r.path == "/files/boom") return PeerResponse::Text(500, "oops");
    return PeerResponse::JSON(200, R"({"deleted":true})");
  });
  auto list = router->ListFiles(Context(), "", 0);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_EQ(list->data[0].id, "f1");
  EXPECT_TRUE(list->has_more);
  ASSERT_TRUE(router->ListFiles(Context(), "main", 20));

  EXPECT_TRUE(router->DeleteFile(Context(), "", "f1"));
  EXPECT_TRUE(router->DeleteFile(Context(), "", "../a/b?c"));
  auto gone = router->DeleteFile(Context(), "", "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrFileNotFound));
  EXPECT_EQ(gone.error().message(), "file not found: no such file");
  auto boom = router->DeleteFile(Context(), "", "boom");
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().message(), "provider returned 500: oops");
  // Refused before sending, so it adds nothing to the request count below.
  EXPECT_EQ(router->DeleteFile(Context(), "", "").error().message(), "file id is required");
  // With no providers and an empty id, the provider lookup fails first.
  EXPECT_TRUE(Is(Make({})->DeleteFile(Context(), "", "").error(), ErrNoModels));

  auto got = peer_.Requests();
  // Two listings and four deletions: f1, the escaped id, gone and boom.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].target, "/files?purpose=user_data");
  EXPECT_EQ(got[1].target, "/files?purpose=user_data&limit=20");
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[2].target, "/files/f1");
  EXPECT_EQ(got[3].target, "/files/..%2Fa%2Fb%3Fc");
}

}  // namespace
}  // namespace talven::model
