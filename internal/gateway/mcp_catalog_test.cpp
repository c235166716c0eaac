// The catalog route with and without an MCP manager.
#include <gtest/gtest.h>

#include "internal/gateway/gateway_test_util.h"
#include "internal/mcp/manager.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

class MCPCatalogRouteTest : public GatewayFixture {};

TEST_F(MCPCatalogRouteTest, WithoutAManagerTheListIsEmpty) {
  Start();
  auto resp = WithToken("GET", "/api/v1/mcp/catalog", Login(Device()));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"entries\":[],\"total\":0,\"source\":\"builtin\"}\n");
  EXPECT_EQ(Do("GET", "/api/v1/mcp/catalog").status, 401);
}

TEST_F(MCPCatalogRouteTest, TheBuiltInCatalogShowsEnvironmentNamesOnly) {
  auto mgr = mcp::NewManager(logger::Get(), nullptr);
  cfg_.mcp_mgr = mgr.get();
  Start();
  auto resp = WithToken("GET", "/api/v1/mcp/catalog", Login(Device()));
  ASSERT_EQ(resp.status, 200);
  json::Map b = Body(resp);
  EXPECT_EQ(b["total"], 9);
  EXPECT_EQ(b["source"], "builtin");
  EXPECT_FALSE(b.contains("fetched_at"));
  EXPECT_FALSE(b.contains("problem"));
  EXPECT_EQ(
      b["entries"][0],
      json::Map::parse(
          R"({"name":"filesystem","description":"提供对本地文件系统的读写/搜索能力（受进程权限约束）。",
              "command":"npx","args":["-y","@modelcontextprotocol/server-filesystem"]})"));
  EXPECT_EQ(b["entries"][6]["env_keys"], json::Map::parse(R"(["GITHUB_PERSONAL_ACCESS_TOKEN"])"));
  Stop();
}

}  // namespace
}  // namespace talven::gateway
