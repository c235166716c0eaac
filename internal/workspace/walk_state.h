// Where the content index stands with the tree: whether a full walk has
// brought its rows in line since the watches were set, how far the walk in
// steps has got, the folder events read and not applied yet, the folder
// the walker has read and is bringing in line, and the files it is to hash.
// A plain value; the content index guards it with its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/workspace/folder_watch.h"
#include "internal/workspace/listing.h"

namespace talven::workspace {

struct WalkState {
  bool synced = false;  // one full walk done since the watches were set
  // A walk in steps is under way: the folders still to read (outside a
  // walk: folders that came in, for the walker), the ones read, the name
  // past which the closing sweep goes on. A new walk (started over after
  // lost events, or after a reset) bumps the generation.
  bool walking = false;
  std::vector<std::string> pending;
  std::set<std::string> visited;
  std::optional<std::string> swept_to;
  uint64_t gen = 0;
  // Folder events read from the queue and not applied yet, and whether more
  // are queued than a check reads itself.
  Changes changes;
  bool queue_left = false;
  // The folder the walker has read and is bringing in line, the names whose
  // rows were written since the read, and whether it was dropped meanwhile.
  std::optional<std::string> in_hand;
  std::set<std::string> in_hand_since;
  bool in_hand_gone = false;
  // Sizes whose files a check had no time to read, for the walker to hash,
  // and, once it has begun one, that size and the row past which it goes on
  // (it ends a size before it begins another).
  std::set<int64_t> owed;
  std::optional<std::pair<int64_t, std::string>> hashed_to;

  // A walk starts from the root: every folder is to be read again, and what
  // the queue held is no longer needed.
  void Begin() {
    synced = false;
    walking = true;
    ++gen;
    pending = {""};
    visited.clear();
    swept_to.reset();
    changes.clear();
    queue_left = false;
  }
  // The rows were dropped: nothing is known, no walk under way.
  void Forget() {
    synced = false;
    walking = false;
    ++gen;
    pending.clear();
    visited.clear();
    changes.clear();
    owed.clear();
    hashed_to.reset();
  }
  // Work for the walker: events to apply, folders to read, a walk to
  // finish, files to hash. (Events still queued are its work only while
  // they are followed.)
  bool Backlog() const { return walking || !pending.empty() || !changes.empty() || !owed.empty(); }

  void TakeInHand(const std::string& dir) {
    in_hand = dir;
    in_hand_since.clear();
    in_hand_gone = false;
  }
  void LetGo() { in_hand.reset(); }
  // A row of rel is being written from a look taken now: the walker's read
  // of the folder in hand, taken earlier, must not undo it.
  void Touched(const std::string& rel) {
    if (!in_hand) return;
    auto [dir, name] = SplitRel(rel);
    if (dir == *in_hand) in_hand_since.insert(std::move(name));
  }
  // rel and everything below it is gone from the rows.
  void Dropped(const std::string& rel) {
    Touched(rel);
    if (in_hand && (*in_hand == rel || in_hand->starts_with(rel + "/"))) in_hand_gone = true;
  }
};

}  // namespace talven::workspace
