/*
 * Pins down the rules for registry entries: which server names pass, how the written transport
 * word is read, which message a faulty entry yields, what trimming leaves alone, and how the JSON
 * form is read and written. Refused names and entries are compared by full message text and by
 * ErrInvalidConfig, so rewording an error breaks these tests. The tests share no state and can run
 * in any order.
 */
#include "internal/mcp/config.h"

#include <gtest/gtest.h>

namespace talven::mcp {
namespace {

TEST(ServerNameTest, RefusesBlanksControlsAndSeparatorsOnly) {
  // Blanks at the ends are trimmed before the check, so "  padded  " passes while "a b" below
  // fails. The ideographic space U+3000 inside a name is taken and does not count as a blank here.
  for (const char* ok : {"a", "fs.local", "a__b", "中文服务", "x-y_z", "  padded  ", "我的　服务",
                         "bob's", "q\"uote", "tick`", "emoji😀"}) {
    EXPECT_TRUE(ValidateServerName(ok).has_value()) << ok;
  }
  struct Case {
    std::string name;
    std::string want;
  };
  // The rows also fix which reason is given when two could fit: a tab is a control character and
  // not a blank, and U+0085 is a line break although it lies in the control range. The literal
  // with \xff is split in two because a hex escape would otherwise take the following "b" as
  // another digit.
  for (const Case& c : std::vector<Case>{
           {"", "mcp: invalid name (invalid mcp server config): name is required"},
           {"   ", "mcp: invalid name (invalid mcp server config): name is required"},
           {"a b", R"(mcp: invalid name "a b" (invalid mcp server config): holds a blank)"},
           {"a\tb",
            R"(mcp: invalid name "a\tb" (invalid mcp server config): holds a control character)"},
           {"a/b",
            R"(mcp: invalid name "a/b" (invalid mcp server config): holds a path separator)"},
           {"a\\b",
            R"(mcp: invalid name "a\\b" (invalid mcp server config): holds a path separator)"},
           {"a\x7f",
            R"(mcp: invalid name "a\x7f" (invalid mcp server config): holds a control character)"},
           {"a\u0085b",
            R"(mcp: invalid name "a\u0085b" (invalid mcp server config): holds a line break)"},
           {"a\u2028b",
            R"(mcp: invalid name "a\u2028b" (invalid mcp server config): holds a line break)"},
           {"a\u202eb", R"(mcp: invalid name "a\u202eb" (invalid mcp server config): holds a )"
                        "mark that reorders text"},
           // Names earlier versions took: refused now, saying why.
           {"天气\u200f", R"(mcp: invalid name "天气\u200f" (invalid mcp server config): holds a )"
                          "mark that reorders text"},
           {"a\u200eb", R"(mcp: invalid name "a\u200eb" (invalid mcp server config): holds a )"
                        "mark that reorders text"},
           {"a\xff"
            "b",
            R"(mcp: invalid name "a\xffb" (invalid mcp server config): is not UTF-8)"},
       }) {
    auto st = ValidateServerName(c.name);
    // ASSERT leaves the test on an accepted name, so error() below is read only when there is one.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(Is(st.error(), ErrInvalidConfig));
  }
}

TEST(ServerConfigTest, TransportKindReadsTheWrittenWordTrimmedAndLowerCased) {
  struct Case {
    std::string transport, kind;
  };
  // An unknown word is trimmed and lower-cased as well: " WebSocket " comes back as "websocket",
  // which is not remote.
  for (const Case& c : std::vector<Case>{{"", "stdio"},
                                         {" STDIO ", "stdio"},
                                         {"http", "http"},
                                         {" SSE ", "http"},
                                         {"Streamable-HTTP", "http"},
                                         {" WebSocket ", "websocket"}}) {
    ServerConfig s{.transport = c.transport};
    EXPECT_EQ(s.TransportKind(), c.kind) << c.transport;
    EXPECT_EQ(s.IsRemote(), c.kind == "http");
  }
}

TEST(ServerConfigTest, ValidationMessages) {
  const std::string pre = "mcp: n (invalid mcp server config): ";
  struct Case {
    ServerConfig cfg;
    std::string want;  // "" = valid
  };
  // Without a transport the entry is stdio, so a url alone already gives the message about command
  // and url together. "https:opaque" parses but has no host, which is a different refusal from a
  // parse error. The unknown transport is quoted with its leading blank, as the user wrote it. A
  // bad name gives the name rule's own message, without the prefix in pre.
  std::vector<Case> cases = {
      {{.name = "n", .command = "npx"}, ""},
      {{.name = "n", .transport = "http", .command = "npx", .url = "http://h"},
       pre + "transport=http 不应带 command（远程端点是服务而非本地命令）"},
      {{.name = "n", .transport = "http", .url = " "}, pre + "url is required（transport=http）"},
      {{.name = "n", .transport = "http", .url = "ftp://h/x"},
       pre + R"(url 仅支持 http/https，实际 "ftp")"},
      {{.name = "n", .transport = "http", .url = "http:///path"}, pre + "url 缺少主机名"},
      {{.name = "n", .transport = "http", .url = "https:opaque"}, pre + "url 缺少主机名"},
      {{.name = "n", .transport = "http", .url = "://x"},
       pre + R"(url 非法: parse "://x": missing protocol scheme)"},
      {{.name = "n", .transport = "http", .url = "http://h:port/x"},
       pre + R"(url 非法: parse "http://h:port/x": invalid port ":port" after host)"},
      {{.name = "n", .transport = "sse", .url = "HTTPS://Example.COM:8443/mcp"}, ""},
      {{.name = "n", .url = "http://h/mcp"},
       pre + "同时给了 command 与 url（歧义配置）；要连远程请写 transport=http 并去掉 command"},
      {{.name = "n", .command = "npx", .url = "http://h/mcp"},
       pre + "同时给了 command 与 url（歧义配置）；要连远程请写 transport=http 并去掉 command"},
      {{.name = "n", .command = "  "}, pre + "command is required"},
      {{.name = "n", .transport = " websocket", .url = "ws://h"},
       pre + R"(未知 transport " websocket"（可用: stdio / http）)"},
      {{.name = "a/b", .command = "x"},
       R"(mcp: invalid name "a/b" (invalid mcp server config): holds a path separator)"},
  };
  for (const Case& c : cases) {
    // Normalize runs first, so the url " " and the command "  " reach Validate as empty strings
    // and are reported as required.
    auto st = c.cfg.Normalize().Validate();
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(st.has_value()) << c.cfg.url << " " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(Is(st.error(), ErrInvalidConfig));
  }
}

TEST(ServerConfigTest, NormalizeTrimsFourFieldsAndDescribeNamesTheEndpoint) {
  ServerConfig c{.name = " n ",
                 .transport = " SSE ",
                 .command = " c ",
                 .args = {" a "},
                 .work_dir = " w ",
                 .url = " http://h/ "};
  ServerConfig n = c.Normalize();
  EXPECT_EQ(n.name, "n");
  // The written transport and the arguments keep their blanks; only the four fields checked around
  // them change.
  EXPECT_EQ(n.transport, " SSE ");
  EXPECT_EQ(n.command, "c");
  EXPECT_EQ(n.args, std::vector<std::string>{" a "});
  EXPECT_EQ(n.work_dir, "w");
  EXPECT_EQ(n.url, "http://h/");
  // The word shown is the transport kind, so " SSE " is described as "http", and the command "c"
  // is left out although it is set.
  EXPECT_EQ(n.Describe(), "http http://h/");
  EXPECT_EQ((ServerConfig{.command = "npx", .args = {"-y", "pkg"}}).Describe(), "stdio npx -y pkg");
  // With no arguments there is no trailing blank after the command.
  EXPECT_EQ((ServerConfig{.command = "/bin/x"}).Describe(), "stdio /bin/x");
}

TEST(RegistryFileTest, ReadsKeysInAnyCaseAndWritesOnlyWhatIsSet) {
  auto list = ParseRegistry(R"([{"NAME":"a","Command":"npx","ARGS":["-y"],"env":{"K":"v"},
    "Timeout_Seconds":5,"unknown":1},{"name":"b","transport":" SSE ","url":"http://h"}])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[0].args, std::vector<std::string>{"-y"});
  EXPECT_EQ((*list)[0].env.at("K"), "v");
  EXPECT_EQ((*list)[0].timeout_seconds, 5);
  EXPECT_EQ((*list)[1].transport, " SSE ");
  // Writing is not a byte-for-byte round trip: keys come out in lower case and the unknown key is
  // gone. Values stay as read, so " SSE " keeps its blanks.
  EXPECT_EQ(MarshalRegistry(*list),
            "[\n  {\n    \"name\": \"a\",\n    \"command\": \"npx\",\n    \"args\": [\n      "
            "\"-y\"\n    ],\n    \"env\": {\n      \"K\": \"v\"\n    },\n    \"timeout_seconds\": "
            "5\n  },\n  {\n    \"name\": \"b\",\n    \"transport\": \" SSE \",\n    \"url\": "
            "\"http://h\"\n  }\n]");
  EXPECT_EQ(MarshalRegistry({}), "[]");
  EXPECT_TRUE(ParseRegistry("null")->empty());
  // A value of the wrong type fails the whole parse; the entry is not skipped.
  EXPECT_FALSE(ParseRegistry(R"([{"name":1}])").has_value());
  EXPECT_FALSE(ParseRegistry("{").has_value());
}

}  // namespace
}  // namespace talven::mcp
