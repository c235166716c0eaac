/*
 * Runs Store against real files in a temporary directory, with the data file under data/ and the
 * key under keys/. The tests write, replace or remove those files between opens, then check the
 * loaded values, the exact error texts and what is left on disk.
 */
#include "internal/secrets/secrets.h"

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"

namespace talven::secrets {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  // Each call loads a new Store from disk, so a second call within a test acts as a restart. A
  // failed load is recorded and gives null.
  std::unique_ptr<Store> Open() {
    auto s = Store::New(dir_.Join("data/secrets.json"), {dir_.Join("keys")});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  testutil::TempDir dir_;
};

TEST_F(SecretsTest, NamesAreCheckedAndTrimmedValuesKeptAsGiven) {
  auto s = Open();
  ASSERT_TRUE(s->Set("  API_KEY  ", " v1 "));
  EXPECT_EQ(*s->Get("API_KEY"), " v1 ");
  // Delete does not trim, so the padded name that Set accepted is not found, and the message
  // quotes it with its spaces.
  auto del = s->Delete("  API_KEY  ");
  EXPECT_EQ(del.error().message(), "密钥 \"  API_KEY  \" 不存在");
  // The lengths sit on both sides of the limit: one leading character plus up to 63 more, so 64
  // passes and 65 fails.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"1abc", false}, {"has space", false}, {std::string(65, 'a'), false},
               {"_a", true},    {"a.b-c", true},      {std::string(64, 'a'), true}};
  for (const auto& c : cases) EXPECT_EQ(s->Set(c.name, "v").has_value(), c.ok) << c.name;
  EXPECT_EQ(s->Set("1abc", "v").error().message(),
            "密钥名 \"1abc\" "
            "非法：只允许字母/数字/下划线/点/"
            "连字符，且以字母或下划线开头（名字会作为环境变量名注入子进程）");
  EXPECT_EQ(s->Set("X", "   ").error().message(), "密钥值不能为空（要删除请用删除操作，别写空值）");
  ASSERT_TRUE(s->Set("API_KEY", "v2"));
  auto names = s->Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "API_KEY"), 1);
}

TEST_F(SecretsTest, ValuesAreSealedOnDiskAndReopen) {
  {
    // The inner scope destroys the first store, so the later read of TOKEN can only come from the
    // file.
    auto s = Open();
    ASSERT_TRUE(s->Set("TOKEN", "sk-very-secret-value"));
  }
  std::string file = dir_.Read("data/secrets.json");
  EXPECT_EQ(file.find("sk-very-secret-value"), std::string::npos);
  // Only values are sealed; names stay readable in the JSON.
  EXPECT_NE(file.find("\"TOKEN\": \"enc:v1:"), std::string::npos);
  EXPECT_EQ(os::Stat(dir_.Join("data/secrets.json"))->perm(), 0600u);
  EXPECT_EQ(os::Stat(dir_.Join("keys/secrets.key"))->perm(), 0600u);
  EXPECT_EQ(os::Stat(dir_.Join("keys"))->perm(), 0700u);
  auto again = Open();
  EXPECT_EQ(*again->Get("TOKEN"), "sk-very-secret-value");
  EXPECT_EQ(Mask(*again->Get("TOKEN")), "sk-v****alue");
}

TEST_F(SecretsTest, PlainValuesOfOlderFilesAreReadThenSealed) {
  dir_.Write("data/secrets.json", R"({"OLD": "plain-value", "B": "x"})");
  auto s = Open();
  EXPECT_EQ(*s->Get("OLD"), "plain-value");
  // Saving NEW rewrites the whole table, which is what seals OLD without touching it by name.
  ASSERT_TRUE(s->Set("NEW", "n"));
  std::string file = dir_.Read("data/secrets.json");
  EXPECT_EQ(file.find("plain-value"), std::string::npos);
  EXPECT_EQ(*Open()->Get("OLD"), "plain-value");
}

TEST_F(SecretsTest, UnreadableSealedValueFailsTheOpenAndKeepsTheFile) {
  { ASSERT_TRUE(Open()->Set("A", "value-a")); }
  std::string before = dir_.Read("data/secrets.json");
  // With the folder gone, New creates another key and then fails to open "A" with it.
  ASSERT_TRUE(os::RemoveAll(dir_.Join("keys")));  // a different key from now on
  auto s = Store::New(dir_.Join("data/secrets.json"), {dir_.Join("keys")});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("无法解密 \"A\""), std::string::npos);
  EXPECT_EQ(dir_.Read("data/secrets.json"), before);
}

TEST_F(SecretsTest, FailedWriteChangesNothing) {
  auto s = Open();
  ASSERT_TRUE(s->Set("A", "1"));
  // A non-empty directory in place of the file makes the atomic replacement fail, even for a user
  // whom file permissions would not stop.
  ASSERT_TRUE(os::Remove(dir_.Join("data/secrets.json")));
  ASSERT_TRUE(os::MkdirAll(dir_.Join("data/secrets.json/blocker"), 0755));
  EXPECT_FALSE(s->Set("B", "2").has_value());
  EXPECT_FALSE(s->Has("B"));
  // The entry exists, so this failure comes from the write and not from the lookup.
  EXPECT_FALSE(s->Delete("A").has_value());
  EXPECT_TRUE(s->Has("A"));
}

TEST_F(SecretsTest, EmptyFilesOpenEmptyAndArraysAreRefused) {
  for (const char* content : {"", "  \n", "null"}) {
    dir_.Write("data/secrets.json", content);
    EXPECT_EQ(Open()->Len(), 0) << content;
  }
  dir_.Write("data/secrets.json", "[1,2]");
  auto s = Store::New(dir_.Join("data/secrets.json"), {dir_.Join("keys")});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("secrets: 解析 "), std::string::npos);
  // The line break in the second name must appear escaped in the message; "a" is valid, so the
  // error has to name the right field.
  dir_.Write("data/secrets.json", R"({"a":"1","b\n":2})");
  s = Store::New(dir_.Join("data/secrets.json"), {dir_.Join("keys")});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "secrets: 解析 " + dir_.Join("data/secrets.json") +
                R"( 失败: json: cannot unmarshal number into field "b\n" of type string)");
}

// The cause names the key file; the store's own words do not repeat it.
TEST_F(SecretsTest, UnreadableKeyFileIsNamedOnce) {
  const std::string key = dir_.Join("keys/secrets.key");
  // A directory at the key path gives a read error other than "not found", so no new key is
  // attempted.
  ASSERT_TRUE(os::MkdirAll(key, 0755));
  auto s = Store::New(dir_.Join("data/secrets.json"), {dir_.Join("keys")});
  ASSERT_FALSE(s.has_value());
  const std::string msg = s.error().message();
  EXPECT_TRUE(msg.starts_with("secrets: 读取密钥失败: ")) << msg;
  ASSERT_NE(msg.find(key), std::string::npos) << msg;
  // The first and last occurrence are at the same place, so the path appears once.
  EXPECT_EQ(msg.find(key), msg.rfind(key)) << msg;
}

}  // namespace
}  // namespace talven::secrets
