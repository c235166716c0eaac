#include "cmd/talven/daemon/backfill.h"

#include "internal/ingest/ingest.h"
#include "internal/workspace/workspace.h"
#include "pkg/logger/logger.h"

namespace talven::cmd {

void WorkspaceBackfillPass(const Context& ctx, workspace::Store& ws, memory::DocStore& docs) {
  // Off the request path: the content index is brought in line with the tree
  // here, so the first upload does not pay for the walk.
  if (auto st = ws.SyncIndex(); !st) {
    logger::Warn("[WORKSPACE] 内容索引同步失败", "error", st.error().message());
  }
  ingest::BackfillCounts n = ingest::BackfillUploadedDocs(ctx, ws, docs);
  if (n.ingested <= 0 && n.skipped <= 0) return;
  logger::Info("[GATEWAY] 工作区文件补入档完成", "ingested", n.ingested, "already", n.skipped);
}

std::unique_ptr<loop::LoopTask> StartWorkspaceBackfill(const Context& ctx, workspace::Store* ws,
                                                       memory::DocStore* docs) {
  if (ws == nullptr || docs == nullptr) return nullptr;
  return std::make_unique<loop::LoopTask>(
      ctx, loop::LoopTiming{.first = Duration(0), .period = Duration(0)},
      [ws, docs](const Context& c) { WorkspaceBackfillPass(c, *ws, *docs); });
}

}  // namespace talven::cmd
