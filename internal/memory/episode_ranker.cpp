/*
 * Ranks episode rows for one-token search phrases from an in-memory inverted index. Put cuts a
 * row's text into token ids and files a posting for each distinct id, Remove undoes this from the
 * row's own token list, and Top scores the posting lists of the query's tokens and passes each
 * matched row to Keep, which holds the best ones. Postings, row records, live count and total
 * length must describe the same rows, since the scores depend on all of them. Rows and queries
 * share the tokenizer that Create obtains.
 */
#include "internal/memory/episode_ranker.h"

#include <algorithm>
#include <cmath>

#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// The full-text index keeps at most this many bytes of a token, on both the
// document and the query side.
constexpr size_t kMaxTokenBytes = 32768;

struct CutState {
  std::vector<std::string>* out;
};

int OnToken(void* ctx, int /*flags*/, const char* token, int n, int /*start*/, int /*end*/) {
  auto* s = static_cast<CutState*>(ctx);
  s->out->emplace_back(token, std::min(static_cast<size_t>(n), kMaxTokenBytes));
  return SQLITE_OK;
}

template <class F>
int Deliver(void* ctx, int /*flags*/, const char* token, int n, int /*start*/, int /*end*/) {
  (*static_cast<F*>(ctx))(
      std::string_view(token, std::min(static_cast<size_t>(n), kMaxTokenBytes)));
  return SQLITE_OK;
}

}  // namespace

Result<std::unique_ptr<EpisodeRanker>> EpisodeRanker::Create(sqlite3* db) {
  fts5_api* fts = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // FTS5 hands out its API through this call: the bound pointer, tagged with the type name
  // "fts5_api_ptr", tells it where to store the address. The statement can be finalized at once
  // because only the stored pointer is used afterwards.
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, &fts, "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK || !fts) return Fail(Error::New("full-text module unavailable"));
  void* user = nullptr;
  fts5_tokenizer api{};
  // The table names no tokenizer, so it cuts with the default one, made with
  // no arguments.
  if (fts->xFindTokenizer(fts, "unicode61", &user, &api) != SQLITE_OK || !api.xCreate) {
    return Fail(Error::New("full-text tokenizer unavailable"));
  }
  Fts5Tokenizer* tok = nullptr;
  if (api.xCreate(user, nullptr, 0, &tok) != SQLITE_OK || !tok) {
    return Fail(Error::New("full-text tokenizer create failed"));
  }
  // The constructor is private, so make_unique cannot reach it. The ranker now owns the tokenizer,
  // and its destructor deletes it.
  return std::unique_ptr<EpisodeRanker>(new EpisodeRanker(api, tok));
}

EpisodeRanker::~EpisodeRanker() {
  if (tok_) api_.xDelete(tok_);
}

void EpisodeRanker::Cut(std::string_view text, int flags, std::vector<std::string>* out) const {
  if (text.empty()) return;
  CutState s{out};
  (void)api_.xTokenize(tok_, &s, flags, text.data(), static_cast<int>(text.size()), OnToken);
}

// Pushes one id per occurrence, repeats included, so the size of the list is the row's length in
// tokens.
void EpisodeRanker::CutIDs(std::string_view text, std::vector<uint32_t>* out) {
  if (text.empty()) return;
  auto add = [&](std::string_view token) { out->push_back(TokenId(token)); };
  (void)api_.xTokenize(tok_, &add, FTS5_TOKENIZE_DOCUMENT, text.data(),
                       static_cast<int>(text.size()), Deliver<decltype(add)>);
}

uint32_t EpisodeRanker::TokenId(std::string_view token) {
  auto it = vocab_.find(token);
  if (it != vocab_.end()) return it->second;
  // The id is the index of the token's posting list, so the two containers must grow together. Ids
  // are not reused when rows go away; a token may be left with an empty list until clear.
  const auto id = static_cast<uint32_t>(postings_.size());
  vocab_.emplace(std::string(token), id);
  postings_.emplace_back();
  return id;
}

void EpisodeRanker::clear() {
  vocab_.clear();
  postings_.clear();
  docs_.clear();
  free_.clear();
  by_rowid_.clear();
  live_ = 0;
  total_length_ = 0;
}

void EpisodeRanker::Put(int64_t rowid, std::string_view id, std::string_view task,
                        std::string_view tags) {
  // Takes out the old postings and length first, or a replaced row would be counted twice.
  Remove(rowid);
  std::vector<uint32_t>& ids = put_ids_;
  ids.clear();
  CutIDs(task, &ids);
  CutIDs(tags, &ids);
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(docs_.size());
    docs_.emplace_back();
  }
  Doc& d = docs_[slot];
  d.rowid = rowid;
  d.id.assign(id);
  d.length = static_cast<int64_t>(ids.size());
  d.live = true;
  d.tokens.clear();
  const auto length = static_cast<uint32_t>(ids.size());
  // Sorting puts equal ids side by side so that each run gives one count. Ids 3, 7, 3 become 3, 3,
  // 7 and file count 2 under 3 and count 1 under 7, both with length 3.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    d.tokens.push_back(ids[i]);
    postings_[ids[i]].push_back({slot, static_cast<uint32_t>(j - i), length});
    i = j;
  }
  d.tokens.shrink_to_fit();
  by_rowid_[rowid] = slot;
  ++live_;
  total_length_ += d.length;
}

// Does nothing for an unknown rowid, which lets Put call it without a check.
void EpisodeRanker::Remove(int64_t rowid) {
  auto it = by_rowid_.find(rowid);
  if (it == by_rowid_.end()) return;
  const uint32_t slot = it->second;
  by_rowid_.erase(it);
  Doc& d = docs_[slot];
  for (uint32_t tid : d.tokens) {
    std::vector<Posting>& list = postings_[tid];
    auto p =
        std::find_if(list.begin(), list.end(), [&](const Posting& x) { return x.doc == slot; });
    if (p != list.end()) {
      *p = list.back();
      // The last posting has filled the gap, so nothing is shifted. This reorders the list, which
      // is harmless because Keep settles ties by rowid and not by arrival.
      list.pop_back();
    }
  }
  --live_;
  // Must come before the record is reset, which sets its length to zero.
  total_length_ -= d.length;
  d = Doc{};
  free_.push_back(slot);
}

std::optional<std::unordered_map<std::string, double>> EpisodeRanker::Top(
    const std::vector<std::string>& phrases, int64_t limit) {
  std::unordered_map<std::string, double> hits;
  // The phrases as the query text names them: trimmed, empty ones dropped.
  std::vector<const std::vector<Posting>*> lists;
  std::vector<std::string> tokens;
  for (const std::string& raw : phrases) {
    std::string_view phrase = text::TrimSpace(raw);
    if (phrase.empty()) continue;
    if (phrase.find('"') != std::string_view::npos) return std::nullopt;
    tokens.clear();
    // Cut is used rather than CutIDs so that a query adds no words to the vocabulary, and the list
    // pointers taken below stay valid.
    Cut(phrase, FTS5_TOKENIZE_QUERY, &tokens);
    if (tokens.size() != 1) return std::nullopt;
    auto it = vocab_.find(tokens[0]);
    // An unknown word keeps its place as a null list, so the phrase positions match those of the
    // query.
    lists.push_back(it == vocab_.end() ? nullptr : &postings_[it->second]);
  }
  if (lists.empty() || limit <= 0 || live_ == 0) return hits;

  // bm25() as the full-text extension computes it, operation for operation.
  const double k1 = 1.2;
  const double b = 0.75;
  const size_t n_phrase = lists.size();
  const int64_t n_row = static_cast<int64_t>(live_);
  // The row count is not zero here because of the return above.
  const double avgdl = static_cast<double>(total_length_) / static_cast<double>(n_row);
  std::vector<double> idf(n_phrase);
  size_t non_empty = 0, only = 0;
  for (size_t i = 0; i < n_phrase; ++i) {
    const int64_t n_hit = lists[i] ? static_cast<int64_t>(lists[i]->size()) : 0;
    double v = std::log((n_row - n_hit + 0.5) / (n_hit + 0.5));
    // A word held by half of the rows or more would score zero or less, so it gets a tiny positive
    // weight. With 10 rows, 2 hits give ln(8.5/2.5), about 1.22, while 5 hits give ln(1) = 0 and
    // so 1e-6.
    idf[i] = v <= 0.0 ? 1e-6 : v;
    // This ends as the last phrase with hits and is meaningful only when non_empty is 1.
    if (n_hit > 0) ++non_empty, only = i;
  }
  if (non_empty == 0) return hits;
  // Here f is the count in the row and d the row's length. At average length a count of 2 gives 2
  // * 2.2 / (2 + 1.2) = 1.375 times the idf; a longer row gets less.
  auto term = [&](size_t i, double f, double d) {
    return idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / avgdl)));
  };
  std::vector<Ranked> best;
  const size_t keep_at_most = static_cast<size_t>(limit);

  if (non_empty == 1) {
    // A phrase a row does not hold adds +0.0 to its sum, which changes no
    // sum: with one matching phrase the rank is that phrase's term alone.
    for (const Posting& p : *lists[only]) {
      const double score =
          0.0 + term(only, static_cast<double>(p.count), static_cast<double>(p.length));
      // Negated so that a better match has a lower rank, the order Keep works by.
      Keep(&best, keep_at_most, -1.0 * score, p.doc);
    }
  } else {
    // Term frequencies per matched row, one column per phrase.
    // row_of_ is all -1 between calls; only the matched entries are reset.
    row_of_.resize(docs_.size(), -1);
    std::vector<int32_t>& row_of = row_of_;
    std::vector<uint32_t> matched, lengths;
    std::vector<double> freq;
    for (size_t i = 0; i < n_phrase; ++i) {
      if (!lists[i]) continue;
      for (const Posting& p : *lists[i]) {
        int32_t& r = row_of[p.doc];
        if (r < 0) {
          r = static_cast<int32_t>(matched.size());
          matched.push_back(p.doc);
          lengths.push_back(p.length);
          freq.resize(freq.size() + n_phrase, 0.0);
        }
        // The table is flat with n_phrase cells per matched row: with 3 phrases, row 2 and phrase
        // 1 use cell 2 * 3 + 1 = 7.
        freq[static_cast<size_t>(r) * n_phrase + i] += static_cast<double>(p.count);
      }
    }
    // Restores the all -1 state the next call relies on, touching only the slots used.
    for (uint32_t d : matched) row_of[d] = -1;
    for (size_t r = 0; r < matched.size(); ++r) {
      const double d = static_cast<double>(lengths[r]);
      double score = 0.0;
      // Added in phrase order, since a different order could round to a different double.
      for (size_t i = 0; i < n_phrase; ++i) score += term(i, freq[r * n_phrase + i], d);
      Keep(&best, keep_at_most, -1.0 * score, matched[r]);
    }
  }
  hits.reserve(best.size());
  for (const Ranked& r : best) hits[docs_[r.doc].id] = r.rank;
  return hits;
}

// Among equal ranks the full-text table yields lower rowids first and its
// limited sort keeps the earliest.
void EpisodeRanker::Keep(std::vector<Ranked>* best, size_t limit, double rank, uint32_t doc) const {
  // The standard heap keeps the greatest element at the front, which under this order is the
  // highest rank and, among equals, the highest rowid.
  auto before = [](const Ranked& x, const Ranked& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    return x.rowid < y.rowid;
  };
  if (best->size() < limit) {
    best->push_back({rank, docs_[doc].rowid, doc});
    std::push_heap(best->begin(), best->end(), before);
    return;
  }
  // Needs a limit of at least 1, or the heap would be empty here; Top returns early for zero or
  // less.
  const Ranked& worst = best->front();
  if (rank > worst.rank) return;
  const int64_t rowid = docs_[doc].rowid;
  if (rank == worst.rank && rowid > worst.rowid) return;
  // Moves the worst row to the back, where it is overwritten before the heap is restored. With a
  // limit of 2 and ranks -3.1 and -1.2 kept, a new -2.0 replaces -1.2.
  std::pop_heap(best->begin(), best->end(), before);
  best->back() = {rank, rowid, doc};
  std::push_heap(best->begin(), best->end(), before);
}

}  // namespace talven::memory
