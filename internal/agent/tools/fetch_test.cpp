// Tests of the web-fetch tool: the address rule, the URL check, HTML to text,
// the attempts against a local page server, the answer layout and its cut
// notes, the evidence it stores and the audit reports.
#include "internal/agent/tools/fetch.h"
#include "internal/agent/runtime_peer_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/testutil/net.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

// Sets (or clears, for nullptr) an environment variable for one scope. Set
// only on the test's own thread while no fetch runs.
class ScopedEnv {
 public:
  // The old value is copied before setenv or unsetenv runs, since either may invalidate the
  // pointer from getenv. The name is kept as a bare pointer and must outlive the object; the tests
  // pass string constants.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than left empty. Nested scopes for
  // one name restore correctly because they end in reverse order.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kPrivate = "TALVEN_FETCH_ALLOW_PRIVATE";

TEST(FetchAddressRule, ReasonsByClass) {
  const std::string loop = "回环地址", unspec = "未指定地址",
                    link = "链路本地地址（含云元数据 169.254.169.254）", multi = "组播地址",
                    priv = "私网地址", cgnat = "运营商级 NAT 地址", reserved = "保留/非全局地址",
                    invalid = "地址无法解析";
  struct Case {
    const char* ip;
    std::string want;
  };
  const Case cases[] = {
      {"", invalid},
      {"example.com", invalid},
      {"fe80::1%eth0", invalid},
      {"127.0.0.1", loop},
      {"127.255.0.9", loop},
      {"::1", loop},
      {"0.0.0.0", unspec},
      {"0.1.2.3", unspec},
      {"::", unspec},
      {"169.254.169.254", link},
      {"fe80::1", link},
      {"224.0.0.251", link},
      {"ff02::1", link},
      {"224.0.1.1", multi},
      {"239.255.255.250", multi},
      {"ff01::1", multi},
      {"ff0e::1", multi},
      {"10.1.2.3", priv},
      {"172.16.0.1", priv},
      {"172.31.255.255", priv},
      {"192.168.1.1", priv},
      {"fc00::1", priv},
      {"fd12:3456::1", priv},
      {"100.64.0.1", cgnat},
      {"100.127.255.255", cgnat},
      {"192.0.0.8", reserved},
      {"198.18.0.1", reserved},
      {"198.19.255.255", reserved},
      {"240.0.0.1", reserved},
      {"255.255.255.255", reserved},
      {"fec0::1", reserved},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"::ffff:10.0.0.1", priv},
      {"::ffff:127.0.0.1", loop},
      {"::ffff:100.64.0.1", cgnat},
      {"::10.0.0.1", priv},
      {"64:ff9b::7f00:1", loop},
      {"64:ff9b::a9fe:a9fe", link},
      {"2002:7f00:1::", loop},
      {"2002:c0a8:101::1", priv},
      {"2002:f000:1::1", reserved},
      // Global unicast passes.
      {"100.128.0.1", ""},
      {"172.32.0.1", ""},
      {"198.20.0.1", ""},
      {"8.8.8.8", ""},
      {"2001:4860:4860::8888", ""},
      {"::ffff:8.8.8.8", ""},
      {"::8.8.8.8", ""},
      {"64:ff9b::808:808", ""},
      {"2002:808:808::1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FetchBlockedAddrReason(c.ip), c.want) << c.ip;
}

TEST(FetchAddressRule, TheSwitchIsReadAtEveryCheck) {
  auto url = ParseFetchUrl("http://[::ffff:10.0.0.1]:8080/x");
  ASSERT_TRUE(url);
  const std::string refusal =
      "拒绝出站：::ffff:10.0.0.1（私网地址）；确需抓内网请设 TALVEN_FETCH_ALLOW_PRIVATE=1";
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // not deduce. The values show that the switch ignores case and surrounding blanks, and that
  // "yes" does not turn the rule off.
  for (const char* v : {static_cast<const char*>(nullptr), "yes", "0", " TRUE ", "1"}) {
    ScopedEnv env(kPrivate, v);
    bool off = v != nullptr && (std::string(v) == " TRUE " || std::string(v) == "1");
    auto st = FetchGuardUrl(*url);
    EXPECT_EQ(st.has_value(), off) << (v ? v : "unset");
    if (!st) {
      // The refusal quotes the host as parsed, without the brackets and port of the URL.
      EXPECT_EQ(st.error().message(), refusal);
    }
    // The connection check must follow the same switch, so with the rule on this loopback address
    // is refused even though the host is only "x".
    auto dial = FetchDialGuard({.host = "x", .ip = "127.0.0.1", .port = 80});
    EXPECT_EQ(dial.has_value(), off);
  }
  ScopedEnv env(kPrivate, nullptr);
  // A name is left to the connection's check.
  EXPECT_TRUE(FetchGuardUrl(*ParseFetchUrl("http://localhost/x")));
}

TEST(FetchURLCheck, Cases) {
  struct Case {
    const char* raw;
    std::string url, host, err;
  };
  // An empty err marks a URL that must be accepted. The scheme is put in lower case in the text
  // sent, while "Example.com" keeps its case there and is lowered only in the separate host field.
  const Case cases[] = {
      {"  ", "", "", "missing required argument \"url\""},
      {"ftp://127.0.0.1/x", "", "", "仅支持 http/https（收到 \"ftp\"）"},
      {"example.com/x", "", "", "仅支持 http/https（收到 \"\"）"},
      {"http:///x", "", "", "URL 缺少主机名"},
      {"https://", "", "", "URL 缺少主机名"},
      {":x", "", "", "URL 解析失败: parse \":x\": missing protocol scheme"},
      {" HTTP://Example.com/a?b=1 ", "http://Example.com/a?b=1", "example.com", ""},
      {"https://u:p@[::1]:8443/", "https://u:p@[::1]:8443/", "::1", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseFetchUrl(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
      EXPECT_EQ(got->url, c.url);
      EXPECT_EQ(got->host, c.host);
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // These fail at different steps. The tab is caught by the control character scan. The unclosed
  // bracket and the port that is no number both yield a non-empty host, so they get as far as
  // httpclient::ParseURL and carry its error behind the common prefix.
  for (const char* raw : {"http://a\tb/", "http://[::1/x", "http://h:port/"}) {
    auto bad = ParseFetchUrl(raw);
    ASSERT_FALSE(bad) << raw;
    EXPECT_TRUE(bad.error().message().starts_with("URL 解析失败: ")) << bad.error().message();
  }
}

TEST(FetchHTML, Entities) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Hex 4E2D and decimal 20013 are the same character. Zero, values above 10FFFF and digit strings
  // too long for an integer stay as written, whereas a surrogate such as D800 becomes the
  // replacement character. 2147483648 is one more than a signed 32-bit integer can hold. "&&amp;"
  // yields "&&", which is not decoded a second time.
  const Case cases[] = {
      {"&AMP;", "&"},
      {"&#x4E2D;&#20013;", "中中"},
      {"&#X4e2d;", "中"},
      {"&#0;", "&#0;"},
      {"&#x110000;", "&#x110000;"},
      {"&#xD800;", "\uFFFD"},
      {"&#1234567890123456789012345678901234567890;",
       "&#1234567890123456789012345678901234567890;"},
      {"&#2147483648;", "&#2147483648;"},
      {"&#x;", "&#x;"},
      {"&#12a;", "&#12a;"},
      {"&foo;", "&foo;"},
      {"a & b &; &&amp;", "a & b &; &&"},
      {"&lt;b&gt; &nbsp;&hellip;", "<b>  …"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHtmlEntities(c.in), c.want) << c.in;
}

TEST(FetchHTML, ToText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Script and style content goes together with its tags, even when it holds a "<" or the closing
  // tag has a blank in it. Once there is a tag, a line break in the source counts as a blank. The
  // "&lt;i&gt;" row needs tags stripped before entities are decoded; in the reverse order the
  // decoded "<i>" would be removed as a tag.
  const Case cases[] = {
      {"<p>Hello &amp; bye</p>", "Hello & bye"},
      {"<!-- x --><SCRIPT type=x>a<b</script ><style>p{}</style>kept", "kept"},
      {"<div>one\ntwo</div><span>three</span><br/>four", "one two\nthree\nfour"},
      {"<b>&lt;i&gt;</b>", "<i>"},
      {"<p>  a \t\r b  </p>\n\n<p>\u00a0</p>", "a b"},
      {"<td>x</td><tdx>y", "x\ny"},
      // Without a tag the lines stay.
      {"  first\n\n second &amp; \r\n", "first\nsecond &"},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlToText(c.in), c.want) << c.in;
}

TEST(FetchHTML, TextTypes) {
  // The list covers the three ways to pass: the "text/" prefix, the exact names such as
  // application/toml, and the "+json" or "+xml" suffix.
  for (const char* t : {"text/html", "text/plain", "application/json", "application/xhtml+xml",
                        "application/problem+json", "application/rss+xml", "application/toml"}) {
    EXPECT_TRUE(IsTextContentType(t)) << t;
  }
  // "Text/HTML" is refused because the comparison is case-sensitive and the type is used as
  // received.
  for (const char* t : {"image/png", "Text/HTML", "application/octet-stream", "application/pdf"}) {
    EXPECT_FALSE(IsTextContentType(t)) << t;
  }
}

TEST(FetchRetry, DelaysAndStatusLines) {
  // A null argument stands for an answer without the header, which is different from an empty or
  // unreadable one.
  auto with = [](const char* ra) {
    httpclient::Headers h;
    if (ra != nullptr) h.Set("Retry-After", ra);
    return h;
  };
  EXPECT_EQ(FetchRetryDelay(1, with(nullptr)), 300ms);
  EXPECT_EQ(FetchRetryDelay(2, with(nullptr)), 600ms);
  // Two seconds is used as given and ten is capped at three. Zero, a date and a number too large
  // for int64_t are all ignored, so the first pause of 300 ms applies.
  EXPECT_EQ(FetchRetryDelay(1, with(" 2 ")), 2s);
  EXPECT_EQ(FetchRetryDelay(1, with("10")), 3s);
  EXPECT_EQ(FetchRetryDelay(1, with("0")), 300ms);
  EXPECT_EQ(FetchRetryDelay(1, with("Wed, 21 Oct 2015 07:28:00 GMT")), 300ms);
  EXPECT_EQ(FetchRetryDelay(1, with("99999999999999999999")), 300ms);

  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((FetchResponse{.status = 200, .attempts = 1}).StatusLine(), "HTTP 200");
  EXPECT_EQ((FetchResponse{.status = 204, .attempts = 2}).StatusLine(),
            "HTTP 204（第 2 次尝试成功）");
  EXPECT_EQ(
      (FetchResponse{.status = 503, .attempts = 3}).StatusLine(),
      "HTTP 503（抓取失败：限流/服务端故障，已重试 2 次仍失败）——下面的正文是错误页，不要当证据");
  EXPECT_EQ((FetchResponse{.status = 404, .attempts = 1}).StatusLine(),
            "HTTP 404（抓取失败：确定性拒绝，未重试）——下面的正文是错误页，不要当证据");
}

TEST(FetchAudit, Reasons) {
  EXPECT_EQ(AuditReasonForFetch({.status = 204}), "ok");
  EXPECT_EQ(AuditReasonForFetch({.status = 429}), "http_429（限流/服务端故障，已重试）");
  EXPECT_EQ(AuditReasonForFetch({.status = 404}), "http_404（确定性拒绝）");
  EXPECT_EQ(AuditReasonForFetch({.error = "boom"}), "boom");
  // 67 characters of three bytes: the cut stays on a character boundary.
  std::string long_err;
  // This makes 201 bytes, one over the limit. A plain cut at 200 would split the last character,
  // so the clip falls back to 66 whole characters, which is 198 bytes.
  for (int i = 0; i < 67; ++i) long_err += "错";
  std::string reason = AuditReasonForFetch({.error = long_err});
  EXPECT_EQ(reason, long_err.substr(0, 198) + "…");
  EXPECT_TRUE(text::ValidUTF8(reason));
}

// ---- The tool against a local page server (internal addresses allowed).

class FetchToolTest : public AgentFixture {
 protected:
  void SetUp() override {
    engine_ = LoadPolicy(R"({"version": 1})");
    // The runtime gets a raw pointer to the engine, so the engine has to be made first. The hook
    // writes to reports_ under mu_, the same lock that Reports() takes.
    rt_ = std::make_unique<Runtime>(
        RuntimeDeps{.policy = engine_.get(), .fetch_audit = [this](const NetworkFetchAudit& r) {
                      std::lock_guard g(mu_);
                      reports_.push_back(r);
                    }});
  }

  // With max_bytes at 0 the argument is left out and the tool's default applies. The call goes
  // through ExecuteTool, so errors carry a "fetch_url: " prefix that direct RunFetch calls do not
  // have.
  Result<std::string> Fetch(const std::string& url, int64_t max_bytes = 0) {
    ToolArgs args{{"url", url}};
    if (max_bytes > 0) args["max_bytes"] = max_bytes;
    return RuntimeTestPeer(*rt_).ExecuteTool(Context(), kToolFetchURL, args);
  }
  // An error comes back as text starting with "ERR ", so a failed search shows up in the string
  // comparisons of the tests.
  std::string Search(const std::string& q, int64_t limit = 0) {
    ToolArgs args{{"query", q}};
    if (limit > 0) args["limit"] = limit;
    auto r = RuntimeTestPeer(*rt_).ExecuteTool(Context(), kToolSearchEvidence, args);
    return r ? *r : "ERR " + r.error().message();
  }
  std::vector<NetworkFetchAudit> Reports() {
    std::lock_guard g(mu_);
    return reports_;
  }

  // The page server is on a loopback address, so without the switch its URLs would be refused. As
  // a member it is in force before SetUp runs and is undone when the fixture is destroyed.
  ScopedEnv allow_{kPrivate, "1"};
  HttpPeer pages_;
  // Declared before rt_, so the runtime is destroyed while the engine it points to still exists.
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<Runtime> rt_;
  std::mutex mu_;
  std::vector<NetworkFetchAudit> reports_;
};

TEST_F(FetchToolTest, RetriesThenStoresTheHTMLTextAsEvidence) {
  // Two 503 answers use up the first two attempts, with pauses of 300 and 600 ms, and the third
  // attempt succeeds. The test therefore takes close to a second.
  pages_.Push(PeerResponse::Text(503, "busy"));
  pages_.Push(PeerResponse::Text(503, "busy"));
  pages_.Push(PeerResponse::Text(200, "<p>Hello &amp; bye</p>", "text/html; charset=utf-8"));
  const std::string url = pages_.URL() + "/page";
  auto out = Fetch(url);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "HTTP 200（第 3 次尝试成功）\n证据 #1 · " + url +
                      "\n（HTML 已转为纯文本：原文 22 字节 → 文本 11 字节）\n"
                      "Content-Type: text/html\n\nHello & bye");
  auto reqs = pages_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "RiveruVO-ZE-agent/1.0");
  EXPECT_EQ(pages_.Connections(), 3u);  // a fresh connection per request

  // The query has blanks around it and a different case than the page, and must still match.
  std::string hit = Search("  HELLO ");
  EXPECT_TRUE(hit.starts_with("#1 · " + url + " · ")) << hit;
  EXPECT_NE(hit.find("Z · 命中 1 处 · 正文 11 字节\n   …Hello & bye…\n"), std::string::npos) << hit;
  EXPECT_TRUE(hit.ends_with("\n（台账共 1 条 / 11 字节；命中 1 条，已列 1 条）")) << hit;

  auto reports = Reports();
  // Three attempts make one report. Its byte count is 11, the length of the plain text, not the 22
  // bytes of HTML received.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].url, url);
  EXPECT_EQ(reports[0].status, 200);
  EXPECT_EQ(reports[0].bytes, 11);
  EXPECT_EQ(reports[0].attempts, 3);
  EXPECT_EQ(reports[0].reason, "ok");
}

TEST_F(FetchToolTest, FailedStatusesAreShownButNotStored) {
  // Three 503 answers fill the whole attempt limit, so the 404 queued after them is left for the
  // second fetch.
  for (int i = 0; i < 3; ++i) pages_.Push(PeerResponse::Text(503, "down"));
  pages_.Push(PeerResponse::Text(404, "没有这一页，没有这一页"));
  auto down = Fetch(pages_.URL() + "/a");
  ASSERT_TRUE(down);
  EXPECT_EQ(
      *down,
      "HTTP 503（抓取失败：限流/服务端故障，已重试 2 次仍失败）——下面的正文是错误页，不要当证据\n"
      "Content-Type: text/plain\n\ndown");
  // The limit of 10 falls inside the fourth character, at three bytes each. The text shown is cut
  // back to 9 bytes, while the note still states the limit of 10.
  auto missing = Fetch(pages_.URL() + "/b", 10);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing,
            "HTTP 404（抓取失败：确定性拒绝，未重试）——下面的正文是错误页，不要当证据\n"
            "Content-Type: text/plain\n\n没有这\n\n…（已截断：本次回灌前 10 字节；非 2xx "
            "正文未存证据台账）");
  EXPECT_EQ(pages_.RequestCount(), 4u);  // 404 is not retried
  // Neither error page was stored, so the search reports an empty ledger rather than a missing
  // match.
  EXPECT_TRUE(Search("down").starts_with("证据台账为空"));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].reason, "http_503（限流/服务端故障，已重试）");
  EXPECT_EQ(reports[1].reason, "http_404（确定性拒绝）");
}

TEST_F(FetchToolTest, RedirectChainsHoldAtMostFiveRequests) {
  pages_.SetHandler([](const PeerRequest& r) {
    // Each path names the redirects still to come, so "/r/4" runs through 3, 2 and 1 to 0 and
    // costs five requests.
    int left = std::stoi(r.path.substr(3));  // "/r/<n>"
    if (left == 0) return PeerResponse::Text(200, "arrived");
    PeerResponse p = PeerResponse::Text(302, "");
    p.headers.push_back({"Location", "/r/" + std::to_string(left - 1)});
    return p;
  });
  auto four = Fetch(pages_.URL() + "/r/4");
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_TRUE(four->ends_with("\n\narrived"));
  EXPECT_EQ(pages_.RequestCount(), 5u);
  // One redirect more: requests 5 to 1 are sent and the redirect to "/r/0" is refused before it
  // goes out. That adds five requests to the first five, hence the 10 below.
  auto five = Fetch(pages_.URL() + "/r/5");
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().message().starts_with("fetch_url: 请求失败: "))
      << five.error().message();
  EXPECT_NE(five.error().message().find("重定向超过 5 次"), std::string::npos);
  EXPECT_EQ(pages_.RequestCount(), 10u);
  // A refused chain counts as no answer, so the report has status 0 although the server did send
  // redirects.
  EXPECT_EQ(Reports().back().status, 0);
}

TEST_F(FetchToolTest, TypesDecideWhatIsText) {
  pages_.Push(PeerResponse::Text(200, "\x89PNG....", "image/png"));
  pages_.Push(PeerResponse::JSON(200, R"({"a":"<b>"})"));
  // No Content-Type is set here. The tool must treat a missing type as text and print the header
  // line with nothing after the colon.
  PeerResponse bare;
  bare.body = "no type";
  pages_.Push(bare);
  auto png = Fetch(pages_.URL() + "/p");
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "fetch_url: 响应不是文本（Content-Type: image/png，8 字节）");
  auto js = Fetch(pages_.URL() + "/j");
  ASSERT_TRUE(js);
  // The page is evidence number 1 although it was the second fetch, since the refused image took
  // no number. The "<b>" survives because JSON does not go through the HTML conversion.
  EXPECT_EQ(*js, "HTTP 200\n证据 #1 · " + pages_.URL() +
                     "/j\nContent-Type: application/json\n\n{\"a\":\"<b>\"}");
  auto none = Fetch(pages_.URL() + "/n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ends_with("/n\nContent-Type: \n\nno type")) << *none;
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  // The image was answered with 200, yet the reason is the error text: AuditReasonForFetch looks
  // at the error before the status.
  EXPECT_EQ(reports[0].status, 200);
  EXPECT_EQ(reports[0].bytes, 8);
  EXPECT_EQ(reports[0].reason, "响应不是文本（Content-Type: image/png，8 字节）");
}

TEST_F(FetchToolTest, CutNotesTellWhatWasShownAndWhatWasRead) {
  // Twice the single read limit of 1048576 bytes, so both fetches of this page are cut while
  // reading, whatever max_bytes asks for.
  const std::string big(2 << 20, 'a');
  pages_.SetHandler([&](const PeerRequest& r) {
    if (r.path == "/zh") return PeerResponse::Text(200, "中文页面内容");
    return PeerResponse::Text(200, big);
  });
  const std::string read_note = "\n\n…（已截断：响应超过单次读取上限 1048576 字节）";
  // Asking for the full read limit shows everything that was read, so only the read note appears.
  auto whole = Fetch(pages_.URL() + "/big", 1048576);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->ends_with(std::string(1048576, 'a') + read_note));
  // The default shows 131072 bytes of the 1048576 that were read and stored, so the display note
  // comes first and the read note follows. The evidence number is 2 because the previous fetch
  // stored its page too.
  auto cut = Fetch(pages_.URL() + "/big");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(
      cut->ends_with(std::string(131072, 'a') +
                     "\n\n…（已截断：本次回灌前 131072 字节；完整正文 1048576 字节已存证据台账 "
                     "#2，用 search_evidence 检索未显示的部分）" +
                     read_note));
  // The whole page is 18 bytes, far below the read limit, so there is no read note. Ten bytes hold
  // three whole characters.
  auto zh = Fetch(pages_.URL() + "/zh", 10);
  ASSERT_TRUE(zh);
  EXPECT_TRUE(
      zh->ends_with("\n\n中文页\n\n…（已截断：本次回灌前 10 字节；完整正文 18 字节已存证据台账 "
                    "#3，用 search_evidence 检索未显示的部分）"))
      << *zh;
}

TEST_F(FetchToolTest, ReadFailuresAreRetriedAndCancelledPausesEnd) {
  PeerResponse slow = PeerResponse::Text(200, "");
  slow.pieces = {{.data = "start"}, {.data = "end", .delay = 5s}};
  for (int i = 0; i < 3; ++i) pages_.Push(slow);
  // The head comes at once and the body's end after 5 s: a second for each
  // read leaves a loaded machine room to let the head through first.
  auto r = RunFetch(Context(), ToolHttpClient(), pages_.URL() + "/slow", 1024, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("读响应失败: ")) << r.error().message();
  // The head arrived each time, so RunFetch counted a read failure and went straight to the next
  // attempt until all three were used.
  EXPECT_EQ(pages_.RequestCount(), 3u);
  pages_.Release();

  // The answer asks for the longest pause (3 s); the deadline falls in it,
  // with a second for the request before it.
  PeerResponse busy = PeerResponse::Text(503, "busy");
  // Ten seconds is capped at three, which is still longer than the one-second deadline, so the
  // pause must end early.
  busy.headers.emplace_back("Retry-After", "10");
  pages_.Push(busy);
  auto [ctx, cancel] = Context::WithTimeout(Context(), 1s);
  auto paused = RunFetch(ctx, ToolHttpClient(), pages_.URL() + "/busy", 1024);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), "等待重试时被取消: context deadline exceeded");
  // Wrapping the error adds the text in front but keeps the cause, so callers can still test for
  // the deadline.
  EXPECT_TRUE(Is(paused.error(), ErrDeadlineExceeded));

  // A closed port is a transport failure: no further attempt.
  auto refused = RunFetch(Context(), ToolHttpClient(),
                          "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/", 1024);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("请求失败: ")) << refused.error().message();
}

TEST_F(FetchToolTest, ProxyVariablesAreIgnoredAndAThrowingHookIsHarmless) {
  HttpPeer proxy;
  // Both spellings are set, so the test does not depend on which one a client would look at.
  ScopedEnv http_proxy("http_proxy", proxy.URL().c_str());
  ScopedEnv upper("HTTP_PROXY", proxy.URL().c_str());
  // This runtime replaces the one from SetUp together with its recording hook, so Reports() stays
  // empty in this test.
  rt_ = std::make_unique<Runtime>(RuntimeDeps{
      .policy = engine_.get(),
      .fetch_audit = [](const NetworkFetchAudit&) { throw std::runtime_error("sink down"); }});
  pages_.Push(PeerResponse::Text(200, "direct"));
  auto out = Fetch(pages_.URL() + "/d");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->ends_with("\n\ndirect"));
  // The page arriving shows that the throwing hook did not spoil the fetch; the untouched peer
  // shows that the request went straight to the server.
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

class FetchRefusalTest : public FetchToolTest {
 protected:
  // Built after the base fixture's allow_, so it overrides that value for the test. It is
  // destroyed first, putting back "1" before allow_ restores what was there at the start.
  ScopedEnv closed_{kPrivate, nullptr};
};

TEST_F(FetchRefusalTest, InternalAddressesAreRefusedBeforeAndAtConnect) {
  // The literal address is refused by FetchGuardUrl before the client is involved, so the refusal
  // follows the tool name directly.
  auto literal = Fetch("http://127.0.0.1:" + std::to_string(pages_.port()) + "/x");
  ASSERT_FALSE(literal);
  EXPECT_EQ(
      literal.error().message(),
      "fetch_url: 拒绝出站：127.0.0.1（回环地址）；确需抓内网请设 TALVEN_FETCH_ALLOW_PRIVATE=1");
  auto named = Fetch("http://localhost:" + std::to_string(pages_.port()) + "/x");
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message().starts_with("fetch_url: 请求失败: "));
  EXPECT_NE(
      named.error().message().find("（回环地址）；确需抓内网请设 TALVEN_FETCH_ALLOW_PRIVATE=1"),
      std::string::npos)
      << named.error().message();
  auto ftp = Fetch("ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "fetch_url: 仅支持 http/https（收到 \"ftp\"）");
  EXPECT_EQ(pages_.RequestCount(), 0u);
  auto reports = Reports();
  // The ftp URL fails in ParseFetchUrl, ahead of the point where a report is made; the two address
  // refusals come after it and are both reported.
  ASSERT_EQ(reports.size(), 2u);  // none for the bad scheme
  EXPECT_EQ(reports[0].status, 0);
  EXPECT_EQ(reports[0].reason,
            "拒绝出站：127.0.0.1（回环地址）；确需抓内网请设 TALVEN_FETCH_ALLOW_PRIVATE=1");
}

}  // namespace
}  // namespace talven::agent
