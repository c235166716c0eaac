// The semantic index endpoints: its status (always answered, so a settings
// page can show the switch without an index) and a rebuild that starts the
// index's one background refresh; and the best-effort refresh that settings
// changes call.
#include "internal/config/manager.h"
#include "internal/gateway/memory_api.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/memory/system.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

// Builds the status reply from the settings and, where an index exists, its live counters. A null
// status still yields the counter keys, filled from a default-constructed SemanticStatus, while
// last_run_at and last_error appear only once they hold something.
json::Object SemanticStatusJson(const memory::SemanticConfig& settings,
                                const memory::SemanticStatus* status) {
  // Declared at function scope because st may refer to it until the return.
  memory::SemanticStatus none;
  const memory::SemanticStatus& st = status != nullptr ? *status : none;
  json::Object o;
  o["settings"] = settings.ToJSON();
  o["ready"] = st.ready;
  o["indexed"] = st.indexed;
  o["total"] = st.total;
  o["running"] = st.running;
  // Only while the stored vectors load: searches say so meanwhile.
  if (st.loading) o["loading"] = true;
  o["done"] = st.done;
  o["planned"] = st.planned;
  o["sources"] = st.sources;
  o["embedded"] = st.embedded;
  o["deleted"] = st.deleted;
  if (!IsZero(st.last_run_at)) o["last_run_at"] = FormatRFC3339(st.last_run_at);
  if (!st.last_error.empty()) o["last_error"] = st.last_error;
  return o;
}

namespace {

// Without a config manager the weight is 0.5 and the other fields keep their defaults; otherwise
// the settings are read anew on each call.
memory::SemanticConfig SemanticSettings(const MemoryServices& svc) {
  if (svc.config_mgr == nullptr) return memory::SemanticConfig{.weight = 0.5};
  return svc.config_mgr->Get().SemanticConfig();
}

// Gives null both when there is no memory system and when it has no index, so callers test once.
// The pointer is borrowed: the system keeps ownership.
memory::VectorIndex* VectorIndexOf(memory::System* memory_sys) {
  return memory_sys != nullptr ? memory_sys->index.get() : nullptr;
}

}  // namespace

void RefreshSemanticIndexBestEffort(memory::System* memory_sys, config::Manager* config_mgr) {
  memory::VectorIndex* idx = VectorIndexOf(memory_sys);
  // The null test must come first, since Ready() is called through the same pointer.
  if (idx == nullptr || LongTermMemoryOff(config_mgr) || !idx->Ready()) return;
  // A busy index already has a refresh running, so that error is dropped silently; others are only
  // logged, and the caller learns of neither.
  if (auto st = idx->StartRefresh(); !st && !Is(st.error(), memory::ErrSemanticBusy)) {
    logger::Warn("[MEMORY] semantic index refresh not started", "error", st.error());
  }
}

namespace {

void HandleGetSemanticStatus(const MemoryServices& svc, ResponseWriter& w, Request&) {
  memory::VectorIndex* idx = VectorIndexOf(svc.memory_sys);
  std::optional<memory::SemanticStatus> st;
  // The optional keeps the status alive while the reply is built from a pointer to it.
  if (idx != nullptr) st = idx->Status();
  WriteJson(w, 200, SemanticStatusJson(SemanticSettings(svc), st ? &*st : nullptr));
}

// Refusals run from the broadest cause to the narrowest: no index 503, long-term memory off 403,
// not configured 400, already running 409, another start error 500.
void HandleRebuildSemanticIndex(const MemoryServices& svc, ResponseWriter& w, Request&) {
  memory::VectorIndex* idx = VectorIndexOf(svc.memory_sys);
  if (idx == nullptr) return WriteError(w, 503, "semantic index not available");
  if (LongTermMemoryOff(svc.config_mgr)) return WriteError(w, 403, kLongTermMemoryOff);
  if (!idx->Ready()) {
    return WriteError(w, 400,
                      "semantic retrieval is not configured (enable it in Settings → Memory and "
                      "set an embedding model)");
  }
  if (auto st = idx->StartRefresh(); !st) {
    if (Is(st.error(), memory::ErrSemanticBusy)) {
      return WriteError(w, 409, "semantic index refresh already running");
    }
    return WriteError(w, 500, st.error().message());
  }
  // Taken after the start, so the counts are a snapshot and not the refresh's result.
  memory::SemanticStatus now = idx->Status();
  json::Object body;
  body["status"] = "accepted";
  body["indexed"] = now.indexed;
  body["total"] = now.total;
  WriteJson(w, 200, body);
}

}  // namespace

Routes SemanticRoutes(const MemoryServices& svc) {
  static constexpr AreaRoute<MemoryServices> kRows[] = {
      {"GET", "/api/v1/memory/semantic", HandleGetSemanticStatus, kSession},
      {"POST", "/api/v1/memory/semantic/rebuild", HandleRebuildSemanticIndex, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
