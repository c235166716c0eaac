// The recall ledger as held (recall_ledger.h).

#include "internal/memory/episodic/recall_ledger.h"

namespace talven::memory {

// Uses find() because operator[] would add a row for every id merely asked about.
RecallState RecallLedger::State(const std::string& id) const {
  auto it = states_.find(id);
  return it == states_.end() ? RecallState{} : it->second;
}

// Overwrites all four fields, so an id without a state gets fresh values.
void RecallLedger::AddTo(Episode* ep) const {
  RecallState s = State(ep->id);
  ep->recall_count = s.count;
  ep->unique_queries = s.unique_queries;
  ep->promoted = s.promoted;
  ep->archived = s.archived;
}

void RecallLedger::Set(const std::string& id, const RecallState& s) {
  RecallState& kept = states_[id];
  // Adds the difference from the old state, so it must run before the assignment: newly promoted
  // gives 1 - 0, unchanged gives 0.
  promoted_ += (s.promoted ? 1 : 0) - (kept.promoted ? 1 : 0);
  archived_ += (s.archived ? 1 : 0) - (kept.archived ? 1 : 0);
  kept = s;
}

void RecallLedger::Erase(const std::string& id) {
  auto it = states_.find(id);
  if (it == states_.end()) return;
  // The counts come down before erase() invalidates the iterator.
  promoted_ -= it->second.promoted ? 1 : 0;
  archived_ -= it->second.archived ? 1 : 0;
  states_.erase(it);
}

void RecallLedger::Replace(std::unordered_map<std::string, RecallState> states) {
  states_ = std::move(states);
  // Recounted from zero, as the old states are gone.
  promoted_ = archived_ = 0;
  for (const auto& [id, s] : states_) {
    promoted_ += s.promoted ? 1 : 0;
    archived_ += s.archived ? 1 : 0;
  }
}

}  // namespace talven::memory
