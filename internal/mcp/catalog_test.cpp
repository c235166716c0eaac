// The server catalog: the built-in list, the entry rules, and snapshots from a
// catalog server on 127.0.0.1 with their memory, disk cache and fallbacks.
#include "internal/mcp/catalog.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/testutil/http_peer.h"

namespace talven::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;
using testutil::HttpPeer;
using testutil::PeerResponse;

std::vector<std::string> Names(const std::vector<CatalogEntry>& list) {
  std::vector<std::string> out;
  for (const CatalogEntry& e : list) out.push_back(e.name);
  return out;
}

TEST(CatalogRulesTest, BuiltInList) {
  std::vector<CatalogEntry> list = DefaultCatalog();
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"filesystem", "memory", "sequential-thinking", "fetch",
                                      "time", "git", "github", "everything", "sqlite"}));
  EXPECT_EQ(list[6].env,
            (std::map<std::string, std::string>{{"GITHUB_PERSONAL_ACCESS_TOKEN", ""}}));
  EXPECT_EQ(list[8].command, "uvx");
  EXPECT_EQ(list[8].args, (std::vector<std::string>{"mcp-server-sqlite", "--db-path", "."}));
  EXPECT_EQ(list[0].args,
            (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem"}));
}

TEST(CatalogRulesTest, EntryRulesInOrder) {
  std::vector<std::string> many_args(33, "a");
  std::vector<CatalogEntry> in = {
      {.name = "  ", .command = "x"},
      {.name = std::string(65, 'n'), .command = "x"},
      {.name = "a b", .command = "x"},
      {.name = "nocmd", .command = " "},
      {.name = "env", .command = "x", .env = {{"K", ""}}},
      {.name = "wd", .command = "x", .work_dir = "/tmp"},
      {.name = "args", .command = "x", .args = many_args},
      {.name = "longarg", .command = "x", .args = {std::string(257, 'a')}},
      {.name = " ok ",
       .description = " " + std::string(300, 'd'),
       .command = " npx ",
       .args = {" -y "}},
      {.name = "ok", .command = "y"},
      {.name = "env", .command = "x"},  // the refused "env" does not block it
  };
  auto [ok, refused] = SanitizeCatalog(in);
  EXPECT_EQ(Names(ok), (std::vector<std::string>{"ok", "env"}));
  EXPECT_EQ(ok[0].description, std::string(240, 'd'));
  EXPECT_EQ(ok[0].command, "npx");
  EXPECT_EQ(ok[0].args, std::vector<std::string>{" -y "});
  std::vector<std::string> reasons;
  for (const auto& r : refused) reasons.push_back(r.name + ": " + r.reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         ": 条目缺少名称",
                         std::string(65, 'n') + ": 名称超过 64 字符",
                         "a b: 名称含空白/控制符或路径分隔符",
                         "nocmd: 条目缺少命令",
                         "env: 条目携带 env（凭据必须由本机显式配置）",
                         "wd: 条目携带 work_dir（工作目录必须由本机显式配置）",
                         "args: 参数超过 32 个",
                         "longarg: 单个参数超过 256 字符",
                         "ok: 名称重复（保留首次出现）",
                     }));
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "述";
  auto cut = SanitizeCatalog({{.name = "c", .description = cjk, .command = "x"}}).first;
  EXPECT_EQ(text::RuneCount(cut[0].description), 240u);
}

TEST(CatalogRulesTest, AtMostTwoHundredEntriesAreAccepted) {
  std::vector<CatalogEntry> in;
  for (int i = 0; i < 250; ++i) in.push_back({.name = "s" + std::to_string(i), .command = "x"});
  auto [ok, refused] = SanitizeCatalog(in);
  EXPECT_EQ(ok.size(), 200u);
  ASSERT_EQ(refused.size(), 50u);
  EXPECT_EQ(refused[0].name, "s200");
  EXPECT_EQ(refused[0].reason, "超过单次目录 200 条上限");
}

TEST(CatalogRulesTest, InsecureSourcesAndTheConfigView) {
  for (const char* safe : {"https://c.example/x", "http://localhost:8/x", "http://LOCALHOST/x",
                           "http://127.0.0.2:9/x", "http://[::1]:9/x"}) {
    EXPECT_FALSE(InsecureCatalogURL(safe)) << safe;
  }
  for (const char* risky : {"http://c.example/x", "http://10.0.0.1/x", "://x"}) {
    EXPECT_TRUE(InsecureCatalogURL(risky)) << risky;
  }
  config::Config cfg;
  EXPECT_EQ(MCPConfig(cfg).catalog_url, "");
  cfg.mcp = std::make_shared<const json::Object>(
      json::Object{{"Catalog_URL", "http://h/c"}, {"catalog_cache_ttl_minutes", 5}});
  CatalogConfig c = MCPConfig(cfg);
  EXPECT_EQ(c.catalog_url, "http://h/c");
  EXPECT_EQ(c.TTL(), 5min);
  EXPECT_EQ((CatalogConfig{.catalog_cache_ttl_minutes = -3}).TTL(), Duration::zero());
}

class CatalogTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    Make();
    ASSERT_TRUE(mgr_->LoadRegistry(Data()));
    mgr_->SetCatalogSource(" " + peer_.URL() + "/catalog ", 0s);
  }
  ~CatalogTest() override { peer_.Release(); }

  void Serve(int status, std::string body) { peer_.Push(PeerResponse::JSON(status, body)); }
  std::string Cache() { return tmp_.Read("data/mcp_catalog_cache.json"); }

  HttpPeer peer_;
};

TEST_F(CatalogTest, WithoutASourceTheBuiltInListIsServed) {
  mgr_->SetCatalogSource("", 0s);
  CatalogResult r = mgr_->CatalogSnapshot(Context::Background());
  EXPECT_EQ(r.source, "builtin");
  EXPECT_EQ(r.entries.size(), 9u);
  EXPECT_TRUE(IsZero(r.fetched_at));
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(peer_.RequestCount(), 0u);
}

TEST_F(CatalogTest, ARemoteListIsCheckedKeptAndCached) {
  Serve(200, R"({"ENTRIES":[{"name":"a","command":"npx","args":["-y","pkg"],"description":"A"},
    {"Name":"b","Command":"x","Env":{"TOKEN":"t"}},{"name":"a","command":"dup"}]})");
  CatalogResult r = mgr_->CatalogSnapshot(Context::Background());
  EXPECT_EQ(r.source, "remote");
  EXPECT_EQ(r.fetched_at, now_);
  EXPECT_EQ(Names(r.entries), std::vector<std::string>{"a"});
  ASSERT_EQ(r.rejected.size(), 2u);
  EXPECT_EQ(r.rejected[0].reason, "条目携带 env（凭据必须由本机显式配置）");
  EXPECT_EQ(peer_.Requests().at(0).Header("Accept"), "application/json");
  EXPECT_EQ(testutil::ModeOf(tmp_.Join("data/mcp_catalog_cache.json")), 0600u);
  auto cache = json::Parse(Cache());
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["entries"][0],
            json::Map::parse(R"({"Name":"a","Description":"A","Command":"npx","Args":["-y","pkg"],
              "Env":null,"WorkDir":""})"));
  EXPECT_EQ((*cache)["fetched_at"], FormatRFC3339Nano(now_));

  // Kept for the default ten minutes, then fetched again.
  Advance(9min);
  EXPECT_EQ(mgr_->CatalogSnapshot(Context::Background()).source, "remote");
  EXPECT_EQ(peer_.RequestCount(), 1u);
  Advance(2min);
  Serve(404, "{}");
  CatalogResult fallback = mgr_->CatalogSnapshot(Context::Background());
  EXPECT_EQ(fallback.source, "cache");
  EXPECT_EQ(fallback.problem, "catalog: 远端状态码 404；已回退上次成功拉取的本地缓存");
  EXPECT_EQ(fallback.fetched_at, now_ - 11min);
  EXPECT_EQ(Names(fallback.entries), std::vector<std::string>{"a"});

  // A fallback is kept 30 s.
  Advance(29s);
  EXPECT_EQ(mgr_->CatalogSnapshot(Context::Background()).source, "cache");
  EXPECT_EQ(peer_.RequestCount(), 2u);
  Advance(2s);
  Serve(200, R"({"entries":[{"name":"z","command":"x"}]})");
  EXPECT_EQ(mgr_->CatalogSnapshot(Context::Background()).source, "remote");
}

TEST_F(CatalogTest, SizeCapStatusAndUndecodableBodies) {
  std::string head = R"({"entries":[{"name":"a","command":"x","description":")";
  std::string tail = R"("}]})";
  auto sized = [&](size_t n) {
    return head + std::string(n - head.size() - tail.size(), 'd') + tail;
  };
  struct Case {
    int status;
    std::string body;
    std::string problem;  // "" = remote
  };
  for (const Case& c : std::vector<Case>{
           {200, sized(1048576), ""},
           {200, sized(1048577), "catalog: 响应超过 1048576 字节上限；已回退内置清单"},
           {500, "{}", "catalog: 远端状态码 500；已回退内置清单"},
           {200, "[1]",
            "catalog: 解析响应失败: json: cannot unmarshal array into field catalog of type object"
            "；已回退内置清单"},
           {200, R"({"entries":[{"name":"e","command":"x","env":{"K":"v"}}]})",
            "catalog: 远端无可用条目（被拒 1 条）；已回退内置清单"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 40));
    mgr_->SetCatalogSource(peer_.URL(), 0s);  // forgets the last result
    tmp_.Write("data/mcp_catalog_cache.json", "");
    Serve(c.status, c.body);
    CatalogResult r = mgr_->CatalogSnapshot(Context::Background());
    EXPECT_EQ(r.problem, c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(r.source, "remote");
      EXPECT_EQ(r.entries.at(0).description.size(), 240u);
      continue;
    }
    EXPECT_EQ(r.source, "builtin");
    EXPECT_EQ(r.entries.size(), 9u);
    EXPECT_EQ(r.rejected.size(), c.body.find("\"env\"") != std::string::npos ? 1u : 0u);
  }
  EXPECT_EQ(log_->Count("[MCP] catalog cache unreadable, ignored"), 4);  // the empty file
}

TEST_F(CatalogTest, TheCacheIsWrittenOnlyWhenThePolicyAllows) {
  MakeEngine(R"({"version":1,"files":{"protected":[")" + Data() + R"("]}})");
  Make();
  ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  mgr_->SetCatalogSource(peer_.URL(), 0s);
  Serve(200, R"({"entries":[{"name":"a","command":"x"}]})");
  EXPECT_EQ(mgr_->CatalogSnapshot(Context::Background()).source, "remote");
  EXPECT_EQ(Cache(), "");
  json::Map denied = log_->With("[MCP] catalog cache write denied by policy").at(0);
  EXPECT_EQ(denied["path"], tmp_.Join("data/mcp_catalog_cache.json"));
}

}  // namespace
}  // namespace talven::mcp
