// The recall ledger as held: each episode's recall state as the index's
// ledger tables keep it (how often and for how many distinct queries a
// search returned it, when last, its promotion and archiving), and the
// counts of promoted and archived states, kept as the states change.
//
// Plain data: the store changes it, under its owner's lock, only after the
// index took the same write; searches read it through the store's view.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "internal/memory/episodic/episode.h"
#include "internal/memory/retrieval.h"

namespace talven::memory {

class RecallLedger {
 public:
  // The state of id; a fresh one when the ledger has none.
  RecallState State(const std::string& id) const;
  // Copies id's state into the recall fields of ep.
  void AddTo(Episode* ep) const;
  void Set(const std::string& id, const RecallState& s);
  void Erase(const std::string& id);
  // Every state, as the index's tables were read.
  void Replace(std::unordered_map<std::string, RecallState> states);

  const std::unordered_map<std::string, RecallState>& States() const { return states_; }
  size_t size() const { return states_.size(); }
  int64_t Promoted() const { return promoted_; }
  int64_t Archived() const { return archived_; }

 private:
  std::unordered_map<std::string, RecallState> states_;
  int64_t promoted_ = 0;  // states marked promoted
  int64_t archived_ = 0;  // and archived
};

}  // namespace talven::memory
