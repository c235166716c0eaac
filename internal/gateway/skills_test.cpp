// The skill routes over a real registry: install of a raw upload, listing,
// detail with requirements, the enable switch, removal, and the upload cap.
#include <gtest/gtest.h>

#include "internal/gateway/gateway_test_util.h"
#include "internal/secrets/secrets.h"
#include "internal/skill/registry.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

// The front matter gives no version, so the install and listing replies below show 0.1.0 in its
// place.
const std::string kSkillMd =
    "---\nname: notes\ndescription: Takes notes\n---\n# Notes\nWrite it down";

// The second tool has no parameters member, and of the two secrets named here the detail test
// stores just SMTP_KEY. One skill thus covers a tool with and without a schema, and a requirement
// that is met and one that is not.
const std::string kJSONSkill = R"({"name":"mailer","description":"Sends mail","version":"1.2",
  "tags":["mail"],"content":"Send it","tools":[{"name":"send","description":"d",
  "parameters":{"type":"object"}},{"name":"peek","description":"p"}],
  "parameters":{"to":"who"},"requires":{"mcp":["smtp"],"secrets":["SMTP_KEY","OTHER"]}})";

// cfg_ receives a raw pointer to registry_, so the fixture keeps the registry alive while the
// server uses it.
class SkillRouteTest : public GatewayFixture {
 protected:
  // The base goes first, since tmp_ and cfg_ are its members. The server is not started here: each
  // test calls Start itself and can add further services to cfg_ before that.
  void SetUp() override {
    GatewayFixture::SetUp();
    auto reg = skill::NewRegistryWithState(tmp_.Join("skills"), tmp_.Join("skills_state.json"));
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
    registry_ = std::move(*reg);
    cfg_.skill_reg = registry_.get();
  }
  // Logs in on the first call and reuses the token afterwards, so Start must have run before a
  // test calls this.
  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    if (token_.empty()) token_ = Login(Device());
    return WithToken(method, path, token_, body);
  }
  std::unique_ptr<skill::Registry> registry_;
  std::string token_;
};

TEST_F(SkillRouteTest, ARawSkillIsInstalledListedSwitchedAndRemoved) {
  Start();
  auto installed = Call("POST", "/api/v1/skills", kSkillMd);
  ASSERT_EQ(installed.status, 200) << installed.body;
  // Comparing the whole body also catches a member that is added or dropped.
  EXPECT_EQ(Body(installed), json::Map::parse(R"({"installed":[{"name":"notes",
    "description":"Takes notes","version":"0.1.0","format":"skill_md","scope":"user",
    "enabled":true}],"total":1})"));
  // The name is already taken, so a repeated upload is a conflict and does not replace the skill.
  EXPECT_EQ(Call("POST", "/api/v1/skills", kSkillMd).status, 409);
  EXPECT_EQ(Body(Call("POST", "/api/v1/skills", ""))["code"], "bad_request");

  auto disabled = Call("PUT", "/api/v1/skills/notes/enabled", R"({"enabled":false})");
  EXPECT_EQ(Body(disabled), json::Map::parse(R"({"name":"notes","enabled":false,"scope":"user"})"));
  // Compared as raw text, because parsed values would hide the member order and the trailing
  // newline. A disabled skill stays listed: total remains 1 while enabled drops to 0.
  EXPECT_EQ(Call("GET", "/api/v1/skills").body,
            R"({"skills":[{"name":"notes","description":"Takes notes","version":"0.1.0",)"
            R"("format":"skill_md",)"
            R"("scope":"user","enabled":false}],"total":1,"enabled":0})"
            "\n");

  // The message is matched as a prefix, since in some rows the parser's own wording follows it. A
  // missing or null enabled is refused and not read as false. The row padded with 9000 characters
  // is well-formed JSON that is still rejected, so this route accepts far less than the upload
  // route does. The last row has a good body and fails on the name alone.
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/api/v1/skills/notes/enabled", "{}", 400, "enabled 字段必填（显式 true/false）"},
      {"/api/v1/skills/notes/enabled", R"({"enabled":null})", 400,
       "enabled 字段必填（显式 true/false）"},
      {"/api/v1/skills/notes/enabled", "", 400, "请求体不是合法 JSON: "},
      {"/api/v1/skills/notes/enabled", R"({"enabled":"yes"})", 400,
       "请求体不是合法 JSON: json: cannot unmarshal string into field enabled of type bool"},
      {"/api/v1/skills/notes/enabled", "[1]", 400,
       "请求体不是合法 JSON: json: cannot unmarshal array into the request body"},
      {"/api/v1/skills/notes/enabled",
       R"({"enabled":true,"pad":")" + std::string(9000, 'x') + "\"}", 400, "请求体不是合法 JSON: "},
      {"/api/v1/skills/none/enabled", R"({"enabled":true})", 404, "skill not found: none"},
  };
  for (const Case& tc : cases) {
    auto resp = Call("PUT", tc.path, tc.body);
    // Just the first 30 characters are printed, which keeps the padded row from flooding the
    // output.
    EXPECT_EQ(resp.status, tc.status) << tc.body.substr(0, 30);
    EXPECT_TRUE(Body(resp)["message"].get<std::string>().starts_with(tc.message)) << resp.body;
  }

  auto removed = Call("DELETE", "/api/v1/skills/notes");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  // A second removal reports 404, so a client can tell it from the one that took effect.
  auto again = Call("DELETE", "/api/v1/skills/notes");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["code"], "not_found");
  EXPECT_EQ(Call("GET", "/api/v1/skills/notes").status, 404);
}

TEST_F(SkillRouteTest, DetailShowsToolsAndWhatTheSkillNeeds) {
  auto store = secrets::Store::New(tmp_.Join("secrets.json"), {.key_dir = tmp_.Join("key")});
  ASSERT_TRUE(store.has_value());
  // Stored before the request, so SMTP_KEY comes out as met while OTHER does not.
  ASSERT_TRUE((*store)->Set("SMTP_KEY", "abcdefghijkl").has_value());
  cfg_.secrets = store->get();
  Start();
  ASSERT_EQ(Call("POST", "/api/v1/skills", kJSONSkill).status, 200);
  auto resp = Call("GET", "/api/v1/skills/mailer");
  ASSERT_EQ(resp.status, 200) << resp.body;
  json::Map d = Body(resp)["skill"];
  EXPECT_EQ(d["version"], "1.2");
  EXPECT_EQ(d["format"], "json");
  EXPECT_EQ(d["content"], "Send it");
  // The tool peek must come back without a parameters key, not with an empty or null one.
  EXPECT_EQ(d["tools"], json::Map::parse(R"([{"name":"send","description":"d",
    "parameters":{"type":"object"}},{"name":"peek","description":"p"}])"));
  EXPECT_EQ(d["parameters"], json::Map::parse(R"({"to":"who"})"));
  // The path lies under a temporary folder and differs between runs, so the test asks no more than
  // that it is present.
  EXPECT_FALSE(d["dir"].get<std::string>().empty());
  // The order is fixed: the MCP server first, then the secrets as the skill lists them. A met
  // entry has no detail, and the hint of an unmet secret repeats its name.
  EXPECT_EQ(d["requirements"], json::Map::parse(R"([
    {"kind":"mcp","name":"smtp","met":false,
     "detail":"MCP server 未运行或未注册：装好并启动后它的工具才会桥接进来（设置页 → MCP）"},
    {"kind":"secret","name":"SMTP_KEY","met":true},
    {"kind":"secret","name":"OTHER","met":false,
     "detail":"密钥未配置：在下方填入（MCP env 里以 secret:OTHER 引用）"}])"));
  // "market" is the market listing, never a skill's detail.
  EXPECT_EQ(Body(Call("GET", "/api/v1/skills/market")), json::Map::parse(R"({"enabled":false})"));
}

TEST_F(SkillRouteTest, TheUploadCapIsTwentyMebibytes) {
  Start();
  // 20 << 20 is 20,971,520 bytes.
  const size_t cap = 20 << 20;
  auto at = Call("POST", "/api/v1/skills", std::string(cap, 'x'));
  EXPECT_EQ(at.status, 400);
  // A run of x is no valid skill, so a body at the cap also gets 400. The message is what tells a
  // body that was read and then rejected from one that was too long to read.
  EXPECT_FALSE(Body(at)["message"].get<std::string>().starts_with("读取上传载荷失败")) << at.body;
  // One byte past the cap must fail in the reading step.
  auto over = Call("POST", "/api/v1/skills", std::string(cap + 1, 'x'));
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE(
      Body(over)["message"].get<std::string>().starts_with("读取上传载荷失败（超过 20 MiB？）: "))
      << over.body;
}

}  // namespace
}  // namespace talven::gateway
