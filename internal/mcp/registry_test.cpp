// The registry of the manager: loading with its refusals, Add and Remove
// against the file, and the status rows.
#include <gtest/gtest.h>

#include "internal/mcp/mcp_test_util.h"

namespace talven::mcp {
namespace {

using testing::ManagerFixture;

class RegistryTest : public ManagerFixture {
 protected:
  std::string File() { return tmp_.Read("data/mcp_registry.json"); }
};

// Three ways to have no servers: a missing file returns early without a log record, while "[]" and
// "null" both parse to an empty list and log zero counts.
TEST_F(RegistryTest, EmptyAndMissingFilesLoadNothing) {
  Make();
  ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  EXPECT_EQ(log_->Count("[MCP] loaded registry"), 0);  // missing: nothing logged
  for (const char* doc : {"[]", "null"}) {
    tmp_.Write("data/mcp_registry.json", doc);
    ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  }
  std::vector<json::Map> loaded = log_->With("[MCP] loaded registry");
  ASSERT_EQ(loaded.size(), 2u);
  // Index 1 is the record of the "null" document, the second one written.
  EXPECT_EQ(loaded[1]["servers"], 0);
  EXPECT_EQ(loaded[1]["rejected"], 0);
  EXPECT_TRUE(mgr_->ListServers().empty());

  // Malformed JSON fails the load as a whole, unlike a single bad entry, which is only listed as
  // rejected.
  tmp_.Write("data/mcp_registry.json", "{not json");
  auto st = mgr_->LoadRegistry(Data());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse mcp registry: ")) << st.error().message();
}

// Five entries meet each outcome of LoadEntries: "w" fails validation, "missing" fails policy, and
// "ok" and the two "dup" entries are accepted, giving 3 and 2.
TEST_F(RegistryTest, RefusedEntriesAreListedNeverStartedAndTheFileStaysAsWritten) {
  std::string doc = R"([
    {"name": "ok", "command": ")" TALVEN_MCP_FAKE R"("},
    {"name": "w", "transport": "websocket", "url": "ws://127.0.0.1:1/x"},
    {"name": "missing", "command": "no-such-program-here"},
    {"name": "dup", "command": "/bin/true"},
    {"name": "dup", "command": "/bin/false"}
  ])";
  tmp_.Write("data/mcp_registry.json", doc);
  Make();
  ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  mgr_->StartAll(Context::Background());
  // Compared as raw text: neither the load nor the start may rewrite the file, not even to drop
  // refused entries or store resolved paths.
  EXPECT_EQ(File(), doc);

  json::Map loaded = log_->With("[MCP] loaded registry").at(0);
  EXPECT_EQ(loaded["servers"], 3);  // both "dup" entries count
  EXPECT_EQ(loaded["rejected"], 2);
  json::Map invalid = log_->With("[MCP] registry entry rejected by validation").at(0);
  EXPECT_EQ(invalid["name"], "w");
  // The unknown transport is described in the stdio form, and the entry has no command, so nothing
  // follows the space.
  EXPECT_EQ(invalid["config"], "stdio ");
  EXPECT_EQ(
      invalid["error"],
      R"(mcp: w (invalid mcp server config): 未知 transport "websocket"（可用: stdio / http）)");
  EXPECT_EQ(log_->With("[MCP] registry entry rejected by policy").at(0)["name"], "missing");

  std::vector<RejectedEntry> rejected = mgr_->Rejected();
  // Rejections keep the order of the file, whichever check refused them.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].name, "w");
  EXPECT_EQ(rejected[1].command, "no-such-program-here");
  EXPECT_TRUE(rejected[1].reason.starts_with("policy: register exec")) << rejected[1].reason;

  std::vector<ServerStatus> servers = mgr_->ListServers();
  // Two rows for three accepted entries, since servers are held by name. The rows come in name
  // order, so "dup" precedes "ok" although the file has it last.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "dup");
  EXPECT_EQ(servers[0].command, "/bin/false");  // the later entry is in force
  EXPECT_EQ(servers[1].name, "ok");
  EXPECT_TRUE(servers[1].running);

  // A name only the file holds (refused at load) cannot be added again.
  auto again = mgr_->Add(Context::Background(), {.name = "w", .command = "/bin/true"});
  // "w" is not among the servers held and /bin/true passes the policy, so this refusal comes from
  // Add's scan of the file.
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExists));
  EXPECT_EQ(again.error().message(), "mcp: add w (mcp server already exists)");
  // Nor a name the manager holds whose entries left the file behind its back.
  tmp_.Write("data/mcp_registry.json", "[]");
  auto taken = mgr_->Add(Context::Background(), {.name = "dup", .command = "/bin/true"});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrExists));
  // The refusal came before any write, so the file is still the text set above.
  EXPECT_EQ(File(), "[]");
  // A rejected entry has no server record, so Remove does not find it even when the file lists it.
  auto gone = mgr_->Remove("w");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
}

// Follows a local and a remote entry through Add, comparing the file with the rows in force, then
// removes a name the file holds twice.
TEST_F(RegistryTest, AddKeepsTheCommandAsGivenAndRemoveDropsEveryEntryOfTheName) {
  Make();
  ServerConfig sh{.name = "sh", .command = " sh ", .args = {"-c", "x"}, .env = {{"K", "v"}}};
  // Before LoadRegistry there is no data directory, so Add refuses a valid entry instead of
  // accepting one it cannot save.
  EXPECT_EQ(mgr_->Add(Context::Background(), sh).error().message(),
            "mcp: add sh (invalid mcp server config): registry not loaded (LoadRegistry first)");
  WriteRegistry({Fake("dup"), Fake("dup")});
  ASSERT_TRUE(mgr_->LoadRegistry(Data()));
  ASSERT_TRUE(mgr_->Add(Context::Background(), sh));
  ServerConfig remote{.name = "r", .transport = " SSE ", .url = "http://127.0.0.1:9/mcp"};
  ASSERT_TRUE(mgr_->Add(Context::Background(), remote));

  auto file = ParseRegistry(File());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 4u);
  // The command is trimmed but not resolved in the file; the row checked below shows the absolute
  // path instead.
  EXPECT_EQ((*file)[2].command, "sh");
  // The transport is saved as given, spaces and capitals included, while the status row reports
  // the kind it stands for, "http".
  EXPECT_EQ((*file)[3].transport, " SSE ");
  EXPECT_TRUE(File().find("\"timeout_seconds\"") == std::string::npos);
  std::vector<ServerStatus> servers = mgr_->ListServers();
  // One "dup", "r" and "sh", against four entries in the file.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_TRUE(servers[2].command.starts_with("/") && servers[2].command.ends_with("/sh"))
      << servers[2].command;
  // Only the names of the environment variables are shown, not the value "v".
  EXPECT_EQ(servers[2].env_keys, std::vector<std::string>{"K"});
  EXPECT_EQ(servers[1].transport, "http");
  EXPECT_EQ(servers[1].url, "http://127.0.0.1:9/mcp");
  EXPECT_TRUE(Is(mgr_->Add(Context::Background(), sh).error(), ErrExists));
  // The registry is loaded by now, so ErrInvalidConfig can only come from validation of the name.
  EXPECT_TRUE(Is(mgr_->Add(Context::Background(), {.name = "bad/name", .command = "x"}).error(),
                 ErrInvalidConfig));

  mgr_->StartAll(Context::Background());
  ASSERT_TRUE(mgr_->ListServers().at(0).running);
  ASSERT_TRUE(mgr_->Remove("dup"));  // stops it first
  // One stop for two file entries, because both names led to a single server.
  EXPECT_EQ(log_->Count("[MCP] server stopped"), 1);
  file = ParseRegistry(File());
  // Both "dup" entries are gone, 4 - 2 = 2, and "sh" moves to the front.
  ASSERT_EQ(file->size(), 2u);
  EXPECT_EQ((*file)[0].name, "sh");
  EXPECT_EQ(mgr_->ListServers().size(), 2u);
  EXPECT_EQ(mgr_->Remove("dup").error().message(), "mcp: remove dup (mcp server not found)");
}

}  // namespace
}  // namespace talven::mcp
