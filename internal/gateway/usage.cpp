// Usage endpoints: the usage ledger as a JSON snapshot for the dashboard and
// as a CSV file. Errors use the older error body.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/stats/stats.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

constexpr std::string_view kNoLedger = "usage stats not available";

// The `days` parameter: `fallback` when missing or empty; none when it is no
// decimal integer. The ledger keeps it within 1 to 90 days.
std::optional<int> Days(const Request& r, int fallback) {
  std::string_view s = r.Query().Get("days");
  if (s.empty()) return fallback;
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return static_cast<int>(std::clamp<int64_t>(v, -1, stats::kMaxQueryDays + 1));
}

void HandleUsageStats(stats::Ledger* ledger, ResponseWriter& w, Request& r) {
  if (ledger == nullptr) return WriteError(w, 503, kNoLedger);
  auto days = Days(r, 7);
  if (!days) return WriteError(w, 400, "days must be an integer");
  WriteJson(w, 200, ledger->Read(*days).ToJSON());
}

void HandleUsageExportCSV(stats::Ledger* ledger, ResponseWriter& w, Request& r) {
  if (ledger == nullptr) return WriteError(w, 503, kNoLedger);
  auto days = Days(r, 30);
  if (!days) return WriteError(w, 400, "days must be an integer");
  std::string csv = ledger->ExportCSV(*days);
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"talven-usage.csv\"");
  w.WriteHeader(200);
  if (auto st = w.Write(csv); !st) {
    logger::Warn("[STATS] csv export write failed", "error", st.error());
  }
}

}  // namespace

Routes UsageRoutes(stats::Ledger* ledger) {
  static constexpr AreaRoute<stats::Ledger*> kRows[] = {
      {"GET", "/api/v1/stats/usage", HandleUsageStats, kSession},
      {"GET", "/api/v1/stats/usage/export.csv", HandleUsageExportCSV, kSession},
  };
  return Bind(ledger, kRows);
}

}  // namespace talven::gateway
