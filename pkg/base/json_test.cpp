#include "pkg/base/json.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(JsonTest, RecordsKeepFieldOrderAndMapsSortKeys) {
  json::Object rec;
  rec["zeta"] = 1;
  rec["alpha"] = json::ToObject(json::Map{{"b", 2}, {"a", 1}});
  EXPECT_EQ(json::Marshal(rec), R"({"zeta":1,"alpha":{"a":1,"b":2}})");
}

TEST(JsonTest, StringEscapesFollowTheOutputForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xff"
       "ok",
       R"("\ufffdok")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(json::Object(c.in)), c.out) << c.in;
}

TEST(JsonTest, NumbersPrintLikeTheReferenceEncoder) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {{1.0, "1"},         {0.1, "0.1"},           {2.5, "2.5"},
               {-0.5, "-0.5"},     {1e21, "1e+21"},        {1e20, "100000000000000000000"},
               {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
               {0.0, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(json::Object(c.in)), c.out) << c.in;
  }
  EXPECT_EQ(json::Marshal(json::Object(int64_t{-42})), "-42");
}

TEST(JsonTest, IndentUsesTwoBlanksAndEmptyContainersStayCompact) {
  json::Object rec;
  rec["days"] = json::Object::array();
  rec["m"] = json::Object::object();
  rec["list"] = {1, 2};
  EXPECT_EQ(json::MarshalIndent(rec),
            "{\n  \"days\": [],\n  \"m\": {},\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonTest, ParseReportsErrorsAndCaseInsensitiveLookup) {
  auto bad = json::Parse("{nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("json: ", 0), 0u);
  auto ok = json::Parse(R"({"Version": 2, "version_x": 1})");
  ASSERT_TRUE(ok.has_value());
  const json::Map* v = json::FindCI(*ok, "version");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->get<int>(), 2);
  EXPECT_EQ(json::FindCI(*ok, "missing"), nullptr);
  EXPECT_EQ(json::GetInt(*ok, "Version").value_or(0), 2);
  EXPECT_FALSE(json::GetString(*ok, "Version").has_value());
}

}  // namespace
}  // namespace talven
