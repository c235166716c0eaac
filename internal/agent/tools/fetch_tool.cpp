// The tools "fetch_url" and "search_evidence", the fetch audit hook and the
// runtime's evidence ledger.
#include <fmt/format.h>

#include "internal/agent/runtime.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/agent/tools/file_tools.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The text shown, cut at max_bytes back to a character start.
std::string_view ShownText(std::string_view text, int64_t max_bytes, bool* cut) {
  *cut = static_cast<int64_t>(text.size()) > max_bytes;
  if (!*cut) return text;
  return text::ClipBytes(text, static_cast<size_t>(max_bytes));
}

}  // namespace

// Takes the record by value so it can fill in the reason before handing it on. With no hook set it
// returns first, and no reason is worked out.
void NoteNetworkFetch(const NetworkFetchAuditHook& hook, NetworkFetchAudit record) {
  if (!hook) return;
  record.reason = AuditReasonForFetch(record);
  try {
    hook(record);
  } catch (...) {
    // A failing audit sink never fails the fetch it reports.
  }
}

// The URL is parsed, checked by the guard, fetched, checked for a text type, stored and then
// rendered. Each outcome after parsing is reported to the audit hook once; a URL that does not
// parse returns before there is one to report.
Result<std::string> FetchUrlTool(const FetchDeps& fetch, const Context& ctx, const ToolArgs& args) {
  auto url = ParseFetchUrl(json::GetString(args, "url").value_or(""));
  if (!url) return Fail(url.error().Wrap("fetch_url"));
  auto report = [&](int status, int64_t bytes, int attempts, std::string err) {
    NoteNetworkFetch(*fetch.audit, NetworkFetchAudit{.url = url->url,
                                                     .status = status,
                                                     .bytes = bytes,
                                                     .attempts = attempts,
                                                     .error = std::move(err)});
  };
  if (auto st = FetchGuardUrl(*url); !st) {
    // Zeros stand for no response: a refusal by the guard and a failed fetch both report this way,
    // and only the error text differs.
    report(0, 0, 0, st.error().message());
    return Fail(st.error().Wrap("fetch_url"));
  }
  // Limits only the text shown in the answer. The fetch below reads up to kToolFetchMaxBytes
  // regardless, so the ledger can hold more than the caller sees.
  const int64_t max_bytes = IntArg(args, "max_bytes", kToolFetchDefaultBytes, kToolFetchMaxBytes);
  auto resp = RunFetch(ctx, ToolHttpClient(), url->url, kToolFetchMaxBytes);
  if (!resp) {
    report(0, 0, 0, resp.error().message());
    return Fail(resp.error().Wrap("fetch_url"));
  }
  const auto raw_bytes = static_cast<int64_t>(resp->body.size());
  // A response without a Content-Type passes as text; only a declared non-text type is refused.
  if (!resp->content_type.empty() && !IsTextContentType(resp->content_type)) {
    std::string msg =
        fmt::format("响应不是文本（Content-Type: {}，{} 字节）", resp->content_type, raw_bytes);
    report(resp->status, raw_bytes, resp->attempts, msg);
    return Fail("fetch_url: " + msg);
  }
  const bool html = text::Contains(text::ToLowerASCII(resp->content_type), "html");
  // Text that is not HTML is moved out of the response, so resp->body must not be read after this
  // line; raw_bytes was measured before it for that reason.
  std::string body = html ? HtmlToText(resp->body) : std::move(resp->body);
  const auto text_bytes = static_cast<int64_t>(body.size());
  // Stays 0 when nothing is stored, which the output below uses to leave out the ledger line and
  // to choose the cut note.
  int64_t seq = 0;
  if (Is2xx(resp->status)) {
    seq = fetch.evidence->Store(EvidenceItem{.url = url->url,
                                             .status = resp->status,
                                             .content_type = resp->content_type,
                                             .bytes = text_bytes,
                                             .text = body},
                                fetch.now());
  }
  // A non-2xx answer also arrives here with an empty error: its status alone tells the hook about
  // it.
  report(resp->status, text_bytes, resp->attempts, "");

  std::string out = resp->StatusLine() + "\n";
  if (seq > 0) out += fmt::format("证据 #{} · {}\n", seq, url->url);
  if (html) out += HtmlTextNote(raw_bytes, text_bytes) + "\n";
  out += fmt::format("Content-Type: {}\n\n", resp->content_type);
  bool cut = false;
  out += ShownText(body, max_bytes, &cut);
  if (cut && seq > 0) {
    out += fmt::format(
        "\n\n…（已截断：本次回灌前 {} 字节；完整正文 {} 字节已存证据台账 #{}，用 search_evidence "
        "检索未显示的部分）",
        max_bytes, text_bytes, seq);
  } else if (cut) {
    out += fmt::format("\n\n…（已截断：本次回灌前 {} 字节；非 2xx 正文未存证据台账）", max_bytes);
  }
  // A page longer than the read limit says so, also after a cut note: what
  // the ledger holds is not the whole page either.
  if (resp->truncated) {
    out += fmt::format("\n\n…（已截断：响应超过单次读取上限 {} 字节）", kToolFetchMaxBytes);
  }
  return out;
}

Result<std::string> SearchEvidenceTool(const EvidenceLedger& evidence, const ToolArgs& args) {
  const std::string raw = json::GetString(args, "query").value_or("");
  // A view into raw, which therefore has to stay a named local until the search is done.
  std::string_view query = text::TrimSpace(raw);
  if (query.empty()) return Fail("search_evidence: missing required argument \"query\"");
  return SearchEvidence(evidence.Copy(), query,
                        IntArg(args, "limit", kEvidenceDefaultHits, kEvidenceMaxHits));
}

}  // namespace talven::agent
