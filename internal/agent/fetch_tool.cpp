// The tools "fetch_url" and "search_evidence", the fetch audit hook and the
// runtime's evidence ledger.
#include <fmt/format.h>

#include "internal/agent/builtin_tools.h"
#include "internal/agent/file_tools.h"
#include "internal/agent/runtime.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// Runs the two tools that bring web text to the model: one fetches a page, the other searches
// pages fetched before. fetchURL parses and checks the address, runs the fetch, turns HTML into
// text, stores a 2xx page in the runtime's evidence ledger and returns a shortened view with its
// ledger number. searchEvidenceTool then finds the parts that were not shown. Both work on the
// ledger held by the runtime, and fetch outcomes go to the audit hook through noteNetworkFetch
// once the URL has parsed.
bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The text shown, cut at max_bytes back to a character start.
std::string_view ShownText(std::string_view text, int64_t maxBytes, bool* cut) {
  *cut = static_cast<int64_t>(text.size()) > maxBytes;
  if (!*cut) return text;
  return text::ClipBytes(text, static_cast<size_t>(maxBytes));
}

}  // namespace

// Takes the record by value because it fills in the reason itself; callers supply only the raw
// outcome. Without a hook nothing happens.
void BuiltinTools::noteNetworkFetch(NetworkFetchAudit record) const {
  const NetworkFetchAuditHook& hook = rt_.deps_.fetch_audit;
  if (!hook) return;
  record.Reason = auditReasonForFetch(record);
  try {
    hook(record);
  } catch (...) {
    // A failing audit sink never fails the fetch it reports.
  }
}

int64_t BuiltinTools::storeEvidence(EvidenceItem item) {
  return rt_.evidence_.Store(std::move(item), rt_.now());
}

// Searches a copy of the ledger, so fetches that store new pages meanwhile do not disturb it. The
// agent:: prefix is needed because this member hides the free function of the same name.
std::string BuiltinTools::searchEvidence(std::string_view query, int64_t limit) const {
  return agent::searchEvidence(rt_.evidence_.Copy(), query, limit);
}

Result<std::string> BuiltinTools::fetchURL(const Context& ctx, const ToolArgs& args) {
  auto url = parseFetchURL(json::GetString(args, "url").value_or(""));
  if (!url) return Fail(Wrapf(url.error(), "fetch_url: {}", url.error()));
  // Defined after the parse because it uses the parsed URL, so a URL that fails to parse leaves no
  // audit record.
  auto report = [&](int status, int64_t bytes, int attempts, std::string err) {
    noteNetworkFetch(NetworkFetchAudit{.URL = url->url,
                                       .Status = status,
                                       .Bytes = bytes,
                                       .Attempts = attempts,
                                       .Error = std::move(err)});
  };
  // Refused before anything is sent, hence the zeros for status, bytes and attempts in the record.
  if (auto st = fetchGuardURL(*url); !st) {
    report(0, 0, 0, st.error().message());
    return Fail(Wrapf(st.error(), "fetch_url: {}", st.error()));
  }
  // Limits only the text shown in the answer. The fetch below reads up to toolFetchMaxBytes
  // regardless, so the ledger can hold more than the model sees.
  const int64_t maxBytes = intArg(args, "max_bytes", toolFetchDefaultBytes, toolFetchMaxBytes);
  auto resp = runFetch(ctx, toolHTTPClient(), url->url, toolFetchMaxBytes);
  if (!resp) {
    report(0, 0, 0, resp.error().message());
    return Fail(Wrapf(resp.error(), "fetch_url: {}", resp.error()));
  }
  // Measured before the body is converted or moved away below.
  const auto raw_bytes = static_cast<int64_t>(resp->Body.size());
  // A response without a Content-Type is let through and treated as plain text.
  if (!resp->ContentType.empty() && !isTextContentType(resp->ContentType)) {
    std::string msg =
        fmt::format("响应不是文本（Content-Type: {}，{} 字节）", resp->ContentType, raw_bytes);
    report(resp->Status, raw_bytes, resp->Attempts, msg);
    return Fail("fetch_url: " + msg);
  }
  // The substring test covers both text/html and application/xhtml+xml.
  const bool html = text::Contains(text::ToLowerASCII(resp->ContentType), "html");
  std::string body = html ? htmlToText(resp->Body) : std::move(resp->Body);
  const auto text_bytes = static_cast<int64_t>(body.size());
  int64_t seq = 0;
  // Error pages are not stored, so they cannot turn up later as evidence; seq then stays 0, which
  // the code below reads as not stored.
  if (Is2xx(resp->Status)) {
    seq = storeEvidence(EvidenceItem{.URL = url->url,
                                     .Status = resp->Status,
                                     .ContentType = resp->ContentType,
                                     .Bytes = text_bytes,
                                     .Text = body});
  }
  // A non-2xx answer is reported without an error text, so its audit reason is derived from the
  // status.
  report(resp->Status, text_bytes, resp->Attempts, "");

  std::string out = resp->statusLine() + "\n";
  if (seq > 0) out += fmt::format("证据 #{} · {}\n", seq, url->url);
  if (html) out += htmlTextNote(raw_bytes, text_bytes) + "\n";
  out += fmt::format("Content-Type: {}\n\n", resp->ContentType);
  bool cut = false;
  out += ShownText(body, maxBytes, &cut);
  // The cut note points to search_evidence only if the page was stored; otherwise there is no
  // ledger entry to search.
  if (cut && seq > 0) {
    out += fmt::format(
        "\n\n…（已截断：本次回灌前 {} 字节；完整正文 {} 字节已存证据台账 #{}，用 search_evidence "
        "检索未显示的部分）",
        maxBytes, text_bytes, seq);
  } else if (cut) {
    out += fmt::format("\n\n…（已截断：本次回灌前 {} 字节；非 2xx 正文未存证据台账）", maxBytes);
  }
  // A page longer than the read limit says so, also after a cut note: what
  // the ledger holds is not the whole page either.
  if (resp->Truncated) {
    out += fmt::format("\n\n…（已截断：响应超过单次读取上限 {} 字节）", toolFetchMaxBytes);
  }
  return out;
}

Result<std::string> BuiltinTools::searchEvidenceTool(const ToolArgs& args) const {
  const std::string raw = json::GetString(args, "query").value_or("");
  // A view into raw, which must therefore outlive the search.
  std::string_view query = text::TrimSpace(raw);
  if (query.empty()) return Fail("search_evidence: missing required argument \"query\"");
  return searchEvidence(query, intArg(args, "limit", evidenceDefaultHits, evidenceMaxHits));
}

// The handler captures the runtime's address, not this, and builds a fresh BuiltinTools for each
// call. The registering object may be gone by then, but the runtime must still exist.
void BuiltinTools::registerFetchTool() {
  rt_.RegisterToolWithHint(std::string(kToolFetchURL), std::string(kHintFetchURL),
                           [rt = &rt_](const Context& ctx, const ToolArgs& args) {
                             return BuiltinTools(*rt).fetchURL(ctx, args);
                           });
}

void BuiltinTools::registerEvidenceTool() {
  rt_.RegisterToolWithHint(std::string(kToolSearchEvidence), std::string(kHintSearchEvidence),
                           [rt = &rt_](const Context&, const ToolArgs& args) {
                             return BuiltinTools(*rt).searchEvidenceTool(args);
                           });
}

}  // namespace talven::agent
