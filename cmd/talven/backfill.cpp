/*
 * Runs the backfill of uploaded workspace documents into the document store as a loop task; a pass
 * that neither ingested nor skipped anything logs nothing.
 */
#include "cmd/talven/backfill.h"

#include "internal/gateway/ingest.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

void WorkspaceBackfillPass(const Context& ctx, workspace::Store& ws, memory::DocStore& docs) {
  gateway::BackfillCounts n = gateway::BackfillUploadedDocs(ctx, ws, docs);
  if (n.ingested <= 0 && n.skipped <= 0) return;
  logger::Info("[GATEWAY] 工作区文件补入档完成", "ingested", n.ingested, "already", n.skipped);
}

// Null when either store is missing; otherwise the task keeps both raw pointers, so the stores
// must outlive it.
std::unique_ptr<LoopTask> StartWorkspaceBackfill(const Context& ctx, workspace::Store* ws,
                                                 memory::DocStore* docs) {
  if (ws == nullptr || docs == nullptr) return nullptr;
  return std::make_unique<LoopTask>(
      ctx, LoopTiming{.first = Duration(0), .period = Duration(0)},
      [ws, docs](const Context& c) { WorkspaceBackfillPass(c, *ws, *docs); });
}

}  // namespace talven::cmd
