// Tests only (no other file includes it): stands in for the content index's
// clock, on which the time of a duplicate check is counted, and runs a call
// between the steps of its walker (Sync's, or the walker thread's: on the
// thread that walks, without the index's lock). Set while nothing else uses
// the index or its store.
#pragma once

#include <functional>
#include <utility>

#include "internal/workspace/content_index.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/context.h"

namespace talven::workspace {

struct IndexHooks {
  std::function<SteadyTime()> clock;
  std::function<void()> walk_pause;
};

class IndexPeer {
 public:
  static void SetHooks(ContentIndex& index, IndexHooks hooks) {
    index.clock_ = std::move(hooks.clock);
    index.walk_pause_ = std::move(hooks.walk_pause);
  }
  static void SetHooks(Store& store, IndexHooks hooks) {
    SetHooks(*store.index_, std::move(hooks));
  }
};

}  // namespace talven::workspace
