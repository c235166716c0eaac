// The retrieval settings: defaults, repair and the "memory" section's JSON.
#include <cmath>

#include "internal/memory/retrieval.h"

namespace talven::memory {

// These values pass through normalized() unchanged, and it takes its replacements from here.
RetrievalConfig DefaultRetrievalConfig() {
  RetrievalConfig c;
  c.half_life_days = 14;
  c.bm25_weight = 0.3;
  c.recall_weight = 0.1;
  c.promotion_boost = 1.15;
  c.min_recall_count = 3;
  c.min_unique_queries = 3;
  c.min_promotion_score = 0.75;
  c.max_entries = 0;
  c.max_prior_entry_loss_fraction = 0.25;
  c.max_recovered_candidates = 20;
  return c;
}

// What zero means differs by field: for the half-life, the two weights and the boost it stands for
// "use the default", while the counts, the score threshold and the loss fraction keep it as a real
// setting.
RetrievalConfig RetrievalConfig::normalized() const {
  const RetrievalConfig d = DefaultRetrievalConfig();
  RetrievalConfig c = *this;
  // The negated test also catches NaN. An infinite half-life would make every age count as zero
  // and switch decay off.
  if (!(c.half_life_days > 0) || std::isinf(c.half_life_days)) c.half_life_days = d.half_life_days;
  // A negative weight is the way to turn the signal off: -1 becomes 0, while 0 becomes 0.3. A
  // second pass would therefore turn that 0 back into 0.3, so repair a section once.
  if (std::isnan(c.bm25_weight) || c.bm25_weight < 0) {
    c.bm25_weight = 0;
  } else if (c.bm25_weight == 0) {
    c.bm25_weight = d.bm25_weight;
  }
  if (std::isnan(c.recall_weight) || c.recall_weight < 0) {
    c.recall_weight = 0;
  } else if (c.recall_weight == 0) {
    c.recall_weight = d.recall_weight;
  }
  // A boost between 0 and 1 would rank promoted entries lower, so 0.5 is raised to 1.
  if (!(c.promotion_boost > 0)) {
    c.promotion_boost = d.promotion_boost;
  } else if (c.promotion_boost < 1) {
    c.promotion_boost = 1;
  }
  if (c.min_recall_count < 0) c.min_recall_count = d.min_recall_count;
  if (c.min_unique_queries < 0) c.min_unique_queries = d.min_unique_queries;
  if (std::isnan(c.min_promotion_score) || c.min_promotion_score < 0) {
    c.min_promotion_score = d.min_promotion_score;
  }
  // Negative means no limit here, not the default's value by rule, though both are 0.
  if (c.max_entries < 0) c.max_entries = 0;
  // Zero is kept and makes LossQuota() return 0.
  if (std::isnan(c.max_prior_entry_loss_fraction) || c.max_prior_entry_loss_fraction < 0) {
    c.max_prior_entry_loss_fraction = d.max_prior_entry_loss_fraction;
  }
  // Zero is kept and bars protected entries from the eviction plan.
  if (c.max_recovered_candidates < 0) c.max_recovered_candidates = d.max_recovered_candidates;
  return c;
}

// The key names must match those in FromJSON(), or a written section would not read back.
json::Object RetrievalConfig::ToJSON() const {
  json::Object o;
  o["half_life_days"] = half_life_days;
  o["bm25_weight"] = bm25_weight;
  o["recall_weight"] = recall_weight;
  o["promotion_boost"] = promotion_boost;
  o["min_recall_count"] = min_recall_count;
  o["min_unique_queries"] = min_unique_queries;
  o["min_promotion_score"] = min_promotion_score;
  o["max_entries"] = max_entries;
  o["max_prior_entry_loss_fraction"] = max_prior_entry_loss_fraction;
  o["max_recovered_candidates"] = max_recovered_candidates;
  return o;
}

RetrievalConfig RetrievalConfig::FromJSON(const json::Map& section) {
  // Members of another type read as absent (zero); normalized() fills them in.
  RetrievalConfig c;
  json::RecordReader rd(section, json::RecordReader::kWholeFloats);
  // Each key is paired with the address of its field, so the reader writes straight into c. The
  // pairs of one braced list must share a type, hence separate loops for double and int64_t
  // fields.
  for (auto [key, field] :
       {std::pair{"half_life_days", &c.half_life_days}, std::pair{"bm25_weight", &c.bm25_weight},
        std::pair{"recall_weight", &c.recall_weight},
        std::pair{"promotion_boost", &c.promotion_boost},
        std::pair{"min_promotion_score", &c.min_promotion_score},
        std::pair{"max_prior_entry_loss_fraction", &c.max_prior_entry_loss_fraction}}) {
    rd.Float(key, field);
  }
  for (auto [key, field] : {std::pair{"min_recall_count", &c.min_recall_count},
                            std::pair{"min_unique_queries", &c.min_unique_queries},
                            std::pair{"max_entries", &c.max_entries},
                            std::pair{"max_recovered_candidates", &c.max_recovered_candidates}}) {
    rd.Int(key, field);
  }
  return c;
}

}  // namespace talven::memory
