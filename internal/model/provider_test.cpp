/*
 * Checks how provider entries are read from and written to JSON, how endpoints become request
 * addresses, and which vendor rules apply. The cases use literal strings and the built-in default,
 * so they need no network and no configuration file. Each address or version case prints its input
 * on failure, which identifies the failing row.
 */
#include "internal/model/provider.h"

#include <gtest/gtest.h>

namespace talven::model {
namespace {

TEST(EndpointTest, BuildsRequestAddresses) {
  // The rows cover a kept version segment, an inserted /v1, dropped trailing slashes, a base that
  // already ends with the path, and a query that must stay behind the path. An empty base gives
  // the bare path, with no /v1.
  struct Case {
    const char *base, *want;
  } cases[] = {
      {"https://h/api/v4", "https://h/api/v4/chat/completions"},
      {"https://h/api/v4/", "https://h/api/v4/chat/completions"},
      {"https://h/api", "https://h/api/v1/chat/completions"},
      {"https://h///", "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1beta", "https://h/v1beta/chat/completions"},
      {"https://h/v2?x=1", "https://h/v2/chat/completions?x=1"},
      {"https://h/api/?key=S", "https://h/api/v1/chat/completions?key=S"},
      {"https://h/v1/chat/completions?key=S", "https://h/v1/chat/completions?key=S"},
      {"", "/chat/completions"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildEndpoint(c.base, "/chat/completions"), c.want) << c.base;
}

TEST(EndpointTest, RecognisesVersionSegments) {
  for (const char* yes : {"v1", "v4", "v1beta", "v2alpha3", "v1.5", "v10beta2.1", "https://h/v3"}) {
    EXPECT_TRUE(HasAPIVersion(yes)) << yes;
  }
  for (const char* no :
       {"V1", "api", "v1.x", "v", "v1.", "vbeta", "v1gamma", "https://h/v1/x", ""}) {
    EXPECT_FALSE(HasAPIVersion(no)) << no;
  }
}

TEST(ProviderConfigTest, ReadsKeysInAnyCaseAndWritesTheStoredForm) {
  auto j =
      json::Parse(R"([{"NAME":"a","Provider":"DeepSeek","endpoint":"https://x",)"
                  R"("Api_Key":"k","model":"m","DEFAULT":true,"context_window":65536,"extra":1},)"
                  R"({"name":"b"}])");
  ASSERT_TRUE(j);
  auto list = ProviderConfigsFromJSON(*j);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const ProviderConfig& a = (*list)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.api_key, "k");
  EXPECT_TRUE(a.is_default);
  EXPECT_EQ(a.context_window, 65536);
  // Keys come out in a fixed order whatever their input order or case; "extra" is dropped and the
  // unset kind is left out.
  EXPECT_EQ(json::Marshal(ToJSON(a)),
            R"({"name":"a","provider":"DeepSeek","endpoint":"https://x","api_key":"k",)"
            R"("model":"m","default":true,"context_window":65536})");
  EXPECT_EQ(json::Marshal(ToJSON((*list)[1])),
            R"({"name":"b","provider":"","endpoint":"","api_key":"","model":"","default":false})");

  auto bad = json::Parse(R"([{"name":"a","default":"yes"}])");
  auto failed = ProviderConfigsFromJSON(*bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "models: json: cannot unmarshal string into field default of type bool");
  // A default-built Map is null, which reads as an empty list, not as an error.
  EXPECT_TRUE(ProviderConfigsFromJSON(json::Map())->empty());
}

TEST(ProviderConfigTest, VendorRules) {
  ProviderConfig ds = DefaultProviderConfigs().front();
  EXPECT_EQ(ds.name, "deepseek");
  EXPECT_TRUE(ds.is_default);
  EXPECT_TRUE(IsDeepSeek(ds));
  EXPECT_TRUE(SupportsImageInput(ds));  // "deepseek-flash"

  // The vendor tag alone is enough here, since the endpoint is empty.
  ProviderConfig tagged{.provider = "DEEPSEEK", .model = "deepseek-chat"};
  EXPECT_TRUE(IsDeepSeek(tagged));
  EXPECT_FALSE(SupportsImageInput(tagged));
  EXPECT_TRUE(IsDeepSeek(ProviderConfig{.endpoint = "HTTPS://API.DEEPSEEK.COM/v1"}));
  ProviderConfig other{.provider = "openai", .endpoint = "https://api.example.com", .model = "x"};
  EXPECT_FALSE(IsDeepSeek(other));
  EXPECT_TRUE(SupportsImageInput(other));
}

}  // namespace
}  // namespace talven::model
