// The workspace backfill: once after the daemon is ready, the workspace
// files that have no memory document yet are filed (upload ingest), so files
// uploaded before this build, or whose documents were lost, become findable.
//
// The task is a LoopTask owned by DaemonApp::tasks, so shutdown stops and
// joins it (a pass in progress stops at its next file) before the stores it
// reads close.
#pragma once

#include <memory>

#include "cmd/talven/daemon/loops.h"
#include "pkg/base/context.h"

namespace talven::workspace {
class Store;
}
namespace talven::memory {
class DocStore;
}

namespace talven::cmd {

// One backfill pass, logging its counts unless both are zero. The
// workspace's content index is brought in line with the tree first.
void WorkspaceBackfillPass(const Context& ctx, workspace::Store& ws, memory::DocStore& docs);

// Starts the one-shot task at once; null when either store is absent.
std::unique_ptr<loop::LoopTask> StartWorkspaceBackfill(const Context& ctx, workspace::Store* ws,
                                                       memory::DocStore* docs);

}  // namespace talven::cmd
