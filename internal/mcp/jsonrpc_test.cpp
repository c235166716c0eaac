/*
 * Checks the JSON-RPC text functions against tables of literal lines: decoding a whole reply,
 * finding a reply's id from its first and last bytes, and encoding requests. Each table row
 * carries its own expected outcome and one loop runs them, so a new case is a new row. Failure
 * messages print the input, as the row's position in the table is not shown.
 */
#include "internal/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace talven::mcp {
namespace {

TEST(JSONRPCTest, OnlyRepliesAreTakenAndTheirResultIsKeptAsWritten) {
  struct Case {
    std::string line;
    bool reply;
    // Left at their defaults in the rows that expect a refusal, where nothing beyond has_value is
    // compared.
    int64_t id = 0;
    std::string result;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":7,"result": { "a" : [1, 2.5e3, "\u00e9\n"] } })", true, 7,
            R"({ "a" : [1, 2.5e3, "\u00e9\n"] })"},
           {R"( {"result":null,"id":null} )", true, 0, "null"},
           {R"({"id":3,"error":{"code":-32000,"message":"gone"}})", true, 3, "",
            "MCP error -32000: gone"},
           {R"({"id":3,"error":null})", true, 3, ""},
           {R"({"id":3,"method":"roots/list","result":{}})", false},  // the peer's own request
           {R"({"id":3})", false},
           {R"({"id":"3","result":{}})", false},
           {R"({"id":3.5,"result":{}})", false},
           {R"([{"id":3,"result":{}}])", false},
           {R"({"id":3,"result":{}} x)", false},
           {R"({"id":03,"result":{}})", false},
           {R"({"id":3,"result":"\x"})", false},
           {"{\"id\":3,\"result\":\"a\tb\"}", false},
           {R"({"id":3,"result":{"a":1,}})", false},
           {R"({"id":3,"result":tru})", false},
           {"not json", false},
           {"", false},
       }) {
    auto r = DecodeReply(c.line);
    ASSERT_EQ(r.has_value(), c.reply) << c.line;
    // A refused line has no id, result or error to compare.
    if (!r) continue;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->result, c.result) << c.line;
    EXPECT_EQ(r->error ? ReplyError(*r->error).message() : "", c.error) << c.line;
  }
  // The brackets are balanced, so it is the depth of 20000 that must be refused here, not a syntax
  // error.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(DecodeReply(R"({"id":1,"result":)" + deep + "}"));
}

TEST(JSONRPCTest, TheIDOfAReplyKnownOnlyByItsEdges) {
  struct Case {
    // The start and end of a reply whose middle is not given, so neither has to be valid JSON
    // alone.
    std::string head, tail;
    // Empty when no id of the reply itself can be read. The last row's id has twenty digits and
    // does not fit int64_t.
    std::optional<int64_t> id;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"te)", R"(xx"}]}})", 12},
           {R"( { "id" : 7 , "result":)", "", 7},
           // Result first and id last, as some SDKs write replies.
           {R"({"result":{"content":[{"text":"xxxx)", R"(xxx"}]},"jsonrpc":"2.0","id":9})", 9},
           {R"({"result":{"id":5,"x":)", R"(xx"}]} , "id" : 4 } )", 4},
           // Ids of inner objects, of a notification, or not whole numbers.
           {R"({"result":{"id":5,"x":)", R"(xx","inner":{"id":3}}})", std::nullopt},
           {R"({"jsonrpc":"2.0","method":"notifications/message","params":)", R"(xx"}})",
            std::nullopt},
           {R"({"id":1.5,"result":)", "}", std::nullopt},
           {R"({"id":"7","result":)", R"(,"id":"7"})", std::nullopt},
           {R"({"id":99999999999999999999,"result":)", "", std::nullopt},
       }) {
    EXPECT_EQ(ReplyIDAtEdges(c.head, c.tail), c.id) << c.head << " … " << c.tail;
  }
}

TEST(JSONRPCTest, RequestsAndNotifications) {
  EXPECT_EQ(EncodeRequest({.id = 2, .method = "tools/list", .params = json::Object::object()}),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  // With no id set, neither "id" nor "params" may appear in the text, not even as null.
  EXPECT_EQ(EncodeRequest({.method = "notifications/initialized"}),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(
      json::Marshal(InitializeParams(kClientName, kClientVersion)),
      R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"riveruvo-ze","version":"1.0"}})");
  // DecodeResponse takes an object with an id alone, while DecodeReply above refuses the same
  // shape for lack of a result or an error.
  auto any = DecodeResponse(R"({"id":5})");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->id, 5);
  EXPECT_FALSE(DecodeResponse("[1]").has_value());
}

}  // namespace
}  // namespace talven::mcp
