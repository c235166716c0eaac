// Audit endpoints: the hash-chained log listed with filters and paging, its
// chain verified, and its raw files downloaded. Errors use the older error
// body. The routes hold no lock and start no work of their own; an export in
// flight ends with its request.
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "internal/audit/store.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

constexpr std::string_view kNoAuditStore = "audit store not wired";

// A decimal integer (an optional sign) within int; 0 when missing,
// malformed or negative.
int NonNegative(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return 0;
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

// An RFC 3339 bound of the query, zero when absent; none when malformed.
std::optional<Time> Bound(std::string_view s) {
  if (s.empty()) return kZeroTime;
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

void HandleListAudit(audit::Store* store, ResponseWriter& w, Request& r) {
  if (store == nullptr) return WriteError(w, 503, kNoAuditStore);
  const auto& q = r.Query();
  audit::Filter f{.kind = std::string(q.Get("kind")), .reason = std::string(q.Get("reason"))};
  auto since = Bound(q.Get("since"));
  if (!since) return WriteError(w, 400, "since 必须是 RFC3339 时间（如 2026-09-19T00:00:00Z）");
  auto until = Bound(q.Get("until"));
  if (!until) return WriteError(w, 400, "until 必须是 RFC3339 时间（如 2026-09-19T23:59:59Z）");
  f.since = *since;
  f.until = *until;
  f.limit = std::min(NonNegative(q.Get("limit")), audit::kMaxQueryLimit);
  f.offset = NonNegative(q.Get("offset"));
  std::string_view verify = q.Get("verify");

  auto records = store->Query(f);
  if (!records) return WriteError(w, 500, records.error().message());
  json::Object out;
  out["records"] = json::Object::array();
  for (const audit::Record& rec : *records) out["records"].push_back(audit::ToJSON(rec));
  out["stats"] = store->Stats().ToJSON();
  out["dir"] = store->Dir();
  if (verify == "1" || verify == "true") {
    auto chain = store->Verify();
    if (!chain) return WriteError(w, 500, chain.error().message());
    out["chain"] = chain->ToJSON();
  }
  WriteJson(w, 200, out);
}

void HandleExportAudit(audit::Store* store, ResponseWriter& w, Request&) {
  if (store == nullptr) return WriteError(w, 503, kNoAuditStore);
  CivilTime t = ToUTC(Now());
  std::string name = fmt::format("talven-audit-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.jsonl", t.year,
                                 t.month, t.day, t.hour, t.minute, t.second);
  w.Header().Set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.WriteHeader(200);
  // Sent at once, without a length: an answer cut short reads as truncated,
  // never as a complete file.
  (void)w.Flush();
  audit::ExportResult res = store->Export([&](std::string_view data) { return w.Write(data); });
  if (!res.status) logger::Warn("[AUDIT] export interrupted", "error", res.status.error());
}

}  // namespace

Routes AuditRoutes(audit::Store* store) {
  static constexpr AreaRoute<audit::Store*> kRows[] = {
      {"GET", "/api/v1/audit", HandleListAudit, kSession},
      {"GET", "/api/v1/audit/export", HandleExportAudit, kSession},
  };
  return Bind(store, kRows);
}

}  // namespace talven::gateway
