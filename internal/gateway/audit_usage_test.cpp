/*
 * Drives the audit and usage routes through a running gateway and checks status codes, headers and
 * bodies. A test first prepares its store on disk and puts a raw pointer to it in cfg_, then
 * starts the gateway and logs in; requests after that carry the session token. Expected counts and
 * sequence numbers follow from how the records are seeded, so changing the seeding changes the
 * tables too.
 */
#include <regex>

#include "internal/audit/store.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/stats/stats.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::GatewayFixture;

// Owns the stores, while cfg_ gets only raw pointers, so a store has to stay in place as long as
// requests are served. A test that leaves cfg_ unset gets the 503 replies.
class AuditUsageTest : public GatewayFixture {
 protected:
  // An audit store holding n records, kinds alternating "tool_call" and
  // "net_call", reasons "policy denied" and "policy".
  void OpenAudit(int n) {
    // Room for all n records at once, so the appends do not depend on how fast the queue drains; n
    // = 0 still gives a size of 1.
    auto s = audit::Store::Open({.dir = tmp_.Join("audit"), .queue_size = n + 1});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    for (int i = 0; i < n; ++i) {
      // Record i gets sequence number i + 1, so tool_call records are odd and net_call records
      // even. Of 250, the newest is 250, a net_call, and the newest tool_call is 249.
      store_->Append({.kind = i % 2 ? "net_call" : "tool_call",
                      .caller = "agent",
                      .target = "t" + std::to_string(i),
                      .risk = "low",
                      .reason = i % 2 ? "policy" : "policy denied"});
    }
    ASSERT_TRUE(store_->Close().has_value());  // everything written; reads still work
    cfg_.audit_store = store_.get();
  }
  // Needs the token from StartAndLogin. A status other than 200 is recorded as a failure, but the
  // body is still parsed and returned.
  json::Map Get(const std::string& path) {
    auto resp = WithToken("GET", path, token_);
    EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
    return Body(resp);
  }
  void StartAndLogin() {
    Start();
    token_ = Login(Device());
  }

  std::unique_ptr<audit::Store> store_;
  std::unique_ptr<stats::Ledger> ledger_;
  std::string token_;
};

TEST_F(AuditUsageTest, WithoutTheStoresEachRouteAnswersItsNotWiredReply) {
  StartAndLogin();
  for (auto [path, text] : {std::pair{"/api/v1/audit", "audit store not wired"},
                            {"/api/v1/audit/export", "audit store not wired"},
                            {"/api/v1/stats/usage", "usage stats not available"},
                            {"/api/v1/stats/usage/export.csv", "usage stats not available"}}) {
    auto resp = WithToken("GET", path, token_);
    EXPECT_EQ(resp.status, 503) << path;
    EXPECT_EQ(Body(resp)["error"], text) << path;
    // Without a token the answer is 401, not 503: the session is checked before the handler looks
    // for its store.
    EXPECT_EQ(Do("GET", path).status, 401) << path;
  }
}

TEST_F(AuditUsageTest, TheListFiltersPagesNewestFirstAndVerifiesOnRequest) {
  OpenAudit(250);
  StartAndLogin();
  // A limit that is zero, negative or malformed counts as 0, which lists the default 200. Offset
  // 200 of 250 leaves 50 records, starting at 250 - 200 = 50. Reasons match whole: "policy" finds
  // 125 records, not the "policy denied" ones as well.
  struct Case {
    std::string query;
    size_t count;
    uint64_t first_seq;  // of the first record listed; 0 when none
  } cases[] = {
      {"", 200, 250},
      {"?limit=0", 200, 250},
      {"?limit=-5", 200, 250},
      {"?limit=abc", 200, 250},
      {"?limit=5000", 250, 250},
      {"?limit=100&offset=200", 50, 50},
      {"?offset=250", 0, 0},
      {"?offset=x&limit=3", 3, 250},
      {"?kind=net_call&limit=1000", 125, 250},
      {"?reason=policy&limit=1000", 125, 250},
      {"?reason=policy%20denied&kind=tool_call&limit=1000", 125, 249},
      {"?since=2099-09-19T00:00:00.5Z", 0, 0},
      {"?since=2000-09-19T00:00:00.5Z&limit=1000", 250, 250},
      {"?until=2000-09-19T00:00:00Z", 0, 0},
  };
  for (const auto& tc : cases) {
    json::Map b = Get("/api/v1/audit" + tc.query);
    ASSERT_TRUE(b["records"].is_array()) << tc.query;
    EXPECT_EQ(b["records"].size(), tc.count) << tc.query;
    if (tc.count > 0) {
      EXPECT_EQ(b["records"][0]["seq"], tc.first_seq) << tc.query;
    }
    EXPECT_FALSE(b.contains("chain")) << tc.query;
  }
  // The limit bounds the listed records only; the chain check still covers all 250.
  json::Map b = Get("/api/v1/audit?limit=1&verify=1");
  EXPECT_EQ(b["stats"]["seq"], 250);
  EXPECT_EQ(b["stats"]["files"], 1);
  EXPECT_EQ(b["dir"], tmp_.Join("audit"));
  EXPECT_EQ(b["chain"],
            json::Map({{"ok", true}, {"checked", 250}, {"first_seq", 1}, {"last_seq", 250}}));
  // The raw text is compared here because the parsed body would not pin down the order of the
  // keys.
  auto raw = WithToken("GET", "/api/v1/audit?limit=1", token_).body;
  EXPECT_TRUE(raw.starts_with(R"({"records":[{"seq":250,"ts":")")) << raw;
  EXPECT_NE(raw.find(R"("prev_hash":")"), std::string::npos);
  EXPECT_TRUE(raw.find(R"(],"stats":{"files":1,)") != std::string::npos) << raw;
  // Only the exact values "1" and "true" ask for verification; others are ignored without an
  // error.
  for (const char* q : {"?verify=yes", "?verify=TRUE", "?verify=0"}) {
    EXPECT_FALSE(Get(std::string("/api/v1/audit") + q).contains("chain")) << q;
  }
  EXPECT_TRUE(Get("/api/v1/audit?verify=true").contains("chain"));

  // A date without a time is not RFC 3339. Unlike a bad limit, a bad bound is refused, not
  // replaced by a default.
  auto bad = WithToken("GET", "/api/v1/audit?since=2026-09-19", token_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["error"], "since 必须是 RFC3339 时间（如 2026-09-19T00:00:00Z）");
  bad = WithToken("GET", "/api/v1/audit?until=tomorrow", token_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["error"], "until 必须是 RFC3339 时间（如 2026-09-19T23:59:59Z）");
}

TEST_F(AuditUsageTest, TheExportIsTheRawFilesChunkedUnderADatedName) {
  OpenAudit(3);
  StartAndLogin();
  auto resp = WithToken("GET", "/api/v1/audit/export", token_);
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, *os::ReadFile(tmp_.Join("audit/audit.jsonl")));
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/x-ndjson; charset=utf-8");
  // The handler flushes its headers before the size is known, so the body goes out in chunks.
  EXPECT_FALSE(resp.headers.Has("Content-Length"));
  EXPECT_EQ(resp.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(
      std::regex_match(resp.headers.Get("Content-Disposition"),
                       std::regex(R"(attachment; filename="talven-audit-\d{8}-\d{6}\.jsonl")")))
      << resp.headers.Get("Content-Disposition");
}

TEST_F(AuditUsageTest, AnEmptyAuditFolderExportsNothingWithTheDownloadHeaders) {
  OpenAudit(0);
  StartAndLogin();
  auto resp = WithToken("GET", "/api/v1/audit/export", token_);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  EXPECT_NE(resp.headers.Get("Content-Disposition").find("talven-audit-"), std::string::npos);
}

TEST_F(AuditUsageTest, UsageWindowsAndTheCSV) {
  // Written before the ledger is opened on the folder. The seven values differ, so swapped columns
  // would show in the CSV.
  tmp_.Write(
      "data/stats/usage.json",
      R"({"days":[{"day":")" + stats::DayKey(Now() - std::chrono::hours(24)) +
          R"(","prompt":1,"completion":2,"total":3,"calls":4,"runs":5,"failed":6,"duration_ms":7}]})");
  auto l = stats::Ledger::Open(tmp_.Join("data"));
  ASSERT_TRUE(l.has_value());
  ledger_ = std::move(*l);
  cfg_.usage_stats = ledger_.get();
  StartAndLogin();
  // Zero, negative and empty values fall back to 7 days, and 365 is cut to 90. %2B is an encoded
  // plus sign, so "+2" is accepted.
  for (auto [query, days] : {std::pair{"", 7},
                             {"?days=0", 7},
                             {"?days=-3", 7},
                             {"?days=365", 90},
                             {"?days=2", 2},
                             {"?days=%2B2", 2},
                             {"?days=", 7}}) {
    json::Map b = Get(std::string("/api/v1/stats/usage") + query);
    EXPECT_EQ(b["days"].size(), static_cast<size_t>(days)) << query;
  }
  // Malformed numbers get 400 here; the last one is too large for 64 bits, and "+-2" has two
  // signs.
  for (const char* q : {"?days=x", "?days=1.5", "?days=%2B-2", "?days=99999999999999999999"}) {
    auto bad = WithToken("GET", std::string("/api/v1/stats/usage") + q, token_);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(Body(bad)["error"], "days must be an integer") << q;
    EXPECT_EQ(WithToken("GET", std::string("/api/v1/stats/usage/export.csv") + q, token_).status,
              400);
  }
  auto csv = WithToken("GET", "/api/v1/stats/usage/export.csv?days=3", token_);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers.Get("Content-Disposition"), "attachment; filename=\"talven-usage.csv\"");
  Time now = Now();
  // Rows run from the oldest day to today, and days without usage are filled with zeros.
  EXPECT_EQ(csv.body, std::string(stats::kCSVHeader) + "\n" +
                          stats::DayKey(now - std::chrono::hours(48)) + ",0,0,0,0,0,0,0\n" +
                          stats::DayKey(now - std::chrono::hours(24)) + ",1,2,3,4,5,6,7\n" +
                          stats::DayKey(now) + ",0,0,0,0,0,0,0\n");
  // With no days given the export covers 30 days, where the JSON route covers 7.
  auto month = WithToken("GET", "/api/v1/stats/usage/export.csv", token_);
  EXPECT_EQ(text::Split(month.body, "\n").size(), 32u);  // header, 30 days, the empty tail
}

}  // namespace
}  // namespace talven::gateway
