// Benchmarks of the agent's reading tools: HTML to text, fetches from a
// local page server (one large page, many small ones from 8 threads, a fresh
// connection per fetch against a pooled request), the evidence search and
// quote verification over growing texts, and the memory of a full ledger.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "bench/memory_probe.h"
#include "internal/agent/tools/evidence.h"
#include "internal/agent/tools/fetch.h"
#include "internal/agent/tools/quote.h"
#include "internal/testutil/http_peer.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

using testutil::HttpPeer;
using testutil::PeerResponse;

// A page of paragraphs, links, a script and a style, repeated to n bytes.
std::string HTMLPage(size_t n) {
  const std::string unit =
      "<div class=\"post\"><h2>Title &amp; subtitle</h2><p>Some <b>bold</b> text with a "
      "<a href=\"https://example.com/x?a=1&amp;b=2\">link</a> and &#x4E2D;&#25991; words.</p>"
      "<!-- a comment --><script>var x = 1 < 2;</script><style>p { color: red; }</style>"
      "<ul><li>one</li><li>two</li></ul></div>\n";
  std::string out;
  out.reserve(n + unit.size());
  while (out.size() < n) out += unit;
  return out;
}

// Text of n bytes: ASCII words or Chinese characters.
std::string Filler(size_t n, bool cjk) {
  const std::string unit =
      cjk ? "证据台账里的正文内容，用来检索与核验。" : "evidence text used for search and checks. ";
  std::string out;
  out.reserve(n + unit.size());
  while (out.size() < n) out += unit;
  return out;
}

void AllowLoopback() { setenv("TALVEN_FETCH_ALLOW_PRIVATE", "1", 1); }

void BM_HTMLToText(benchmark::State& state) {
  const std::string page = HTMLPage(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(HtmlToText(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_HTMLToText)->Unit(benchmark::kMillisecond);

void BM_FetchOneMebibyte(benchmark::State& state) {
  AllowLoopback();
  HttpPeer peer;
  const std::string body(1 << 20, 'x');
  peer.SetHandler([&](const testutil::PeerRequest&) { return PeerResponse::Text(200, body); });
  for (auto _ : state) {
    auto r = RunFetch(Context(), ToolHttpClient(), peer.URL() + "/big", kToolFetchMaxBytes);
    if (!r || r->body.size() != body.size()) state.SkipWithError("fetch failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_FetchOneMebibyte)->Unit(benchmark::kMillisecond)->UseRealTime();

HttpPeer* small_peer = nullptr;

// Eight runs fetching small pages from one host at once.
void BM_FetchesFromOneHost(benchmark::State& state) {
  if (state.thread_index() == 0) {
    AllowLoopback();
    small_peer = new HttpPeer();
    small_peer->SetHandler(
        [](const testutil::PeerRequest&) { return PeerResponse::Text(200, "<p>small</p>"); });
  }
  for (auto _ : state) {
    auto r = RunFetch(Context(), ToolHttpClient(), small_peer->URL() + "/s", kToolFetchMaxBytes);
    if (!r) state.SkipWithError("fetch failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete small_peer;
    small_peer = nullptr;
  }
}
BENCHMARK(BM_FetchesFromOneHost)->Threads(8)->UseRealTime();

// The same small page: a vetted fetch (a fresh connection each time) and a
// plain pooled request of the same client library, for their ratio.
void BM_FetchFreshAgainstPooled(benchmark::State& state) {
  AllowLoopback();
  HttpPeer peer;
  peer.SetHandler([](const testutil::PeerRequest&) { return PeerResponse::Text(200, "small"); });
  const bool pooled = state.range(0) == 1;
  httpclient::Client client;
  for (auto _ : state) {
    if (pooled) {
      httpclient::Request req{.method = "GET", .url = peer.URL() + "/s"};
      req.direct = true;
      auto r = client.Do(Context(), req);
      if (!r) state.SkipWithError("request failed");
    } else {
      auto r = RunFetch(Context(), client, peer.URL() + "/s", kToolFetchMaxBytes);
      if (!r) state.SkipWithError("fetch failed");
    }
  }
  state.counters["connections"] = static_cast<double>(peer.Connections());
  state.SetLabel(pooled ? "pooled request" : "fetch_url (fresh connection)");
}
BENCHMARK(BM_FetchFreshAgainstPooled)->Arg(0)->Arg(1)->UseRealTime();

// A ledger of `total` bytes in pages of at most 256 KiB.
EvidenceLedger::Snapshot Ledger(size_t total, bool cjk, EvidenceLedger* l) {
  const size_t page = std::min<size_t>(total, 256 << 10);
  for (size_t held = 0; held < total; held += page) {
    EvidenceItem it;
    it.url = fmt::format("https://example.com/{}", held);
    it.text = Filler(page, cjk);
    it.bytes = static_cast<int64_t>(it.text.size());
    l->Store(std::move(it), Now());
  }
  return l->Copy();
}

void BM_SearchEvidence(benchmark::State& state) {
  const auto total = static_cast<size_t>(state.range(0)) << 10;
  const bool cjk = state.range(1) == 1;
  EvidenceLedger l;
  auto snap = Ledger(total, cjk, &l);
  // A word no page holds: every page is folded and scanned whole.
  const std::string query = cjk ? "不存在的词" : "absent words";
  for (auto _ : state) benchmark::DoNotOptimize(SearchEvidence(snap, query, kEvidenceMaxHits));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.SetLabel(cjk ? "CJK" : "ASCII");
}
BENCHMARK(BM_SearchEvidence)
    ->ArgsProduct({{256, 1024, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_VerifyQuoteMiss(benchmark::State& state) {
  const auto total = static_cast<size_t>(state.range(0)) << 10;
  const bool cjk = state.range(1) == 1;
  const std::string source = Filler(total, cjk);
  std::string quote;
  for (int i = 0; text::RuneCount(quote) < 200; ++i)
    quote += cjk ? "并不在原文里的句子" : "not in it ";
  for (auto _ : state) benchmark::DoNotOptimize(VerifyQuote(source, quote, "src.txt"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.SetLabel(cjk ? "CJK" : "ASCII");
}
BENCHMARK(BM_VerifyQuoteMiss)
    ->ArgsProduct({{256, 1024, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Resident memory while a full 4 MiB ledger is searched (run it alone: the
// peak is the process's).
void BM_FullLedgerPeakRSS(benchmark::State& state) {
  const double before = bench::RssMiB();
  EvidenceLedger l;
  for (int i = 0; i < 4; ++i) {
    EvidenceItem it;
    it.url = fmt::format("https://example.com/{}", i);
    it.text = Filler(1 << 20, i % 2 == 1);
    it.bytes = static_cast<int64_t>(it.text.size());
    l.Store(std::move(it), Now());
  }
  for (auto _ : state) benchmark::DoNotOptimize(SearchEvidence(l.Copy(), "证据", kEvidenceMaxHits));
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = bench::RssMiB();
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
}
BENCHMARK(BM_FullLedgerPeakRSS)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace talven::agent

BENCHMARK_MAIN();
